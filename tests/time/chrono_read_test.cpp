// Reading dates: field readers, the parse driver, standard forms, single fields, periods and
// duration texts.
#include "time/chrono.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using qel::Chrono;
using F = Chrono::format_t;
using S = Chrono::storage_t;
using U = Chrono::unit_t;
using T = Chrono::type_t;
using Std = Chrono::standard_t;

// Stamps in this suite are counts of milliseconds, so a day is 24 * 3600 * 1000. The duration
// tests further down work in seconds instead.
constexpr uint64_t DAY = 86400000;
constexpr uint64_t HOUR = 3600000;
constexpr uint64_t MINUTE = 60000;

// 2024-01-02 00:04:05.678 UTC, a Tuesday.
constexpr uint64_t SAMPLE = 1704153845678ULL;

// Milliseconds of a UTC calendar moment, computed apart from the engine.
uint64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    // The zeroed struct leaves tm_isdst at 0, and timegm reads the fields as UTC whatever TZ says,
    // so expected values stay right after a test switches the zone.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The cast to unsigned would wrap for a moment before 1970, so pass only dates from 1970 on.
    // Out of range fields are carried over by timegm, not refused.
    return static_cast<uint64_t>(timegm(&tm)) * 1000 + static_cast<uint64_t>(ms);
}

// Each test reads texts without a zone in a known system zone.
class ChronoRead : public ::testing::Test {
protected:
    // Runs before each test body, so a zone set by an earlier test cannot leak into the next one.
    void SetUp() override { zone("UTC0"); }
    // TZ strings use the POSIX sign, which counts west as positive: "XXX-3" is three hours east of
    // UTC, "YYY+12" twelve hours west. Without tzset the C library may go on using the zone it
    // read before.
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The fixture is built anew for each test, so settings such as the century rule, the year
    // rollback, user zones and the held date start from their defaults.
    Chrono chrono{nullptr};
};

// ---- field readers ----------------------------------------------------------------------

struct ReaderCase {
    F kind;
    const char* text;
    // Index in the text where the search starts; the reader may skip characters from there to its
    // field.
    uint64_t position;
    // Index just past the field, counted from the start of the text and not from `position`.
    uint64_t end;                                 // NOT_FOUND for no field
    std::vector<std::pair<char, int64_t>> fields; // Y m d j w H M S s o z p
};

// Maps the letters of the table to members of DateTime; 'L' gives the leap flag. An unknown letter
// gives -1, which no row expects, so a mistyped code fails its row.
int64_t field(const Chrono::DateTime& d, char code) {
    switch (code) {
    case 'Y':
        return d.year;
    case 'm':
        return d.month;
    case 'd':
        return d.day;
    case 'j':
        return d.yearDay;
    case 'w':
        return d.weekday;
    case 'W':
        return d.week;
    case 'H':
        return d.hour;
    case 'M':
        return d.minute;
    case 'S':
        return d.second;
    case 's':
        return d.milliseconds;
    case 'o':
        return d.offset;
    case 'z':
        return static_cast<int64_t>(d.zone);
    case 'p':
        return d.h12;
    case 'L':
        return d.leap;
    default:
        return -1;
    }
}

// Calls the readers through prepare, one field kind at a time, without the validity check and the
// filling of missing fields that parse adds.
TEST_F(ChronoRead, ReadersFindTheirFieldBehindJunk) {
    const uint64_t NF = Chrono::NOT_FOUND;
    // A reader takes the first run that fits and ignores the rest. "123 45678" gives year 4567, as
    // "123" is too short, and DATE_MDY takes two year digits, so "01/02/2024" ends at 8 with 2020.
    // Year days are stored from 0, so "032" becomes 31, while "000" becomes 366, a value no year
    // has. Milliseconds after a dot are a fraction: ".5" is 500, but "050" is 50. Offsets are
    // seconds: "+530" is 5 * 3600 + 30 * 60 = 19800. Zone values are raw enumerator numbers, so
    // renumbering zone_t breaks these rows.
    const std::vector<ReaderCase> cases = {
        {F::YEAR, "12 2024", 0, 7, {{'Y', 2024}, {'L', 1}}},
        {F::YEAR, "x202", 0, NF, {}},
        {F::YEAR, "123 45678", 0, 8, {{'Y', 4567}}},
        {F::MONTH, "x7y", 0, 2, {{'m', 7}}},
        {F::MONTH, "123", 0, 2, {{'m', 12}}},
        {F::MONTH_ABBR, "xxJANyy", 0, 5, {{'m', 1}}},
        {F::MONTH_ABBR, "May", 0, 3, {{'m', 5}}},
        {F::MONTH_NAME, "September 5", 0, 9, {{'m', 9}}},
        {F::MONTH_NAME, "on sep 5", 0, 6, {{'m', 9}}},
        {F::WEEKDAY_ABBR, "12 tue", 0, 6, {{'w', 2}}},
        {F::WEEKDAY_NAME, "--WEDNESDAY", 0, 11, {{'w', 3}}},
        {F::DAY, "day 5.", 0, 5, {{'d', 5}}},
        {F::YEARDAY, "7", 0, NF, {}},
        {F::YEARDAY, "d032", 0, 4, {{'j', 31}}},
        {F::YEARDAY, "000", 0, 3, {{'j', 366}}},
        {F::WEEKDAY_MON, "u5", 0, 2, {{'w', 5}}},
        {F::WEEKDAY_SUN, "0", 0, 1, {{'w', 7}}},
        {F::WEEKDAY_SUN, "8", 0, 1, {{'w', 0}}},
        {F::WEEK, "W07", 0, 3, {{'W', 7}}},
        {F::MILLISECONDS, ".5", 0, 2, {{'s', 500}}},
        {F::MILLISECONDS, "050", 0, 3, {{'s', 50}}},
        {F::MILLISECONDS, "123456Z", 0, 6, {{'s', 123}}},
        {F::DATE_MDY, "01/02/2024", 0, 8, {{'m', 1}, {'d', 2}, {'Y', 2020}}},
        {F::DATE_YMD, "on 2024-1-2", 0, 11, {{'Y', 2024}, {'m', 1}, {'d', 2}}},
        {F::DATE_YMD, "24-01-02", 0, NF, {}},
        {F::DATE_YMD, "12345-01-02", 0, 11, {{'Y', 2345}}},
        {F::TIME_HMS, "at 7:05:09", 0, 10, {{'H', 7}, {'M', 5}, {'S', 9}}},
        {F::TIME_HM, "at 9:5", 0, 6, {{'H', 9}, {'M', 5}}},
        {F::TIME_HM, "123:45", 0, 6, {{'H', 23}, {'M', 45}}},
        {F::TIME_12, "01:02:03 pm", 0, 11, {{'H', 13}, {'M', 2}, {'S', 3}, {'p', 1}}},
        {F::TIME_12, "12:00:00  AM", 0, 12, {{'H', 0}, {'p', 0}}},
        {F::TIME_12, "01:02:03pm", 0, NF, {}},
        {F::AMPM, "5 Pm", 0, 4, {{'p', 1}}},
        {F::AMPM, "5 am", 0, 4, {{'p', 0}}},
        {F::HOUR, "T23", 0, 3, {{'H', 23}}},
        {F::SECOND, "59", 1, 2, {{'S', 9}}},
        {F::DATE_TIME,
         "at Tue Jan  2 03:04:05 2024!",
         0,
         27,
         {{'w', 2}, {'m', 1}, {'d', 2}, {'H', 3}, {'M', 4}, {'S', 5}, {'Y', 2024}}},
        {F::DATE_TIME, "Tue Jan 2 03:04 2024", 0, NF, {}},
        {F::OFFSET, "+0530", 0, 5, {{'o', 19800}}},
        {F::OFFSET, "x-03", 0, 4, {{'o', -10800}}},
        {F::OFFSET, "+5:30", 0, 5, {{'o', 19800}}},
        {F::OFFSET, "+530", 0, 4, {{'o', 19800}}},
        {F::OFFSET, "+053012", 0, 5, {{'o', 19800}}},
        {F::OFFSET, "+x -0100", 0, 8, {{'o', -3600}}},
        {F::OFFSET, "0530", 0, NF, {}},
        {F::ZONE, "EST", 0, 3, {{'o', -18000}, {'z', 64}}},
        {F::ZONE, "UTC+3", 0, 5, {{'o', 10800}, {'z', 86}}},
        {F::ZONE, "Mon 5 EST", 0, 9, {{'o', -18000}, {'z', 64}}},
        {F::ZONE, "ET", 0, 2, {{'o', -18000}, {'z', 3}}},
        {F::ZONE, "-02:30", 0, 6, {{'o', -9000}, {'z', 0}}},
        {F::ZONE, "Foo+1", 0, 5, {{'o', 3600}, {'z', 0}}},
        {F::ZONE, "no zone here", 0, NF, {}},
        {F::CENTURY, "c19", 0, 3, {{'Y', 19}}},
        {F::ISO_YEAR, "G202412", 0, 5, {}},
        {F::ISO_WEEK, "W53", 0, 3, {}},
        {F::YEAR, "2024", 4, NF, {}},
        {F::NONE, "2024", 0, NF, {}},
        {static_cast<F>(30), "2024", 0, NF, {}},
    };
    for (const ReaderCase& c : cases) {
        // A fresh date for each row matters because readers write only their own fields, and an
        // offset adds to the one already there.
        Chrono::DateTime date;
        date.weekday = 99; // so a reader that writes no weekday is seen
        const uint64_t end = chrono.prepare(date, c.text, c.kind, c.position);
        EXPECT_EQ(end, c.end) << int(c.kind) << " '" << c.text << "'";
        // Only the listed fields are compared; a row with an empty list checks the end position
        // alone.
        for (const auto& [code, value] : c.fields)
            EXPECT_EQ(field(date, code), value) << int(c.kind) << " '" << c.text << "' " << code;
    }
}

// User zones are found without regard to case, and a number behind the name adds to the zone: 7200
// + 3600 = 10800. The zone stays NONE because a user zone has no enumerator to name it.
TEST_F(ChronoRead, ZoneReaderKnowsUserZones) {
    chrono.addTimeZone("Office", 7200);
    Chrono::DateTime date;
    EXPECT_EQ(chrono.prepare(date, "see office+1", F::ZONE, 0), 12u);
    EXPECT_EQ(date.offset, 10800);
    EXPECT_EQ(date.zone, Chrono::zone_t::NONE);
}

// The offset reader adds to date.offset and does not replace it, so "EST" followed by "+0100" ends
// at -14400. A DateTime that is used again without a reset would carry its old offset into the new
// one.
TEST_F(ChronoRead, OffsetAddsToAZoneReadBefore) {
    Chrono::DateTime date;
    ASSERT_NE(chrono.prepare(date, "EST", F::ZONE, 0), Chrono::NOT_FOUND);
    ASSERT_NE(chrono.prepare(date, "+0100", F::OFFSET, 0), Chrono::NOT_FOUND);
    EXPECT_EQ(date.offset, -18000 + 3600);
}

// A text that is empty, holds a character other than a digit or exceeds the type gives 0, so a
// caller can't tell failure from a real zero. The row with 99999999999 shows that overflow is
// noticed: plain wrapping to 16 bits would give 59391.
TEST_F(ChronoRead, NumberReaders) {
    EXPECT_EQ(Chrono::toNumber<uint8_t>(""), 0);
    EXPECT_EQ(Chrono::toNumber<uint8_t>("255"), 255);
    EXPECT_EQ(Chrono::toNumber<uint8_t>("256"), 0);
    EXPECT_EQ(Chrono::toNumber<uint8_t>("1a"), 0);
    EXPECT_EQ(Chrono::toNumber<uint16_t>("65535"), 65535);
    EXPECT_EQ(Chrono::toNumber<uint16_t>("99999999999"), 0);
    EXPECT_EQ(Chrono::toNumber<uint64_t>("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(Chrono::toNumber<uint64_t>("18446744073709551616"), 0u);
}

TEST_F(ChronoRead, TwoDigitYears) {
    chrono.century(Chrono::century_t::FIXED);
    // The fixed rule splits between 68 and 69: values up to 68 go to 20xx, from 69 on to 19xx. A
    // year of 100 or more is taken as it stands.
    EXPECT_EQ(chrono.makeFullYear(68), 2068);
    EXPECT_EQ(chrono.makeFullYear(69), 1969);
    EXPECT_EQ(chrono.makeFullYear(150), 150);
    chrono.century(Chrono::century_t::AUTO);
    // With a window of 0 the year 99 is not moved back a century, as a sliding window around the
    // present would do.
    chrono.yearWindow(0);
    EXPECT_EQ(chrono.makeFullYear(99), 2099);
    // A window of 50 allows the years from present - 49 to present + 50. That is exactly 100
    // years, so each two digit year has one possible answer. With 2024 as the present, 74 becomes
    // 2074 and 75 becomes 1975.
    chrono.yearWindow(50);
    const int present = chrono.year(Chrono::now());
    for (uint16_t y = 0; y < 100; ++y) {
        const int full = chrono.makeFullYear(y);
        EXPECT_EQ(full % 100, y);
        EXPECT_GE(full, present - 49);
        EXPECT_LE(full, present + 50);
    }
}

// ---- the parse driver --------------------------------------------------------------------

TEST_F(ChronoRead, ParsesFullDatesAndResetsFinerFields) {
    bool valid = false;
    // 03:04:05 at +03:00 is 00:04:05 UTC, the moment of SAMPLE.
    EXPECT_EQ(chrono.parse("2024-01-02T03:04:05.678+03:00", "%Y-%m-%dT%H:%M:%S.%s%i", valid), SAMPLE);
    EXPECT_TRUE(valid);
    // The format ends after the day, so the rest of the text is ignored, its offset included. The
    // hour and finer fields become 0 and are not taken from the present.
    EXPECT_EQ(chrono.parse("2024-01-02T03:04:05.678+03:00", "%Y-%m-%d", valid), utc(2024, 1, 2));
    EXPECT_TRUE(valid);
    // Taking 5:30 from 03:04:05 crosses midnight, so the result lies on the day before.
    EXPECT_EQ(chrono.parse("2024-01-02T03:04:05+05:30", "%Y-%m-%dT%H:%M:%S%:z", valid), utc(2024, 1, 1, 21, 34, 5));
    EXPECT_TRUE(valid);
    // A missing day below a given month becomes the first of that month.
    EXPECT_EQ(chrono.parse("2024-03", "%Y-%m", valid), utc(2024, 3, 1));
    // Day 032 of the year is 1 February, since January has 31 days.
    EXPECT_EQ(chrono.parse("2024 032", "%Y %j", valid), utc(2024, 2, 1));
    EXPECT_TRUE(valid);
    EXPECT_EQ(chrono.parse("2024-01-02 10:00 EST", "%Y-%m-%d %H:%M %Z", valid), utc(2024, 1, 2, 15));
    EXPECT_TRUE(valid);
    // ET has no fixed offset. The reader alone reports -18000, but for a date in July parse must
    // apply summer time, so 10:00 becomes 14:00 UTC and not 15:00.
    EXPECT_EQ(chrono.parse("2024-07-02 10:00 ET", "%Y-%m-%d %H:%M %Z", valid), utc(2024, 7, 2, 14));
    EXPECT_EQ(chrono.parse("Tue Jan  2 03:04:05 2024", "%c", valid), utc(2024, 1, 2, 3, 4, 5));
    EXPECT_TRUE(valid);
    // Month, day and year need no leading zeros here, and the two digit year goes through the
    // century rule.
    EXPECT_EQ(chrono.parse("1/2/24 13:14", "%D %R", valid), utc(2024, 1, 2, 13, 14));
    EXPECT_TRUE(valid);
}

TEST_F(ChronoRead, Validity) {
    struct Case {
        const char* text;
        const char* format;
        bool valid;
    };
    // 2100 is no leap year because it divides by 100 but not by 400, while 2000 is one. Second 60
    // passes as a leap second. "Jan  5 2024" fails by "%d %b %Y" because each search goes on from
    // the end of the last field: once 5 is taken, no month name follows. An offset of 15 hours is
    // beyond the limit of 14. A format without directives has nothing that could fail, so "abc" is
    // valid.
    const std::vector<Case> cases = {
        {"2024-13-02", "%Y-%m-%d", false},
        {"2024-00-02", "%Y-%m-%d", false},
        {"2023-02-29", "%Y-%m-%d", false},
        {"2024-02-29", "%Y-%m-%d", true},
        {"2100-02-29", "%Y-%m-%d", false},
        {"2000-02-29", "%Y-%m-%d", true},
        {"2024-04-31", "%Y-%m-%d", false},
        {"2024-04-00", "%Y-%m-%d", false},
        {"1969-12-31", "%Y-%m-%d", false},
        {"2024-01-02 24:00", "%Y-%m-%d %H:%M", false},
        {"2024-01-02 23:60", "%Y-%m-%d %H:%M", false},
        {"2024-01-02 23:59:60", "%Y-%m-%d %H:%M:%S", true},
        {"2024 000", "%Y %j", false},
        {"2023 366", "%Y %j", false},
        {"2024 366", "%Y %j", true},
        {"Jan  5 2024", "%d %b %Y", false},
        {"2024-01-02 +15:00", "%Y-%m-%d %z", false},
        {"2024-01-02 u8", "%Y-%m-%d u%u", false},
        {"abc", "abc", true},
        {"garbage", "%Y", false},
    };
    for (const Case& c : cases) {
        // Starts from the opposite answer, so a parse that leaves the flag unwritten fails the
        // row.
        bool valid = !c.valid;
        chrono.parse(c.text, c.format, valid);
        EXPECT_EQ(valid, c.valid) << c.text << " by " << c.format;
        // validate has to agree with the flag of parse for the same text and format.
        EXPECT_EQ(chrono.validate(c.text, c.format), c.valid) << c.text;
    }
    // With leap seconds switched off, the same text with second 60 that passed in the table is
    // refused.
    chrono.leapSecond(false);
    EXPECT_FALSE(chrono.validate("2024-01-02 23:59:60", "%Y-%m-%d %H:%M:%S"));
}

// Empty text, empty format and storage NONE all give 0. As 0 is also the stamp of 1970-01-01, only
// the flag tells a failure from the epoch; it is set to true before each call to show that parse
// clears it.
TEST_F(ChronoRead, NothingToReadGivesZeroAndInvalid) {
    bool valid = true;
    EXPECT_EQ(chrono.parse("", "%Y", valid), 0u);
    EXPECT_FALSE(valid);
    valid = true;
    EXPECT_EQ(chrono.parse("2024", "", valid), 0u);
    EXPECT_FALSE(valid);
    valid = true;
    EXPECT_EQ(chrono.parse("2024", "%Y", valid, S::NONE), 0u);
    EXPECT_FALSE(valid);
    EXPECT_EQ(chrono.strip("2024", "%Y", "%Y", S::NONE), "");
}

// Hour 12 is the special case: 12:30 AM is 00:30, and 12:30 PM stays 12:30. The marker comes after
// the hour in the text, so the hour can only be settled once %p has been read.
TEST_F(ChronoRead, TwelveHourClock) {
    struct Case {
        const char* text;
        uint64_t time;
    };
    for (const Case& c : std::vector<Case>{{"2024-01-02 12:30 AM", 30 * MINUTE},
                                           {"2024-01-02 12:30 PM", 12 * HOUR + 30 * MINUTE},
                                           {"2024-01-02 01:30 pm", 13 * HOUR + 30 * MINUTE},
                                           {"2024-01-02 11:30 am", 11 * HOUR + 30 * MINUTE}}) {
        bool valid = false;
        EXPECT_EQ(chrono.parse(c.text, "%Y-%m-%d %I:%M %p", valid), utc(2024, 1, 2) + c.time) << c.text;
        EXPECT_TRUE(valid);
    }
    // %r reads the time and its marker as one field and must give the same result as the separate
    // directives.
    EXPECT_EQ(chrono.parse("2024-01-02 03:04:05 PM", "%Y-%m-%d %r"), utc(2024, 1, 2, 15, 4, 5));
}

TEST_F(ChronoRead, CenturyDirectiveOverridesTheTwoDigitRule) {
    // The fixed rule is set on purpose, as it would disagree with the text: 68 alone would become
    // 2068, but the century 21 in front of it makes 2168.
    chrono.century(Chrono::century_t::FIXED);
    bool valid = false;
    EXPECT_EQ(chrono.parse("1999", "%C%y", valid), utc(1999, 1, 1));
    EXPECT_TRUE(valid);
    // Checks that the century and the two digits are joined as 20 * 100 + 24.
    EXPECT_EQ(chrono.get<int>(chrono.parse("2024", "%C%y"), U::YEAR), 2024);
    EXPECT_EQ(chrono.parse("2168-01-01", "%C%y-%m-%d", valid), utc(2168, 1, 1));
    EXPECT_TRUE(valid);
    // A text that names its century is not yearless: no rollback.
    EXPECT_EQ(chrono.parse("21-01-01", "%C-%m-%d", valid), utc(2100, 1, 1));
}

TEST_F(ChronoRead, FormatWithoutDirectivesGivesThePresentMoment) {
    bool valid = false;
    const uint64_t before = Chrono::now();
    const uint64_t stamp = chrono.parse("abc", "abc", valid);
    EXPECT_TRUE(valid);
    // One millisecond of slack on either side lets the stamp differ slightly from the clock values
    // read around it.
    EXPECT_GE(stamp + 1, before);
    EXPECT_LE(stamp, Chrono::now() + 1);
}

// Fields a text leaves out come from the present moment at the offset the text is read in.
TEST_F(ChronoRead, MissingFieldsComeFromThePresentAtTheTextsOffset) {
    // At +14 the local date is ahead of UTC from 10:00 UTC on, and at -12 it is behind until 12:00
    // UTC. So whatever the time of the run, at least one of these zones has another date than UTC,
    // and a base day taken from UTC would be noticed.
    for (const char* tz : {"UTC0", "XXX-14", "YYY+12"}) {
        zone(tz);
        const int32_t offset = chrono.getTimeZone(S::SYSTEM);
        // Signed arithmetic is needed because the offset can be negative.
        const int64_t localNow = static_cast<int64_t>(Chrono::now()) + offset * 1000LL;
        // Cutting the shifted time down to a whole day gives local midnight. The next step adds
        // 10:20 and takes the offset off again to get back to UTC.
        const int64_t localDay = localNow - localNow % static_cast<int64_t>(DAY);
        const uint64_t expected = static_cast<uint64_t>(localDay + 10 * 3600000LL + 20 * 60000LL - offset * 1000LL);
        bool valid = false;
        EXPECT_EQ(chrono.parse("10:20", "%H:%M", valid), expected) << tz;
        EXPECT_TRUE(valid);
    }
    zone("UTC0");
    const int64_t localNow = static_cast<int64_t>(Chrono::now()) + 14 * 3600000LL;
    const int64_t localDay = localNow - localNow % static_cast<int64_t>(DAY);
    // The system zone is UTC here, but the day has to come from the clock at +14:00. The offset
    // stands last in the text, so missing fields can only be filled in after all of it has been
    // read.
    EXPECT_EQ(chrono.parse("10:20 +14:00", "%H:%M %z"),
              static_cast<uint64_t>(localDay + 10 * 3600000LL + 20 * 60000LL - 14 * 3600000LL));
}

TEST_F(ChronoRead, TextWithoutZoneIsReadInTheSystemZone) {
    zone("XXX-3");
    EXPECT_EQ(chrono.parse("2024-01-02 03:00", "%Y-%m-%d %H:%M"), utc(2024, 1, 2));
    // The offset depends on the date that was read and not on the day of the run: July has summer
    // time at -4, January standard time at -5.
    zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(chrono.parse("2024-07-02 10:00", "%Y-%m-%d %H:%M"), utc(2024, 7, 2, 14));
    EXPECT_EQ(chrono.parse("2024-01-02 10:00", "%Y-%m-%d %H:%M"), utc(2024, 1, 2, 15));
    // A year or a month alone starts at local midnight of its first day.
    zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Midnight of 1 January at +01:00 is 23:00 UTC on the last day of the year before. In July the
    // zone is at +02:00, so the next check lands on 22:00 of 30 June.
    EXPECT_EQ(chrono.parse("2023", "%Y"), utc(2022, 12, 31, 23));
    EXPECT_EQ(chrono.parse("2024-07", "%Y-%m"), utc(2024, 6, 30, 22));
}

TEST_F(ChronoRead, ObjectReadsInTheObjectsZoneAndKeepsTheResult) {
    // The system zone stays UTC, so the expected 09:00 can only come from the offset of the
    // object.
    chrono.setTimeZone(3600);
    bool valid = false;
    EXPECT_EQ(chrono.parse("2024-01-06 10:00", "%Y-%m-%d %H:%M", valid, S::OBJECT), utc(2024, 1, 6, 9));
    EXPECT_TRUE(valid);
    EXPECT_EQ(chrono.get<int>(U::WEEKDAY, S::OBJECT), 6);
    // Fields of the held date are given in its local time, so the hour is 10 although the stamp
    // says 9.
    EXPECT_EQ(chrono.get<int>(U::HOUR, S::OBJECT), 10);
    EXPECT_EQ(chrono.get<int>(U::OFFSET, S::OBJECT), 3600);

    // The held date is the base of missing fields, and changes also for an invalid text.
    EXPECT_EQ(chrono.parse("12:30", "%H:%M", valid, S::OBJECT), utc(2024, 1, 6, 11, 30));
    // 30 February is carried over to 1 March. The date is stored although the flag is false, so a
    // caller who needs the old held date must check the text before parsing with OBJECT.
    chrono.parse("2024-02-30", "%Y-%m-%d", valid, S::OBJECT);
    EXPECT_FALSE(valid);
    EXPECT_EQ(chrono.get<int>(U::MONTH, S::OBJECT), 3);
}

// An offset of zero is given the name UTC. Another offset must clear that name, or the zone left
// by the first parse would no longer fit the date.
TEST_F(ChronoRead, ZeroOffsetTextGetsTheUtcZone) {
    chrono.parse("2024-01-02 +00:00", "%Y-%m-%d %o", S::OBJECT);
    EXPECT_EQ(chrono.matchTimeZone(S::OBJECT), Chrono::zone_t::UTC);
    chrono.parse("2024-01-02 +01:00", "%Y-%m-%d %o", S::OBJECT);
    EXPECT_EQ(chrono.matchTimeZone(S::OBJECT), Chrono::zone_t::NONE);
}

TEST_F(ChronoRead, UserZoneInText) {
    chrono.addTimeZone("Office", 7200);
    // 10:00 in a zone two hours ahead is 08:00 UTC, and the name matches in lower case too.
    EXPECT_EQ(chrono.parse("2024-01-02 10:00 office", "%Y-%m-%d %H:%M %Z"), utc(2024, 1, 2, 8));
}

// A text without a year gets the year of its base date. If the result lies further ahead of the
// base than the threshold, one year is taken off. This keeps log lines from late December in the
// right year when they are read in January.
TEST_F(ChronoRead, YearRollback) {
    // Read on 1 January: the last day of December lies in the year before.
    chrono.timestamp(utc(2024, 1, 1, 0, 30), T::MILLISECOND);
    bool valid = false;
    EXPECT_EQ(chrono.parse("Dec 31 23:59:59", "%b %d %H:%M:%S", valid, S::OBJECT), utc(2023, 12, 31, 23, 59, 59));
    EXPECT_TRUE(valid);

    // A threshold of 0 turns the rollback off, so the date stays in the base year although it lies
    // almost a year ahead.
    chrono.yearRollback(0);
    // The first parse moved the held date into 2023, so the base must be set again before the
    // second one.
    chrono.timestamp(utc(2024, 1, 1, 0, 30), T::MILLISECOND);
    EXPECT_EQ(chrono.parse("Dec 31 23:59:59", "%b %d %H:%M:%S", valid, S::OBJECT), utc(2024, 12, 31, 23, 59, 59));
    // 93600 seconds are 26 hours. The next case lies 25 hours ahead of its base, from noon on 1
    // March to 13:00 on 2 March, and so just stays within the threshold.
    chrono.yearRollback(93600);

    // Within the threshold the year stays.
    chrono.timestamp(utc(2024, 3, 1, 12), T::MILLISECOND);
    EXPECT_EQ(chrono.parse("Mar 2 13:00:00", "%b %d %H:%M:%S", valid, S::OBJECT), utc(2024, 3, 2, 13));

    // 29 February of a leap year moved into a common year is no date.
    chrono.timestamp(utc(2024, 1, 10), T::MILLISECOND);
    // 29 February 2024 lies far ahead of 10 January, so the rollback moves it to 2023, which has
    // no such day. Validity must therefore be judged after the year is final.
    chrono.parse("Feb 29 10:00:00", "%b %d %H:%M:%S", valid, S::OBJECT);
    EXPECT_FALSE(valid);
}

TEST_F(ChronoRead, YearRollbackFromThePresent) {
    // The format carries no milliseconds, so the present is cut to whole seconds to let the stamps
    // compare equal.
    const uint64_t present = Chrono::now() / 1000 * 1000;
    const uint64_t past = present - 3 * DAY;
    EXPECT_EQ(chrono.parse(chrono.format(past, 0, "%b %d %H:%M:%S"), "%b %d %H:%M:%S"), past);
    const uint64_t ahead = present + 3 * DAY;
    // On the run where the day ahead is 29 February the check is left out, because the year before
    // has no such day to land on.
    if (chrono.format(ahead, 0, "%m-%d") != "02-29") {
        // Three days ahead is beyond the threshold, so the text reads back as the same date one
        // year earlier.
        EXPECT_EQ(chrono.parse(chrono.format(ahead, 0, "%b %d %H:%M:%S"), "%b %d %H:%M:%S"),
                  chrono.offset(ahead, 1, T::YEAR, Chrono::offset_t::MINUS));
    }
}

// strip reads a text by one format and writes it by another. A text that is invalid or empty gives
// an empty string.
TEST_F(ChronoRead, Strip) {
    EXPECT_EQ(chrono.strip("2024-01-02", "%Y-%m-%d", "%d.%m.%Y", S::SYSTEM), "02.01.2024");
    // For SYSTEM the output is in the system zone: 03:04 at +03:00 is written as 00:04 at +0000,
    // unlike the OBJECT case below, which keeps the offset of the text.
    EXPECT_EQ(chrono.strip("2024-01-02T03:04:05+03:00", "%Y-%m-%dT%H:%M:%S%i", "%H:%M %z", S::SYSTEM), "00:04 +0000");
    EXPECT_EQ(chrono.strip("2024-02-30", "%Y-%m-%d", "%Y", S::SYSTEM), "");
    EXPECT_EQ(chrono.strip("", "%Y", "%Y", S::SYSTEM), "");
    // From the held date: its offset is kept, the held date is not changed.
    chrono.timestamp(utc(2020, 5, 5), T::MILLISECOND);
    EXPECT_EQ(chrono.strip("2024-01-02 10:00 +0200", "%Y-%m-%d %H:%M %z", "%H:%M %z", S::OBJECT), "10:00 +0200");
    // strip must work on a copy; the held year is still 2020 after a text from 2024 was read.
    EXPECT_EQ(chrono.get<int>(U::YEAR, S::OBJECT), 2020);
}

// ---- standard forms ----------------------------------------------------------------------

TEST_F(ChronoRead, StandardFormsWrite) {
    struct Case {
        uint64_t stamp;
        int32_t offset;
        Std form;
        const char* text;
    };
    // RFC1123 and RFC850 write GMT and so ignore the offset they are given: at 3600 the hour is
    // still 00. ISO8601, ISO8601_BASIC and CLF shift the time to the offset, and the two ISO forms
    // write Z for zero. RFC3164 and ASCTIME pad the day with a blank, not a zero.
    const std::vector<Case> cases = {
        {SAMPLE, 0, Std::ISO8601, "2024-01-02T00:04:05.678Z"},
        {SAMPLE, 19800, Std::ISO8601, "2024-01-02T05:34:05.678+05:30"},
        {0, 0, Std::ISO8601, "1970-01-01T00:00:00.000Z"},
        {SAMPLE, 3600, Std::RFC1123, "Tue, 02 Jan 2024 00:04:05 GMT"},
        {SAMPLE, -7200, Std::RFC850, "Tuesday, 02-Jan-24 00:04:05 GMT"},
        {SAMPLE, 3600, Std::CLF, "02/Jan/2024:01:04:05 +0100"},
        {SAMPLE, 0, Std::RFC3164, "Jan  2 00:04:05"},
        {SAMPLE, 0, Std::RFC2822, "Tue, 02 Jan 2024 00:04:05 +0000"},
        {SAMPLE, 0, Std::ASCTIME, "Tue Jan  2 00:04:05 2024"},
        {SAMPLE, 0, Std::ISO8601_BASIC, "20240102T000405Z"},
        {SAMPLE, 19800, Std::ISO8601_BASIC, "20240102T053405+0530"},
    };
    for (const Case& c : cases) EXPECT_EQ(chrono.format(c.stamp, c.offset, c.form), c.text) << int(c.form);
    EXPECT_EQ(chrono.format(SAMPLE, Std::ISO8601), "2024-01-02T00:04:05.678Z"); // system zone UTC
    // One hour east of UTC. The basic form follows the system zone, while RFC1123 stays in GMT.
    zone("XXX-1");
    EXPECT_EQ(chrono.format(SAMPLE, Std::ISO8601_BASIC), "20240102T010405+0100");
    EXPECT_EQ(chrono.format(SAMPLE, Std::RFC1123), "Tue, 02 Jan 2024 00:04:05 GMT");
    // The forms are numbered 0 to 7, so 8 is no form and gives an empty text instead of some
    // default layout.
    EXPECT_EQ(chrono.format(SAMPLE, static_cast<Std>(8)), "");
}

TEST_F(ChronoRead, StandardFormsRead) {
    struct Case {
        const char* text;
        Std form;
        uint64_t stamp;
        bool valid;
    };
    // Most of the forms carry no milliseconds, so their rows expect SAMPLE cut to the whole
    // second.
    const uint64_t second = SAMPLE / 1000 * 1000;
    // Reading accepts more than writing produces: RFC1123 takes a numeric offset, RFC2822 may lack
    // the weekday, and ISO8601 may lack the milliseconds or use a small t and z. A text that
    // matches no variant gives 0, but one that matches with an impossible day still gives the
    // carried stamp, here 1 March for 30 February, with the flag false.
    const std::vector<Case> cases = {
        {"Tue, 02 Jan 2024 00:04:05 GMT", Std::RFC1123, second, true},
        {"Tue, 02 Jan 2024 03:04:05 +0300", Std::RFC1123, second, true},
        {"Tue, 02 Jan 2024 03:04:05 +0300", Std::RFC2822, second, true},
        {"02 Jan 2024 00:04:05 +0000", Std::RFC2822, second, true},
        {"Tuesday, 02-Jan-24 00:04:05 GMT", Std::RFC850, second, true},
        {"02/Jan/2024:01:04:05 +0100", Std::CLF, second, true},
        {"Tue Jan  2 00:04:05 2024", Std::ASCTIME, second, true},
        {"2024-01-02T00:04:05.678Z", Std::ISO8601, SAMPLE, true},
        {"2024-01-02T00:04:05Z", Std::ISO8601, second, true},
        {"2024-01-02t00:04:05z", Std::ISO8601, second, true},
        {"2024-01-02T05:34:05.678+05:30", Std::ISO8601, SAMPLE, true},
        {"2024-01-02T05:34:05+0530", Std::ISO8601, second, true},
        {"20240102T000405Z", Std::ISO8601_BASIC, second, true},
        {"20240102T053405+0530", Std::ISO8601_BASIC, second, true},
        // the first variant already matches and drops the milliseconds
        {"2024-01-02T05:34:05.678+05:30", Std::ISO8601_BASIC, second, true},
        {"20240102t000405Z", Std::ISO8601_BASIC, 0, false},
        {"2024-02-30T00:00:00Z", Std::ISO8601, utc(2024, 3, 1), false},
    };
    for (const Case& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(chrono.parse(c.text, c.form, valid), c.stamp) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
        EXPECT_EQ(chrono.validate(c.text, c.form), c.valid) << c.text;
    }
    // The loop goes up to 8, one past the last form, so a number that is no form must be refused
    // as well.
    for (uint8_t form = 0; form <= 8; ++form)
        EXPECT_FALSE(chrono.validate("garbage", static_cast<Std>(form))) << int(form);
}

TEST_F(ChronoRead, StandardFormsReadBackWhatTheyWrite) {
    for (uint8_t form = 0; form < 8; ++form) {
        const auto standard = static_cast<Std>(form);
        if (standard == Std::RFC3164) continue; // no year
        // At -36000 the local time of SAMPLE is 14:04 on 1 January, so the round trip also has to
        // survive a change of date.
        for (const int32_t offset : {0, 19800, -36000}) {
            if (standard == Std::ASCTIME && offset != 0) continue; // no zone
            const std::string text = chrono.format(SAMPLE, offset, standard);
            bool valid = false;
            const uint64_t stamp = chrono.parse(text, standard, valid);
            EXPECT_TRUE(valid) << text;
            // Compared in whole seconds, because only some of the forms keep the milliseconds.
            EXPECT_EQ(stamp / 1000, SAMPLE / 1000) << text;
        }
    }
}

TEST_F(ChronoRead, SyslogDateTakesTheYearOfThePresent) {
    bool valid = false;
    const uint64_t stamp = chrono.parse("Jan  2 00:04:05", Std::RFC3164, valid);
    EXPECT_TRUE(valid);
    const int year = chrono.year(Chrono::now());
    const int got = chrono.get<int>(stamp, U::YEAR);
    // The rollback either keeps the present year or takes one off, so both pass; the month, day
    // and time are checked exactly in the next line.
    EXPECT_TRUE(got == year || got == year - 1) << got;
    EXPECT_EQ(chrono.format(stamp, 0, "%m-%d %H:%M:%S"), "01-02 00:04:05");
}

// ---- single fields -------------------------------------------------------------------------

TEST_F(ChronoRead, GetFieldsOfAStamp) {
    struct Case {
        uint64_t stamp;
        U unit;
        int64_t number;
        const char* text;
    };
    // The same unit has a number and a text form: weekday and month give names, other fields are
    // padded to a fixed width. Year days count from 0, so 11 April 2023 is 31 + 28 + 31 + 11 - 1 =
    // 100. A stamp holds only milliseconds, so the finer fields are 0. The week of 31 December
    // 2024 is 52; by ISO 8601 it would be week 1 of 2025.
    const std::vector<Case> cases = {
        {0, U::WEEKDAY, 4, "Thursday"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::DAY, 5, "05"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::HOUR, 7, "07"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::MINUTE, 8, "08"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::SECOND, 9, "09"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::MILLISECOND, 7, "007"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::MICROSECOND, 0, "000"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::NANOSECOND, 0, "000000"},
        {utc(2024, 1, 5, 7, 8, 9, 7), U::OFFSET, 0, "0"},
        {utc(2024, 1, 5), U::YEAR, 2024, "2024"},
        {utc(2024, 1, 1), U::YEARDAY, 0, "00"},
        {utc(2023, 4, 11), U::YEARDAY, 100, "100"},
        {utc(2024, 9, 1), U::MONTH, 9, "September"},
        {utc(2024, 12, 31), U::WEEK, 52, "52"},
        {utc(2024, 1, 5), U::NONE, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chrono.get<int64_t>(c.stamp, c.unit), c.number) << int(c.unit);
        EXPECT_EQ(chrono.get<std::string>(c.stamp, c.unit), c.text) << int(c.unit);
    }
    EXPECT_EQ(chrono.get<double>(U::YEAR), chrono.year(Chrono::now()));
    // With storage NONE there is no date to ask, so the number is 0 and the text empty.
    EXPECT_EQ(chrono.get<int>(U::YEAR, S::NONE), 0);
    EXPECT_EQ(chrono.get<std::string>(U::YEAR, S::NONE), "");
    EXPECT_FALSE(chrono.h12(uint64_t{0}));
    // h12 tells whether the moment is in the afternoon half; noon itself already counts.
    EXPECT_TRUE(chrono.h12(utc(2024, 1, 1, 12)));
    EXPECT_FALSE(chrono.h12(S::NONE));
}

struct SetCase {
    uint64_t start;
    U unit;
    std::string text; // used when not empty or when `asText`
    int64_t number;
    // Alone decides which overload of set is called: true passes `text`, false passes `number`.
    bool asText;
    const char* expected; // held date as "%Y-%m-%d %H:%M:%S.%s %z"
};

TEST_F(ChronoRead, SetFieldsOfTheHeldDate) {
    // The 31st shows whether the day is cut when a shorter month is set, and the 250 milliseconds
    // show that the finer fields survive a change.
    const uint64_t noon = utc(2024, 1, 31, 12, 0, 0, 250);
    // Setting a month or year cuts the day to what the month has. Text that can't be read and most
    // numbers out of range change nothing, but years are held to 1970 to 9999, year day 365 falls
    // back to 364 in a common year, and offsets stop at 14 hours, so 60000 becomes +1400. Second
    // 60 runs into the next minute. A weekday is set within its week from Monday to Sunday:
    // Saturday 6 January goes back to Wednesday 3. A new offset keeps the moment and moves the
    // local time, 12:00 to 13:00 at +0100.
    const std::vector<SetCase> cases = {
        {noon, U::MONTH, "feb", 0, true, "2024-02-29 12:00:00.250 +0000"},
        {noon, U::MONTH, "FEBRUARY", 0, true, "2024-02-29 12:00:00.250 +0000"},
        {noon, U::MONTH, "13", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MONTH, "foo", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MONTH, "", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MONTH, "", 4, false, "2024-04-30 12:00:00.250 +0000"},
        {utc(2024, 1, 6, 10), U::WEEKDAY, "", 3, false, "2024-01-03 10:00:00.000 +0000"},
        {utc(2024, 1, 1, 10), U::WEEKDAY, "Wed", 0, true, "2024-01-03 10:00:00.000 +0000"},
        {utc(2024, 1, 1, 10), U::WEEKDAY, "sunday", 0, true, "2024-01-07 10:00:00.000 +0000"},
        {noon, U::DAY, "", 15, false, "2024-01-15 12:00:00.250 +0000"},
        {noon, U::DAY, "32", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::YEAR, "", 0, false, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::YEAR, "", 1900, false, "1970-01-31 12:00:00.250 +0000"},
        {noon, U::YEAR, "12000", 0, true, "9999-01-31 12:00:00.250 +0000"},
        {utc(2024, 2, 29), U::YEAR, "2023", 0, true, "2023-02-28 00:00:00.000 +0000"},
        {noon, U::HOUR, "abc", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::HOUR, "", 24, false, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::HOUR, " 5 ", 0, true, "2024-01-31 05:00:00.250 +0000"},
        {utc(2024, 1, 1, 10, 15, 30), U::SECOND, "", 60, false, "2024-01-01 10:16:00.000 +0000"},
        {utc(2023, 5, 5), U::YEARDAY, "", 365, false, "2023-12-31 00:00:00.000 +0000"},
        {utc(2024, 5, 5), U::YEARDAY, "", 365, false, "2024-12-31 00:00:00.000 +0000"},
        {utc(2024, 5, 5), U::YEARDAY, "31", 0, true, "2024-02-01 00:00:00.000 +0000"},
        {utc(2024, 1, 1, 12), U::OFFSET, "", 3600, false, "2024-01-01 13:00:00.000 +0100"},
        {utc(2024, 1, 1, 12), U::OFFSET, "-3600", 0, true, "2024-01-01 11:00:00.000 -0100"},
        {utc(2024, 1, 1, 12), U::OFFSET, "+3600", 0, true, "2024-01-01 13:00:00.000 +0100"},
        {utc(2024, 1, 1, 12), U::OFFSET, "12x", 0, true, "2024-01-01 12:00:00.000 +0000"},
        {utc(2024, 1, 1, 12), U::OFFSET, "", 60000, false, "2024-01-02 02:00:00.000 +1400"},
        {noon, U::MINUTE, "59", 0, true, "2024-01-31 12:59:00.250 +0000"},
        {noon, U::MILLISECOND, "", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MILLISECOND, "1000", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MILLISECOND, "12a", 0, true, "2024-01-31 12:00:00.250 +0000"},
        {noon, U::MILLISECOND, "7", 0, true, "2024-01-31 12:00:00.007 +0000"},
        {utc(2024, 1, 1, 12), U::WEEK, "", 1, false, "2024-01-08 12:00:00.000 +0000"},
        {utc(2024, 1, 10, 12), U::WEEK, "", 0, false, "2024-01-03 12:00:00.000 +0000"},
        {noon, U::NONE, "", 5, false, "2024-01-31 12:00:00.250 +0000"},
    };
    for (const SetCase& c : cases) {
        // A new engine for each row keeps the offset or date set by one row out of the next.
        Chrono engine(nullptr);
        engine.timestamp(c.start, T::MILLISECOND);
        if (c.asText)
            engine.set(c.text, c.unit);
        else
            engine.set(c.number, c.unit);
        // The whole date is compared, so a set that disturbs a field other than its own is noticed
        // too.
        EXPECT_EQ(engine.format("%Y-%m-%d %H:%M:%S.%s %z", S::OBJECT), c.expected)
            << int(c.unit) << " '" << c.text << "' " << c.number;
    }
}

TEST_F(ChronoRead, SetOffsetNamesTheUtcZoneOnlyAtZero) {
    chrono.timestamp(utc(2024, 1, 1, 12), T::MILLISECOND);
    chrono.set(3600, U::OFFSET);
    EXPECT_EQ(chrono.matchTimeZone(S::OBJECT), Chrono::zone_t::NONE);
    // Going back to zero must restore the UTC name, and the offset set before must have cleared
    // it.
    chrono.set(0, U::OFFSET);
    EXPECT_EQ(chrono.matchTimeZone(S::OBJECT), Chrono::zone_t::UTC);
}

TEST_F(ChronoRead, SubMillisecondFields) {
    chrono.timestamp(utc(2024, 1, 1), T::MILLISECOND);
    // The nanosecond field is all that lies below the millisecond, 0 to 999999, so it contains the
    // microseconds: 123456 reads as 123 microseconds and 456 nanoseconds.
    chrono.set(123456, U::NANOSECOND);
    EXPECT_EQ(chrono.get<int>(U::NANOSECOND, S::OBJECT), 123456);
    EXPECT_EQ(chrono.get<int>(U::MICROSECOND, S::OBJECT), 123);
    // A negative value is ignored and the old microseconds stay.
    chrono.set(-5, U::MICROSECOND);
    EXPECT_EQ(chrono.get<int>(U::MICROSECOND, S::OBJECT), 123);
    // Only the last three digits count, 1789 % 1000 = 789. The 456 nanoseconds below them are
    // kept, so the joint field becomes 789456.
    chrono.set(1789, U::MICROSECOND);
    EXPECT_EQ(chrono.get<int>(U::MICROSECOND, S::OBJECT), 789);
    EXPECT_EQ(chrono.get<int>(U::NANOSECOND, S::OBJECT), 789456);
    EXPECT_EQ(chrono.get<std::string>(U::NANOSECOND, S::OBJECT), "789456");
}

// ---- periods, counts and shifts ------------------------------------------------------------

TEST_F(ChronoRead, PeriodBounds) {
    struct Case {
        uint64_t stamp;
        T type;
        uint64_t begin;
        uint64_t end;
    };
    const uint64_t MAX = Chrono::MAX_STAMP;
    // The end of a period is the first moment of the next one, and weeks start on Monday. Bounds
    // are held inside the range of stamps: the week of 3 January 1970 began in 1969 and so starts
    // at 0, and a period that runs past the year 9999 ends at MAX. A stamp above MAX is first
    // lowered to it. MILLISECOND is no period, so both bounds are 0.
    const std::vector<Case> cases = {
        {utc(2024, 1, 1), T::WEEK, utc(2024, 1, 1), utc(2024, 1, 8)},
        {utc(2024, 1, 7, 23), T::WEEK, utc(2024, 1, 1), utc(2024, 1, 8)},
        {utc(1970, 1, 3), T::WEEK, 0, utc(1970, 1, 5)},
        {utc(2024, 2, 10, 5), T::MONTH, utc(2024, 2, 1), utc(2024, 3, 1)},
        {utc(2023, 2, 10), T::MONTH, utc(2023, 2, 1), utc(2023, 3, 1)},
        {utc(2023, 12, 10), T::MONTH, utc(2023, 12, 1), utc(2024, 1, 1)},
        {utc(2024, 7, 4), T::YEAR, utc(2024, 1, 1), utc(2025, 1, 1)},
        {utc(2024, 7, 4, 13, 59, 30, 5), T::DAY, utc(2024, 7, 4), utc(2024, 7, 5)},
        {utc(2024, 7, 4, 13, 59, 30, 5), T::HOUR, utc(2024, 7, 4, 13), utc(2024, 7, 4, 14)},
        {utc(2024, 7, 4, 13, 59, 30, 5), T::MINUTE, utc(2024, 7, 4, 13, 59), utc(2024, 7, 4, 14)},
        {utc(2024, 7, 4, 13, 59, 30, 5), T::SECOND, utc(2024, 7, 4, 13, 59, 30), utc(2024, 7, 4, 13, 59, 31)},
        {MAX, T::DAY, utc(9999, 12, 31), MAX},
        {MAX, T::YEAR, utc(9999, 1, 1), MAX},
        {MAX, T::SECOND, MAX - 999, MAX},
        {~uint64_t{0}, T::MONTH, utc(9999, 12, 1), MAX},
        {utc(2024, 7, 4), T::MILLISECOND, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chrono.begin(c.stamp, c.type), c.begin) << c.stamp << " " << int(c.type);
        EXPECT_EQ(chrono.end(c.stamp, c.type), c.end) << c.stamp << " " << int(c.type);
    }
    // Storage NONE acts like the stamp 0, so the day ends after exactly one DAY.
    EXPECT_EQ(chrono.end(T::DAY, S::NONE), DAY);
    EXPECT_EQ(chrono.begin(T::YEAR, S::NONE), 0u);
}

TEST_F(ChronoRead, PeriodsOfTheHeldDateFollowItsLocalTime) {
    // 2024-01-01 23:30 at +02:00 is still 1 January locally, 21:30 UTC.
    chrono.timestamp(utc(2024, 1, 1, 21, 30), T::MILLISECOND);
    // Setting the offset leaves the moment alone and changes only the local reading, to 23:30.
    chrono.set(7200, U::OFFSET);
    // Local midnight of 1 January at +02:00 is 22:00 UTC on 31 December. A bound taken from the
    // UTC day would be two hours late.
    EXPECT_EQ(chrono.begin(T::DAY, S::OBJECT), utc(2023, 12, 31, 22));
    EXPECT_EQ(chrono.end(T::DAY, S::OBJECT), utc(2024, 1, 1, 22));
    // 23 whole hours have passed since local midnight; counted from UTC midnight it would be 21.
    EXPECT_EQ(chrono.actual(T::HOUR, T::DAY, Chrono::actual_t::ELAPSED, S::OBJECT), 23u);
    // The month is added to the local date and the result turned back to UTC: 1 February 23:30 at
    // +02:00 is 21:30 UTC.
    EXPECT_EQ(chrono.offset(1, T::MONTH, Chrono::offset_t::PLUS, S::OBJECT), utc(2024, 2, 1, 21, 30));
    EXPECT_EQ(chrono.offset(1, T::HOUR, Chrono::offset_t::PLUS, S::OBJECT), utc(2024, 1, 1, 22, 30));
}

TEST_F(ChronoRead, Counts) {
    using A = Chrono::actual_t;
    struct Case {
        uint64_t stamp;
        T unit;
        T period;
        A mode;
        uint64_t count;
    };
    const uint64_t MAX = Chrono::MAX_STAMP;
    // Only whole units count. At noon on 1 March 2024, 31 + 29 = 60 days have passed, and of the
    // 305.5 days left 305 count. Months follow the calendar: at the first moment of the year 12
    // remain, one millisecond later 11. A unit that is not smaller than its period gives 0, and so
    // does an unknown mode. At MAX the period ends at MAX itself, so nothing remains.
    const std::vector<Case> cases = {
        {utc(2024, 3, 1, 12), T::DAY, T::YEAR, A::ELAPSED, 60},
        {utc(2024, 3, 1, 12), T::DAY, T::YEAR, A::REMAINING, 305},
        {utc(2024, 1, 20), T::MONTH, T::YEAR, A::ELAPSED, 0},
        {utc(2024, 12, 20), T::MONTH, T::YEAR, A::ELAPSED, 11},
        {utc(2024, 1, 1), T::MONTH, T::YEAR, A::REMAINING, 12},
        {utc(2024, 1, 1) + 1, T::MONTH, T::YEAR, A::REMAINING, 11},
        {utc(2024, 1, 15), T::MONTH, T::YEAR, A::REMAINING, 11},
        {utc(2024, 12, 1) + 1, T::MONTH, T::YEAR, A::REMAINING, 0},
        {utc(2024, 7, 4, 13, 59), T::HOUR, T::DAY, A::ELAPSED, 13},
        {utc(2024, 7, 4, 13, 59), T::MICROSECOND, T::DAY, A::ELAPSED, (13 * HOUR + 59 * MINUTE) * 1000},
        {utc(2024, 7, 4, 13, 59), T::NANOSECOND, T::HOUR, A::REMAINING, MINUTE * 1000000},
        {utc(1970, 1, 1), T::DAY, T::WEEK, A::REMAINING, 4},
        {utc(2024, 7, 4), T::YEAR, T::DAY, A::ELAPSED, 0},
        {utc(2024, 7, 4), T::DAY, T::DAY, A::ELAPSED, 0},
        {utc(2024, 7, 4), T::DAY, T::MILLISECOND, A::ELAPSED, 0},
        {utc(2024, 7, 4), T::HOUR, T::DAY, static_cast<A>(2), 0},
        {MAX, T::SECOND, T::YEAR, A::REMAINING, 0},
        {MAX, T::MILLISECOND, T::SECOND, A::ELAPSED, 999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chrono.actual(c.stamp, c.unit, c.period, c.mode), c.count)
            << c.stamp << " " << int(c.unit) << " in " << int(c.period);
}

TEST_F(ChronoRead, ShiftsSaturate) {
    using O = Chrono::offset_t;
    struct Case {
        uint64_t stamp;
        uint64_t count;
        T type;
        O mode;
        uint64_t result;
    };
    const uint64_t MAX = Chrono::MAX_STAMP;
    // The largest possible count, which would overflow if it were multiplied by a unit or added
    // without a check.
    const uint64_t ALL = ~uint64_t{0};
    // Year and month shifts cut the day to the target month, so 29 February plus one year is 28
    // February. Results past 9999 stop at MAX and those before 1970 at 0: 55 years back from 2024
    // is 1969 and gives 0, while 54 still gives a date. Microsecond and nanosecond shifts return
    // their own unit, so 5 ms plus 7 is 5 * 1000 + 7 = 5007, and they saturate at the top of the
    // 64 bits and not at MAX.
    const std::vector<Case> cases = {
        {utc(2024, 2, 29, 10), 1, T::YEAR, O::PLUS, utc(2025, 2, 28, 10)},
        {utc(2024, 2, 29, 10), 4, T::YEAR, O::PLUS, utc(2028, 2, 29, 10)},
        {utc(2024, 2, 29, 10), 8000, T::YEAR, O::PLUS, MAX},
        {utc(2024, 2, 29, 10), 55, T::YEAR, O::MINUS, 0},
        {utc(2024, 2, 29, 10), 54, T::YEAR, O::MINUS, utc(1970, 2, 28, 10)},
        {utc(2024, 1, 31, 8), 1, T::MONTH, O::PLUS, utc(2024, 2, 29, 8)},
        {utc(2024, 3, 31), 1, T::MONTH, O::MINUS, utc(2024, 2, 29)},
        {utc(2024, 11, 15), 3, T::MONTH, O::PLUS, utc(2025, 2, 15)},
        {utc(1970, 1, 20), 1, T::MONTH, O::MINUS, 0},
        {utc(2024, 1, 1), ALL, T::MONTH, O::PLUS, MAX},
        {utc(2024, 1, 1), ALL, T::MONTH, O::MINUS, 0},
        {1000, 1, T::DAY, O::MINUS, 0},
        {utc(2024, 1, 1), 3000000, T::DAY, O::PLUS, MAX},
        {utc(2024, 1, 1), ALL, T::MILLISECOND, O::PLUS, MAX},
        {utc(2024, 1, 1), 2, T::WEEK, O::PLUS, utc(2024, 1, 15)},
        {5, 7, T::MICROSECOND, O::PLUS, 5007},
        {5, 5001, T::MICROSECOND, O::MINUS, 0},
        {MAX, ALL, T::MICROSECOND, O::PLUS, ALL},
        {MAX, 1, T::NANOSECOND, O::PLUS, ALL},
        {2, 1, T::NANOSECOND, O::MINUS, 1999999},
        {utc(2024, 1, 1), 1, T::NONE, O::PLUS, 0},
        {utc(2024, 1, 1), 1, T::DAY, static_cast<O>(2), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chrono.offset(c.stamp, c.count, c.type, c.mode), c.result)
            << c.stamp << " by " << c.count << " of " << int(c.type);
}

TEST_F(ChronoRead, FixedUnitCounts) {
    chrono.setTimeZone(3600);
    // The count runs from the epoch in UTC, and the offset of the object only changes how it is
    // shown, so one day reads as 01:00 at +0100.
    chrono.timestamp(1, T::DAY);
    EXPECT_EQ(chrono.format("%Y-%m-%d %H:%M %z", S::OBJECT), "1970-01-02 01:00 +0100");
    Chrono engine(nullptr);
    // 1970 + 8036 lies past the year 9999, so the held date stops at the last millisecond it can
    // have.
    engine.timestamp(8036, T::YEAR);
    EXPECT_EQ(engine.format("%Y-%m-%d %H:%M:%S.%s", S::OBJECT), "9999-12-31 23:59:59.999");
    engine.timestamp(utc(2024, 1, 1), T::MILLISECOND);
    EXPECT_EQ(engine.timestamp(T::YEAR, S::OBJECT), 54u);
    EXPECT_EQ(engine.timestamp(T::DAY, S::OBJECT), utc(2024, 1, 1) / DAY);
    // The count is split into milliseconds and a rest of 123456 nanoseconds. The full count comes
    // back unchanged, and in microseconds the last three digits are dropped.
    engine.timestamp(utc(2024, 1, 1) * 1000000 + 123456, T::NANOSECOND);
    EXPECT_EQ(engine.timestamp(T::NANOSECOND, S::OBJECT), utc(2024, 1, 1) * 1000000 + 123456);
    EXPECT_EQ(engine.timestamp(T::MICROSECOND, S::OBJECT), utc(2024, 1, 1) * 1000 + 123);
    EXPECT_EQ(engine.timestamp(T::DAY, S::NONE), 0u);
    const uint64_t seconds = engine.timestamp(T::SECOND, S::SYSTEM);
    // The two clock readings are taken at different moments, so up to two seconds between them are
    // allowed.
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(Chrono::now() / 1000), 2.0);
}

// ---- durations -------------------------------------------------------------------------------

TEST_F(ChronoRead, DurationsWrite) {
    struct Case {
        double seconds;
        const char* text;
    };
    // The largest unit that fits is chosen first and the number then rounded to two decimals, so
    // 59.999 becomes "60s" and not "1m". Halves round up, 0.125 to 0.13, and a value that would
    // vanish keeps its digits, as 0.004 does. A year is 365 days, but a month is 2629746 seconds,
    // so twelve months are longer than "1y". Negative zero loses its sign, and infinity and NaN
    // give an empty text.
    const std::vector<Case> cases = {
        {5400, "1.5h"},   {90, "1.5m"},      {3600, "1h"},     {86400, "1d"},      {604800, "1w"},
        {31536000, "1y"}, {2629746, "1M"},   {45, "45s"},      {-172800, "-2d"},   {0, "0s"},
        {-0.0, "0s"},     {0.004, "0.004s"}, {0.016, "0.02s"}, {59.999, "60s"},    {100000, "1.16d"},
        {0.125, "0.13s"}, {HUGE_VAL, ""},    {-HUGE_VAL, ""},  {std::nan(""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(chrono.seconds(c.seconds), c.text) << c.seconds;
    const std::string huge = chrono.seconds(1e300); // plain digits, never an exponent
    // The first character that is no digit must be the last one, which rules out an exponent, a
    // sign and a decimal point in one check.
    EXPECT_EQ(huge.find_first_not_of("0123456789"), huge.size() - 1);
    EXPECT_EQ(huge.back(), 'y');
}

TEST_F(ChronoRead, DurationsRead) {
    struct Case {
        const char* text;
        double seconds;
        bool valid;
    };
    // One blank may stand between number and unit, but none before or after the whole. Case
    // matters: M is a month and m a minute, so "3M" is 3 * 2629746 = 7889238, while "2H" is
    // refused. A plus may come before a minus, and the minus wins. Failure gives 0, so "0s" and a
    // bad text differ only by validateSeconds.
    const std::vector<Case> cases = {
        {"1.5h", 5400, true},  {"1.5 h", 5400, true},  {"+1.5h", 5400, true}, {"-2d", -172800, true},
        {"+-3m", -180, true},  {".5h", 1800, true},    {"5.h", 18000, true},  {"+7 w", 4233600, true},
        {"3M", 7889238, true}, {"1y", 31536000, true}, {"2s", 2, true},       {"1.5\th", 5400, true},
        {"10", 0, false},      {"h", 0, false},        {"1,5h", 0, false},    {"1..5h", 0, false},
        {"2x", 0, false},      {"2hs", 0, false},      {"", 0, false},        {" 2h", 0, false},
        {"2d ", 0, false},     {".h", 0, false},       {"+", 0, false},       {"-h", 0, false},
        {"2H", 0, false},      {"2D", 0, false},       {"2S", 0, false},      {"--2h", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(chrono.seconds(std::string(c.text)), c.seconds) << c.text;
        EXPECT_EQ(chrono.validateSeconds(c.text), c.valid) << c.text;
    }
    // The form is a duration even when its number is not.
    EXPECT_EQ(Chrono::parseSeconds("1,5h", 4).size(), 3u);
    // The parts are the whole, the number and the unit, as ranges with an exclusive end. In "+-12
    // m" the plus is left out, so the whole and the number start at 1; the number "-12" ends at 4,
    // and the unit stands at 5 behind the blank.
    const auto match = Chrono::parseSeconds("+-12 m", 6);
    ASSERT_EQ(match.size(), 3u);
    EXPECT_EQ(match[0].begin, 1u);
    EXPECT_EQ(match[1].begin, 1u);
    EXPECT_EQ(match[1].end, 4u);
    EXPECT_EQ(match[2].begin, 5u);
    // Without a unit there is no match at all, which is how a plain number is told from a
    // duration.
    EXPECT_TRUE(Chrono::parseSeconds("12", 2).empty());
}

TEST_F(ChronoRead, DurationsRoundTrip) {
    // Each value needs at most two decimals in its unit, such as 2.25 years, so the rounding of
    // the writer loses nothing. The inner call turns the number into text and the outer one reads
    // it back.
    for (const double value : {1.5, 90.0, 5400.0, -172800.0, 604800.0 * 3, 31536000.0 * 2.25})
        EXPECT_DOUBLE_EQ(chrono.seconds(chrono.seconds(value)), value) << value;
}

TEST_F(ChronoRead, Abbreviation) {
    struct Case {
        uint64_t ms;
        uint8_t unit;
        double value;
    };
    // Unit codes fall as the units grow, from 8 for milliseconds to 1 for years. Here a month is
    // 28 days and a year 12 of them, 336 days or 29030400000 ms, unlike in the duration texts, so
    // 365 days give about 1.086 years. One millisecond below 28 days still counts in weeks, just
    // under 4.
    const std::vector<Case> cases = {
        {0, 8, 0.0},
        {999, 8, 999.0},
        {1000, 7, 1.0},
        {90000, 6, 1.5},
        {29030400000ULL, 1, 1.0},
        {31536000000ULL, 1, 31536000000.0 / 29030400000.0},
        {2419199999ULL, 3, 2419199999.0 / 604800000.0},
        {2419200000ULL, 2, 1.0},
        {86400000ULL * 3, 4, 3.0},
        {HOUR * 2, 5, 2.0},
    };
    for (const Case& c : cases) {
        const auto [unit, value] = chrono.abbreviation(c.ms);
        EXPECT_EQ(unit, c.unit) << c.ms;
        EXPECT_DOUBLE_EQ(value, c.value) << c.ms;
    }
}

} // namespace
