#pragma once
// orvel::SysLog: one syslog message after RFC 3164 (the BSD form) or RFC 5424 (the
// structured form), its reader, its one-line writer and its JSON form.
//
// The record is reused line after line: clear() resets every field, the structured data and
// the standard. The reader only overwrites what it finds, detects the standard when asked to
// and refuses numbers outside their ranges (priority 0-191, version 1-255). Structured-data
// values are kept exactly as they stand between their quotes: escapes are neither removed
// when reading nor added when writing, so a line reads back to the same line.
//
// Nothing is thrown to the caller: problems are logged and reported by a false result.
// Setters, the reader and the JSON loader take the record's recursive lock; getters, the
// writers and dump() take none, so one record serves one thread at a time.

#include "sys/regexp.hpp"
#include "time/chrono.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel {
class Framework;
class Log;
} // namespace qel

namespace orvel {

class SysLog {
public:
    enum class std_t : uint8_t {
        AUTO = 0, // not fixed: the reader detects it, the writer writes nothing
        RFC3164 = 1,
        RFC5424 = 2
    };
    // Any other value makes the reader do nothing.
    enum class mode_t : uint8_t {
        NONE = 0,
        SCANNER = 1, // one pass, character by character
        REGEXP = 2   // the line expressions
    };

    using params_t = std::unordered_map<std::string, std::string>; // name -> raw value
    using data_t = std::unordered_map<std::string, params_t>;      // element id -> parameters

    // The default date format: ISO 8601 in UTC with milliseconds.
    static constexpr std::string_view FORMAT = "%Y-%m-%dT%H:%M:%S.%sZ";

    static constexpr uint16_t maxPriority = 191; // category 23, importance 7
    static constexpr uint8_t maxCategory = 23;
    static constexpr uint8_t maxImportance = 7;
    // Longer lines are refused whole: the unanchored line expressions would spend time on
    // them out of all proportion.
    static constexpr std::size_t lineLimit = 64 * 1024;

    SysLog(const qel::Framework* fmk, const qel::Log* log);
    SysLog(const SysLog&) = delete;

    // Back to a new record's state: fields, structured data and standard.
    void clear();

    bool has(const std::string& id) const;
    bool has(const std::string& id, const std::string& key) const;
    const data_t& sd() const noexcept { return data; }
    // Empty results stay valid after the call.
    const params_t& sd(const std::string& id) const;
    const std::string& sd(const std::string& id, const std::string& key) const;
    // Merges parameters into an element: equal names take the new value.
    void sd(const std::string& id, const params_t& params);

    std_t std() const noexcept { return standard; }
    uint8_t version() const noexcept { return ver; }
    void version(uint8_t value);
    uint16_t priority() const noexcept { return prio; }
    uint8_t category() const noexcept { return static_cast<uint8_t>(prio >> 3); }
    uint8_t importance() const noexcept { return static_cast<uint8_t>(prio & 7); }
    // False (and nothing stored) for a category above 23 or an importance above 7.
    bool pri(uint8_t category, uint8_t importance);

    // An empty text stores "-", the absent value.
    std::string host() const { return hostName; }
    void host(const std::string& value);
    std::string application() const { return appName; }
    void application(const std::string& value);
    std::string mid() const { return msgId; }
    void mid(const std::string& value);
    int64_t pid() const noexcept { return procId; }
    void pid(int64_t value);
    std::string message() const { return msg; }
    void message(const std::string& value);

    // The date format; an empty text keeps the present one.
    std::string format() const { return dateFormat; }
    void format(const std::string& value);
    // The date in milliseconds since the epoch; 0 means none.
    uint64_t date() const noexcept { return stamp; }
    void date(uint64_t value);
    // The date as text; a non-empty format becomes the record's date format first.
    std::string date(const std::string& format) const;
    // Reads a date text by a format (FORMAT: the ISO 8601 forms); false when it could not be
    // read, and the date is then unchanged. Does not change the record's date format.
    bool date(const std::string& text, const std::string& format);

    mode_t mode() const noexcept { return parseMode; }
    void mode(mode_t value);

    // The record as one line in its standard; empty for AUTO.
    std::string syslog() const;
    operator std::string() const { return syslog(); }

    // Records are equal when they write the same line.
    bool operator==(const SysLog& other) const { return syslog() == other.syslog(); }
    bool operator!=(const SysLog& other) const { return !(*this == other); }
    // Copies every field but the parse mode.
    SysLog& operator=(const SysLog& other);

    // Reads one line into the record, leaving fields absent from it as they are. False when
    // the line could not be read whole (the reason is logged); an empty text changes nothing.
    bool parse(const std::string& text, std_t std = std_t::AUTO);
    SysLog& operator=(const std::string& text);

    // The JSON form: an object with "RFC", "date", "category", "importance", "version",
    // "host", "application", "pid", "mid", "message" and "sd", each only when set.
    rapidjson::Document dump() const;
    // Loads such an object, in any key order. False when a value was refused (logged).
    bool dump(const rapidjson::Value& document);

private:
    friend std::ostream& operator<<(std::ostream& stream, const SysLog& record);
    friend std::istream& operator>>(std::istream& stream, SysLog& record);

    bool readExpressions(const std::string& text, std_t requested);
    // The fields of a line the RFC 3164 (RFC 5424) expression matched, as its groups.
    bool read3164(std::vector<std::string> groups, std_t requested);
    bool read5424(std::vector<std::string> groups, std_t requested);
    bool readScanner(const std::string& text, std_t requested);
    // The date group of a line expression, by the splitter that recognises its shape.
    bool readDate(const std::string& text);
    // Structured data and message of an RFC 5424 line, from the first character after the
    // message id. Shared by both reading methods.
    bool readRest(std::string_view rest);
    // One element's content (between its brackets): id, then name="value" pairs.
    void readElement(std::string_view content);
    // Adds a pair read from a line: an existing name keeps its first value.
    void addParam(const std::string& id, const std::string& name, const std::string& value);
    static bool toInteger(std::string_view text, int64_t& value);
    bool setPriority(std::string_view digits);
    bool setVersion(std::string_view digits);
    // The start of a text quoted in a log line.
    static std::string excerpt(std::string_view text);
    // Logs under "SysLog parse: %s" at the flag and gives false.
    bool refuse(const std::string& reason, bool critical = true) const;

    std::string write3164() const;
    std::string write5424() const;

    std_t standard = std_t::AUTO;
    uint8_t ver = 0;
    uint16_t prio = 0;
    mode_t parseMode = mode_t::REGEXP;
    std::string appName = "-";
    std::string hostName = "-";
    int64_t procId = 0;
    std::string msgId = "-";
    std::string msg;
    mutable std::string dateFormat{FORMAT}; // the date accessor changes it
    uint64_t stamp = 0;
    qel::Chrono chrono;
    qel::RegExp regexp;
    qel::RegExp::expression_t monthDay;
    qel::RegExp::expression_t dateTime;
    qel::RegExp::expression_t iso;
    qel::RegExp::expression_t line3164;
    qel::RegExp::expression_t line3164Start; // the same, from the first byte only
    qel::RegExp::expression_t line5424;
    mutable std::recursive_mutex mtx;
    data_t data;
    const qel::Framework* fmk; // not owned
    const qel::Log* log;       // not owned
};

// Writes syslog() and nothing else.
std::ostream& operator<<(std::ostream& stream, const SysLog& record);
// Reads one line, up to a line feed, a carriage return and line feed, or a carriage return
// alone, and parses it when it is not empty.
std::istream& operator>>(std::istream& stream, SysLog& record);

} // namespace orvel
