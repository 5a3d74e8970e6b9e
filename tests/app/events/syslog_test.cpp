/*
 * Exercises SysLog, a record that reads, holds and writes one syslog line in the RFC 3164 (BSD) or
 * RFC 5424 form, and also loads from and dumps to JSON. Test cases are mostly tables: a record is
 * cleared, fed a line or a document, and then compared through its JSON dump, its accessors or its
 * written line. Reading runs in two modes, REGEXP and SCANNER, and many tables run under both to
 * hold them to the same result. Parsing adds to what a record already holds, so a reused record
 * has to be cleared between cases, while its mode survives the clearing.
 */
#include "app/events/syslog.hpp"

#include "support/json.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvel::SysLog;
using std_t = SysLog::std_t;
using mode_t = SysLog::mode_t;

// Dates without a zone read and write in UTC, whatever the machine's zone.
const bool utc = [] { return setenv("TZ", "UTC", 1) == 0; }();

// Each test gets a fresh framework, log and record. The mode is left at its default unless a test
// sets it, so tests that depend on one reading method choose it themselves.
class SysLogTest : public testing::Test {
protected:
    // Comparing parsed documents instead of text makes key order irrelevant and lets 2 equal 2.0.
    // Tests that care about order or number form compare the output of text() instead.
    static rapidjson::Document json(const std::string& text) { return ezo::test::parsed(text); }
    static std::string text(const rapidjson::Value& value) { return ezo::test::compact(value); }
    // The dump without its date, which the cases check on their own.
    std::string dumpWithoutDate() {
        // The document belongs to this call, so removing the date leaves the record's own date
        // alone. RemoveMember does nothing when there is no "date", which covers records without
        // one.
        auto document = record.dump();
        document.RemoveMember("date");
        return text(document);
    }
    // Refusals are checked by a fragment of the logged message, so the wording around that
    // fragment can change without breaking a test.
    bool logged(const std::string& part) const { return log.holds(part); }

    // The order of these three members matters: log takes the address of fmk, and record takes the
    // addresses of both. Members are built in this order and destroyed in reverse, so the pointers
    // stay valid for the whole life of the record.
    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    SysLog record{&fmk, &log};
};

// One line and what must come out of it. The year is left out of the expected date because a BSD
// line may not carry one, and the year then filled in depends on the day the test runs.
struct ReadCase {
    std::string line;
    std::string json; // the dump without "date"
    std::string when; // the date by "%m-%d %T" in UTC, empty for none
};

// Lines both reading methods read alike.
const std::vector<ReadCase> commonLines = {
    {"<34>Oct 11 22:14:15 mymachine su: su root failed",
     R"({"RFC":3164,"category":4,"importance":2,"host":"mymachine","application":"su","message":"su root failed"})",
     "10-11 22:14:15"},
    {"<34>Oct 11 22:14:15 mymachine su[123]: hello",
     R"({"RFC":3164,"category":4,"importance":2,"host":"mymachine","application":"su","pid":123,"message":"hello"})",
     "10-11 22:14:15"},
    // A year after the time, as the writer adds for another year than the present one.
    {"<34>Oct 11 22:14:15 2003 mymachine su[7]: x",
     R"({"RFC":3164,"category":4,"importance":2,"host":"mymachine","application":"su","pid":7,"message":"x"})",
     "10-11 22:14:15"},
    {"<13>Feb  5 17:32:18 host app: padded day",
     R"({"RFC":3164,"category":1,"importance":5,"host":"host","application":"app","message":"padded day"})",
     "02-05 17:32:18"},
    {"<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - su root failed",
     R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"mymachine","application":"su","mid":"ID47","message":"su root failed"})",
     "10-11 22:14:15"},
    {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
     R"({"RFC":5424,"category":20,"importance":5,"version":1,"host":"192.0.2.1","application":"myproc","pid":8710,"message":"%% It's time"})",
     "08-24 12:14:15"},
    {"<34>1 2003-10-11T22:14:15.003Z mymachine app 42 ID47 - hi",
     R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"mymachine","application":"app","pid":42,"mid":"ID47","message":"hi"})",
     "10-11 22:14:15"},
    // The absent date and the absent message id; a message that starts with a dash keeps it.
    {"<34>1 - host app - - - -5 degrees",
     R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"host","application":"app","message":"-5 degrees"})",
     ""},
    {"- - - - - -", R"({"RFC":5424})", ""},
    {"2003-10-11T22:14:15.003Z host app - - - no priority",
     R"({"RFC":5424,"host":"host","application":"app","message":"no priority"})", "10-11 22:14:15"},
    {R"(<165>1 2003-10-11T22:14:15.003Z h e - ID47 [a x="1" y="two words" z="q\"uote\]"][b k=""] An event)",
     R"({"RFC":5424,"category":20,"importance":5,"version":1,"host":"h","application":"e","mid":"ID47","message":"An event",)"
     R"("sd":{"a":{"x":1,"y":"two words","z":"q\\\"uote\\]"},"b":{"k":""}}})",
     "10-11 22:14:15"},
    // A BSD header quoted in the message does not make the line a BSD one.
    {"<34>1 2003-10-11T22:14:15.003Z relay fwd - - - Oct 11 22:14:15 origin su: failed",
     R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"relay","application":"fwd","message":"Oct 11 22:14:15 origin su: failed"})",
     "10-11 22:14:15"},
    // A bracket that opens no element is the message's own.
    {"<34>1 2003-10-11T22:14:15.003Z h a - - - [note] text",
     R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"h","application":"a","message":"[note] text"})",
     "10-11 22:14:15"},
};

// The priority splits as category * 8 + importance: 34 gives 4 and 2, 13 gives 1 and 5, 165 gives
// 20 and 5. Zone offsets are applied on reading, so 05:14:15-07:00 is expected as 12:14:15 in UTC.
// Fields written as a dash must be missing from the dump, not stored as "-".
TEST_F(SysLogTest, BothMethodsReadBothStandards) {
    for (const mode_t mode : {mode_t::REGEXP, mode_t::SCANNER}) {
        record.mode(mode);
        for (const auto& c : commonLines) {
            SCOPED_TRACE(c.line + (mode == mode_t::REGEXP ? " (expressions)" : " (scanner)"));
            // Without this, values from the previous line would remain, since parsing does not
            // reset the record. The mode set outside the loop is not affected.
            record.clear();
            EXPECT_TRUE(record.parse(c.line));
            EXPECT_EQ(json(dumpWithoutDate()), json(c.json));
            // A date of 0 means that the record has none, so it is mapped to the empty string
            // instead of being formatted as the start of 1970.
            EXPECT_EQ(record.date() == 0 ? "" : record.date("%m-%d %T"), c.when);
        }
    }
}

// Covers the lines where the result depends on the method. The scanner is lenient about the
// priority: "<x>" yields none and still succeeds, and "<12abc>" uses the leading digits, 12 = 1 *
// 8 + 4. A line that the expressions do not match leaves the record empty, whereas a scanner
// failure keeps the fields read so far.
TEST_F(SysLogTest, MethodsDifferWhereTheyMust) {
    struct Case {
        mode_t mode;
        std::string line;
        bool ok;
        std::string json;
    };
    // In the cut line, "ID47" has no space after it, so it is not stored as the message id, though
    // the pid 42 before it is.
    const std::vector<Case> cases = {
        // Without a colon-terminated tag only the scanner reads a BSD line.
        {mode_t::REGEXP, "<13>Feb  5 17:32:18 mymachine hello world", false, "{}"},
        {mode_t::SCANNER, "<13>Feb  5 17:32:18 mymachine hello world", true,
         R"({"RFC":3164,"category":1,"importance":5,"host":"mymachine","message":"hello world"})"},
        {mode_t::SCANNER, "<34>Oct 11 22:14:15 mymachine su:hello", true,
         R"({"RFC":3164,"category":4,"importance":2,"host":"mymachine","application":"su","message":"hello"})"},
        {mode_t::SCANNER, "<x>Oct 11 22:14:15 h a: m", true,
         R"({"RFC":3164,"host":"h","application":"a","message":"m"})"},
        {mode_t::SCANNER, "<12abc>Oct 11 22:14:15 h a: m", true,
         R"({"RFC":3164,"category":1,"importance":4,"host":"h","application":"a","message":"m"})"},
        // Cut inside the header: what came before the last space is kept, the line fails.
        {mode_t::SCANNER, "<34>1 2003-10-11T22:14:15.003Z mymachine app 42 ID47", false,
         R"({"RFC":5424,"category":4,"importance":2,"version":1,"host":"mymachine","application":"app","pid":42})"},
        {mode_t::SCANNER, "<34>", false, R"({"category":4,"importance":2})"},
        {mode_t::REGEXP, "nothing like syslog", false, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        record.clear();
        record.mode(c.mode);
        // The result and the dump are both checked because a false result does not imply an empty
        // record.
        EXPECT_EQ(record.parse(c.line), c.ok);
        EXPECT_EQ(json(dumpWithoutDate()), json(c.json));
    }
}

// The highest priority is 23 * 8 + 7 = 191, so 192 is the first one refused. 2048 is 256 * 8,
// whose low eight bits are all zero, so a value narrowed to a byte before the check would pass as
// 0. The twenty-digit number does not fit in 64 bits and must be reported as out of range, with
// its digits intact in the message.
TEST_F(SysLogTest, OutOfRangeNumbersAndBadDatesAreRefused) {
    // Everything else on a refused line is still read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<192>Oct 11 22:14:15 h a: m", "priority 192 is out of range"},
        {"<2048>1 2003-10-11T22:14:15.003Z h a - - - m", "priority 2048 is out of range"},
        {"<99999999999999999999>Oct 11 22:14:15 h a: m", "priority 99999999999999999999 is out of range"},
        {"<34>0 2003-10-11T22:14:15.003Z h a - - - m", "version 0 is out of range"},
        {"<34>1 2003-13-45T22:14:15.003Z h a - - - m", "is not a valid date"},
        {"<34>Foo 11 22:14:15 h a: m", "is not a valid date"},
        {"<34>1 2003-10-11T22:14:15.003Z h a - - [id k=\"v\" m", "is not closed"},
    };
    for (const mode_t mode : {mode_t::REGEXP, mode_t::SCANNER}) {
        record.mode(mode);
        for (const auto& [line, message] : cases) {
            SCOPED_TRACE(line);
            record.clear();
            EXPECT_FALSE(record.parse(line));
            EXPECT_TRUE(logged(message));
            // A refused priority stays 0. When the fault is elsewhere, as in a bad version or
            // date, the valid 34 must still be stored, so exactly the cases whose message names
            // the priority may read 0.
            EXPECT_EQ(record.priority() == 0, message.find("priority") != std::string::npos);
            // The unclosed element runs into the text after it, so that case makes no claim about
            // the message.
            if (message != "is not closed") {
                EXPECT_EQ(record.message(), "m");
            }
        }
    }
    record.clear();
    // One character over the limit is the shortest line that must be refused for its length.
    EXPECT_FALSE(record.parse(std::string(SysLog::lineLimit + 1, 'a')));
    EXPECT_TRUE(logged("longer than"));
}

// Asking for a standard does not force it. A line in the other form is reported in the log, and
// the record takes the standard the line really has.
TEST_F(SysLogTest, RequestedStandardIsCheckedByTheExpressions) {
    record.parse("<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - hi", std_t::RFC3164);
    EXPECT_TRUE(logged("Text does not comply with RFC3164 SysLog standard"));
    EXPECT_EQ(record.std(), std_t::RFC5424);
    record.clear();
    record.parse("<34>Oct 11 22:14:15 mymachine su: hi", std_t::RFC5424);
    EXPECT_TRUE(logged("Text does not comply with RFC5424 SysLog standard"));
    EXPECT_EQ(record.std(), std_t::RFC3164);
    // Empty text counts as success even though nothing is read, so the standard from the previous
    // line is still there.
    EXPECT_TRUE(record.parse(""));
    EXPECT_EQ(record.std(), std_t::RFC3164); // an empty text changes nothing
}

// Values are stored with their backslashes, exactly as they stood between the quotes. A repeated
// name keeps its first value, a name ends at the first equals sign (eq="p=q" gives p=q), and a
// word without a value, such as junk, is dropped. An element without parameters is not data at
// all: "[id]  message" is message text from its bracket on, with both spaces.
TEST_F(SysLogTest, StructuredDataReading) {
    struct Case {
        std::string rest;
        SysLog::data_t data;
        std::string message;
    };
    // At most one space is taken as the separator before the message, so "-  two spaces" keeps its
    // second space, and "]msg" works with none. In the case of v="x]", the element ends at the
    // bracket after x, leaving v without a closing quote, so no data is stored and the rest
    // becomes the message.
    const std::vector<Case> cases = {
        {R"([meta a="3"] hello)", {{"meta", {{"a", "3"}}}}, "hello"},
        {R"([id k="" m="x"])", {{"id", {{"k", ""}, {"m", "x"}}}}, ""},
        {R"([id v="a\"b" w="c\\"])", {{"id", {{"v", R"(a\"b)"}, {"w", R"(c\\)"}}}}, ""},
        {R"([id v="x]"] tail)", {}, R"("] tail)"}, // an unprotected bracket ends the element
        {R"([id]  message)", {}, "[id]  message"},
        {R"([a x="1"][b y="2"]msg)", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}, "msg"},
        {R"([a x="1"] [b y="2"] msg)", {{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}, "msg"},
        {R"([a x="1" x="2" eq="p=q" junk y="3"])", {{"a", {{"x", "1"}, {"eq", "p=q"}, {"y", "3"}}}}, ""},
        {R"([a x="one two"] m)", {{"a", {{"x", "one two"}}}}, "m"},
        {"-  two spaces", {}, " two spaces"},
    };
    for (const mode_t mode : {mode_t::REGEXP, mode_t::SCANNER}) {
        record.mode(mode);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rest);
            record.clear();
            // The fixed header fills each field up to the structured data, with dashes for the pid
            // and message id, so every case starts exactly where that data begins.
            EXPECT_TRUE(record.parse("<34>1 2003-10-11T22:14:15.003Z h a - - " + c.rest));
            EXPECT_EQ(record.sd(), c.data);
            EXPECT_EQ(record.message(), c.message);
        }
    }
}

// Parsing and the setter merge differently. A second parsed line adds new names but does not
// overwrite existing ones, while sd(id, map) overwrites.
TEST_F(SysLogTest, StructuredDataAccessors) {
    record.parse(R"(<34>1 - h a - - [e k="1"] m)");
    record.parse(R"(<34>1 - h a - - [e k="2" n="3"] m)");
    EXPECT_EQ(record.sd("e", "k"), "1"); // a line keeps the first value
    EXPECT_EQ(record.sd("e", "n"), "3");
    record.sd("e", {{"k", "9"}, {"new", "x"}}); // the setter merges and replaces
    EXPECT_EQ(record.sd("e", "k"), "9");
    EXPECT_TRUE(record.has("e", "new"));
    // An empty id or an empty map must not create an element, otherwise has() would report ids
    // that carry no data.
    record.sd("", {{"a", "b"}});
    record.sd("x", {});
    EXPECT_FALSE(record.has("x"));
    EXPECT_FALSE(record.has(""));
    EXPECT_FALSE(record.has("e", ""));
    // Looking up an unknown id or name gives an empty value, so callers that need to tell "absent"
    // from "empty" have to use has().
    const std::string& absent = record.sd("none", "k");
    EXPECT_TRUE(absent.empty());
    EXPECT_TRUE(record.sd("none").empty());
}

// The record is filled first, custom format included, so that each check below can fail if clear()
// misses a field. An absent host or message id reads as "-", an absent pid or date as 0, and
// without a standard the written line is empty.
TEST_F(SysLogTest, ClearResetsEverything) {
    record.mode(mode_t::SCANNER);
    record.parse(R"(<34>1 2003-10-11T22:14:15.003Z h a 7 ID [e k="1"] m)");
    record.format("%F");
    record.clear();
    EXPECT_EQ(record.std(), std_t::AUTO);
    EXPECT_TRUE(record.sd().empty());
    EXPECT_EQ(record.syslog(), "");
    EXPECT_EQ(record.format(), std::string(SysLog::FORMAT));
    EXPECT_EQ(record.host(), "-");
    EXPECT_EQ(record.mid(), "-");
    EXPECT_EQ(record.pid(), 0);
    EXPECT_EQ(record.date(), 0u);
    EXPECT_EQ(record.mode(), mode_t::SCANNER); // the reading method is a setting, not data
}

// With RFC 5424, each absent field is written as a dash, so a record with only a standard gives
// six: date, host, application, pid, message id and structured data. With RFC 3164, absent fields
// are left out, as in "mymachine su: failed". A record without a standard writes nothing.
TEST_F(SysLogTest, Writer) {
    struct Case {
        std::string json; // loaded into a clear record
        std::string line;
    };
    const std::vector<Case> cases = {
        {"{}", ""},
        {R"({"RFC":5424})", "- - - - - -"},
        {R"({"RFC":5424,"date":"2003-10-11T22:14:15.003Z","host":"h"})", "2003-10-11T22:14:15.003Z h - - - -"},
        {R"({"RFC":5424,"category":20,"importance":5,"version":1,"date":"2003-10-11T22:14:15.003Z","host":"mymachine",)"
         R"("application":"su","mid":"ID47","message":"hello"})",
         "<165>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - hello"},
        // Version 1 is written for a record without one, so the line reads back.
        {R"({"RFC":5424,"category":4,"importance":2,"message":"m"})", "<34>1 - - - - - - m"},
        {R"({"RFC":5424,"host":"-abc","pid":12,"sd":{"id":{}}})", "- -abc - 12 - -"},
        {R"({"RFC":5424,"sd":{"id":{"q":"say \"hi\" [x]","e":"a\\\"b"}}})", ""}, // checked below
        {R"({"RFC":3164,"host":"mymachine","application":"su","message":"failed"})", "mymachine su: failed"},
        {R"({"RFC":3164,"category":4,"importance":2,"host":"h","application":"su","pid":5})", "<34>h su[5]:"},
        {R"({"RFC":3164,"host":"-abc","application":"-","message":"only text"})", "only text"},
        {R"({"RFC":3164,"date":"2003-10-11T22:14:15.003Z"})", "Oct 11 22:14:15 2003 "},
        {R"({"RFC":3164,"date":"2003-10-11T22:14:15.003Z","application":"su","message":"m"})",
         "Oct 11 22:14:15 2003 su: m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record.clear();
        // dump() with an argument loads the record from a document; without one, it writes the
        // record out.
        record.dump(json(c.json));
        // The case with two parameters is checked piece by piece because their order in the
        // written line is not fixed. Its expected line is empty only to mark it.
        if (c.line.empty() && c.json.find("\"q\"") != std::string::npos) {
            // Quotes and brackets from a document are escaped; escapes already there stay.
            const std::string line = record.syslog();
            // Only the closing bracket gets a backslash; the opening one cannot end an element and
            // is written as it is.
            EXPECT_NE(line.find(R"(q="say \"hi\" [x\]")"), std::string::npos) << line;
            EXPECT_NE(line.find(R"(e="a\"b")"), std::string::npos) << line;
            continue;
        }
        EXPECT_EQ(record.syslog(), c.line);
        EXPECT_EQ(std::string(record), c.line);
    }
}

TEST_F(SysLogTest, BsdDatesCarryTheYearOnlyWhenItIsNotThePresentOne) {
    record.dump(json(R"({"RFC":3164,"host":"h","application":"a","message":"m"})"));
    // Times are in milliseconds, but a BSD line stops at seconds. Cutting the remainder, as
    // 1065910455003 / 1000 * 1000 = 1065910455000, makes the date comparable after it has been
    // written and read back.
    const uint64_t now = qel::Chrono::now() / 1000 * 1000;
    record.date(now);
    qel::Chrono chrono(&fmk);
    EXPECT_EQ(record.syslog(), chrono.format(now, "%b %d %T") + " h a: m");
    // After writing, format() tells which form was used: with the year for a date in another year,
    // without it for the present one.
    EXPECT_EQ(record.format(), "%b %d %T");
    record.date(uint64_t{1065910455003});
    EXPECT_EQ(record.syslog(), "Oct 11 22:14:15 2003 h a: m");
    EXPECT_EQ(record.format(), "%b %d %T %Y");
    // Written lines read back to the same date (milliseconds aside).
    const std::string line = record.syslog();
    SysLog other(&fmk, &log);
    other.mode(mode_t::SCANNER);
    EXPECT_TRUE(other.parse("<13>" + chrono.format(now, "%b %d %T") + " h a: m"));
    EXPECT_EQ(other.date(), now);
    // The first 15 characters are "Oct 11 22:14:15", so this drops the year from the line. Only
    // success is checked, since the year is no longer known from the text.
    EXPECT_TRUE(other.parse(line.substr(0, 15) + " h a: m"));
    for (const mode_t mode : {mode_t::SCANNER, mode_t::REGEXP}) {
        other.clear();
        other.mode(mode);
        EXPECT_TRUE(other.parse(line));
        // The date set above ended in 003 milliseconds, which the written line could not carry.
        EXPECT_EQ(other.date(), 1065910455000u);
        EXPECT_EQ(other.syslog(), line);
    }
}

// The date() overloads differ by their arguments: none returns milliseconds, a number sets them, a
// text with a format parses and reports success, and a format alone returns the date as text. That
// last call also stores its format, and an empty one means the stored format is used.
TEST_F(SysLogTest, DateAccessors) {
    EXPECT_TRUE(record.date("2003-10-11T22:14:15.003Z", std::string(SysLog::FORMAT)));
    EXPECT_EQ(record.date(), 1065910455003u);
    EXPECT_EQ(record.date(""), "2003-10-11T22:14:15.003Z");
    EXPECT_TRUE(record.date("2003-10-11T22:14:15", std::string(SysLog::FORMAT))); // no zone: local
    EXPECT_EQ(record.date(), 1065910455000u);
    // The day comes first in this format, so the text means 11 October, which the next check
    // confirms.
    EXPECT_TRUE(record.date("11.10.2003", "%d.%m.%Y"));
    EXPECT_EQ(record.date("%F"), "2003-10-11");
    EXPECT_EQ(record.date(""), "2003-10-11"); // the format stays
    EXPECT_FALSE(record.date("not a date", std::string(SysLog::FORMAT)));
    EXPECT_FALSE(record.date("", "%F"));
    EXPECT_FALSE(record.date("2003-10-11", ""));
    // The three failed calls above must leave both the date and its value from the last successful
    // call untouched.
    EXPECT_EQ(record.date("%F"), "2003-10-11");
}

// Each part has its own limit, 23 for the category and 7 for the importance. Checking only the sum
// would let pri(1, 9) through, since 1 * 8 + 9 = 17 is the same number as the valid pri(2, 1).
TEST_F(SysLogTest, PriorityAndTextSetters) {
    EXPECT_TRUE(record.pri(2, 1));
    EXPECT_EQ(record.priority(), 17);
    EXPECT_EQ(record.category(), 2);
    EXPECT_EQ(record.importance(), 1);
    EXPECT_TRUE(record.pri(23, 7));
    EXPECT_EQ(record.priority(), 191);
    EXPECT_FALSE(record.pri(1, 9));
    EXPECT_FALSE(record.pri(24, 0));
    EXPECT_EQ(record.priority(), 191);
    record.host("");
    record.application("");
    record.mid("");
    record.message("x");
    // An empty text clears the message, but an empty format is ignored, so "%F" is still expected
    // below.
    record.message("");
    record.format("%F");
    record.format("");
    EXPECT_EQ(record.host(), "-");
    EXPECT_EQ(record.application(), "-");
    EXPECT_EQ(record.mid(), "-");
    EXPECT_EQ(record.message(), "");
    EXPECT_EQ(record.format(), "%F");
}

// Equality goes by the written line, so two records can be equal while their reading modes are set
// separately. Assignment copies the data, and the target still reports the mode it was given.
TEST_F(SysLogTest, CopyComparisonAndStreams) {
    record.mode(mode_t::SCANNER);
    SysLog other(&fmk, &log);
    EXPECT_TRUE(record == other); // both write nothing
    other.parse(R"(<34>1 2003-10-11T22:14:15.003Z h a - - [e k="1"] m)");
    EXPECT_TRUE(record != other);
    record = other;
    EXPECT_TRUE(record == other);
    EXPECT_EQ(record.sd("e", "k"), "1");
    EXPECT_EQ(record.mode(), mode_t::SCANNER);

    std::ostringstream out;
    out << record;
    EXPECT_EQ(out.str(), other.syslog());
    // A whole line is read, spaces and all, line after line.
    std::istringstream in("<34>1 2003-10-11T22:14:15.003Z mymachine app - - - hi there\r\n"
                          "<34>Oct 11 22:14:15 h a: second\n");
    SysLog read(&fmk, &log);
    in >> read;
    // The carriage return and line feed end the line together; neither may end up in the message.
    EXPECT_EQ(read.message(), "hi there");
    EXPECT_EQ(read.host(), "mymachine");
    in >> read;
    EXPECT_EQ(read.message(), "second");
    EXPECT_EQ(read.std(), std_t::RFC3164);
    // A carriage return alone ends a line too; a last line needs no line end.
    std::istringstream lines(
        "<34>Oct 11 22:14:15 h a: one\r<34>Oct 11 22:14:15 h a: two\r\n\r<34>Oct 11 22:14:15 h a: 3");
    std::vector<std::string> seen;
    // The clear() after each round is needed for the empty line: parsing empty text changes
    // nothing, so without it the third message would be "two" again. The single "\r" after "\r\n"
    // makes that empty line, and the loop ends when no text is left after "3".
    for (SysLog each(&fmk, &log); lines >> each; each.clear()) seen.push_back(each.message());
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "3"})); // "" for the empty line
}

// The dump is compared as text here, because parsing it first would hide the key order and the
// difference between 1000 and 1000.0.
TEST_F(SysLogTest, JsonFormWritesTypedValuesInKeyOrder) {
    record.parse(R"(<165>1 2003-10-11T22:14:15.003Z h a 9 m [e v="x"] text)");
    record.format("%F");
    const std::string dumped = text(record.dump());
    EXPECT_EQ(dumped, R"({"RFC":5424,"date":"2003-10-11T22:14:15.003Z","category":20,"importance":5,"version":1,)"
                      R"("host":"h","application":"a","pid":9,"mid":"m","message":"text","sd":{"e":{"v":"x"}}})");
    // Dumping writes the date in the default format whatever was set, and leaves that format in
    // the record, replacing the "%F" from above.
    EXPECT_EQ(record.format(), std::string(SysLog::FORMAT));

    // A value becomes a number only if it fits: 18446744073709551615 is the largest unsigned
    // 64-bit integer, and one more stays a string, as does one below the smallest signed value.
    // "1e999" is too large for a double. "007" stays a string so that its zeros are not lost,
    // while "01.5" does become 1.5.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"0", "0"},
        {"007", R"("007")"},
        {"-5", "-5"},
        {"+5", "5"},
        {"01.5", "1.5"},
        {"1e3", "1000.0"},
        {"1,5", "1.5"},
        {"TRUE", "true"},
        {"False", "false"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", R"("18446744073709551616")"},
        {"-9223372036854775809", R"("-9223372036854775809")"},
        {"1e999", R"("1e999")"},
        {"word", R"("word")"},
        {"", R"("")"},
    };
    for (const auto& [value, expected] : values) {
        SCOPED_TRACE(value);
        record.clear();
        record.sd("e", {{"v", value}});
        // This document has no "sd", so loading it sets the standard and keeps the parameter
        // stored just before.
        record.dump(json(R"({"RFC":5424})"));
        EXPECT_EQ(text(record.dump()["sd"]["e"]["v"]), expected);
    }
    SysLog fresh(&fmk, &log);
    EXPECT_EQ(text(fresh.dump()), "{}");
}

// In the backward document the standard comes last, so loading must not rely on knowing it while
// the other fields are handled.
TEST_F(SysLogTest, JsonFormLoadsInAnyKeyOrder) {
    const std::string forward =
        R"({"RFC":5424,"date":"2003-10-11T22:14:15.003Z","category":20,"importance":5,"version":1,)"
        R"("host":"h","application":"a","pid":9,"mid":"m","message":"text","sd":{"e":{"v":"x"}}})";
    const std::string backward =
        R"({"sd":{"e":{"v":"x"}},"message":"text","mid":"m","pid":9,"application":"a","host":"h",)"
        R"("version":1,"importance":5,"category":20,"date":"2003-10-11T22:14:15.003Z","RFC":5424})";
    const std::string line = R"(<165>1 2003-10-11T22:14:15.003Z h a 9 m [e v="x"] text)";
    for (const auto& document : {forward, backward}) {
        record.clear();
        EXPECT_TRUE(record.dump(json(document)));
        EXPECT_EQ(record.syslog(), line);
    }
}

// A value of the wrong type is passed over and loading still succeeds: 3164.0 and "5424" are not
// integers, so no standard is set. An out-of-range version or priority, an unreadable date, or
// text that would break the line makes the result false. A negative pid is simply ignored. An
// importance without a category gets category 0.
TEST_F(SysLogTest, JsonFormLoadingRules) {
    struct Case {
        std::string json;
        bool ok;
        std::string dumped; // the dump after loading into a clear record
    };
    const std::vector<Case> cases = {
        {R"({"RFC":3164.0,"host":"h"})", true, R"({"host":"h"})"},
        {R"({"RFC":"5424","host":"h"})", true, R"({"host":"h"})"},
        {R"({"RFC":5424,"version":300})", false, R"({"RFC":5424})"},
        {R"({"RFC":5424,"version":0})", false, R"({"RFC":5424})"},
        {R"({"RFC":5424,"category":24,"importance":0})", false, R"({"RFC":5424})"},
        {R"({"RFC":5424,"category":1,"importance":8})", false, R"({"RFC":5424})"},
        {R"({"RFC":5424,"category":23,"importance":7})", true, R"({"RFC":5424,"category":23,"importance":7})"},
        {R"({"RFC":5424,"importance":3})", true, R"({"RFC":5424,"category":0,"importance":3})"},
        {R"({"RFC":5424,"pid":-4})", true, R"({"RFC":5424})"},
        {R"({"RFC":5424,"date":"yesterday"})", false, R"({"RFC":5424})"},
        {R"({"RFC":5424,"host":"","mid":"-"})", true, R"({"RFC":5424})"},
        {R"({"RFC":5424,"sd":{"e":{"n":1.5,"i":-3,"u":18446744073709551615,"w":2.0,"b":true,"z":null,"k":[1],"s":"t"}}})",
         true, R"({"RFC":5424,"sd":{"e":{"n":1.5,"i":-3,"u":18446744073709551615,"w":2,"b":true,"s":"t"}}})"},
        {R"({"RFC":5424,"sd":{"a":{},"b":1}})", true, R"({"RFC":5424})"},
        {R"({"RFC":5424,"host":"a b","application":"x\ty","mid":"m","message":"two\nlines"})", false,
         R"({"RFC":5424,"mid":"m"})"},
        // Ids and names are written bare: separators of the line are refused.
        {R"({"RFC":5424,"sd":{"a b":{"k":"v"},"e":{"x=y":1,"q\"":1,"]":1,"":1,"ok":2}}})", false,
         R"({"RFC":5424,"sd":{"e":{"ok":2}}})"},
        {R"([1,2])", true, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record.clear();
        // False means that something was refused, not that loading stopped: in the case with "a b"
        // as host, the valid message id is still stored.
        EXPECT_EQ(record.dump(json(c.json)), c.ok);
        EXPECT_EQ(json(text(record.dump())), json(c.dumped));
    }
    // A document with structured data replaces the record's; an empty "sd" leaves it.
    record.clear();
    record.sd("old", {{"k", "v"}});
    record.dump(json(R"({"sd":{}})"));
    EXPECT_TRUE(record.has("old"));
    // Unlike the sd() setter, which merges, loading drops the ids the document does not mention.
    // The number 1 is held as text, so it reads back as "1".
    record.dump(json(R"({"sd":{"new":{"k":1}}})"));
    EXPECT_FALSE(record.has("old"));
    EXPECT_EQ(record.sd("new", "k"), "1");
}

// Takes each line through a record, JSON text and a second record, which must write the same line
// again. Escapes and values such as "007" have to survive the change of types on the way.
TEST_F(SysLogTest, RoundTripsLineToJsonToLine) {
    const std::vector<std::string> lines = {
        "<165>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - hello",
        R"(<165>1 2003-10-11T22:14:15.003Z h app 77 ID [e a="q\"x\]" b="1,5" c="007" d="true"] An event)",
        "<34>1 - - - - - - -5 degrees",
        "- - - - - -",
        "<191>1 2003-10-11T22:14:15.000Z host app - - - ",
    };
    for (const mode_t mode : {mode_t::REGEXP, mode_t::SCANNER}) {
        for (const auto& line : lines) {
            SCOPED_TRACE(line);
            record.mode(mode);
            record.clear();
            ASSERT_TRUE(record.parse(line));
            const std::string dumped = text(record.dump());
            SysLog back(&fmk, &log);
            ASSERT_TRUE(back.dump(json(dumped)));
            std::string expected = line;
            // Only the line with an empty message ends in a space; the writer stops after the last
            // dash.
            if (expected.back() == ' ') expected.pop_back(); // an empty message leaves no space
            if (line.find("b=\"1,5\"") != std::string::npos) {
                // The decimal comma becomes a number, written back with a point.
                expected.replace(expected.find("1,5"), 3, "1.5");
                EXPECT_EQ(back.sd("e", "b"), "1.5");
                EXPECT_EQ(back.sd("e", "a"), R"(q\"x\])");
                EXPECT_EQ(back.sd("e", "c"), "007");
                continue; // the order of the parameters is not fixed
            }
            EXPECT_EQ(back.syslog(), expected);
        }
    }
    // The BSD form, from a line the writer made.
    record.clear();
    record.dump(
        json(R"({"RFC":3164,"category":4,"importance":2,"host":"h","application":"su","pid":3,"message":"x y"})"));
    // A present date in whole seconds is written without a year and loses nothing, so the line can
    // be compared exactly after reading.
    record.date(qel::Chrono::now() / 1000 * 1000);
    const std::string line = record.syslog();
    SysLog again(&fmk, &log);
    ASSERT_TRUE(again.parse(line));
    SysLog back(&fmk, &log);
    // The dumped document is handed over directly here, without passing through text as in the
    // loop above.
    ASSERT_TRUE(back.dump(again.dump()));
    EXPECT_EQ(back.syslog(), line);
}

} // namespace
