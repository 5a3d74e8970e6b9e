// Single fields of a date: read as a number or a text, written into the held date.
#include "time/chrono.hpp"
#include "time/chrono/hold.hpp"
#include "time/chrono/days.hpp"
#include "sys/platform/ascii.hpp"
#include "sys/platform/report.hpp"

#include <exception>

namespace qel {

using days::monthAndDay;
using days::monthLength;

namespace {

// Pads but does not cut: at width 2, 7 becomes "07" and 123 stays "123".
std::string padded(uint64_t value, size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

constexpr bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }
using platform::ascii::same;

// A whole integer in a text: white space around it, an optional sign, decimal digits.
bool readInteger(std::string_view text, int64_t& value) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // Tested before multiplying so the product cannot wrap: the largest magnitude let through
        // times ten, plus 9, is just above 2^63 and fits in 64 unsigned bits. The exact limit is
        // checked after the loop.
        if (magnitude > (uint64_t{1} << 63) / 10) return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    if (magnitude > (negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1)) return false;
    // Negating in unsigned arithmetic covers the lowest int64_t, whose positive counterpart does
    // not fit the signed type.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// 1-based row of a day or month name, abbreviation or full; 0 when none.
int64_t nameRow(const std::vector<Chrono::Name>& names, std::string_view text) {
    // The row equals the weekday or month number because the tables begin with Monday and January.
    for (size_t i = 0; i < names.size(); ++i)
        if (same(text, names[i].first) || same(text, names[i].second)) return static_cast<int64_t>(i + 1);
    return 0;
}

// Writes one field of `date` as a number or a text.
void emit(const Chrono::DateTime& date, void* out, uint64_t size, Chrono::unit_t unit, bool text) {
    using U = Chrono::unit_t;
    // With text set, out must point to a std::string, otherwise to an int64_t. An unknown unit
    // leaves it untouched.
    int64_t number = 0;
    std::string words;
    bool known = true;
    switch (unit) {
    case U::WEEKDAY:
        number = date.weekday;
        if (text) words = Chrono::nameOfDay(date.weekday).second;
        break;
    case U::DAY:
        number = date.day;
        if (text) words = padded(date.day, 2);
        break;
    case U::YEAR:
        number = date.year;
        if (text) words = std::to_string(date.year);
        break;
    case U::HOUR:
        number = date.hour;
        if (text) words = padded(date.hour, 2);
        break;
    case U::YEARDAY:
        // Counted from 0, so 1 January reads as 0, or "00" as text.
        number = date.yearDay;
        if (text) words = padded(date.yearDay, 2);
        break;
    case U::MONTH:
        number = date.month;
        if (text) words = Chrono::nameOfMonth(date.month).second;
        break;
    case U::WEEK:
        number = date.week;
        if (text) words = std::to_string(date.week);
        break;
    case U::OFFSET:
        number = date.offset;
        if (text) words = std::to_string(date.offset);
        break;
    case U::MINUTE:
        number = date.minute;
        if (text) words = padded(date.minute, 2);
        break;
    case U::SECOND:
        number = date.second;
        if (text) words = padded(date.second, 2);
        break;
    case U::MILLISECOND:
        number = date.milliseconds;
        if (text) words = padded(date.milliseconds, 3);
        break;
    case U::MICROSECOND:
        number = static_cast<int64_t>(date.microseconds);
        if (text) words = padded(date.microseconds, 3);
        break;
    case U::NANOSECOND:
        // Nanoseconds within the millisecond, up to 999999, hence six digits where microseconds
        // take three.
        number = static_cast<int64_t>(date.nanoseconds);
        if (text) words = padded(date.nanoseconds, 6);
        break;
    default:
        known = false;
        break;
    }
    if (!known) return;
    if (text)
        *static_cast<std::string*>(out) = std::move(words);
    else if (size >= sizeof(int64_t))
        *static_cast<int64_t*>(out) = number;
}

} // namespace

void Chrono::get(void* out, uint64_t size, uint64_t stamp, unit_t unit, bool text) const {
    if (out == nullptr || size == 0) return;
    // Applies to text output as well, unlike in the overload below.
    if (size < sizeof(int64_t)) return;
    try {
        DateTime date;
        // This overload applies no offset, so the field is read in UTC. A stamp holds whole
        // milliseconds, so the finer fields keep the defaults of DateTime.
        makeDate(stamp, date);
        emit(date, out, size, unit, text);
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
}

void Chrono::get(void* out, uint64_t size, unit_t unit, bool text, storage_t storage) const {
    if (out == nullptr || size == 0) return;
    try {
        if (storage == storage_t::OBJECT) {
            emit(dt, out, size, unit, text);
        } else if (storage == storage_t::SYSTEM) {
            // A single reading supplies both the date and the parts below a millisecond; two
            // readings could straddle a millisecond boundary.
            const uint64_t ns = hold::nowNanoseconds();
            DateTime date;
            makeDate(ns / 1000000, date);
            date.microseconds = (ns / 1000) % 1000;
            date.nanoseconds = ns % 1000000;
            emit(date, out, size, unit, text);
        }
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
}

bool Chrono::h12(uint64_t stamp) const {
    if (stamp > MAX_STAMP) stamp = MAX_STAMP;
    // True from noon on. The stamp carries no offset, so this is the UTC half of the day, whereas
    // the held date's flag follows its local hour.
    return stamp % DAY_MS >= 12 * HOUR_MS;
}

bool Chrono::h12(storage_t storage) const {
    if (storage == storage_t::OBJECT) return dt.h12;
    if (storage == storage_t::SYSTEM) return h12(now());
    return false;
}

// Turns the value into an integer, checks it against the range of the field, writes the field and
// then brings the rest of the held date into line. Text is passed as a std::string, a number as an
// int64_t. If the lock is not obtained, nothing changes.
void Chrono::set(const void* value, uint64_t size, unit_t unit, bool text) {
    if (value == nullptr || size == 0) return;
    const auto lock = hold::locked(dateMutex);
    if (!lock.owns_lock()) return;

    // The wanted value. Text that is no whole number (nor, for weekday and month, a name) gives
    // none, and a field without a value keeps what it holds.
    int64_t v = 0;
    bool have = false;
    if (text) {
        const std::string& words = *static_cast<const std::string*>(value);
        have = readInteger(words, v);
        // Names are tried after numbers, so "3" and "Wed" both select Wednesday.
        if (!have && (unit == unit_t::WEEKDAY || unit == unit_t::MONTH)) {
            v = nameRow(unit == unit_t::WEEKDAY ? params.days : params.months, words);
            have = v != 0;
        }
    } else if (size >= sizeof(int64_t)) {
        v = *static_cast<const int64_t*>(value);
        have = true;
    }
    // False without a value too, so each case can test presence and range in one call.
    const auto within = [&](int64_t least, int64_t most) { return have && v >= least && v <= most; };

    bool sync = false;
    switch (unit) {
    case unit_t::WEEKDAY:
        // The distance below is measured from dt.weekday, which must first agree with the other
        // fields.
        syncDate(dt);
        if (within(1, 7) && v != dt.weekday) {
            // Stays within the week from Monday to Sunday: from Wednesday, 1 goes back two days
            // and 7 goes forward four.
            const int64_t days = v - dt.weekday;
            const int64_t moved = static_cast<int64_t>(makeStamp(dt)) + days * static_cast<int64_t>(DAY_MS);
            moveDate(dt, moved < 0 ? 0 : static_cast<uint64_t>(moved));
        }
        break;
    case unit_t::DAY:
        // 31 is accepted in any month; syncDate then cuts it to the month's length, so in April it
        // becomes 30.
        if (within(1, 31)) dt.day = static_cast<uint8_t>(v);
        sync = true;
        break;
    case unit_t::YEAR:
        if (within(0, 65535)) {
            // Years 1 to 1969 become 1970 and those above 9999 become 9999, while 0 leaves the
            // year as it is. If 29 February does not exist in the new year, syncDate makes it the
            // 28th.
            if (v != 0) dt.year = static_cast<uint16_t>(v < 1970 ? 1970 : (v > 9999 ? 9999 : v));
            dt.leap = dt.year != 0 && leap(dt.year);
        }
        sync = true;
        break;
    case unit_t::HOUR:
        if (within(0, 23)) dt.hour = static_cast<uint8_t>(v);
        break;
    case unit_t::YEARDAY:
        if (within(0, 365)) {
            dt.yearDay = static_cast<uint16_t>(v);
            // Stamps are computed from month and day, not from yearDay, so without this step
            // syncDate would restore the old day. 59 gives 29 February in a leap year and 1 March
            // otherwise; 365 in a common year gives 31 December.
            monthAndDay(dt.yearDay, dt.year != 0 && leap(dt.year), dt.month, dt.day);
        }
        sync = true;
        break;
    case unit_t::MONTH:
        if (within(1, 12)) dt.month = static_cast<uint8_t>(v);
        sync = true;
        break;
    case unit_t::WEEK:
        if (within(0, 52)) {
            // Recomputes dt.week from the current fields, since the shift is the difference to it.
            // Going from week 10 to 12 adds 14 days and keeps the time of day.
            moveDate(dt, makeStamp(dt));
            if (v != dt.week) {
                const int64_t moved =
                    static_cast<int64_t>(makeStamp(dt)) + (v - dt.week) * static_cast<int64_t>(WEEK_MS);
                moveDate(dt, moved < 0 ? 0
                                       : (static_cast<uint64_t>(moved) > MAX_STAMP ? MAX_STAMP
                                                                                   : static_cast<uint64_t>(moved)));
            }
        }
        break;
    case unit_t::OFFSET:
        if (within(INT32_MIN, INT32_MAX)) {
            const int32_t offset = clampOffset(v);
            // The moment stays the same while the clock fields move. A numeric offset then
            // replaces the zone: 0 becomes UTC, others leave no named zone.
            shiftDate(dt, offset);
            dt.zone = offset == 0 ? zone_t::UTC : zone_t::NONE;
        }
        break;
    case unit_t::MINUTE:
        if (within(0, 59)) dt.minute = static_cast<uint8_t>(v);
        break;
    case unit_t::SECOND:
        if (within(0, 60)) dt.second = static_cast<uint8_t>(v);
        if (dt.second == 60) {
            // Cleared before the stamp is made, or the 60 seconds would count twice. Going through
            // the stamp carries the minute onward: 23:59:60 becomes 00:00:00 of the next day.
            dt.second = 0;
            const uint64_t next = makeStamp(dt) + MINUTE_MS;
            makeDate(next > MAX_STAMP ? MAX_STAMP : next, dt.offset, dt);
        }
        break;
    case unit_t::MILLISECOND:
        if (within(0, 999)) dt.milliseconds = static_cast<uint32_t>(v);
        break;
    case unit_t::MICROSECOND:
        if (have && v >= 0) {
            dt.microseconds = static_cast<uint64_t>(v) % 1000;
            // Keeps the two fields in agreement: only the part above the last three digits is
            // replaced. With 567891 ns held, setting 12 gives 12891.
            dt.nanoseconds = dt.nanoseconds % 1000 + dt.microseconds * 1000;
        }
        break;
    case unit_t::NANOSECOND:
        if (have && v >= 0) {
            // Whole milliseconds in the value are dropped, not carried into the milliseconds
            // field.
            dt.nanoseconds = static_cast<uint64_t>(v) % 1000000;
            dt.microseconds = dt.nanoseconds / 1000;
        }
        break;
    default:
        break;
    }
    // Day, month, year and day of the year can disturb the other calendar fields, so they need the
    // full pass. syncDate ends in resolveZone itself, so the zone is resolved on both branches.
    if (sync)
        syncDate(dt);
    else
        resolveZone(dt);
}

} // namespace qel
