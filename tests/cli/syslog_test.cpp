// Syslog through ezo: lines to JSON and back, one record a line, failures and exit codes.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ezo::test::Run;
using ::testing::HasSubstr;

using ezo::test::blank_t;
using ezo::test::Case;
using ezo::test::check;
using ezo::test::inUtc;

// The samples below are used in both directions: as input on one road and as the exact expected
// output on the other. A change to a line or to its JSON therefore affects several tests at once.
const std::vector<std::string> toJson = {"--from=syslog", "--to=json"};
const std::vector<std::string> toSyslog = {"--from=json", "--to=syslog"};

// The priority packs two fields as category * 8 + importance: 165 = 20 * 8 + 5, which the JSON
// shows as category 20 and importance 5.
const std::string structuredLine =
    R"(<165>1 2003-10-11T22:14:15.003Z mymachine evntslog 42 ID47 [origin ip="192.0.2.1"] An application event)";
const std::string structuredJson =
    R"({"RFC":5424,"date":"2003-10-11T22:14:15.003Z","category":20,"importance":5,"version":1,"host":"mymachine",)"
    R"("application":"evntslog","pid":42,"mid":"ID47","message":"An application event","sd":{"origin":{"ip":"192.0.2.1"}}})";
// The year after the time fixes the date, so the expected JSON does not depend on when the test
// runs. The line has no milliseconds, and the JSON gets .000. Here 34 = 4 * 8 + 2.
const std::string bsdLine = "<34>Oct 11 22:14:15 2003 mymachine su[7]: 'su root' failed";
const std::string bsdJson =
    R"({"RFC":3164,"date":"2003-10-11T22:14:15.000Z","category":4,"importance":2,"host":"mymachine",)"
    R"("application":"su","pid":7,"message":"'su root' failed"})";

TEST(SyslogRoad, LinesToJson) {
    // A single record comes out as a bare object, two or more as an array. In the line of dashes
    // each field is absent, so only the standard is left in the JSON.
    check(
        {
            {toJson, structuredLine, structuredJson + "\n", 0, ""},
            {toJson, bsdLine + "\n", bsdJson + "\n", 0, ""},
            {{"--from=SYSLOG", "--to=json"}, "- - - - - -", "{\"RFC\":5424}\n", 0, ""},
            // Several lines are several records; blank lines are skipped.
            {toJson, structuredLine + "\n\n" + bsdLine + "\n", "[" + structuredJson + "," + bsdJson + "]\n", 0, ""},
            // A carriage return ends a line too, alone or before a line feed.
            {toJson, structuredLine + "\r" + bsdLine + "\r", "[" + structuredJson + "," + bsdJson + "]\n", 0, ""},
            {toJson, structuredLine + "\r\n\r" + bsdLine, "[" + structuredJson + "," + bsdJson + "]\n", 0, ""},
            {toJson, "not a syslog line", "", 1, "Text does not comply with SysLog standards RFC3164 and RFC5424"},
        },
        blank_t::UNCHECKED);
}

TEST(SyslogRoad, FailingLinesAreLoggedByNumberAndTheRestConverts) {
    const std::string input =
        structuredLine + "\n<999>1 - h a - - - bad\n\n" + "<13>Foo 11 22:14:15 h a: bad date\n" + bsdLine;
    const auto r = inUtc(toJson, input);
    EXPECT_EQ(r.out, "[" + structuredJson + "," + bsdJson + "]\n");
    // One failing line is enough for exit code 1, even though the good records before and after it
    // are written.
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("priority 999 is out of range"));
    EXPECT_THAT(r.err, HasSubstr("Line 2 "));
    EXPECT_THAT(r.err, HasSubstr("Line 4 "));
}

TEST(SyslogRoad, JsonToLines) {
    // Category 4 and importance 2 give <34>, and a version that is not named becomes 1. Importance
    // takes the three low bits of the priority, so 9 does not fit. In the last row the first
    // record is still written although the second fails.
    check(
        {
            {toSyslog, structuredJson, structuredLine + "\n", 0, ""},
            {toSyslog, bsdJson, bsdLine + "\n", 0, ""},
            {toSyslog, "[" + bsdJson + "," + structuredJson + "]", bsdLine + "\n" + structuredLine + "\n", 0, ""},
            {toSyslog, R"({"RFC":5424,"category":4,"importance":2,"message":"m"})", "<34>1 - - - - - - m\n", 0, ""},
            // Nothing names the standard, or a value is out of its range: nothing is written.
            {toSyslog, R"({"host":"h","message":"m"})", "", 1, "SysLog standard is not set"},
            {toSyslog, R"({"RFC":5424,"version":300})", "", 1, "version 300 is out of range"},
            {toSyslog, R"({"RFC":5424,"category":4,"importance":9})", "", 1, "out of range"},
            {toSyslog, "[" + structuredJson + R"(,{"RFC":1}])", structuredLine + "\n", 1, "Record 2"},
        },
        blank_t::UNCHECKED);
}

TEST(SyslogRoad, RoundTrips) {
    for (const std::string& line : {structuredLine, bsdLine}) {
        SCOPED_TRACE(line);
        const auto json = inUtc(toJson, line);
        // ASSERT stops here on failure, since the next step feeds this output back in.
        ASSERT_EQ(json.code, 0) << json.err;
        const auto back = inUtc(toSyslog, json.out);
        EXPECT_EQ(back.out, line + "\n");
        EXPECT_EQ(back.code, 0) << back.err;
        // The same line must also survive when both ends are syslog and no JSON is asked for.
        const auto same = inUtc({"--from=syslog", "--to=syslog"}, line);
        EXPECT_EQ(same.out, line + "\n");
    }
}

} // namespace
