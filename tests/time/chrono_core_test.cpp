// Date engine core: calendar arithmetic, zone catalogue, zone texts, system zone and the writer.
#include "time/chrono.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using qel::Chrono;
using zone_t = Chrono::zone_t;
using storage_t = Chrono::storage_t;
using DateTime = Chrono::DateTime;

// The last millisecond of 9999-12-31. EveryDayRoundTrips proves it by counting days, and
// EdgeStamps checks that larger stamps are read as this one.
constexpr uint64_t MAX = Chrono::MAX_STAMP;

// Lets the tables write zones as plain numbers, including ids such as 200 that the engine is
// expected to treat as having no offset of their own.
zone_t Z(unsigned id) { return static_cast<zone_t>(id); }

// Runs a test under one POSIX TZ text and puts the old one back afterwards.
class ScopedTZ {
public:
    // The text is changed without a call to tzset, so the engine itself has to notice the new
    // value. The setting belongs to the whole process, so tests using this class must not run in
    // parallel threads.
    explicit ScopedTZ(const char* value) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // The text is copied because the pointer from getenv may become invalid once setenv
        // replaces the variable.
        if (had_) old_ = old;
        ::setenv("TZ", value, 1);
    }
    // Objects in one scope are destroyed in reverse order, so nested settings unwind step by step
    // back to the first value.
    ~ScopedTZ() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    // Tells an unset TZ from one set to an empty text. The two mean different things to the C
    // library, so the destructor must not restore one as the other.
    bool had_ = false;
    std::string old_;
};

// A record with the given local fields at `offset`, made consistent.
DateTime at(const Chrono& c, uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0,
            uint32_t ms = 0, int32_t offset = 0) {
    // The record keeps its default zone, so the given offset stays in force. For a switching zone,
    // syncDate would replace it with the offset that applies at the wall-clock time.
    DateTime date;
    date.year = y;
    date.month = mo;
    date.day = d;
    date.hour = h;
    date.minute = mi;
    date.second = s;
    date.milliseconds = ms;
    date.offset = offset;
    // Derives weekday, yearDay, week, leap and dst from the fields above. Without this call the
    // writer tests would print the defaults for directives such as %a and %j.
    c.syncDate(date);
    return date;
}

// The plain Gregorian rule, kept apart from the engine so that the calendar walk does not check
// the engine against itself. 1900 is a common year, 2000 a leap year.
bool leapYear(unsigned y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// ---- calendar -------------------------------------------------------------------------------

// Walks every day from 1970-01-01 to 9999-12-31 with a plain day counter and checks both
// directions of the conversion, the weekday and the year bounds.
TEST(ChronoCalendar, EveryDayRoundTrips) {
    Chrono c(nullptr);
    const unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint64_t day = 0;
    unsigned weekday = 4; // 1970-01-01 is a Thursday
    for (unsigned y = 1970; y <= 9999; ++y) {
        const uint64_t newYear = day * Chrono::DAY_MS;
        // Starts at a value that is no year's beginning, so for 1970, where 0 is expected, the
        // check shows that year() really wrote its output argument.
        uint64_t begin = 1;
        ASSERT_EQ(c.year(newYear, begin), y);
        ASSERT_EQ(begin, newYear);
        ASSERT_EQ(c.beginOfYear(static_cast<uint16_t>(y)), newYear);
        // 1970 is left out because newYear is 0 there, and subtracting 1 from an unsigned 0 would
        // wrap to the largest stamp.
        if (y > 1970) {
            ASSERT_EQ(c.year(newYear - 1), y - 1);
        }
        unsigned yearDay = 0;
        for (unsigned m = 1; m <= 12; ++m) {
            const unsigned length = lengths[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
            // The day counter runs on through all the years, while yearDay restarts at 0 with each
            // year. Both must advance with d, or the expected values drift from the date.
            for (unsigned d = 1; d <= length; ++d, ++day, ++yearDay) {
                // A time of day that moves through the hours, minutes and seconds.
                const uint64_t inDay = (day * 7919u * 1000u + day % 1000) % Chrono::DAY_MS;
                // The time of day moves on by 7919 seconds and one millisecond per day: day 0 is
                // midnight, day 1 is 02:11:59.001. As 7919 and 86400 share no factor, the walk
                // passes through all seconds of a day.
                const uint64_t stamp = day * Chrono::DAY_MS + inDay;
                DateTime date;
                c.makeDate(stamp, date);
                ASSERT_EQ(date.year, y);
                ASSERT_EQ(date.month, m);
                ASSERT_EQ(date.day, d) << y << "-" << m;
                ASSERT_EQ(date.yearDay, yearDay);
                ASSERT_EQ(date.weekday, weekday);
                ASSERT_EQ(date.leap, leapYear(y));
                ASSERT_EQ(date.hour, inDay / Chrono::HOUR_MS);
                ASSERT_EQ(date.minute, inDay % Chrono::HOUR_MS / Chrono::MINUTE_MS);
                ASSERT_EQ(date.second, inDay % Chrono::MINUTE_MS / 1000);
                ASSERT_EQ(date.milliseconds, inDay % 1000);
                // The record has a default offset of 0, so its local fields are UTC and the stamp
                // must come back to the millisecond.
                ASSERT_EQ(c.makeStamp(date), stamp);
                // Weekdays run from 1 for Monday to 7 for Sunday. From 7 the step gives 7 % 7 + 1
                // = 1, and from 4 it gives 5.
                weekday = weekday % 7 + 1;
            }
        }
    }
    // The walk leaves day one past 9999-12-31, so its start less one millisecond is the last stamp
    // the calendar holds.
    EXPECT_EQ(day * Chrono::DAY_MS - 1, MAX);
}

TEST(ChronoCalendar, EdgeStamps) {
    Chrono c(nullptr);
    struct Case {
        uint64_t stamp;
        // The expected yearDay counts from 0, so 1 January is 0 and 31 December of a common year
        // is 364. Stamps above MAX must give the same fields as MAX instead of wrapping or
        // reaching year 10000.
        unsigned year, month, day, hour, minute, second, ms, weekday, yearDay, week;
        bool leap, h12;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 0, 4, 0, 0, false, false},
        {MAX, 9999, 12, 31, 23, 59, 59, 999, 5, 364, 52, false, true},
        {MAX + 1, 9999, 12, 31, 23, 59, 59, 999, 5, 364, 52, false, true},
        {UINT64_MAX, 9999, 12, 31, 23, 59, 59, 999, 5, 364, 52, false, true},
        {951782400000ULL, 2000, 2, 29, 0, 0, 0, 0, 2, 59, 8, true, false},
        {4107456000000ULL, 2100, 2, 28, 0, 0, 0, 0, 7, 58, 8, false, false},
        {4107542400000ULL, 2100, 3, 1, 0, 0, 0, 0, 1, 59, 8, false, false},
        {1704164645007ULL, 2024, 1, 2, 3, 4, 5, 7, 2, 1, 0, true, false},
    };
    for (const Case& k : cases) {
        DateTime d;
        c.makeDate(k.stamp, d);
        SCOPED_TRACE(k.stamp);
        EXPECT_EQ(d.year, k.year);
        EXPECT_EQ(d.month, k.month);
        EXPECT_EQ(d.day, k.day);
        EXPECT_EQ(d.hour, k.hour);
        EXPECT_EQ(d.minute, k.minute);
        EXPECT_EQ(d.second, k.second);
        EXPECT_EQ(d.milliseconds, k.ms);
        EXPECT_EQ(d.weekday, k.weekday);
        EXPECT_EQ(d.yearDay, k.yearDay);
        EXPECT_EQ(d.week, k.week);
        EXPECT_EQ(d.leap, k.leap);
        EXPECT_EQ(d.h12, k.h12);
        EXPECT_FALSE(d.dst);
    }
    // Conversions from stamps leave zone, offset and the sub-millisecond fields alone.
    DateTime d;
    d.zone = Z(64);
    // This offset disagrees with zone 64, whose own offset is -18000. If makeDate derived the
    // offset from the zone, the value would change and the check below would fail.
    d.offset = 123;
    d.nanoseconds = 5;
    d.microseconds = 6;
    c.makeDate(1000, d);
    EXPECT_EQ(d.zone, Z(64));
    EXPECT_EQ(d.offset, 123);
    EXPECT_EQ(d.nanoseconds, 5u);
    EXPECT_EQ(d.microseconds, 6u);
}

// The week field is neither the ISO week nor %U or %W. Week 1 starts 3.5 days into the year and
// the days before it are week 0. Midnight on 2000-02-29 is 59 days in, and (59 - 3.5) / 7 is 7.9,
// so seven weeks are complete and the eighth is running.
TEST(ChronoCalendar, WeekTurnsAtNoonOfFourthJanuary) {
    Chrono c(nullptr);
    // Steps of 7 fall on leap and common years alike and end exactly on 9999, since 8029 is 7
    // times 1147. For that year the end is taken from beginOfYear(10000), one year past the
    // calendar.
    for (uint16_t y = 1970; y <= 9999; y += 7) {
        const uint64_t noon = c.beginOfYear(y) + 3 * Chrono::DAY_MS + 12 * Chrono::HOUR_MS;
        DateTime before, after, last;
        c.makeDate(noon - 1, before);
        c.makeDate(noon, after);
        c.makeDate(c.beginOfYear(static_cast<uint16_t>(y + 1)) - 1, last);
        ASSERT_EQ(before.week, 0) << y;
        ASSERT_EQ(after.week, 1) << y;
        ASSERT_EQ(last.week, 52) << y;
    }
}

TEST(ChronoCalendar, YearsLeapsAndDigits) {
    Chrono c(nullptr);
    // The braces pick the overload: a uint16_t is a year, a uint64_t is a stamp. Year 0 is
    // divisible by 400 but is expected to count as common, which the clampDay case for year 0
    // relies on too.
    EXPECT_FALSE(c.leap(uint16_t{0}));
    EXPECT_FALSE(c.leap(uint16_t{1900}));
    EXPECT_TRUE(c.leap(uint16_t{2000}));
    EXPECT_TRUE(c.leap(uint16_t{2024}));
    EXPECT_FALSE(c.leap(uint16_t{2100}));
    EXPECT_TRUE(c.leap(uint64_t{951782400000ULL}));
    // The argument is a number of years since 1970. Three years cover 1970 to 1972 and hold one
    // leap day, which is why 1973 begins after 3 * 365 + 1 = 1096 days, or 94694400000 ms.
    EXPECT_EQ(c.leapYears(0), 0);
    EXPECT_EQ(c.leapYears(3), 1);
    EXPECT_EQ(c.leapYears(31), 8); // 1972 .. 2000
    // Years before 1970 have no stamp, so their beginning is held at 0.
    EXPECT_EQ(c.beginOfYear(1969), 0u);
    EXPECT_EQ(c.beginOfYear(1970), 0u);
    EXPECT_EQ(c.beginOfYear(1971), 31536000000ULL);
    EXPECT_EQ(c.beginOfYear(1973), 94694400000ULL);
    // Zero still takes one digit, and the largest 64-bit value takes 20. A count by repeated
    // division has to treat zero apart to get this right.
    const std::pair<uint64_t, unsigned> digits[] = {{0, 1}, {9, 1}, {10, 2}, {999, 3}, {1000, 4}, {UINT64_MAX, 20}};
    for (const auto& [n, count] : digits) EXPECT_EQ(c.digits(n), count) << n;

    // Storage forms: the held date is the present UTC moment after construction.
    const uint16_t present = c.year(Chrono::now());
    EXPECT_EQ(c.year(storage_t::SYSTEM), present);
    EXPECT_EQ(c.year(storage_t::OBJECT), present);
    EXPECT_EQ(c.leap(storage_t::SYSTEM), c.leap(present));
    EXPECT_EQ(c.leap(storage_t::OBJECT), c.leap(present));
    // NONE and values outside the enumeration have no date behind them, so the year is 0 and leap
    // is false.
    EXPECT_EQ(c.year(storage_t::NONE), 0);
    EXPECT_EQ(c.year(static_cast<storage_t>(9)), 0);
    EXPECT_FALSE(c.leap(storage_t::NONE));
}

TEST(ChronoCalendar, RecordToStamp) {
    Chrono c(nullptr);
    // Unlike at(), this skips syncDate, so makeStamp receives raw fields such as month 13 or
    // second 60 and has to cope with them itself.
    auto fields = [](uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, int32_t offset) {
        DateTime date;
        date.year = y;
        date.month = mo;
        date.day = d;
        date.hour = h;
        date.minute = mi;
        date.second = s;
        date.offset = offset;
        return date;
    };
    struct Case {
        DateTime date;
        // The fields are local time, so the offset is taken away to reach UTC: 03:04:05 at 19800
        // seconds lies 19800000 ms before the same reading in UTC. Offsets are first limited to
        // -12:00 to +14:00, then the result to 0 to MAX.
        uint64_t stamp;
    } cases[] = {
        {fields(1969, 12, 31, 23, 0, 0, 0), 0},
        {fields(2023, 13, 1, 0, 0, 0, 0), 1704067200000ULL},     // month 13: next New Year
        {fields(2024, 1, 0, 0, 0, 0, 0), 1704067200000ULL},      // day 0 counts as 1
        {fields(2023, 12, 31, 23, 59, 60, 0), 1704067200000ULL}, // leap second carries
        {fields(1970, 1, 1, 0, 30, 0, 3600), 0},                 // never below 0
        {fields(1970, 1, 1, 1, 0, 0, 60000), 0},                 // offset clamped to +14:00
        {fields(9999, 12, 31, 23, 59, 59, -3600), MAX},          // capped
        {fields(2024, 1, 2, 3, 4, 5, 19800), 1704164645000ULL - 19800000ULL},
        {fields(2024, 3, 1, 0, 0, 0, 0), 1709251200000ULL}, // March of a leap year
    };
    // The casts to int make the month print as a number, because a uint8_t streams as a character.
    for (const Case& k : cases) EXPECT_EQ(c.makeStamp(k.date), k.stamp) << k.date.year << "-" << int(k.date.month);

    // The unclamped primitive adds the offset; with a negated offset it gives the UTC stamp.
    DateTime local = fields(2024, 1, 2, 3, 4, 5, 0);
    EXPECT_EQ(c.makeDate(local), 1704164645000ULL);
    // 60000 seconds is beyond both offset limits. Getting the full 60000000 ms back, in either
    // direction, proves that this call applies no clamp, unlike makeStamp.
    local.offset = -60000;
    EXPECT_EQ(c.makeDate(local), 1704164645000ULL - 60000000ULL);
    local.offset = 60000;
    EXPECT_EQ(c.makeDate(local), 1704164645000ULL + 60000000ULL);

    // baseStamp reads a switching zone's record in its standard time whatever its offset.
    DateTime eastern = fields(2024, 7, 4, 8, 0, 0, -14400);
    eastern.zone = Z(3);
    // 08:00 at -14400 is 12:00 UTC, the stamp written here. Read in standard time at -18000 it is
    // 13:00 UTC, one hour or 3600000 ms later.
    EXPECT_EQ(c.baseStamp(eastern), 1720094400000ULL + 3600000ULL);
    eastern.zone = Z(64);
    // Zone 64 does not switch, so there is no separate standard reading and both calls must agree.
    EXPECT_EQ(c.baseStamp(eastern), c.makeStamp(eastern));
}

TEST(ChronoCalendar, OffsetsClampAndShift) {
    Chrono c(nullptr);
    DateTime d;
    // 60000 seconds is cut to 50400, which is +14:00, so stamp 0 reads as 14:00. The record stores
    // the clamped offset, not the one passed in.
    c.makeDate(0, 60000, d);
    EXPECT_EQ(d.offset, 50400);
    EXPECT_EQ(d.hour, 14);
    // The stamp is about 27.8 hours, enough for the clamped -43200 to be applied in full without
    // the local time reaching the lower bound at 0.
    c.makeDate(100000000, -50000, d);
    EXPECT_EQ(d.offset, -43200);
    // One second past the epoch, moved back an hour, would fall in 1969. The local time is held at
    // 0 instead, so second is 0 and not 1, while the offset keeps the requested value.
    c.makeDate(1000, -3600, d);
    EXPECT_EQ(d.offset, -3600);
    EXPECT_EQ(d.year, 1970);
    EXPECT_EQ(d.hour, 0);
    EXPECT_EQ(d.second, 0);

    DateTime noon = at(c, 2024, 7, 4, 12);
    const uint64_t stamp = c.makeStamp(noon);
    // shiftDate changes fields and offset together, so the moment stays the same: 12:00 at +0 and
    // 13:00 at +3600 have one stamp.
    c.shiftDate(noon, 3600);
    EXPECT_EQ(noon.hour, 13);
    EXPECT_EQ(noon.offset, 3600);
    EXPECT_EQ(c.makeStamp(noon), stamp);
    c.shiftDate(noon, 0);
    EXPECT_EQ(noon.hour, 12);
    EXPECT_EQ(c.makeStamp(noon), stamp);

    // moveDate refills at the record's own, clamped offset.
    DateTime moved;
    moved.offset = 99999;
    // The zone is carried along but does not decide the offset, which comes from the record's own
    // field.
    moved.zone = Z(70);
    c.moveDate(moved, 0);
    EXPECT_EQ(moved.offset, 50400);
    EXPECT_EQ(moved.hour, 14);
    EXPECT_EQ(moved.zone, Z(70));
}

TEST(ChronoCalendar, ClampAndSync) {
    Chrono c(nullptr);
    struct Case {
        uint16_t year;
        // clampDay lowers the day to the length of its month and does nothing else: April 31
        // becomes 30 and December 40 becomes 31. Months 0 and 13 have no length, so day 40 stays,
        // and day 0 is not raised.
        uint8_t month, day, expected;
    } clamps[] = {{2023, 2, 30, 28}, {2024, 2, 30, 29},  {2024, 4, 31, 30}, {2024, 12, 40, 31},
                  {2024, 0, 40, 40}, {2024, 13, 40, 40}, {2024, 5, 0, 0},   {0, 2, 29, 28}};
    for (const Case& k : clamps) {
        DateTime d;
        d.year = k.year;
        d.month = k.month;
        d.day = k.day;
        c.clampDay(d);
        EXPECT_EQ(d.day, k.expected) << k.year << "-" << int(k.month) << "-" << int(k.day);
    }

    // Overflowing fields carry; weekday, yearDay and week follow.
    DateTime d;
    d.year = 2024;
    d.month = 12;
    d.day = 31;
    // The carries run upwards: 1500 ms gives 1 s and 500 ms, 61 minutes give an hour and a minute,
    // and 25 hours plus that hour are a day and 2 hours. The day crosses New Year, so the result
    // is 2025-01-01 02:01:01.500.
    d.hour = 25;
    d.minute = 61;
    d.milliseconds = 1500;
    c.syncDate(d);
    EXPECT_EQ(d.year, 2025);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.hour, 2);
    EXPECT_EQ(d.minute, 1);
    EXPECT_EQ(d.second, 1);
    EXPECT_EQ(d.milliseconds, 500u);
    EXPECT_EQ(d.weekday, 3);
    EXPECT_EQ(d.yearDay, 0);
    EXPECT_EQ(d.week, 0);
    EXPECT_FALSE(d.leap);

    // A switching zone's record takes the offset in force at its wall-clock time.
    DateTime eastern;
    eastern.zone = Z(3);
    eastern.year = 2024;
    eastern.month = 7;
    eastern.day = 4;
    eastern.hour = 8;
    // This is the winter offset, wrong for July. syncDate keeps the clock at 08:00 and replaces
    // the offset, so the moment the record stands for moves by an hour.
    eastern.offset = -18000;
    c.syncDate(eastern);
    EXPECT_EQ(eastern.offset, -14400);
    EXPECT_TRUE(eastern.dst);
    EXPECT_EQ(eastern.hour, 8);
}

// With no zone set, the flag follows the US rule applied to the record's own fields. In 2024 the
// changes fall on 10 March and 3 November. It turns on at 02:00 and off at 01:00, because the hour
// is read as standard time and 02:00 daylight time is 01:00 standard.
TEST(ChronoCalendar, DaylightFlagOfRecordsWithoutZone) {
    Chrono c(nullptr);
    struct Case {
        uint8_t month, day, hour;
        bool dst;
    } cases[] = {{3, 10, 1, false},  {3, 10, 2, true},  {3, 9, 23, false}, {3, 11, 0, true},
                 {11, 3, 0, true},   {11, 3, 1, false}, {11, 2, 23, true}, {11, 4, 0, false},
                 {1, 15, 12, false}, {7, 4, 12, true},  {12, 1, 12, false}};
    for (const Case& k : cases) {
        const DateTime d = at(c, 2024, k.month, k.day, k.hour);
        EXPECT_EQ(d.dst, k.dst) << int(k.month) << "-" << int(k.day) << " " << int(k.hour);
    }
}

// ---- zone catalogue -------------------------------------------------------------------------

TEST(ChronoZones, DaylightTest) {
    Chrono c(nullptr);
    struct Case {
        // No year is passed, so the Sunday of the change has to be worked out from day and weekday
        // together. Friday 1 November lies before the first Sunday and is still daylight time,
        // while Sunday 1 November is itself the day of the change. Months 0 and 13 answer false.
        uint8_t month, day, weekday, hour;
        bool dst;
    } cases[] = {{3, 10, 7, 1, false},
                 {3, 10, 7, 2, true},
                 {3, 10, 7, 23, true},
                 {3, 17, 7, 0, true},
                 {3, 3, 7, 12, false},
                 {11, 3, 7, 0, true},
                 {11, 3, 7, 1, false},
                 {11, 1, 5, 23, true},
                 {12, 1, 1, 12, false},
                 {7, 1, 1, 0, true},
                 {4, 1, 1, 0, true},
                 {2, 28, 3, 12, false},
                 {0, 1, 1, 0, false},
                 {13, 1, 1, 0, false},
                 // 2026: March 1 is a Sunday, so the change is on the 8th; November 1 itself.
                 {3, 8, 7, 2, true},
                 {3, 7, 6, 23, false},
                 {11, 1, 7, 0, true},
                 {11, 1, 7, 1, false}};
    for (const Case& k : cases)
        EXPECT_EQ(c.isDST(k.month, k.day, k.weekday, k.hour), k.dst)
            << int(k.month) << "-" << int(k.day) << " wd" << int(k.weekday) << " " << int(k.hour);
    EXPECT_FALSE(c.dst(uint64_t{0}));
    EXPECT_TRUE(c.dst(uint64_t{1720094400000ULL}));
    EXPECT_FALSE(c.dst(storage_t::NONE));
    // This form takes a UTC stamp and the offset to read it at. 12:00 UTC on 4 July 2024 is 07:00
    // at -18000, well inside the daylight period.
    EXPECT_EQ(c.isDST(uint64_t{1720094400000ULL}, -18000), true);
}

TEST(ChronoZones, SwitchingZonesAtTheChanges) {
    Chrono c(nullptr);
    struct Case {
        unsigned zone;
        // The four stamps for zone 3 stand one millisecond before and exactly on the 2024 changes.
        // 1710054000000 is 07:00 UTC on 10 March, or 02:00 at -18000; 1730613600000 is 06:00 UTC
        // on 3 November, or 02:00 at -14400. The new offset applies from the exact stamp on.
        uint64_t stamp;
        int32_t offset;
        // Outside daylight time, zones 1, 2 and 4 print as UTC offsets and not as abbreviations.
        // NameLookup shows that ast, cst and mst read as the other ids 178, 184 and 192.
        const char* name;
    } cases[] = {
        {3, 1710053999999ULL, -18000, "EST"},
        {3, 1710054000000ULL, -14400, "EDT"},
        {3, 1730613599999ULL, -14400, "EDT"},
        {3, 1730613600000ULL, -18000, "EST"},
        {1, 1720094400000ULL, -10800, "ADT"},
        {1, 1705320000000ULL, -14400, "UTC-4"},
        {2, 1720094400000ULL, -18000, "CDT"},
        {2, 1705320000000ULL, -21600, "UTC-6"},
        {4, 1720094400000ULL, -21600, "MDT"},
        {4, 1705320000000ULL, -25200, "UTC-7"},
        {5, 1720094400000ULL, -9000, "NDT"},
        {5, 1705320000000ULL, -12600, "NST"},
        {6, 1720094400000ULL, -25200, "PDT"},
        {6, 1705320000000ULL, -28800, "PST"},
        // Fixed zones ignore the moment.
        {64, 1720094400000ULL, -18000, "EST"},
        {146, 0, 28800, "PhST"},
        {170, 0, 49500, "CHADT"},
        {189, 0, 19800, "UTC+5:30"},
        {194, 0, -7200, "WGST"},
        {185, 0, 28800, "UTC+8"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.zone);
        EXPECT_EQ(c.getTimeZone(Z(k.zone), k.stamp), k.offset);
        EXPECT_EQ(c.format(Z(k.zone), k.stamp), k.name);
    }
    EXPECT_EQ(c.getTimeZone(Z(11)), -9000);
    // Maps a switching zone to the fixed zone of its standard time, here -18000. A zone that is
    // already fixed maps to itself.
    EXPECT_EQ(c.standardZone(Z(3)), Z(64));
    EXPECT_EQ(c.standardZone(Z(70)), Z(70));

    // The present moment decides for the plain forms.
    const uint64_t present = Chrono::now();
    EXPECT_EQ(c.getTimeZone(Z(3)), c.getTimeZone(Z(3), present));
    EXPECT_EQ(c.format(Z(6)), c.format(Z(6), present));
    // The two ids are the standard and the daylight zone of a pair. The present moment decides
    // which offset is returned, so the result must match switching zone 3.
    EXPECT_EQ(c.getTimeZone(Z(64), Z(60)), c.getTimeZone(Z(3), present));
}

TEST(ChronoZones, HeldOffsetZones) {
    Chrono c(nullptr);
    EXPECT_EQ(c.format(zone_t::NONE), "UTC");
    c.setTimeZone(19800);
    // Zone 0, zone 50 and the id 200 have no offset of their own and answer with the held one,
    // just set to 19800.
    for (unsigned zone : {0u, 50u, 200u}) EXPECT_EQ(c.getTimeZone(Z(zone)), 19800) << zone;
    EXPECT_EQ(c.format(Z(0)), "UTC+5:30");
    // Of those three ids, zone 0 alone prints the held offset. The other two print plain UTC
    // although their offset is 19800, so text and offset must not be taken as equivalent here.
    EXPECT_EQ(c.format(Z(50)), "UTC");
    EXPECT_EQ(c.format(Z(200)), "UTC");
    EXPECT_EQ(c.format(Z(86)), "UTC");

    // A zero offset adds nothing to the name, whole hours drop the minutes, and hours are not
    // padded: 19800 is 5 hours and 30 minutes, so UTC+5:30.
    const std::pair<int32_t, const char*> texts[] = {
        {0, "UTC"}, {10800, "UTC+3"}, {19800, "UTC+5:30"}, {-12600, "UTC-3:30"}, {36000, "UTC+10"}};
    for (const auto& [offset, text] : texts) EXPECT_EQ(c.format(offset), text);
}

TEST(ChronoZones, NameLookup) {
    Chrono c(nullptr);
    // Lookup ignores case and surrounding blanks or punctuation, so " est," finds 64. "GMT+3" has
    // an entry of its own, but "UTC+3" gives the id of UTC and leaves its offset part to other
    // calls. Text that joins to one unknown word, such as "UTC5" or "EST5EDT", gives 0.
    const std::pair<const char*, unsigned> cases[] = {
        {"CST", 184},  {"Ist", 189},         {"ET", 3},      {"z", 86},     {"Z", 86},
        {"GMT+3", 70}, {"UTC5", 0},          {"", 0},        {" est,", 64}, {"UTC+3", 86},
        {"+05:00", 0}, {"EST5EDT", 0},       {"pt", 6},      {"at", 1},     {"mst", 192},
        {"bst", 180},  {"amt", 176},         {"ast", 178},   {"cdt", 182},  {"gst", 187},
        {"wgst", 194}, {"PHST", 146},        {"acwst", 168}, {"mut", 7},    {"EASST", 173},
        {"--", 0},     {"Europe/Moscow", 0}, {"msk", 80},    {"utc+4", 86}, {"averyveryverylongword", 0}};
    for (const auto& [text, zone] : cases) EXPECT_EQ(c.matchTimeZone(std::string(text)), Z(zone)) << text;
    EXPECT_EQ(c.matchTimeZone(storage_t::SYSTEM), Z(86));
    // A newly built object holds a date without a zone, so the answer is 0 and not the id of UTC,
    // even though its offset is 0.
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.matchTimeZone(storage_t::NONE), Z(0));

    // Every fixed zone 7..175 (but 50) and 194 reads back from its printed name.
    for (unsigned zone = 7; zone <= 194; ++zone) {
        // Zone 50 prints as plain UTC and would read back as 86. Ids in the skipped range can also
        // print as offsets: 189 prints UTC+5:30, whose name part finds 86 again.
        if (zone == 50 || (zone > 175 && zone < 194)) continue;
        EXPECT_EQ(c.matchTimeZone(c.format(Z(zone), 0)), Z(zone)) << zone;
    }
}

TEST(ChronoZones, OffsetText) {
    struct Case {
        int32_t offset;
        // The character placed between hours and minutes, with 0 meaning none.
        char colon;
        // Compact form leaves the hours unpadded and drops zero minutes, so 36000 gives "+10" and
        // 19800 gives "+5:30".
        bool compact;
        // Seconds are cut off, so 3599 gives 59 minutes, and the sign survives even when nothing
        // else does, as in "-00:00" for -1. INT32_MIN has no positive counterpart in 32 bits, so
        // its size must be taken in a wider or unsigned type; 2147483648 seconds are 596523 hours
        // and 14 minutes.
        const char* text;
    } cases[] = {{19800, ':', false, "+05:30"}, {19800, 0, false, "+0530"},
                 {19800, ':', true, "+5:30"},   {0, ':', false, "+00:00"},
                 {0, 0, false, "+0000"},        {0, ':', true, "+0"},
                 {36000, ':', true, "+10"},     {-12600, ':', true, "-3:30"},
                 {3599, ':', false, "+00:59"},  {-1, ':', false, "-00:00"},
                 {45, ':', false, "+00:00"},    {360000, ':', false, "+100:00"},
                 {-36000, 0, false, "-1000"},   {INT32_MIN, ':', false, "-596523:14"}};
    for (const Case& k : cases) {
        // Starting with a character proves that the text is appended and what was there before is
        // kept.
        std::string out = "x";
        qel::appendZoneOffset(out, k.offset, k.colon, k.compact);
        EXPECT_EQ(out, std::string("x") + k.text) << k.offset;
    }
}

// ---- zone texts -----------------------------------------------------------------------------

TEST(ChronoZoneTexts, ScanSpans) {
    // Spans are positions in the input, not copies. An empty span still needs a begin within the
    // text, because substr throws when the start lies past the end.
    auto text = [](const std::string& s, Chrono::Span span) { return s.substr(span.begin, span.size()); };
    struct Case {
        const char* input;
        bool lettersOnly, found;
        // An offset belongs to a name only when it follows directly, so "x +5:3" yields just the
        // name. Hours and minutes are filled for a nameless offset with a colon; "+0530" leaves
        // them empty for the caller to split. At most four digits are taken, so "+053012" ends at
        // "+0530".
        const char *name, *offset, *hours, *minutes;
    } cases[] = {
        {"GMT+3", false, true, "GMT", "+3", "", ""},
        {"+05:30", false, true, "", "+05:30", "05", "30"},
        {"x +5:3", false, true, "x", "", "", ""},
        {"  +5:3", false, true, "", "+5:3", "5", "3"},
        {"EST5EDT", false, true, "EST5EDT", "", "", ""},
        {"Europe/Moscow", false, true, "Europe", "", "", ""},
        {"5EST", true, true, "EST", "", "", ""},
        {"- +0530xyz", false, true, "", "+0530", "", ""},
        {"+053012", false, true, "", "+0530", "", ""},
        {"UTC-", false, true, "UTC", "", "", ""},
        {"UTC-x", false, true, "UTC", "", "", ""},
        {"+-", false, false, "", "", "", ""},
        {"", false, false, "", "", "", ""},
    };
    for (const Case& k : cases) {
        const std::string s = k.input;
        const Chrono::ZoneMatch m = qel::parseZoneFull(s.data(), s.size(), k.lettersOnly);
        SCOPED_TRACE(s);
        EXPECT_EQ(m.found, k.found);
        EXPECT_EQ(text(s, m.name), k.name);
        EXPECT_EQ(text(s, m.offset), k.offset);
        EXPECT_EQ(text(s, m.hours), k.hours);
        EXPECT_EQ(text(s, m.minutes), k.minutes);
    }
}

TEST(ChronoZoneTexts, OffsetOfText) {
    Chrono c(nullptr);
    // None of the readable texts below comes to -7200, so a fallback cannot be mistaken for a
    // parsed result.
    c.setTimeZone(-7200); // the held offset every unreadable text falls back to
    // A known name supplies a base and the offset is added: "EST+1" is -18000 + 3600 = -14400. An
    // unknown name with an offset counts as base 0, so "XYZ+2" is 7200. Three or four digits split
    // into hours and minutes, so "+530" is 5:30 and "UTC-0430" is -(14400 + 1800) = -16200.
    const std::pair<const char*, int32_t> cases[] = {{"EST", -18000},
                                                     {"GMT+3", 10800},
                                                     {"+05:30", 19800},
                                                     {"+530", 19800},
                                                     {"UTC-0430", -16200},
                                                     {"-5", -18000},
                                                     {"5", 18000},
                                                     {"15", -7200},
                                                     {"EST+1", -14400},
                                                     {"XYZ+2", 7200},
                                                     {"XYZ", -7200},
                                                     {"GMT+15", 0},
                                                     {"+15", -7200},
                                                     {"", -7200},
                                                     {"+5:99", 23940},
                                                     {"0", 0},
                                                     {"14", 50400},
                                                     {"100+2", 7200},
                                                     {"99999999999999999999", 0},
                                                     {"UTC", 0},
                                                     {"z", 0},
                                                     {"cst", -21600},
                                                     {"?", -7200}};
    // Hours past the limit are dropped: "GMT+15" keeps the 0 of GMT, while "+15" has no name to
    // fall back on and gives the held offset. Minutes are not limited to 59, so "+5:99" is 18000 +
    // 5940 = 23940.
    for (const auto& [text, offset] : cases) EXPECT_EQ(c.getTimeZone(std::string(text)), offset) << text;
}

TEST(ChronoZoneTexts, Validation) {
    Chrono c(nullptr);
    // Validation is stricter than reading. "EST+15" is refused because its offset is out of range,
    // although getTimeZone drops such a part and keeps the name's offset. Do not use one call to
    // predict the other.
    const std::pair<const char*, bool> cases[] = {{"", false},
                                                  {"+0", true},
                                                  {"+15", false},
                                                  {"EST+15", false},
                                                  {"foo", false},
                                                  {"EST", true},
                                                  {"14", true},
                                                  {"0", true},
                                                  {"100", false},
                                                  {"100+1", true},
                                                  {"UTC+5:30", true},
                                                  {"-", false},
                                                  {"Europe/Moscow", false},
                                                  {"ET", true}};
    for (const auto& [text, valid] : cases) EXPECT_EQ(c.validateTimeZone(std::string(text)), valid) << text;
}

TEST(ChronoZoneTexts, UserZones) {
    Chrono c(nullptr);
    // Names are stored without regard to case, and a user zone can serve as a base: "office+1" is
    // 7200 + 3600 = 10800.
    c.addTimeZone("Office", 7200);
    EXPECT_EQ(c.getTimeZone(std::string("office+1")), 10800);
    EXPECT_EQ(c.getTimeZone(std::string("OFFICE+99")), 7200); // out-of-range part dropped
    EXPECT_TRUE(c.validateTimeZone("OFFICE"));
    // A user entry goes before the catalogue when an offset is read, but matchTimeZone still
    // reports the catalogue id. Id and offset of one name can therefore disagree.
    c.addTimeZone("EST", 0);
    EXPECT_EQ(c.getTimeZone(std::string("EST")), 0);
    EXPECT_EQ(c.matchTimeZone(std::string("EST")), Z(64));
    c.addTimeZone("far", 60000);
    EXPECT_EQ(c.getTimeZone(std::string("far")), 50400);
    // An empty name becomes the base for texts that have no name, so "+1" is 600 + 3600 = 4200.
    c.addTimeZone("", 600);
    EXPECT_EQ(c.getTimeZone(std::string("+1")), 4200);

    // The map is merged into the table: "office" replaces the earlier entry whatever its case, and
    // "lab" is new.
    c.setTimeZones({{"Lab", -3600}, {"office", 1800}});
    EXPECT_EQ(c.getTimeZone(std::string("lab")), -3600);
    EXPECT_EQ(c.getTimeZone(std::string("Office")), 1800);
    EXPECT_EQ(c.getTimeZone(std::string("far")), 50400); // untouched by the map
    // With the user entries gone, EST falls back to its catalogue offset of -18000 and lab is
    // unknown again.
    c.clearTimeZones();
    EXPECT_FALSE(c.validateTimeZone("lab"));
    EXPECT_EQ(c.getTimeZone(std::string("EST")), -18000);
}

TEST(ChronoZoneTexts, ObjectZone) {
    Chrono c(nullptr);
    const std::string utcFields = "%Y-%m-%d %H:%M:%S.%s";
    // The held moment written at offset 0, down to the millisecond. The later comparisons use it
    // to show that changing the zone changes how the moment is shown, not the moment.
    const std::string before = c.format(0, utcFields, storage_t::OBJECT);

    c.setTimeZone(3600);
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 3600);
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.format(0, utcFields, storage_t::OBJECT), before); // the held moment stays
    // Once a non-zero offset is held, the plain form shows the date at that offset even though no
    // zone id is set.
    EXPECT_EQ(c.format("%H:%M %z", storage_t::OBJECT), c.format(3600, "%H:%M %z", storage_t::OBJECT));

    c.setTimeZone(0);
    // Offset 0 set as a number selects the id of UTC, while 3600 above left the id at 0.
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(86));
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 0);
    EXPECT_EQ(c.format("%Y-%m-%d %H:%M:%S.%s", storage_t::OBJECT), before);

    c.setTimeZone(Z(189));
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 19800);
    EXPECT_EQ(c.format("%Z %z", storage_t::OBJECT), "UTC+5:30 +0530");
    c.setTimeZone(zone_t::NONE); // keeps the held offset and fields
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 19800);
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.format(0, utcFields, storage_t::OBJECT), before);

    c.setTimeZone(std::string("UTC+3"));
    // Zone id and held offset are stored apart: the text gives the id of UTC together with an
    // offset of 10800. The bare "+03:00" below has the same offset but no name, so its id is 0.
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(86));
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 10800);
    c.setTimeZone(std::string("+03:00"));
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 10800);
    // A text that cannot be read clears the zone id but leaves the held offset at 10800, so a bad
    // name does not move the displayed time.
    c.setTimeZone(std::string("nowhere"));
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 10800);
    c.setTimeZone(std::string("ET"));
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(3));
    // A switching zone is held with the offset in force now, so the expected value depends on the
    // day the test runs and has to be computed.
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), c.getTimeZone(Z(3), Chrono::now()));
    EXPECT_EQ(c.format(0, utcFields, storage_t::OBJECT), before);

    // clear() forgets the zone but keeps the user table.
    c.addTimeZone("lab", 60);
    c.clear();
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 0);
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.getTimeZone(std::string("lab")), 60);
}

// ---- system zone ----------------------------------------------------------------------------

TEST(ChronoSystemZone, FollowsTZ) {
    Chrono c(nullptr);
    {
        // In a POSIX TZ text a positive number means west of Greenwich, so EST5 is -18000. M3.2.0
        // is the second Sunday in March and M11.1.0 the first Sunday in November, both at 02:00
        // local time by default.
        ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
        // The first four stamps surround the two changes of 2024 by a millisecond. The last ones
        // check both ends of the calendar, with UINT64_MAX read like MAX, in December.
        const std::pair<uint64_t, int32_t> cases[] = {{1710053999999ULL, -18000},
                                                      {1710054000000ULL, -14400},
                                                      {1730613599999ULL, -14400},
                                                      {1730613600000ULL, -18000},
                                                      {0, -18000},
                                                      {MAX, -18000},
                                                      {UINT64_MAX, -18000}};
        for (const auto& [stamp, offset] : cases) EXPECT_EQ(c.zoneOf(stamp), offset) << stamp;
        const int32_t present = c.getTimeZone(storage_t::SYSTEM);
        // Either offset can be right, depending on the date of the run. The next line then ties it
        // to the offset for the present stamp.
        EXPECT_TRUE(present == -18000 || present == -14400);
        EXPECT_EQ(c.getTimeZone(storage_t::SYSTEM), c.zoneOf(Chrono::now()));
        // The offset is the one in force at the stamp, not today's, so the July and January lines
        // differ by an hour whenever the test runs.
        EXPECT_EQ(c.format(uint64_t{1720094400000ULL}, "%F %T %z"), "2024-07-04 08:00:00 -0400");
        EXPECT_EQ(c.format(uint64_t{1705320000000ULL}, "%F %T %z"), "2024-01-15 07:00:00 -0500");
    }
    {
        // A new TZ text takes effect at once, cache or not.
        ScopedTZ tz("IST-5:30");
        // The same object is used as in the block before. An offset cached under the old TZ text
        // and not dropped would show here as -18000 or -14400.
        EXPECT_EQ(c.getTimeZone(storage_t::SYSTEM), 19800);
        EXPECT_EQ(c.zoneOf(uint64_t{0}), 19800);
        EXPECT_EQ(c.format(uint64_t{0}, "%F %T%o"), "1970-01-01 05:30:00+05:30");
    }
    {
        ScopedTZ tz("UTC0");
        EXPECT_EQ(c.getTimeZone(storage_t::SYSTEM), 0);
        // %s writes milliseconds here, not seconds since the epoch, and %i writes Z for a zero
        // offset.
        EXPECT_EQ(c.format(uint64_t{1704164645007ULL}, "%Y-%m-%dT%H:%M:%S.%s%i"), "2024-01-02T03:04:05.007Z");
    }
    EXPECT_EQ(c.getTimeZone(storage_t::NONE), 0);
}

TEST(ChronoSystemZone, WallClockTimes) {
    Chrono c(nullptr);
    // This rule changes on the last Sundays of March and October, which are the 31st and the 27th
    // in 2024. The clock jumps from 02:00 to 03:00 in spring and goes back from 03:00 to 02:00 in
    // autumn.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        uint8_t month, day, hour, minute;
        // Two of the times are not plain clock readings. 02:30 on 31 March does not exist and is
        // given the summer offset 7200. 02:30 on 27 October happens twice and is given the
        // standard offset 3600, the second of the two.
        int32_t offset;
    } cases[] = {{7, 1, 12, 0, 7200},   {1, 15, 12, 0, 3600}, {3, 31, 2, 30, 7200},
                 {10, 27, 2, 30, 3600}, {3, 31, 1, 59, 3600}, {10, 27, 1, 30, 7200}};
    for (const Case& k : cases) {
        DateTime d;
        d.year = 2024;
        d.month = k.month;
        d.day = k.day;
        d.hour = k.hour;
        d.minute = k.minute;
        d.offset = -30000; // ignored, as is the zone
        d.zone = Z(64);
        EXPECT_EQ(c.zoneOf(d), k.offset) << int(k.month) << "-" << int(k.day) << " " << int(k.hour);
    }
    DateTime old;
    // A year before 1970 has no stamp of its own, yet a usable offset must come back; here it is
    // the winter one.
    old.year = 1969;
    EXPECT_EQ(c.zoneOf(old), 3600);
    // Lives in the same scope as tz and is destroyed first, so it restores the CET text before tz
    // restores the original.
    ScopedTZ utc("UTC0");
    EXPECT_EQ(c.zoneOf(at(c, 2024, 7, 1, 12)), 0);
}

// ---- writer ---------------------------------------------------------------------------------

TEST(ChronoWriter, EveryDirective) {
    Chrono c(nullptr);
    DateTime d;
    // The stamp is lowered by the offset, 19800 seconds or 19800000 ms, so that the local fields
    // come out as 03:04:05.007.
    c.makeDate(1704164645007ULL - 19800000ULL, 19800, d); // Tue 2024-01-02 03:04:05.007 +05:30
    // The record has an offset but no zone, so %Z prints the offset form. An unknown directive
    // prints its own character, a lone percent sign at the end vanishes, and "%:" is special only
    // before z. In "%%%:z" the first pair becomes a percent sign before "%:z" is read.
    const std::pair<const char*, const char*> cases[] = {{"%a", "Tue"},
                                                         {"%A", "Tuesday"},
                                                         {"%b", "Jan"},
                                                         {"%h", "Jan"},
                                                         {"%B", "January"},
                                                         {"%c", "Tue Jan  2 03:04:05 2024"},
                                                         {"%C", "20"},
                                                         {"%d", "02"},
                                                         {"%D", "01/02/24"},
                                                         {"%x", "01/02/24"},
                                                         {"%e", " 2"},
                                                         {"%F", "2024-01-02"},
                                                         {"%g", "24"},
                                                         {"%G", "2024"},
                                                         {"%H", "03"},
                                                         {"%I", "03"},
                                                         {"%i", "+05:30"},
                                                         {"%j", "002"},
                                                         {"%m", "01"},
                                                         {"%M", "04"},
                                                         {"%n", "\n"},
                                                         {"%o", "+05:30"},
                                                         {"%p", "AM"},
                                                         {"%r", "03:04:05 AM"},
                                                         {"%R", "03:04"},
                                                         {"%s", "007"},
                                                         {"%S", "05"},
                                                         {"%t", "\t"},
                                                         {"%T", "03:04:05"},
                                                         {"%X", "03:04:05"},
                                                         {"%u", "2"},
                                                         {"%U", "00"},
                                                         {"%V", "01"},
                                                         {"%w", "2"},
                                                         {"%W", "01"},
                                                         {"%y", "24"},
                                                         {"%Y", "2024"},
                                                         {"%z", "+0530"},
                                                         {"%Z", "UTC+5:30"},
                                                         {"%Y-%m-%dT%H:%M:%S.%s%i", "2024-01-02T03:04:05.007+05:30"},
                                                         // The language's own rules.
                                                         {"", ""},
                                                         {"%%", "%"},
                                                         {"%%Y", "%Y"},
                                                         {"%q", "q"},
                                                         {"%E", "E"},
                                                         {"%Y%", "2024"},
                                                         {"Y", "Y"},
                                                         {"%:z", "+05:30"},
                                                         {"%:x", ":x"},
                                                         {"%%:z", "%:z"},
                                                         {"at %H%:z", "at 03+05:30"},
                                                         {"%:x %:z", ":x +05:30"},
                                                         {"%%%:z", "%+05:30"},
                                                         {"a:b", "a:b"},
                                                         {"%\xC3\xA9", "\xC3\xA9"},
                                                         {"%1%-%.", "1-."}};
    for (const auto& [fmt, text] : cases) EXPECT_EQ(c.format(d, fmt), text) << fmt;
    // The length is given because the constructor from a plain C string would stop at the zero
    // byte and never test the rest.
    const std::string withZero("%Y\0%m", 5);
    // The literal is split because \001 in one piece would be read as a single octal escape. Its
    // length is four digits, the zero byte and two digits, which makes 7.
    EXPECT_EQ(c.format(d, withZero), std::string("2024\0"
                                                 "01",
                                                 7));
}

TEST(ChronoWriter, ManyColonsStayCheap) {
    // Every "%:" once searched the whole format again for a "%:z".
    Chrono c(nullptr);
    DateTime d;
    c.makeDate(1704164645007ULL - 19800000ULL, 19800, d);
    std::string colons;
    // The format is 400000 characters long. Searching the remainder anew at each of the 200000
    // pairs would take about 40 billion steps, so a return to that shows up as a very long run,
    // not as a wrong text.
    for (int i = 0; i < 200000; ++i) colons += "%:";
    EXPECT_EQ(c.format(d, colons), std::string(200000, ':'));
    // With the one match at the very end, a colon pair must not be treated as "%:z" just because
    // one follows somewhere later.
    EXPECT_EQ(c.format(d, colons + "%:z"), std::string(200000, ':') + "+05:30");
}

TEST(ChronoWriter, FieldsOutOfRangeAndClock) {
    Chrono c(nullptr);
    DateTime d;
    // Weekday 0 and month 13 lie just outside the name tables, so the writer must print nothing
    // for them and not index past the ends.
    d.weekday = 0;
    d.month = 13;
    EXPECT_EQ(c.format(d, "[%a%A%b%B]"), "[]");
    // On the 12-hour clock both 0 and 12 print as 12, so a bare hour % 12 is not enough; 13 gives
    // 1, padded to 01.
    const std::pair<uint8_t, const char*> hours[] = {
        {0, "12 AM"}, {11, "11 AM"}, {12, "12 PM"}, {13, "01 PM"}, {23, "11 PM"}};
    for (const auto& [hour, text] : hours) EXPECT_EQ(c.format(at(c, 2024, 1, 2, hour), "%I %p"), text);
    EXPECT_EQ(c.format(at(c, 2024, 1, 2, 15, 4, 5), "%r"), "03:04:05 PM");
    // %j counts from 1 while yearDay counts from 0: the last day of 2024 has yearDay 365 and
    // prints 366.
    EXPECT_EQ(c.format(at(c, 2024, 12, 31), "%j"), "366");
    EXPECT_EQ(c.format(at(c, 2023, 12, 31), "%j"), "365");
    EXPECT_EQ(c.format(at(c, 2024, 12, 12), "%e|%d"), "12|12");
    // The stored weekday of a Sunday is 7. %u prints it unchanged, and %w has to turn it into 0.
    EXPECT_EQ(c.format(at(c, 2024, 1, 7), "%w %u %a"), "0 7 Sun");
    EXPECT_EQ(c.format(at(c, 2024, 1, 1, 0, 0, 0, 0, 0), "%i %o %z %Z"), "Z +00:00 +0000 UTC");
    EXPECT_EQ(c.format(at(c, 2024, 1, 1, 0, 0, 0, 0, -36000), "%z %Z %i"), "-1000 UTC-10 -10:00");
}

TEST(ChronoWriter, WeeksAtYearEdges) {
    Chrono c(nullptr);
    struct Case {
        uint16_t year;
        uint8_t month, day;
        // %G and %V follow ISO 8601, where a week belongs to the year of its Thursday: 2024-12-30
        // is a Monday, its Thursday is 2 January, so it is 2025-W01. %U counts Sundays and %W
        // Mondays from 1 January; 2024 began on a Monday, so that same day is in Monday week 53
        // and Sunday week 52.
        const char* text; // %G-W%V %g %U %W
    } cases[] = {
        {2024, 12, 30, "2025-W01 25 52 53"}, {2021, 1, 1, "2020-W53 20 00 00"},   {2027, 1, 1, "2026-W53 26 00 00"},
        {2026, 12, 31, "2026-W53 26 52 52"}, {2019, 12, 30, "2020-W01 20 52 52"}, {2018, 1, 1, "2018-W01 18 00 01"},
        {2016, 1, 3, "2015-W53 15 01 00"},   {2008, 12, 29, "2009-W01 09 52 52"}, {1970, 1, 1, "1970-W01 70 00 00"},
        {9999, 12, 31, "9999-W52 99 52 52"}, {2023, 1, 1, "2022-W52 22 01 00"},   {2024, 1, 1, "2024-W01 24 00 01"},
        {2024, 12, 31, "2025-W01 25 52 53"}, {2000, 1, 1, "1999-W52 99 00 00"},   {2005, 1, 2, "2004-W53 04 01 00"},
    };
    for (const Case& k : cases) EXPECT_EQ(c.format(at(c, k.year, k.month, k.day), "%G-W%V %g %U %W"), k.text) << k.year;
}

// The directives that mean the same in C's strftime, over stamps spread across every year.
TEST(ChronoWriter, AgreesWithStrftime) {
    Chrono c(nullptr);
    // Directives with a meaning of their own here are left out, such as %s, which writes
    // milliseconds. The names of days and months match because a C program starts in the "C"
    // locale.
    const char* fmt = "%Y-%m-%d %H:%M:%S %j %a %A %b %B %U %W %V %G %g %u %w %y %C %e %D %F %T %R %c %I %p %h";
    // The step is 17 days, 5 hours and 61.001 seconds, so weekday, hour, minute, second and
    // millisecond shift along with the date. That gives about 170000 stamps, some 20 in each year.
    for (uint64_t stamp = 0; stamp <= MAX; stamp += 86400000ULL * 17 + 3600000ULL * 5 + 61001ULL) {
        const std::time_t seconds = static_cast<std::time_t>(stamp / 1000);
        // gmtime returns a pointer to shared storage, so the result has to be used before the next
        // call.
        const std::tm* utc = std::gmtime(&seconds);
        ASSERT_NE(utc, nullptr);
        char expected[256];
        // strftime returns 0 when the text does not fit, and the buffer content is then undefined,
        // so the comparison must not be reached.
        ASSERT_GT(std::strftime(expected, sizeof expected, fmt, utc), 0u);
        // The explicit offset 0 keeps the system zone out, matching gmtime.
        ASSERT_EQ(c.format(stamp, 0, fmt), expected) << stamp;
    }
}

TEST(ChronoWriter, Wrappers) {
    Chrono c(nullptr);
    ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
    const uint64_t july = 1720094400000ULL;    // 2024-07-04 12:00 UTC
    const uint64_t january = 1705320000000ULL; // 2024-01-15 12:00 UTC
    const std::string fmt = "%F %H:%M %z %Z";
    // With no zone given, the system zone supplies the offset for this stamp. The record still
    // carries no zone id, so %Z prints UTC-4 and not EDT.
    EXPECT_EQ(c.format(july, fmt), "2024-07-04 08:00 -0400 UTC-4");
    EXPECT_EQ(c.format(july, 19800, fmt), "2024-07-04 17:30 +0530 UTC+5:30");
    // 60000 is clamped to +14:00, and 12:00 plus 14 hours falls on the next day at 02:00.
    EXPECT_EQ(c.format(july, 60000, fmt), "2024-07-05 02:00 +1400 UTC+14");
    // The local time would leave the calendar here and in the next line, so the fields stay at the
    // first or last moment while %z still prints the requested offset.
    EXPECT_EQ(c.format(uint64_t{0}, -3600, fmt), "1970-01-01 00:00 -0100 UTC-1");
    EXPECT_EQ(c.format(MAX, 3600, fmt), "9999-12-31 23:59 +0100 UTC+1");
    // EST is a fixed zone, so it shows 07:00 even in July. ET in the next line switches and shows
    // 08:00.
    EXPECT_EQ(c.format(july, std::string("EST"), fmt), "2024-07-04 07:00 -0500 EST");
    EXPECT_EQ(c.format(july, std::string("ET"), fmt), "2024-07-04 08:00 -0400 EDT");
    EXPECT_EQ(c.format(january, std::string("ET"), fmt), "2024-01-15 07:00 -0500 EST");
    // The name and the offset part go different ways: %Z prints GMT alone, and the three hours
    // appear in %z and the clock.
    EXPECT_EQ(c.format(july, std::string("GMT+3"), fmt), "2024-07-04 15:00 +0300 GMT");
    EXPECT_EQ(c.format(july, std::string("+02:00"), fmt), "2024-07-04 14:00 +0200 UTC+2");
    EXPECT_EQ(c.format(july, Z(3), fmt), "2024-07-04 08:00 -0400 EDT");
    EXPECT_EQ(c.format(july, Z(1), fmt), "2024-07-04 09:00 -0300 ADT");
    EXPECT_EQ(c.format(january, Z(1), fmt), "2024-01-15 08:00 -0400 UTC-4");
    EXPECT_EQ(c.format(july, Z(189), fmt), "2024-07-04 17:30 +0530 UTC+5:30");
    // Zone 50 has no offset of its own and takes the held one, which is 0 here because no zone has
    // been set on this object.
    EXPECT_EQ(c.format(july, Z(50), fmt), "2024-07-04 12:00 +0000 UTC");

    // Present-moment forms agree with the stamp forms at the same moment (up to the minute).
    const std::string minute = "%F %H:%M %z %Z";
    // The first text is already written when the lambda reads the clock again. If the minute
    // turned in between, the second comparison, one minute back, accepts the earlier text.
    auto sameMinute = [&](const std::string& now, auto stampForm) {
        const std::string again = stampForm(Chrono::now());
        EXPECT_TRUE(now == again || now == stampForm(Chrono::now() - 60000)) << now << " / " << again;
    };
    sameMinute(c.format(minute, storage_t::SYSTEM), [&](uint64_t s) { return c.format(s, minute); });
    sameMinute(c.format(3600, minute, storage_t::SYSTEM), [&](uint64_t s) { return c.format(s, 3600, minute); });
    sameMinute(c.format(Z(6), minute, storage_t::SYSTEM), [&](uint64_t s) { return c.format(s, Z(6), minute); });
    sameMinute(c.format(std::string("pt"), minute, storage_t::SYSTEM),
               [&](uint64_t s) { return c.format(s, std::string("pt"), minute); });
    // A held date without zone is shown in the system zone; with one, as held.
    sameMinute(c.format(minute, storage_t::OBJECT), [&](uint64_t s) { return c.format(s, minute); });
    // The zone passed in decides how the held moment is shown. That moment dates from the
    // construction of c, so the one-minute allowance also covers the time the test has run since
    // then.
    sameMinute(c.format(Z(64), minute, storage_t::OBJECT), [&](uint64_t s) { return c.format(s, Z(64), minute); });
    sameMinute(c.format(std::string("GMT+1"), minute, storage_t::OBJECT),
               [&](uint64_t s) { return c.format(s, std::string("GMT+1"), minute); });
    // Setting a zone changes the plain form from here on: the held date is now shown in zone 64
    // and no longer in the system zone.
    c.setTimeZone(Z(64));
    sameMinute(c.format(minute, storage_t::OBJECT), [&](uint64_t s) { return c.format(s, Z(64), minute); });
    // An offset over a held zone: the fields follow the offset, %Z the held zone.
    const std::string shifted = c.format(3600, "%z %Z", storage_t::OBJECT);
    EXPECT_EQ(shifted, "+0100 EST");

    // Empty formats and storages without a base give empty texts.
    for (storage_t storage : {storage_t::NONE, static_cast<storage_t>(3)}) {
        EXPECT_EQ(c.format("%Y", storage), "");
        EXPECT_EQ(c.format(0, "%Y", storage), "");
        EXPECT_EQ(c.format(Z(3), "%Y", storage), "");
        EXPECT_EQ(c.format(std::string("EST"), "%Y", storage), "");
    }
    EXPECT_EQ(c.format(uint64_t{0}, ""), "");
    EXPECT_EQ(c.format(uint64_t{0}, 0, ""), "");
    EXPECT_EQ(c.format("", storage_t::SYSTEM), "");
    EXPECT_EQ(c.format(uint64_t{0}, std::string("EST"), ""), "");
    EXPECT_EQ(c.format(uint64_t{0}, Z(3), ""), "");
    EXPECT_EQ(c.format(3600, "", storage_t::OBJECT), "");
}

TEST(ChronoEngine, NamesAndConstruction) {
    Chrono c(nullptr);
    // Each name is a pair of short and full form. Days count from 1 to 7 and months from 1 to 12,
    // and a number outside gives empty texts, which the writer relies on for records with bad
    // fields.
    EXPECT_EQ(Chrono::nameOfDay(1).first, "Mon");
    EXPECT_EQ(Chrono::nameOfDay(7).second, "Sunday");
    EXPECT_EQ(Chrono::nameOfDay(0).first, "");
    EXPECT_EQ(Chrono::nameOfDay(8).second, "");
    EXPECT_EQ(Chrono::nameOfMonth(9).second, "September");
    EXPECT_EQ(Chrono::nameOfMonth(13).first, "");
    EXPECT_TRUE(c.leapSecond());
    EXPECT_EQ(c.yearWindow(), 50);
    EXPECT_EQ(c.yearRollback(), 93600u);
    EXPECT_EQ(static_cast<unsigned>(c.century()), 0u);
    // The held date is the present moment in UTC, with no zone.
    EXPECT_EQ(c.getTimeZone(storage_t::OBJECT), 0);
    EXPECT_EQ(c.matchTimeZone(storage_t::OBJECT), Z(0));
    EXPECT_EQ(c.year(storage_t::OBJECT), c.year(Chrono::now()));
}

} // namespace
