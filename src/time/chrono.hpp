#pragma once
// qel::Chrono: the millisecond date engine.
//
// A stamp is an unsigned count of milliseconds since 1970-01-01 00:00:00.000 UTC, never above
// 9999-12-31 23:59:59.999. The engine turns stamps into broken-down records and back with integer
// arithmetic only (proleptic Gregorian, 1970..9999), knows a closed catalogue of 195 time zones
// with one built-in daylight rule, reads the system zone through the platform layer, and writes
// and reads dates in its %-directive language. Conversions are const, lock-free and never fail;
// writers of the held date take `dateMutex`, writers of the user zone table `zonesMutex`.
// Each user owns its own engine.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel {

class Framework;

// Appends an offset as text: sign, hours, then minutes; `colon` (used as a flag) puts ':' between
// them; `compact` writes one-digit hours bare and leaves out zero minutes (+5:30, +10, -3:30).
void appendZoneOffset(std::string& out, int32_t offset, char colon, bool compact);

class Chrono {
public:
    // >>> core: record, calendar, zones, writer

    // Base moment of an operation.
    enum class storage_t : uint8_t { NONE = 0, OBJECT = 1, SYSTEM = 2 };

    // Zone identifier: 0 the record's own offset, 1..6 the zones that switch between standard
    // and daylight time, 7..194 (but 50) fixed catalogue zones, 50 and 195..255 no zone.
    // Only the identifiers the code names are listed; any other value is cast from its number.
    enum class zone_t : uint8_t {
        NONE = 0,
        AT = 1,
        CT = 2,
        ET = 3,
        MT = 4,
        NT = 5,
        PT = 6,
        NOZONE = 50,
        EST = 64,
        GMT = 70,
        UTC = 86,
    };

    // The two-digit-year rule; its values are the reader's.
    enum class century_t : uint8_t;

    // A broken-down date: local wall-clock fields together with the offset they are read at.
    struct DateTime {
        bool dst = false;           // daylight time is in force for this record
        bool leap = false;          // `year` is a leap year
        bool h12 = false;           // the hour is 12 or later
        zone_t zone = zone_t::NONE; // 0: no named zone, read at `offset`
        uint8_t weekday = 2;        // 1 Monday .. 7 Sunday
        uint8_t day = 1;            // 1..31
        uint8_t hour = 0;           // 0..23
        uint8_t month = 1;          // 1..12
        uint8_t week = 0;           // 0..52, from 1 January plus three and a half days
        uint8_t second = 0;         // 0..59 (60 carries into the next minute)
        uint8_t minute = 0;         // 0..59
        uint16_t year = 1970;       // 1970..9999
        uint16_t yearDay = 0;       // 0 for 1 January
        int32_t offset = 0;         // seconds east of UTC
        uint32_t milliseconds = 0;  // 0..999
        uint64_t nanoseconds = 0;   // within the millisecond, 0..999,999
        uint64_t microseconds = 0;  // within the millisecond, 0..999
    };

    // A range [begin, end) of positions in a scanned text; empty when absent.
    struct Span {
        uint64_t begin = 0;
        uint64_t end = 0;
        bool empty() const { return begin == end; }
        uint64_t size() const { return end - begin; }
    };

    // What `parseZoneFull` found in a zone text: a name, an offset part (sign and up to four
    // digits, or h:mm / hh:mm), or both.
    struct ZoneMatch {
        bool found = false;
        Span whole;   // the whole match
        Span name;    // the name
        Span offset;  // sign and digits of the offset part
        Span sign;    // the sign character
        Span digits;  // the offset's digits after the sign
        Span hours;   // colon form only
        Span minutes; // colon form only
    };

    // The day and month names: pairs of (abbreviation, full name).
    using Name = std::pair<std::string, std::string>;
    struct Params {
        std::vector<Name> days;   // index weekday - 1
        std::vector<Name> months; // index month - 1
        Params();
    };
    static const Params params;

    // Stamps, units and limits.
    static constexpr uint64_t MAX_STAMP = 253402300799999ULL; // 9999-12-31 23:59:59.999
    static constexpr uint64_t SECOND_MS = 1000ULL;
    static constexpr uint64_t MINUTE_MS = 60000ULL;
    static constexpr uint64_t HOUR_MS = 3600000ULL;
    static constexpr uint64_t DAY_MS = 86400000ULL;
    static constexpr uint64_t WEEK_MS = 604800000ULL;
    static constexpr uint64_t YEAR_MS = 31536000000ULL;      // 365 days
    static constexpr uint64_t LEAP_YEAR_MS = 31622400000ULL; // 366 days
    static constexpr int32_t MIN_OFFSET = -43200;            // -12:00
    static constexpr int32_t MAX_OFFSET = 50400;             // +14:00
    static constexpr uint16_t daysBeforeMonths[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

    // Limits an offset to -12:00 ..= +14:00.
    static int32_t clampOffset(int64_t offset) {
        return offset < MIN_OFFSET ? MIN_OFFSET : (offset > MAX_OFFSET ? MAX_OFFSET : static_cast<int32_t>(offset));
    }
    // stamp + offset seconds, raised to 0 and capped at the largest stamp (offset not clamped).
    static uint64_t shiftStamp(uint64_t stamp, int64_t offset) {
        if (stamp > MAX_STAMP) stamp = MAX_STAMP;
        const int64_t local = static_cast<int64_t>(stamp) + offset * 1000;
        return local < 0 ? 0 : (static_cast<uint64_t>(local) > MAX_STAMP ? MAX_STAMP : static_cast<uint64_t>(local));
    }
    // The present moment in whole milliseconds.
    static uint64_t now();

    explicit Chrono(const Framework* fmk);
    ~Chrono();
    Chrono(const Chrono&) = delete;
    Chrono& operator=(const Chrono&) = delete;

    // Resets the held date to the present moment in UTC.
    void clear();

    // Name tables; an index out of range gives a pair of empty texts.
    static const Name& nameOfDay(uint8_t weekday);
    static const Name& nameOfMonth(uint8_t month);

    // Stamp to record.
    void makeDate(uint64_t stamp, DateTime& date) const;
    void makeDate(uint64_t stamp, int32_t offset, DateTime& date) const;
    void moveDate(DateTime& date, uint64_t stamp) const;

    // Record to stamp.
    uint64_t makeStamp(const DateTime& date) const;
    uint64_t makeDate(const DateTime& date) const;
    uint64_t baseStamp(const DateTime& date) const;

    // Normalisation.
    void shiftDate(DateTime& date, int32_t offset) const;
    void syncFlags(DateTime& date) const;
    void syncDate(DateTime& date) const;
    void clampDay(DateTime& date) const;

    // Calendar.
    uint16_t year(uint64_t stamp) const;
    uint16_t year(uint64_t stamp, uint64_t& begin) const;
    uint16_t year(storage_t storage) const;
    bool leap(uint16_t year) const;
    bool leap(uint64_t stamp) const;
    bool leap(storage_t storage) const;
    uint16_t leapYears(uint16_t n) const;
    uint64_t beginOfYear(uint16_t year) const;
    uint8_t digits(uint64_t n) const;

    // Zone catalogue.
    int32_t getTimeZone(zone_t zone) const;
    int32_t getTimeZone(zone_t standard, zone_t daylight) const;
    int32_t getTimeZone(zone_t zone, uint64_t stamp) const;
    std::string format(zone_t zone) const;
    std::string format(zone_t zone, uint64_t stamp) const;
    std::string format(int32_t offset) const;
    zone_t matchTimeZone(const std::string& text) const;
    zone_t matchTimeZone(storage_t storage) const;
    // Standard entry of a switching zone 1..6 (itself for any other zone) and its offset.
    static zone_t standardZone(zone_t zone);
    // Value in seconds of the offset part of a zone match (0 when it has none); not range-checked.
    static int64_t offsetValue(const char* text, const ZoneMatch& match);
    static bool switching(zone_t zone) { return static_cast<uint8_t>(zone) >= 1 && static_cast<uint8_t>(zone) <= 6; }

    // Daylight saving: the one rule (second Sunday of March 02:00 .. first Sunday of November).
    bool isDST(uint8_t month, uint8_t day, uint8_t weekday, uint8_t hour) const;
    bool isDST(uint64_t stamp, int32_t offset) const;
    bool dst(uint64_t stamp) const;
    bool dst(storage_t storage) const;
    void resolveZone(DateTime& date) const;

    // Zone texts.
    int32_t getTimeZone(const std::string& text) const;
    bool validateTimeZone(const std::string& text) const;
    // A bare 0 would otherwise become a null text; pass a zone_t or a std::string.
    int32_t getTimeZone(int) const = delete;
    bool validateTimeZone(int) const = delete;
    zone_t matchTimeZone(int) const = delete;

    // System zone (cached per thread for the current second and TZ text).
    int32_t getTimeZone(storage_t storage) const;
    int32_t zoneOf(uint64_t stamp) const;
    int32_t zoneOf(const DateTime& date) const;

    // The object's own zone; each re-expresses the held date at the new offset.
    void setTimeZone(int32_t offset);
    void setTimeZone(zone_t zone);
    void setTimeZone(const std::string& text);

    // User zone names (keys folded to lower case, offsets clamped).
    void addTimeZone(const std::string& name, int32_t offset);
    void setTimeZones(const std::unordered_map<std::string, int32_t>& zones);
    void clearTimeZones();

    // The %-directive writer and its wrappers. An empty format gives an empty text.
    std::string format(const DateTime& date, std::string_view fmt) const;
    std::string format(uint64_t stamp, std::string_view fmt) const;
    std::string format(uint64_t stamp, int32_t offset, std::string_view fmt) const;
    std::string format(std::string_view fmt, storage_t storage) const;
    std::string format(uint64_t stamp, const std::string& zone, std::string_view fmt) const;
    std::string format(const std::string& zone, std::string_view fmt, storage_t storage) const;
    std::string format(uint64_t stamp, zone_t zone, std::string_view fmt) const;
    std::string format(int32_t offset, std::string_view fmt, storage_t storage) const;
    std::string format(zone_t zone, std::string_view fmt, storage_t storage) const;
    // Appends the writer's text for `date` to `out` (the core of every format above).
    void write(std::string& out, const DateTime& date, std::string_view fmt) const;

    // <<< core

    // >>> reading: field readers, parse, standard forms, fields, periods, durations

    // Two-digit years: AUTO slides a window around the present year (any value but FIXED acts
    // like it); FIXED reads 69..99 as 1969..1999 and 0..68 as 2000..2068.
    enum class century_t : uint8_t { AUTO = 0, FIXED = 1 };

    // The kind of field one directive reads.
    enum class format_t : uint8_t {
        NONE = 0,
        YEAR_SHORT = 1,    // %y
        YEAR = 2,          // %Y
        MONTH_ABBR = 3,    // %b %h
        MONTH_NAME = 4,    // %B
        MONTH = 5,         // %m
        DAY = 6,           // %d %e
        WEEKDAY_ABBR = 7,  // %a
        WEEKDAY_NAME = 8,  // %A
        YEARDAY = 9,       // %j
        WEEKDAY_MON = 10,  // %u
        WEEKDAY_SUN = 11,  // %w
        WEEK = 12,         // %U %W
        DATE_MDY = 13,     // %D %x
        DATE_YMD = 14,     // %F
        HOUR = 15,         // %H
        HOUR12 = 16,       // %I
        MINUTE = 17,       // %M
        MILLISECONDS = 18, // %s
        SECOND = 19,       // %S
        AMPM = 20,         // %p
        TIME_HM = 21,      // %R
        TIME_HMS = 22,     // %T %X
        TIME_12 = 23,      // %r
        DATE_TIME = 24,    // %c
        OFFSET = 25,       // %z %o
        ZONE = 26,         // %Z %i
        CENTURY = 27,      // %C
        ISO_YEAR = 28,     // %G %g
        ISO_WEEK = 29,     // %V
    };

    // The eight standard date forms.
    enum class standard_t : uint8_t {
        CLF = 0,
        RFC850 = 1,
        RFC1123 = 2,
        RFC3164 = 3,
        ISO8601 = 4,
        RFC2822 = 5,
        ISO8601_BASIC = 6,
        ASCTIME = 7,
    };

    // One field of a record, for `get` and `set`.
    enum class unit_t : uint8_t {
        NONE = 0,
        WEEKDAY = 1,
        DAY = 2,
        YEAR = 3,
        HOUR = 4,
        YEARDAY = 5,
        MONTH = 6,
        WEEK = 7,
        OFFSET = 8,
        MINUTE = 9,
        SECOND = 10,
        MILLISECOND = 11,
        MICROSECOND = 12,
        NANOSECOND = 13,
    };

    // Calendar periods and fixed-length units.
    enum class type_t : uint8_t {
        NONE = 0,
        YEAR = 1,
        MONTH = 2,
        WEEK = 3,
        DAY = 4,
        HOUR = 5,
        MINUTE = 6,
        SECOND = 7,
        MILLISECOND = 8,
        MICROSECOND = 9,
        NANOSECOND = 10,
    };
    enum class actual_t : uint8_t { REMAINING = 0, ELAPSED = 1 };
    enum class offset_t : uint8_t { PLUS = 0, MINUS = 1 };

    // The position a reader gives when its field is not in the text.
    static constexpr uint64_t NOT_FOUND = ~uint64_t{0};

    // Reads one field of `kind` from `text`, searching forward from `position` and skipping
    // whatever stands before it; returns the position just after the field, or NOT_FOUND.
    // Only the fields the kind names are written (CENTURY stores its value in `date.year`).
    uint64_t prepare(DateTime& date, std::string_view text, format_t kind, uint64_t position) const;
    // The decimal value of a text made of digits only; 0 for anything else or a value too large
    // for T. Instantiated for uint8_t, uint16_t and uint64_t.
    template <typename T> static T toNumber(std::string_view digits);
    // The full year of a two-digit year, by `century` and `yearWindow`; larger years unchanged.
    uint16_t makeFullYear(uint16_t year) const;

    // Reads `text` by `format` from the base moment of `storage`. Missing fields come from the
    // base (for SYSTEM the present moment as seen at the text's offset), finer ones are reset;
    // a text without a zone is read in the system zone (or the object's own zone for OBJECT).
    // `valid`, when given, tells whether the text matched and spelled a real date; outside text
    // must be read with it, as the stamp alone does not show a failure. OBJECT leaves the
    // parsed moment in the held date, also when the text is invalid.
    uint64_t parse(std::string_view text, std::string_view format, storage_t storage, bool* valid);
    uint64_t parse(std::string_view text, std::string_view format, bool& valid, storage_t storage = storage_t::SYSTEM);
    uint64_t parse(std::string_view text, std::string_view format, storage_t storage = storage_t::SYSTEM);
    bool validate(std::string_view text, std::string_view format) const;
    // The moment of `text` written by `output`; empty when the text does not match. Reading
    // from OBJECT starts at the held date but leaves it unchanged.
    std::string strip(std::string_view text, std::string_view format, std::string_view output, storage_t storage) const;

    // Standard forms: the first variant is written, every variant is tried when reading.
    static constexpr uint8_t STANDARD_VARIANTS = 4;
    static std::string_view standardFormat(standard_t standard, uint8_t variant);
    std::string format(uint64_t stamp, standard_t standard) const;
    std::string format(uint64_t stamp, int32_t offset, standard_t standard) const;
    uint64_t parse(std::string_view text, standard_t standard, bool& valid, storage_t storage = storage_t::SYSTEM);
    uint64_t parse(std::string_view text, standard_t standard, storage_t storage = storage_t::SYSTEM);
    bool validate(std::string_view text, standard_t standard) const;

    // Single fields. Numbers cross as int64_t (size 8), texts as std::string.
    void get(void* out, uint64_t size, uint64_t stamp, unit_t unit, bool text) const;
    void get(void* out, uint64_t size, unit_t unit, bool text, storage_t storage) const;
    void set(const void* value, uint64_t size, unit_t unit, bool text);
    template <typename T> T get(unit_t unit) const { return get<T>(unit, storage_t::SYSTEM); }
    template <typename T> T get(unit_t unit, storage_t storage) const {
        if constexpr (std::is_same_v<T, std::string>) {
            std::string out;
            get(&out, sizeof(out), unit, true, storage);
            return out;
        } else {
            int64_t out = 0;
            get(&out, sizeof(out), unit, false, storage);
            return static_cast<T>(out);
        }
    }
    template <typename T> T get(uint64_t stamp, unit_t unit) const {
        if constexpr (std::is_same_v<T, std::string>) {
            std::string out;
            get(&out, sizeof(out), stamp, unit, true);
            return out;
        } else {
            int64_t out = 0;
            get(&out, sizeof(out), stamp, unit, false);
            return static_cast<T>(out);
        }
    }
    template <typename T> void set(const T& value, unit_t unit) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            const std::string text{std::string_view(value)};
            set(&text, sizeof(text), unit, true);
        } else if constexpr (std::is_floating_point_v<T>) {
            // Out of the 64-bit range (or NaN) is no number of any field.
            if (!(value > -9.2e18 && value < 9.2e18)) return;
            const int64_t number = static_cast<int64_t>(value);
            set(&number, sizeof(number), unit, false);
        } else {
            const int64_t number = static_cast<int64_t>(value);
            set(&number, sizeof(number), unit, false);
        }
    }
    // Whether the hour is 12 or later.
    bool h12(uint64_t stamp) const;
    bool h12(storage_t storage) const;

    // Periods, counts and shifts; the storage forms work on the held date in its local time,
    // the present moment, or the stamp 0.
    uint64_t begin(uint64_t stamp, type_t type) const;
    uint64_t end(uint64_t stamp, type_t type) const;
    uint64_t actual(uint64_t stamp, type_t unit, type_t period, actual_t mode) const;
    uint64_t offset(uint64_t stamp, uint64_t count, type_t type, offset_t mode) const;
    uint64_t begin(type_t type, storage_t storage) const;
    uint64_t end(type_t type, storage_t storage) const;
    uint64_t actual(type_t unit, type_t period, actual_t mode, storage_t storage) const;
    uint64_t offset(uint64_t count, type_t type, offset_t mode, storage_t storage) const;
    // Sets the held date to `value` fixed-length units since the epoch, at its own offset.
    void timestamp(uint64_t value, type_t type);
    uint64_t timestamp(type_t type, storage_t storage) const;

    // Durations: "1.5h", "-2d", "3M". The match is the whole text (after a leading '+'), the
    // number with its '-' sign, and the unit letter; empty when the text is no duration.
    static std::vector<Span> parseSeconds(const char* text, uint64_t length);
    std::string seconds(double value) const;
    double seconds(const std::string& text) const;
    bool validateSeconds(const std::string& text) const;
    // The largest unit a span of milliseconds reaches (1 year .. 8 millisecond) and the span in it.
    std::pair<uint8_t, double> abbreviation(uint64_t ms) const;

private:
    // The parse driver on `held` as the held date (OBJECT); the caller's lock is recursive.
    uint64_t parseInto(DateTime& held, std::string_view text, std::string_view format, storage_t storage,
                       bool* valid) const;
    uint64_t parseStandard(DateTime& held, std::string_view text, standard_t standard, storage_t storage,
                           bool* valid) const;
    // The held date's moment in its own local time (0 for a storage without a base).
    uint64_t localBase(storage_t storage) const;

public:
    // <<< reading

    // Settings read by the parser; plain stores, no checks, no locks.
    bool leapSecond() const { return leapSecond_; }
    void leapSecond(bool value) { leapSecond_ = value; }
    century_t century() const { return century_; }
    void century(century_t value) { century_ = value; }
    uint8_t yearWindow() const { return yearWindow_; }
    void yearWindow(uint8_t value) { yearWindow_ = value; }
    uint32_t yearRollback() const { return yearRollback_; }
    void yearRollback(uint32_t value) { yearRollback_ = value; }

private:
    // Fields of a record as milliseconds (no offset), uncapped; -1 for a year before 1970.
    int64_t fieldMillis(const DateTime& date) const;
    // Re-reads the zone setting and fills the held date with the present moment in UTC.
    void reset();

    DateTime dt;            // the held date, base of storage OBJECT
    int32_t zoneOffset = 0; // the object's own zone (setTimeZone)
    zone_t zoneId = zone_t::NONE;
    bool leapSecond_ = true;                 // a second of 60 is accepted by the reader
    century_t century_{};                    // two-digit-year rule
    uint8_t yearWindow_ = 50;                // sliding two-digit-year window, years
    uint32_t yearRollback_ = 93600;          // seconds a yearless date may lie ahead
    mutable std::recursive_mutex zonesMutex; // guards userZones
    mutable std::recursive_mutex dateMutex;  // guards dt and the object's own zone
    std::unordered_map<std::string, int32_t> userZones;
    const Framework* fmk; // not owned
};

// Scans a zone text for its first zone: a name (letters, or letters, digits and '_'), optionally
// followed by an offset part, or an offset part alone.
Chrono::ZoneMatch parseZoneFull(const char* text, uint64_t length, bool lettersOnly);

} // namespace qel
