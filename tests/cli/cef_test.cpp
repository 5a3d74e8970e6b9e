// CEF through ezo: lines to JSON and back, the strictness option, one record a line.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ezo::test::Run;
using ::testing::HasSubstr;
using ::testing::Not;

using ezo::test::blank_t;
using ezo::test::Case;
using ezo::test::check;
using ezo::test::inUtc;

// Adds one argument to a copy, so the shared lists below stay unchanged. It is not the
// ezo::test::with of the CSV tests, which makes a Run from arguments and input.
std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
}

const std::vector<std::string> toJson = {"--from=cef", "--to=json"};
const std::vector<std::string> toCef = {"--from=json", "--to=cef"};

// A value runs up to the next key, so "a b" at the end still belongs to act. The text before
// "CEF:" becomes the header member, which is absent from the JSON of a line that starts with the
// marker.
const std::string worm =
    "Sep 19 08:26:10 host CEF:0|Vendor|Product|1.0|100|Worm stopped|10|src=10.0.0.1 act=blocked a b";
const std::string wormJson =
    R"({"mode":"STRONG","version":0,"header":"Sep 19 08:26:10 host","event":{"name":"Worm stopped","vendor":"Vendor",)"
    R"("version":"1.0","product":"Product","signature":"100","severity":{"level":10,"text":"Very-High"}},)"
    R"("extensions":{"src":"10.0.0.1","act":"blocked a b"}})";
// Severity comes here as a word and in the line above as a number; the JSON holds both forms
// either way, High giving level 7 and 10 giving Very-High.
const std::string high = "CEF:1|V|P|1|S|N|High|msg=one two cnt=5";
// Written back, extensions follow the dictionary order.
const std::string highOrdered = "CEF:1|V|P|1|S|N|High|cnt=5 msg=one two";
const std::string highJson =
    R"({"mode":"STRONG","version":1,"event":{"name":"N","vendor":"V","version":"1","product":"P","signature":"S",)"
    R"("severity":{"level":7,"text":"High"}},"extensions":{"cnt":5,"msg":"one two"}})";

TEST(CefRoad, LinesToJson) {
    check(
        {
            {toJson, worm, wormJson + "\n", 0, ""},
            {{"--from=CEF", "--to=JSON"}, high + "\n", highJson + "\n", 0, ""},
            // Several lines are several records; a failing line is logged with its number.
            {toJson, worm + "\n\n" + high + "\n", "[" + wormJson + "," + highJson + "]\n", 0, ""},
            {toJson, worm + "\nCEF:0|V|P\n" + high, "[" + wormJson + "," + highJson + "]\n", 1,
             "Line 2 could not be converted"},
            // A carriage return ends a line too, alone or before a line feed.
            {toJson, worm + "\r" + high + "\r", "[" + wormJson + "," + highJson + "]\n", 0, ""},
            {toJson, worm + "\r\rCEF:0|V|P\r\n" + high, "[" + wormJson + "," + highJson + "]\n", 1,
             "Line 3 could not be converted"},
            {toJson, "no marker", "", 1, "An invalid data format was passed"},
            // Header fields without extensions are a record.
            {toJson, "CEF:0|V|P|1|S|N|3|",
             R"({"mode":"STRONG","version":0,"event":{"name":"N","vendor":"V","version":"1","product":"P","signature":"S",)"
             R"("severity":{"level":3,"text":"Low"}},"extensions":{}})"
             "\n",
             0, ""},
        },
        blank_t::UNCHECKED);
}

TEST(CefRoad, StrictnessOption) {
    // One line with three kinds of key: sourceAddress is a long name for src, cnt is already
    // short, and own is not in the dictionary. STRONG drops the long name, while LOW and MEDIUM
    // store it as src; own is dropped in each mode. None of this changes the exit code, and an
    // unknown mode acts as STRONG.
    const std::string line = "CEF:0|V|P|1|S|N|5|sourceAddress=1.2.3.4 cnt=7 own=x";
    // The part of the JSON that is the same in each mode; the rows put the mode before it and the
    // extensions after it.
    const std::string head =
        R"("version":0,"event":{"name":"N","vendor":"V","version":"1","product":"P","signature":"S",)"
        R"("severity":{"level":5,"text":"Medium"}},)";
    check(
        {
            {toJson, line,
             R"({"mode":"STRONG",)" + head +
                 R"("extensions":{"cnt":7}})"
                 "\n",
             0, "\"sourceAddress\" key does not comply with CEF standard"},
            {with(toJson, "--cef=strong"), line,
             R"({"mode":"STRONG",)" + head +
                 R"("extensions":{"cnt":7}})"
                 "\n",
             0, ""},
            {with(toJson, "--cef=LOW"), line,
             R"({"mode":"LOW",)" + head +
                 R"("extensions":{"src":"1.2.3.4","cnt":7}})"
                 "\n",
             0, "Extension \"own\" does not exist"},
            {with(toJson, "--cef=medium"), line,
             R"({"mode":"MEDIUM",)" + head +
                 R"("extensions":{"src":"1.2.3.4","cnt":7}})"
                 "\n",
             0, ""},
            {with(toJson, "--cef=other"), line,
             R"({"mode":"STRONG",)" + head +
                 R"("extensions":{"cnt":7}})"
                 "\n",
             0, ""},
            // Writing: the document's mode wins, the option stands in for a missing one.
            {with(toCef, "--cef=low"), R"({"extensions":{"sourcePort":80}})", "CEF:1||||||Low|spt=80\n", 0, ""},
            {with(toCef, "--cef=low"), R"({"mode":"STRONG","extensions":{"sourcePort":80}})", "", 1,
             "Conversion from \"JSON\" format to \"CEF\" format is failed"},
        },
        blank_t::UNCHECKED);
}

// An array gives one line a record. An empty object is no record: it is skipped, reported by its
// place counted from 1, and makes the exit code 1. In a value, "=" and a line feed are escaped, so
// a=b, line feed, c becomes a\=b\nc and stays on one line. The time 0 is written as the first
// second of 1970.
TEST(CefRoad, JsonToLinesAndBack) {
    check(
        {
            {toCef, wormJson, worm + "\n", 0, ""},
            {toCef, "[" + wormJson + "," + highJson + "]", worm + "\n" + highOrdered + "\n", 0, ""},
            {toCef, "[" + wormJson + ",{}," + highJson + "]", worm + "\n" + highOrdered + "\n", 1,
             "Record 2 could not be converted"},
            {toCef, R"({"mode":"MEDIUM","version":0,"extensions":{"rt":0,"msg":"a=b\nc"}})",
             "CEF:0||||||Low|msg=a\\=b\\nc rt=Jan 01 1970 00:00:00 UTC\n", 0, ""},
        },
        blank_t::UNCHECKED);
    // CEF -> JSON -> CEF and CEF -> CEF give the line back in every mode.
    const std::string line = "host CEF:0|Ven\\|dor|P|1|S|N|8|src=10.0.0.1 smac=00:0D:60:AF:1B:61 spt=443 cfp1=1.5 "
                             "rt=Nov 14 2023 22:13:20 UTC "
                             "request=a\\=b msg=free text here";
    // The same fields and values as in line, with only the extensions moved into dictionary order,
    // so the result is compared with this text and not with the input.
    const std::string ordered =
        "host CEF:0|Ven\\|dor|P|1|S|N|8|smac=00:0D:60:AF:1B:61 src=10.0.0.1 spt=443 cfp1=1.5 msg=free text here "
        "request=a\\=b rt=Nov 14 2023 22:13:20 UTC";
    // The line uses only short, known keys, so no mode has a reason to drop or rename one and a
    // single expected text serves all three.
    for (const char* mode : {"--cef=low", "--cef=medium", "--cef=strong"}) {
        const auto json = inUtc(with(toJson, mode), line);
        // Without the JSON the way back has nothing to read, so a failure here ends the whole
        // test, later modes included.
        ASSERT_EQ(json.code, 0) << mode << json.err;
        // No mode option is passed on the way back: the JSON carries its own mode member, and that
        // one decides.
        const auto back = inUtc(toCef, json.out);
        EXPECT_EQ(back.out, ordered + "\n") << mode << back.err;
        EXPECT_EQ(back.code, 0) << mode;
        // CEF to CEF in one run is no plain copy: its extensions come out in dictionary order too.
        const auto same = inUtc({"--from=cef", "--to=cef", mode}, line);
        EXPECT_EQ(same.out, ordered + "\n") << mode << same.err;
        EXPECT_THAT(same.err, Not(HasSubstr("Warning"))) << mode;
    }
}

} // namespace
