#include "app/events/syslog.hpp"

#include "sys/log.hpp"

#include <exception>
#include <ostream>

namespace orvel {

namespace {

// RFC 3164 leaves out the absent value and anything that looks like it.
bool shown(const std::string& value) { return !value.empty() && value.front() != '-'; }

// A parameter value between its quotes. Values read from a line come back unchanged; a quote,
// bracket or lone backslash from elsewhere (a JSON document) is escaped so the line still reads.
void appendValue(std::string& line, const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            line.append(value, i++, 2);
            continue;
        }
        if (c == '"' || c == ']' || c == '\\') line.push_back('\\');
        line.push_back(c);
    }
}

} // namespace

std::string SysLog::date(const std::string& format) const {
    if (!format.empty()) dateFormat = format;
    if (dateFormat == FORMAT) return chrono.format(stamp, 0, qel::Chrono::standard_t::ISO8601);
    return chrono.format(stamp, dateFormat);
}

std::string SysLog::syslog() const {
    try {
        switch (standard) {
        case std_t::RFC3164:
            return write3164();
        case std_t::RFC5424:
            return write5424();
        default:
            return {};
        }
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
        return {};
    }
}

std::string SysLog::write3164() const {
    std::string line;
    if (prio != 0) line.append("<").append(std::to_string(prio)).append(">");
    if (stamp != 0) {
        // The BSD form has no year: it is written only when it is not the present one.
        using unit_t = qel::Chrono::unit_t;
        const bool thisYear = chrono.get<uint16_t>(stamp, unit_t::YEAR) == chrono.get<uint16_t>(unit_t::YEAR);
        line.append(date(thisYear ? "%b %d %T" : "%b %d %T %Y"));
        if (hostName.empty() && appName.empty() && msg.empty()) return line;
        line.push_back(' ');
    }
    if (shown(hostName)) {
        line.append(hostName);
        if (appName.empty() && msg.empty()) return line;
        line.push_back(' ');
    }
    if (shown(appName)) {
        line.append(appName);
        if (procId > 0) line.append("[").append(std::to_string(procId)).append("]");
        line.push_back(':');
        if (msg.empty()) return line;
        line.push_back(' ');
    }
    return line.append(msg);
}

std::string SysLog::write5424() const {
    std::string line;
    // Version 1 is the only one the standard knows: a record without one still writes a
    // line that reads back.
    if (prio != 0)
        line.append("<")
            .append(std::to_string(prio))
            .append(">")
            .append(std::to_string(ver == 0 ? 1 : ver))
            .append(" ");
    line.append(stamp == 0 ? std::string("-") : date(std::string(FORMAT)));
    line.append(" ").append(hostName.empty() ? "-" : hostName);
    line.append(" ").append(appName.empty() ? "-" : appName);
    line.append(" ").append(procId > 0 ? std::to_string(procId) : "-");
    line.append(" ").append(msgId.empty() ? "-" : msgId);
    line.push_back(' ');
    if (data.empty()) line.push_back('-');
    for (const auto& [id, params] : data) {
        line.append("[").append(id).append(" ");
        bool first = true;
        for (const auto& [name, value] : params) {
            if (!first) line.push_back(' ');
            first = false;
            line.append(name).append("=\"");
            appendValue(line, value);
            line.push_back('"');
        }
        line.push_back(']');
    }
    if (!msg.empty()) line.append(" ").append(msg);
    return line;
}

std::ostream& operator<<(std::ostream& stream, const SysLog& record) { return stream << record.syslog(); }

} // namespace orvel
