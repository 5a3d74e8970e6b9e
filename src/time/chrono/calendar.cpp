// The engine object and its calendar: stamps to records and back with integer arithmetic only.
#include "time/chrono.hpp"
#include "time/chrono/hold.hpp"

#include "sys/platform/zone.hpp"
#include "sys/platform/report.hpp"

#include <chrono>
#include <exception>

namespace qel {

namespace {

// One leap day per 1464 days, in milliseconds: the estimate of leap days elapsed.
constexpr uint64_t LEAP_CYCLE_MS = 126489600000ULL;

// Clamps a signed result to 0..MAX_STAMP. The sign test has to come before the cast: -1 cast to
// unsigned would be huge and come out as MAX_STAMP instead of 0.
uint64_t capStamp(int64_t value) {
    if (value < 0) return 0;
    const uint64_t stamp = static_cast<uint64_t>(value);
    return stamp > Chrono::MAX_STAMP ? Chrono::MAX_STAMP : stamp;
}

} // namespace

// Built during static initialisation, so a static object in another source file may run before
// these tables are filled.
const Chrono::Params Chrono::params;

// Position is meaning here: row 0 is Monday and January, and lookups subtract 1 from the weekday
// or month number. Reordering a row would rename days or months in both directions, text to number
// included.
Chrono::Params::Params()
    : days{{"Mon", "Monday"}, {"Tue", "Tuesday"},  {"Wed", "Wednesday"}, {"Thu", "Thursday"},
           {"Fri", "Friday"}, {"Sat", "Saturday"}, {"Sun", "Sunday"}},
      months{{"Jan", "January"},   {"Feb", "February"}, {"Mar", "March"},    {"Apr", "April"},
             {"May", "May"},       {"Jun", "June"},     {"Jul", "July"},     {"Aug", "August"},
             {"Sep", "September"}, {"Oct", "October"},  {"Nov", "November"}, {"Dec", "December"}} {}

// Takes 1 for Monday to 7 for Sunday. Any other number gives a default-built Name, which is static
// so that the returned reference stays valid.
const Chrono::Name& Chrono::nameOfDay(uint8_t weekday) {
    static const Name none;
    return weekday >= 1 && weekday <= 7 ? params.days[weekday - 1] : none;
}

const Chrono::Name& Chrono::nameOfMonth(uint8_t month) {
    static const Name none;
    return month >= 1 && month <= 12 ? params.months[month - 1] : none;
}

uint64_t Chrono::now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Stamps are unsigned, so a system clock set before 1970 reads as 0 rather than wrapping.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Chrono::Chrono(const Framework* fmk) : fmk(fmk) { reset(); }

Chrono::~Chrono() = default;

void Chrono::clear() { reset(); }

// Sets the held date to the current moment in UTC. The platform zone is reset before the lock is
// taken; an exception from the locked part is reported and does not leave the method.
void Chrono::reset() {
    platform::zoneReset();
    try {
        std::lock_guard<std::recursive_mutex> lock(dateMutex);
        dt = DateTime{};
        zoneOffset = 0;
        zoneId = zone_t::NONE;
        // One clock reading feeds all the fields, so they describe the same instant. With
        // 1234567891 ns, the stamp is 1234 ms, nanoseconds is 567891 and microseconds is 567: the
        // nanosecond field includes the microseconds.
        const uint64_t nanos = hold::nowNanoseconds();
        dt.nanoseconds = nanos % 1000000;
        dt.microseconds = (nanos / 1000) % 1000;
        makeDate(nanos / 1000000, dt);
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
}

// ---- stamp to record ------------------------------------------------------------------------

uint16_t Chrono::year(uint64_t stamp, uint64_t& begin) const {
    // The uint16_t casts below rely on this cap.
    if (stamp > MAX_STAMP) stamp = MAX_STAMP;
    // Rounds up to whole leap cycles, so the leap days are guessed high and the year comes out
    // right or short, not late. That keeps begin at or below stamp and the unsigned subtraction
    // further down from wrapping.
    const uint64_t estimate = (stamp + LEAP_CYCLE_MS - 1) / LEAP_CYCLE_MS * DAY_MS;
    uint64_t n = 0;
    begin = 0;
    // Within the first day of 1970 the estimate is already a full day and exceeds the stamp;
    // subtracting it would wrap.
    if (estimate < stamp) {
        n = (stamp - estimate) / YEAR_MS;
        const uint64_t leaps = leapYears(static_cast<uint16_t>(n));
        begin = (n - leaps) * YEAR_MS + leaps * LEAP_YEAR_MS;
    }
    uint16_t result = static_cast<uint16_t>(1970 + n);
    // The estimate is at most one year short.
    const uint64_t length = leap(result) ? LEAP_YEAR_MS : YEAR_MS;
    // Repairs a short estimate. On 1 January 1971, 365 days have passed, the estimate takes one
    // off and 364 / 365 gives n = 0; the remainder of 365 days then fills 1970 and moves the
    // result to 1971.
    if (stamp - begin >= length) {
        ++result;
        begin += length;
    }
    return result;
}

uint16_t Chrono::year(uint64_t stamp) const {
    uint64_t begin = 0;
    return year(stamp, begin);
}

// Splits the stamp as it stands, without applying an offset, so callers wanting local time shift
// it first. The offset, zone, microseconds and nanoseconds of the record are left as they were.
void Chrono::makeDate(uint64_t stamp, DateTime& date) const {
    if (stamp > MAX_STAMP) stamp = MAX_STAMP;
    uint64_t begin = 0;
    date.year = year(stamp, begin);
    date.leap = leap(date.year);
    const unsigned leapDay = date.leap ? 1 : 0;
    const uint64_t sinceNewYear = stamp - begin;
    date.yearDay = static_cast<uint16_t>(sinceNewYear / DAY_MS);

    // Finds the first month whose end lies beyond yearDay; December is what remains when none
    // matches. Day 59 of a leap year is below 59 + 1, so it is February and the day is 59 + 1 - 31
    // = 29. In a common year it falls to March, day 1.
    uint8_t month = 12;
    for (uint8_t m = 1; m < 12; ++m) {
        if (date.yearDay < daysBeforeMonths[m] + (m >= 2 ? leapDay : 0)) {
            month = m;
            break;
        }
    }
    date.month = month;
    date.day = static_cast<uint8_t>(date.yearDay + 1 - (daysBeforeMonths[month - 1] + (month >= 3 ? leapDay : 0)));

    const uint64_t dayStart = begin + static_cast<uint64_t>(date.yearDay) * DAY_MS;
    // 1 January 1970 was a Thursday, so day 0 gives 4. Sunday comes out as 0 and is stored as 7.
    const uint8_t weekday = static_cast<uint8_t>((dayStart / DAY_MS + 4) % 7);
    date.weekday = weekday == 0 ? 7 : weekday;

    const uint64_t inDay = stamp - dayStart;
    date.milliseconds = static_cast<uint32_t>(stamp % 1000);
    date.hour = static_cast<uint8_t>(inDay / HOUR_MS);
    date.minute = static_cast<uint8_t>((inDay % HOUR_MS) / MINUTE_MS);
    date.second = static_cast<uint8_t>((inDay % MINUTE_MS) / SECOND_MS);
    // Rounds to the nearest week since New Year, regardless of weekday: the count turns from 0 to
    // 1 at noon on 4 January and reaches 52 at most.
    date.week = static_cast<uint8_t>((sinceNewYear + WEEK_MS / 2) / WEEK_MS);
    // Has to come last, as the flags are worked out from the month, day, weekday and hour set
    // above.
    syncFlags(date);
}

void Chrono::makeDate(uint64_t stamp, int32_t offset, DateTime& date) const {
    // Stored before the split, because syncFlags compares this offset with the zone's standard
    // one.
    date.offset = clampOffset(offset);
    makeDate(shiftStamp(stamp, date.offset), date);
}

void Chrono::moveDate(DateTime& date, uint64_t stamp) const { makeDate(stamp, date.offset, date); }

// ---- record to stamp ------------------------------------------------------------------------

int64_t Chrono::fieldMillis(const DateTime& date) const {
    // Years before 1970 have no stamp; callers turn the -1 into 0. From 1970 on the sum cannot be
    // negative, so the marker is unambiguous.
    if (date.year < 1970) return -1;
    const uint16_t years = static_cast<uint16_t>(date.year - 1970);
    const bool isLeap = leap(date.year);
    // leapYears covers the completed years; this year's own leap day is added below, from March
    // on.
    int64_t days = static_cast<int64_t>(years) * 365 + leapYears(years);
    // A month above 12 counts as one full year, whether it is 13 or 200. Months 0 and 1 both add
    // nothing, and day 0 counts as the first.
    if (date.month >= 13) {
        days += 365 + (isLeap ? 1 : 0);
    } else if (date.month >= 2) {
        days += daysBeforeMonths[date.month - 1] + (isLeap && date.month >= 3 ? 1 : 0);
    }
    if (date.day > 0) days += date.day - 1;
    return days * static_cast<int64_t>(DAY_MS) + date.hour * static_cast<int64_t>(HOUR_MS) +
           date.minute * static_cast<int64_t>(MINUTE_MS) + date.second * static_cast<int64_t>(SECOND_MS) +
           static_cast<int64_t>(date.milliseconds);
}

// Reads the fields as local time and subtracts the offset, in seconds, to reach UTC. 01:00 on 1
// January 1970 at offset 7200 would be an hour before the epoch and gives 0.
uint64_t Chrono::makeStamp(const DateTime& date) const {
    const int64_t local = fieldMillis(date);
    if (local < 0) return 0;
    return capStamp(local - static_cast<int64_t>(clampOffset(date.offset)) * 1000);
}

// Opposite direction to makeStamp: the fields are taken as UTC and the offset is added, giving a
// local-time stamp.
uint64_t Chrono::makeDate(const DateTime& date) const {
    const int64_t local = fieldMillis(date);
    if (local < 0) return 0;
    return capStamp(local + static_cast<int64_t>(date.offset) * 1000);
}

// In a switching zone the standard offset is subtracted whatever date.offset holds, so the result
// does not depend on whether the record currently carries summer time.
uint64_t Chrono::baseStamp(const DateTime& date) const {
    if (!switching(date.zone)) return makeStamp(date);
    const int64_t local = fieldMillis(date);
    if (local < 0) return 0;
    const int32_t standard = clampOffset(getTimeZone(standardZone(date.zone)));
    return capStamp(local - static_cast<int64_t>(standard) * 1000);
}

// ---- normalisation --------------------------------------------------------------------------

void Chrono::shiftDate(DateTime& date, int32_t offset) const {
    // Must be taken while the old offset is still in the record, since makeStamp subtracts it.
    // 10:00 at offset 0 shifted to 3600 becomes 11:00, the same moment.
    const uint64_t stamp = makeStamp(date);
    date.offset = clampOffset(offset);
    makeDate(shiftStamp(stamp, date.offset), date);
}

// A switching zone is in summer time when the record's offset differs from the standard one; for
// other zones isDST decides from the calendar fields.
void Chrono::syncFlags(DateTime& date) const {
    date.h12 = date.hour > 11;
    if (switching(date.zone))
        date.dst = date.offset != getTimeZone(standardZone(date.zone));
    else
        date.dst = isDST(date.month, date.day, date.weekday, date.hour);
}

void Chrono::syncDate(DateTime& date) const {
    // Without this the pass below would carry the excess: 31 February of a common year would
    // become 3 March instead of 28 February.
    clampDay(date);
    // One pass through the stamp carries overflowing fields and recomputes the derived ones.
    date.offset = clampOffset(date.offset);
    makeDate(shiftStamp(makeStamp(date), date.offset), date);
    resolveZone(date);
}

// Leaves months outside 1..12 alone, which also keeps the table index in bounds. December has no
// following entry to subtract from, hence its fixed 31.
void Chrono::clampDay(DateTime& date) const {
    if (date.month < 1 || date.month > 12) return;
    uint8_t length =
        date.month == 12 ? 31 : static_cast<uint8_t>(daysBeforeMonths[date.month] - daysBeforeMonths[date.month - 1]);
    if (date.month == 2 && leap(date.year)) ++length;
    if (date.day > length) date.day = length;
}

// ---- calendar -------------------------------------------------------------------------------

uint16_t Chrono::year(storage_t storage) const {
    // The held date answers in its own local time, the system clock in UTC, so the two can differ
    // around New Year.
    switch (storage) {
    case storage_t::OBJECT:
        return dt.year;
    case storage_t::SYSTEM:
        return year(now());
    default:
        return 0;
    }
}

// Year 0 means no year and is refused explicitly, since 0 % 400 == 0 would make it leap. 2000 is
// leap, 2100 is not.
bool Chrono::leap(uint16_t year) const { return year != 0 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool Chrono::leap(uint64_t stamp) const { return leap(year(stamp)); }

bool Chrono::leap(storage_t storage) const {
    switch (storage) {
    case storage_t::OBJECT:
        return leap(dt.year);
    case storage_t::SYSTEM:
        return leap(now());
    default:
        return false;
    }
}

// Counts leap years among the n years starting with 1970. For n = 3 the last one is 1972: 493 + 4
// - 19 - 477 = 1.
uint16_t Chrono::leapYears(uint16_t n) const {
    // 477 is the same count for 1969.
    const uint32_t last = 1969u + n;
    return static_cast<uint16_t>(last / 4 + last / 400 - last / 100 - 477);
}

// UTC stamp of 1 January, 0 for 1970 and earlier. 1973 has three years behind it, one of them
// leap: 1096 days, or 94694400000 ms.
uint64_t Chrono::beginOfYear(uint16_t year) const {
    if (year <= 1970) return 0;
    const uint64_t years = year - 1970u;
    const uint64_t leaps = leapYears(static_cast<uint16_t>(years));
    return (years - leaps) * YEAR_MS + leaps * LEAP_YEAR_MS;
}

// Starts at one so that 0 counts as a single digit.
uint8_t Chrono::digits(uint64_t n) const {
    uint8_t count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

} // namespace qel
