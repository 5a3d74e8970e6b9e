#include "app/formats/parser.hpp"

namespace orvel {

rapidjson::Document Parser::syslog(const std::string& text) {
    begin();
    if (text.empty()) return rapidjson::Document(rapidjson::kObjectType);
    const std::lock_guard hold(mtx);
    syslogRecord.clear();
    // The record has logged why; what it did read is still handed on.
    if (!syslogRecord.parse(text, SysLog::std_t::AUTO)) failure.store(true, std::memory_order_relaxed);
    return syslogRecord.dump();
}

std::string Parser::syslog(const rapidjson::Value& document) {
    begin();
    if (!document.IsObject()) return {};
    const std::lock_guard hold(mtx);
    syslogRecord.clear();
    // A record with a refused value is not written at all rather than written wrong.
    if (!syslogRecord.dump(document)) {
        failure.store(true, std::memory_order_relaxed);
        return {};
    }
    if (syslogRecord.std() == SysLog::std_t::AUTO) {
        fail("SysLog standard is not set: \"RFC\" must be 3164 or 5424");
        return {};
    }
    std::string line = syslogRecord.syslog();
    if (line.empty()) fail("SysLog record is empty");
    return line;
}

} // namespace orvel
