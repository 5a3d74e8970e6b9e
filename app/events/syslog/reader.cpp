#include "app/events/syslog.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <istream>

namespace orvel {

namespace {

// The directive each part of a month-day date gives: weekday, month, day, time, year.
constexpr std::array<const char*, 5> monthDayDirectives{"%a", "%b", "%d", "%T", "%Y"};

// The closing bracket of the element opened at `open`, or npos; a backslash protects the
// character after it.
std::size_t elementEnd(std::string_view rest, std::size_t open) {
    for (std::size_t i = open + 1; i < rest.size(); ++i) {
        if (rest[i] == '\\')
            ++i;
        else if (rest[i] == ']')
            return i;
    }
    return std::string_view::npos;
}

// Whether the bracket at `open` starts an element: it closes, and an id and a space come first.
bool isElement(std::string_view rest, std::size_t open) {
    const std::size_t close = elementEnd(rest, open);
    if (close == std::string_view::npos) return false;
    const std::size_t space = rest.find(' ', open + 1);
    return space > open + 1 && space < close;
}

} // namespace

// The C library's reading of a base-10 integer: leading blanks, one sign, digits up to the
// first other character. False (and 0) without digits or outside 64 bits.
bool SysLog::toInteger(std::string_view text, int64_t& value) {
    value = 0;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    if (std::from_chars(text.data() + i, text.data() + text.size(), value).ec == std::errc()) return true;
    value = 0;
    return false;
}

bool SysLog::setPriority(std::string_view digits) {
    int64_t value = 0;
    // No digits read as 0; too many for any number are out of range.
    if (!toInteger(digits, value) && digits.find_first_of("0123456789") != std::string_view::npos) value = -1;
    if (value < 0 || value > maxPriority) return refuse("priority " + excerpt(digits) + " is out of range 0-191");
    prio = static_cast<uint16_t>(value);
    return true;
}

bool SysLog::setVersion(std::string_view digits) {
    int64_t value = 0;
    toInteger(digits, value);
    if (value < 1 || value > 255) return refuse("version " + excerpt(digits) + " is out of range 1-255");
    ver = static_cast<uint8_t>(value);
    return true;
}

bool SysLog::parse(const std::string& text, std_t std) {
    if (text.empty()) return true;
    if (text.size() > lineLimit)
        return refuse("line of " + std::to_string(text.size()) + " bytes is longer than " + std::to_string(lineLimit));
    try {
        const std::lock_guard hold(mtx);
        switch (parseMode) {
        case mode_t::REGEXP:
            return readExpressions(text, std);
        case mode_t::SCANNER:
            return readScanner(text, std);
        default:
            return false;
        }
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
        return false;
    }
}

SysLog& SysLog::operator=(const std::string& text) {
    if (!text.empty()) parse(text, std_t::AUTO);
    return *this;
}

namespace {

// Whether a line starts as RFC 5424 lines do: a priority, if any, then a version of one to
// three digits and a blank.
bool structuredStart(std::string_view text) {
    std::size_t at = 0;
    if (!text.empty() && text[0] == '<') {
        at = text.find_first_not_of("0123456789", 1);
        if (at == std::string_view::npos || text[at] != '>') return false;
        ++at;
    }
    const std::size_t digits = text.find_first_not_of("0123456789", at);
    return digits != std::string_view::npos && digits > at && digits - at <= 3 &&
           (text[digits] == ' ' || text[digits] == '\t');
}

} // namespace

bool SysLog::readExpressions(const std::string& text, std_t requested) {
    using flag_t = qel::Log::flag_t;
    // A line that starts as a structured one is read as such at once when the RFC 5424
    // expression matches from its first byte and the RFC 3164 one does not: the search below
    // decides the same then, after running the RFC 3164 expression over the whole line.
    if (structuredStart(text)) {
        auto structured = regexp.exec(text, line5424);
        if (structured.size() > 1 && text.starts_with(structured[0]) && !regexp.test(text, line3164Start))
            return read5424(std::move(structured), requested);
    }
    auto groups = regexp.exec(text, line3164);
    // The expressions are not anchored: a BSD header quoted in the message of a structured
    // line would match too. The line is whichever form starts first.
    if (groups.size() > 1 && !text.starts_with(groups[0])) {
        const auto structured = regexp.exec(text, line5424);
        if (structured.size() > 1 && text.find(structured[0]) < text.find(groups[0])) groups.clear();
    }
    if (groups.size() > 1) return read3164(std::move(groups), requested);
    groups = regexp.exec(text, line5424);
    if (groups.size() <= 1) {
        if (requested == std_t::RFC3164)
            log->print("%s", flag_t::CRITICAL, "Text does not comply with RFC3164 SysLog standard");
        log->print("%s", flag_t::CRITICAL, "Text does not comply with SysLog standards RFC3164 and RFC5424");
        return false;
    }
    return read5424(std::move(groups), requested);
}

bool SysLog::read3164(std::vector<std::string> groups, std_t requested) {
    if (requested == std_t::RFC5424)
        log->print("%s", qel::Log::flag_t::CRITICAL, "Text does not comply with RFC5424 SysLog standard");
    standard = std_t::RFC3164;
    groups.resize(7);
    bool ok = true;
    if (!groups[1].empty()) ok = setPriority(groups[1]) && ok;
    if (!groups[2].empty()) ok = readDate(groups[2]) && ok;
    if (!groups[3].empty()) hostName = groups[3];
    if (!groups[4].empty()) appName = groups[4];
    if (!groups[5].empty()) {
        int64_t value = 0;
        if (fmk->is(groups[5], qel::Framework::check_t::NUMBER)) toInteger(groups[5], value);
        procId = value;
    }
    if (!groups[6].empty()) msg = groups[6];
    return ok;
}

bool SysLog::read5424(std::vector<std::string> groups, std_t requested) {
    if (requested == std_t::RFC3164)
        log->print("%s", qel::Log::flag_t::CRITICAL, "Text does not comply with RFC3164 SysLog standard");
    standard = std_t::RFC5424;
    groups.resize(9);
    bool ok = true;
    if (!groups[1].empty()) ok = setPriority(groups[1]) && ok;
    if (!groups[2].empty()) ok = setVersion(groups[2]) && ok;
    if (!groups[3].empty() && groups[3] != "-") ok = readDate(groups[3]) && ok;
    if (!groups[4].empty()) hostName = groups[4];
    if (!groups[5].empty()) appName = groups[5];
    if (!groups[6].empty()) {
        int64_t value = 0;
        if (fmk->is(groups[6], qel::Framework::check_t::NUMBER)) toInteger(groups[6], value);
        procId = value;
    }
    if (!groups[7].empty()) msgId = groups[7];
    if (!groups[8].empty()) ok = readRest(groups[8]) && ok;
    return ok;
}

bool SysLog::readDate(const std::string& text) {
    std::string format;
    const auto parts = regexp.exec(text, monthDay);
    if (parts.size() > 1) {
        for (std::size_t i = 1; i < parts.size() && i <= monthDayDirectives.size(); ++i) {
            if (parts[i].empty()) continue;
            if (!format.empty()) format.push_back(' ');
            format.append(monthDayDirectives[i - 1]);
        }
    } else if (regexp.test(text, dateTime)) {
        format = "%F %T";
    } else if (regexp.test(text, iso)) {
        format = FORMAT;
    } else {
        return refuse("date format is not defined", false);
    }
    if (!date(text, format)) return refuse("date \"" + excerpt(text) + "\" is not a valid date", false);
    return true;
}

bool SysLog::readRest(std::string_view rest) {
    std::size_t p = 0;
    while (p < rest.size() && rest[p] == ' ') ++p;
    if (p < rest.size() && rest[p] == '-' && (p + 1 == rest.size() || rest[p + 1] == ' ')) {
        ++p; // no structured data
    } else if (p < rest.size() && rest[p] == '[' && isElement(rest, p)) {
        // Elements follow each other, with or without spaces between them.
        for (;;) {
            const std::size_t close = elementEnd(rest, p);
            readElement(rest.substr(p + 1, close - p - 1));
            p = close + 1;
            std::size_t next = p;
            while (next < rest.size() && rest[next] == ' ') ++next;
            if (next >= rest.size() || rest[next] != '[' || !isElement(rest, next)) break;
            p = next;
        }
    } else if (p < rest.size() && rest[p] == '[' && elementEnd(rest, p) == std::string_view::npos) {
        return refuse("structured data \"" + excerpt(rest.substr(p)) + "\" is not closed");
    }
    // One space separates the message; any further one is the message's own.
    if (p < rest.size() && rest[p] == ' ' && p > 0) ++p;
    if (p < rest.size()) msg.assign(rest.substr(p));
    return true;
}

void SysLog::readElement(std::string_view content) {
    const std::size_t space = content.find(' ');
    if (space == std::string_view::npos || space == 0) return;
    const std::string id(content.substr(0, space));
    constexpr std::size_t none = std::string_view::npos;
    std::size_t nameStart = space + 1;
    std::string name;
    bool named = false;
    for (std::size_t i = space + 1; i < content.size(); ++i) {
        const char c = content[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < content.size() && content[end] != '"') end += content[end] == '\\' ? 2 : 1;
            if (end >= content.size()) return; // a value left open is dropped
            if (named && !name.empty()) addParam(id, name, std::string(content.substr(i + 1, end - i - 1)));
            named = false;
            name.clear();
            nameStart = none;
            i = end;
        } else if (c == ' ') {
            nameStart = i + 1;
            named = false;
            name.clear();
        } else if (c == '=' && !named && nameStart != none) {
            name.assign(content.substr(nameStart, i - nameStart));
            named = true;
        }
    }
}

std::istream& operator>>(std::istream& stream, SysLog& record) {
    // A line ends at a line feed, a carriage return and line feed, or a carriage return alone.
    std::string line;
    bool read = false;
    for (char c; stream.get(c);) {
        read = true;
        if (c == '\n') break;
        if (c == '\r') {
            if (stream.peek() == '\n') stream.get();
            break;
        }
        line.push_back(c);
    }
    // A last line without a line end is a line, as for std::getline.
    if (read && stream.eof()) stream.clear(std::ios::eofbit);
    if (!line.empty()) record.parse(line, SysLog::std_t::AUTO);
    return stream;
}

} // namespace orvel
