/*
 * Holds the record's state and the rules for changing it. The constructor compiles the expressions
 * that the reader matches lines and dates with, the setters store fields under the lock, and the
 * lookups return references into the structured data. The line reader and the JSON loader share
 * the helpers here: dates are stored through date(), pairs through addParam, and problems are
 * reported through refuse. In the header texts "-" stands for an absent value, and a date of 0 for
 * none.
 */
#include "app/events/syslog.hpp"

#include "sys/log.hpp"

#include <exception>
#include <string>

namespace orvel {

namespace {

using option_t = qel::RegExp::option_t;

// The three date shapes a line may carry, split into their parts.
constexpr const char* monthDayPattern =
    R"(([a-z]+\s+)?([a-z]+)\s+(\d+)\s+(\d{1,2}\:\d{1,2}\:\d{1,2})(?:\s+(\d{2,4}))?)";
// Holds no letters, so it is built without the case option.
constexpr const char* dateTimePattern = R"((\d{2,4}\-\d{1,2}\-\d{1,2})\s+(\d{1,2}\:\d{1,2}\:\d{1,2}))";
// Groups: date, time, fraction and zone, the last two optional. "2024-05-06T07:08:09.123+02:00"
// gives 2024-05-06, 07:08:09, 123 and +02:00. Built without the case option, so T and Z must be
// capitals.
constexpr const char* isoPattern =
    R"((\d{2,4}\-\d{1,2}\-\d{1,2})T(\d{1,2}\:\d{1,2}\:\d{1,2})(?:\.(\d+))?(Z|[\+\-]\d{2}\:\d{2})?)";

// The line expressions are not anchored, so every position of a line is a start: names and
// numbers are bounded in length (no month or weekday name is longer than 9 letters) to keep
// the matching linear in the line.
// Groups: PRI, date, host, tag, process id, message.
constexpr const char* line3164Pattern =
    R"((?:<(\d+)>)?((?:(?:[a-z]{1,12}\s+)?[a-z]{1,12}\s+\d{1,2}\s+\d{1,2}\:\d{1,2}\:\d{1,2}(?:\s+\d{2,4})?))"
    R"(|\d{2,4}\-\d{1,2}\-\d{1,2}\s+\d{1,2}\:\d{1,2}\:\d{1,2})"
    R"(|\d{2,4}\-\d{1,2}\-\d{1,2}T\d{1,2}\:\d{1,2}\:\d{1,2}(?:\.\d+)?(?:Z|[\+\-]\d{2}\:\d{2})?))"
    R"(\s+([^\s\:]+)\s+([\w\-]+)(?:\[(\d+)\])?\:\s*(.+))";
// Groups: PRI, version, date (or "-", the absent value), host, application, process id,
// message id, then structured data and message. The writer's own dateless lines read back.
constexpr const char* line5424Pattern =
    R"((?:<(\d+)>)?(?:(\d{1,3})\s+)?((?:(?:[a-z]{1,12}\s+)?[a-z]{1,12}\s+\d{1,2}\s+\d{1,2}\:\d{1,2}\:\d{1,2}(?:\s+\d{2,4})?))"
    R"(|\d{2,4}\-\d{1,2}\-\d{1,2}\s+\d{1,2}\:\d{1,2}\:\d{1,2})"
    R"(|\d{2,4}\-\d{1,2}\-\d{1,2}T\d{1,2}\:\d{1,2}\:\d{1,2}(?:\.\d+)?(?:Z|[\+\-]\d{2}\:\d{2})?|\-))"
    R"(\s([^\s]+)\s([^\s]+)\s+([\d\-]+)\s+([\w\-]+)\s+([\s\S]+))";

// Shared empty results: sd() returns them by reference, so they must outlive the call.
const SysLog::params_t noParams;
const std::string noText;

// The line expressions demand at least one character for such a field, so an empty one takes "-".
std::string orNil(const std::string& value) { return value.empty() ? std::string("-") : value; }

} // namespace

// In the initialisers fmk and log are the parameters, so chrono can take fmk although the member
// of that name is initialised later. Both pointers are used by later calls and must outlive the
// record's use.
SysLog::SysLog(const qel::Framework* fmk, const qel::Log* log) : chrono(fmk), fmk(fmk), log(log) {
    // The pattern spells its letters as [a-z], so "Jan" matches only with the case option.
    monthDay = regexp.build(monthDayPattern, {option_t::UTF, option_t::ICASE});
    dateTime = regexp.build(dateTimePattern, {option_t::UTF});
    iso = regexp.build(isoPattern, {option_t::UTF});
    line3164 = regexp.build(line3164Pattern, {option_t::UTF, option_t::ICASE});
    // The added group captures nothing, so the group numbers stay those of line3164.
    line3164Start = regexp.build(std::string("^(?:") + line3164Pattern + ")", {option_t::UTF, option_t::ICASE});
    line5424 = regexp.build(line5424Pattern, {option_t::UTF, option_t::ICASE});
}

// The parse mode and the compiled expressions survive, so a record set to the scanner stays so
// from line to line.
void SysLog::clear() {
    try {
        const std::lock_guard hold(mtx);
        standard = std_t::AUTO;
        ver = 0;
        prio = 0;
        procId = 0;
        stamp = 0;
        appName = "-";
        msgId = "-";
        hostName = "-";
        dateFormat = FORMAT;
        msg.clear();
        data.clear();
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
    }
}

bool SysLog::has(const std::string& id) const { return !id.empty() && data.count(id) > 0; }

bool SysLog::has(const std::string& id, const std::string& key) const {
    if (id.empty() || key.empty()) return false;
    const auto element = data.find(id);
    return element != data.end() && element->second.count(key) > 0;
}

// The reference points into the record: it survives the adding of other ids, but not clear() or
// the loading or copying in of other structured data.
const SysLog::params_t& SysLog::sd(const std::string& id) const {
    if (id.empty()) return noParams;
    const auto element = data.find(id);
    return element == data.end() ? noParams : element->second;
}

const std::string& SysLog::sd(const std::string& id, const std::string& key) const {
    if (id.empty() || key.empty()) return noText;
    const auto element = data.find(id);
    if (element == data.end()) return noText;
    const auto param = element->second.find(key);
    return param == element->second.end() ? noText : param->second;
}

// Empty params return early, so no element without parameters is created. References into the map
// survive a rehash, so params may be another element of this same record.
void SysLog::sd(const std::string& id, const params_t& params) {
    if (id.empty() || params.empty()) return;
    try {
        const std::lock_guard hold(mtx);
        auto& element = data[id];
        for (const auto& [name, value] : params) element[name] = value;
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
    }
}

// The first value of a name wins, unlike in sd() above: reading a="1" a="2" keeps 1. Takes no
// lock, because parse() and the JSON loader already hold it.
void SysLog::addParam(const std::string& id, const std::string& name, const std::string& value) {
    data[id].emplace(name, value);
}

// Takes 0 as well, which stands for an unset version.
void SysLog::version(uint8_t value) {
    const std::lock_guard hold(mtx);
    ver = value;
}

bool SysLog::pri(uint8_t category, uint8_t importance) {
    if (category > maxCategory || importance > maxImportance) {
        log->print("SysLog priority of category %u and importance %u is out of range (0-23, 0-7)",
                   qel::Log::flag_t::WARNING, static_cast<unsigned>(category), static_cast<unsigned>(importance));
        return false;
    }
    const std::lock_guard hold(mtx);
    // Category 20 and importance 5 give 20 * 8 + 5 = 165. The largest accepted pair gives 23 * 8 +
    // 7 = 191, which is maxPriority.
    prio = static_cast<uint16_t>(category * 8 + importance);
    return true;
}

// The line expressions end the host at the first blank, the RFC 3164 one also at a colon, so the
// value should hold neither if the line is to be read back.
void SysLog::host(const std::string& value) {
    const std::lock_guard hold(mtx);
    hostName = orNil(value);
}

// The RFC 3164 expression accepts only word characters and hyphens here, the RFC 5424 one any text
// without blanks.
void SysLog::application(const std::string& value) {
    const std::lock_guard hold(mtx);
    appName = orNil(value);
}

void SysLog::mid(const std::string& value) {
    const std::lock_guard hold(mtx);
    msgId = orNil(value);
}

// Zero and negative values are stored, but the JSON form leaves them out.
void SysLog::pid(int64_t value) {
    const std::lock_guard hold(mtx);
    procId = value;
}

// An empty text stays empty here, unlike in the header fields.
void SysLog::message(const std::string& value) {
    const std::lock_guard hold(mtx);
    msg = value;
}

void SysLog::format(const std::string& value) {
    if (value.empty()) return;
    const std::lock_guard hold(mtx);
    dateFormat = value;
}

void SysLog::date(uint64_t value) {
    const std::lock_guard hold(mtx);
    stamp = value;
}

// With NONE, parse() gives false for any non-empty text.
void SysLog::mode(mode_t value) {
    const std::lock_guard hold(mtx);
    parseMode = value;
}

// The line reader and the JSON loader call this with the lock already held, which the recursive
// mutex allows.
bool SysLog::date(const std::string& text, const std::string& format) {
    if (text.empty() || format.empty()) return false;
    const std::lock_guard hold(mtx);
    bool valid = false;
    uint64_t value = 0;
    if (format == FORMAT) {
        // The standard forms need a zone; a local ISO text falls back to the plain forms.
        value = chrono.parse(text, qel::Chrono::standard_t::ISO8601, valid, qel::Chrono::storage_t::SYSTEM);
        // "2024-05-06T07:08:09.250" is meant for this form, the same text without ".250" for the
        // next. Each attempt runs only when the one before failed.
        if (!valid) value = chrono.parse(text, "%FT%T.%s", valid, qel::Chrono::storage_t::SYSTEM);
        if (!valid) value = chrono.parse(text, "%FT%T", valid, qel::Chrono::storage_t::SYSTEM);
    } else {
        value = chrono.parse(text, format, valid, qel::Chrono::storage_t::SYSTEM);
    }
    if (valid) stamp = value;
    return valid;
}

// Locks this record only, so the other one must not change meanwhile. Expressions, chrono,
// framework and log stay each record's own. An exception part way leaves the fields copied so far
// beside the old ones.
SysLog& SysLog::operator=(const SysLog& other) {
    try {
        const std::lock_guard hold(mtx);
        if (&other == this) return *this;
        data = other.data;
        standard = other.standard;
        ver = other.ver;
        prio = other.prio;
        procId = other.procId;
        appName = other.appName;
        msgId = other.msgId;
        hostName = other.hostName;
        dateFormat = other.dateFormat;
        msg = other.msg;
        stamp = other.stamp;
    } catch (const std::exception& error) {
        log->print("%s", qel::Log::flag_t::CRITICAL, error.what());
    }
    return *this;
}

// Bounds what a long text adds to the log: 65 bytes give the first 64 and "...", while 64 are
// quoted whole.
std::string SysLog::excerpt(std::string_view text) {
    constexpr std::size_t quoteLimit = 64;
    return text.size() <= quoteLimit ? std::string(text) : std::string(text.substr(0, quoteLimit)) + "...";
}

// The false result lets callers log and fail in one expression, as in ok = refuse(...). The reason
// is an argument and not the format itself, so percent signs quoted from a line are printed as
// they are.
bool SysLog::refuse(const std::string& reason, bool critical) const {
    log->print("SysLog parse: %s", critical ? qel::Log::flag_t::CRITICAL : qel::Log::flag_t::WARNING, reason.c_str());
    return false;
}

} // namespace orvel
