// The value roads of ezo run as a process: dates, durations, sizes and notations.
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// These four messages are shared by the tests below, whose rows hold an input, its arguments and
// the exact result. Each row runs ezo once through check(), with nothing carried over between
// rows. This first message stands for an empty input, and also for a --from that the date road
// does not know, such as iso.
constexpr const char* kNoValue = "No value specified for conversion";
// An unknown input unit gives this message too, as with --from=x, whereas an unknown output unit
// is named in a message of its own.
constexpr const char* kNotNumber = "Data to be converted must be in the form of a number";
// Dates, durations and sizes also report negative numbers this way, even small ones such as -5.
constexpr const char* kTooLarge = "Number to convert does not fit into 64 bits";
constexpr const char* kBadNotation = "Parameters for converting the number system are specified incorrectly";

// The output is compared whole, with its line feed, and the error only in part. Failing rows
// expect an empty output together with code 1.
struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string out; // exact standard output
    std::string err; // a text standard error holds; "" when it must stay empty
    int code;
};

// Running in UTC keeps the expected dates the same on any machine. The label joins the input and
// its arguments, so a failure can be traced to its row.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string label = "input '" + c.input + "'";
        for (const auto& a : c.args) label += " " + a;
        ezo::test::expect(ezo::test::inUtc(c.args, c.input), c.out, c.code, c.err, ezo::test::blank_t::EMPTY, label);
    }
}

// The value of --from picks the direction: timestamp turns milliseconds into text, and date reads
// text back into milliseconds. The --to=x in these rows does not prevent either.
TEST(Values, Dates) {
    const std::string iso = "--formatDate=%Y-%m-%d %H:%M:%S";
    // 1500.7 is cut to 1500 ms and shows second 1, while 1,5h is 5 400 000 ms and shows 01:30. An
    // exponent counts, so 1e3 is 1000 ms, one second. The lowest signed 64-bit number is refused
    // for its sign, although it would fit that type.
    check({
        {"1700000000000", {"--date", "--from=TIMESTAMP", "--to=x"}, "Tue, 14 Nov 2023 22:13:20 UTC\n", "", 0},
        {"1700000000000\n", {"--date", "--from=timestamp", "--to=x", iso}, "2023-11-14 22:13:20\n", "", 0},
        // Digits are read up to the first non-digit; a duration counts its milliseconds.
        {"1500.7", {"--date", "--from=timestamp", "--to=x", iso}, "1970-01-01 00:00:01\n", "", 0},
        {"2h", {"--date", "--from=timestamp", "--to=x", iso}, "1970-01-01 02:00:00\n", "", 0},
        {" 1,5h", {"--date", "--from=timestamp", "--to=x", iso}, "1970-01-01 01:30:00\n", "", 0},
        {"2023-11-14 22:13:20", {"--date", "--from=date", "--to=x", iso}, "1700000000000\n", "", 0},
        {"garbage",
         {"--date", "--from=date", "--to=x", iso},
         "",
         "Date \"garbage\" does not match the format \"%Y-%m-%d %H:%M:%S\"",
         1},
        {"1700000000000", {"--date", "--from=iso", "--to=x"}, "", kNoValue, 1},
        {"", {"--date", "--from=timestamp", "--to=x"}, "", kNoValue, 1},
        {"-5", {"--date", "--from=timestamp", "--to=x"}, "", kTooLarge, 1},
        {"-2h", {"--date", "--from=timestamp", "--to=x"}, "", kTooLarge, 1},
        {"99999999999999999999", {"--date", "--from=timestamp", "--to=x"}, "", kTooLarge, 1},
        {"1e30", {"--date", "--from=timestamp", "--to=x"}, "", kTooLarge, 1},
        {"1e3", {"--date", "--from=timestamp", "--to=x", iso}, "1970-01-01 00:00:01\n", "", 0},
        {"-9223372036854775808", {"--date", "--from=timestamp", "--to=x"}, "", kTooLarge, 1},
        {"abc", {"--date", "--from=timestamp", "--to=x"}, "", kNotNumber, 1},
    });
}

TEST(Values, ZeroStampIsThePresentMomentInTheDefaultFormat) {
    for (const std::string input : {"0", "0h", "-0"}) {
        // The format given here must have no effect: if it were used, the output would be just a
        // four-digit year. The clock moves on between runs, so only the shape of the text is
        // matched.
        const auto r = ezo::test::inUtc({"--date", "--from=timestamp", "--to=x", "--formatDate=%Y"}, input);
        EXPECT_TRUE(
            std::regex_match(r.out, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d UTC\n)")))
            << r.out;
        EXPECT_EQ(r.code, 0);
    }
}

TEST(Values, Durations) {
    // A number with no unit and no --from counts as seconds. An output month is 31 536 000 / 12 =
    // 2 628 000 seconds, while an input month is 2 629 746, so 1M converted to M would not give
    // exactly 1. The value 1e19 is beyond a signed 64-bit number but within an unsigned one, and
    // it converts; 1e30 fits neither.
    check({
        {"3600", {"--seconds", "--to=h"}, "1\n", "", 0},
        {"90", {"--seconds", "--from=m", "--to=h"}, "1.5\n", "", 0},
        {"1d", {"--seconds", "--to=hours"}, "24\n", "", 0},
        {"1.5h", {"--seconds", "--to=m"}, "90\n", "", 0},
        {"1,5", {"--seconds", "--to=s"}, "1.5\n", "", 0},
        // A decimal comma and blanks around the number, with the unit given apart or not.
        {"1,5", {"--seconds", "--from=h", "--to=m"}, "90\n", "", 0},
        {"1,5 h", {"--seconds", "--to=m"}, "90\n", "", 0},
        {" 90 ", {"--seconds", "--from=m", "--to=h"}, "1.5\n", "", 0},
        {"86400", {"--seconds", "--to=d"}, "1\n", "", 0},
        {"604800", {"--seconds", "--to=w"}, "1\n", "", 0},
        {"2628000", {"--seconds", "--to=M"}, "1\n", "", 0},
        {"31536000", {"--seconds", "--to=y"}, "1\n", "", 0},
        // An input "M" is the engine's month, the output "M" a twelfth of 365 days.
        {"1M", {"--seconds", "--to=s"}, "2629746\n", "", 0},
        {"1e19", {"--seconds", "--to=y"}, "317097919837.6459\n", "", 0},
        {"0", {"--seconds", "--to=h"}, "0\n", "", 0},
        {"0h", {"--seconds", "--to=h"}, "0\n", "", 0},
        {"3600", {"--seconds", "--to=x"}, "", "Unit \"x\" is not supported", 1},
        {"abc", {"--seconds", "--to=h"}, "", kNotNumber, 1},
        {"5", {"--seconds", "--from=x", "--to=h"}, "", kNotNumber, 1},
        {"-2h", {"--seconds", "--to=h"}, "", kTooLarge, 1},
        {"-5", {"--seconds", "--from=h", "--to=h"}, "", kTooLarge, 1},
        {"1e30", {"--seconds", "--to=y"}, "", kTooLarge, 1},
        {"1e400", {"--seconds", "--to=y"}, "", kTooLarge, 1},
        {"", {"--seconds", "--to=h"}, "", kNoValue, 1},
    });
}

TEST(Values, Sizes) {
    // Units step by 1024, so 1.5 Gb is 1536 Mb, and their letter case does not matter: mb, Mb and
    // GB all work. Without a unit the number counts as bytes.
    check({
        {"1048576", {"--bytes", "--to=mb"}, "1\n", "", 0},
        {"1", {"--bytes", "--from=Gb", "--to=Mb"}, "1024\n", "", 0},
        {"1.5 Gb", {"--bytes", "--to=Mb"}, "1536\n", "", 0},
        {"1,5 Kb", {"--bytes", "--to=b"}, "1536\n", "", 0},
        {" 1,5 ", {"--bytes", "--from=Kb", "--to=b"}, "1536\n", "", 0},
        {"1Tb", {"--bytes", "--to=GB"}, "1024\n", "", 0},
        {"1536", {"--bytes", "--to=Kb"}, "1.5\n", "", 0},
        {"5", {"--bytes", "--to=bytes"}, "5\n", "", 0},
        {"0", {"--bytes", "--to=Kb"}, "0\n", "", 0},
        {"5", {"--bytes", "--to=Pb"}, "", "Unit \"Pb\" is not supported", 1},
        {"-5", {"--bytes", "--to=Mb"}, "", kTooLarge, 1},
        {"-5 Mb", {"--bytes", "--to=Mb"}, "", kTooLarge, 1},
        {"1e30", {"--bytes", "--to=Tb"}, "", kTooLarge, 1},
        {"abc", {"--bytes", "--to=Mb"}, "", kNotNumber, 1},
        {"", {"--bytes", "--to=Mb"}, "", kNoValue, 1},
    });
}

TEST(Values, Notations) {
    // Notations are passed as text, so a row can also give values such as -1 that must be refused.
    auto n = [](const char* from, const char* to) {
        return std::vector<std::string>{"--notation", std::string("--from=") + from, std::string("--to=") + to};
    };
    // Notation 1 is Roman numerals and 0 is raw characters, lowest byte first: 16961 = 66 * 256 +
    // 65 gives "AB", since A is 65 and B is 66. Fractions round and the sign is dropped, so -12.5
    // becomes 13, binary 00001101. The twenty bits split from the left into AA, AA and a last
    // group 1010, which is 0A. Cut to eight bits, 258 and 266 would turn into the valid 2 and 10,
    // so they must be refused before any narrowing. Seventeen hex digits need 68 bits and are too
    // large.
    check({
        {"255", n("10", "16"), "FF\n", "", 0},
        {"65536", n("10", "16"), "10000\n", "", 0},
        {"0", n("10", "16"), "0\n", "", 0},
        {"MMXXIV", n("1", "10"), "2024\n", "", 0},
        {"MMXXIV", n("1", "1"), "MMXXIV\n", "", 0},
        {"2024", n("10", "1"), "MMXXIV\n", "", 0},
        {"-12.5", n("10", "2"), "00001101\n", "", 0},
        {"1,5", n("10", "10"), "2\n", "", 0},
        {"-9223372036854775808", n("10", "16"), "8000000000000000\n", "", 0},
        {"16961", n("10", "0"), "AB\n", "", 0},
        {"AB", n("0", "2"), "0100001001000001\n", "", 0},
        {"11111111", n("2", "1"), "CCLV\n", "", 0},
        {"01000001", n("2", "0"), "A\n", "", 0},
        {"1010101010101010", n("2", "16"), "AAAA\n", "", 0},
        // Twenty bits fill three bytes, printed as they are whatever the target.
        {"10101010101010101010", n("2", "16"), "\xAA\xAA\x0A\n", "", 0},
        {"FF", n("16", "10"), "255\n", "", 0},
        {"0xFF", n("16", "10"), "255\n", "", 0},
        {"ZZ", n("36", "10"), "1295\n", "", 0},
        {"x", n("0", "10"), "", kBadNotation, 1},
        {"x", n("7", "40"), "", kBadNotation, 1},
        {"5", n("10", "37"), "", kBadNotation, 1},
        {"5", n("10", "258"), "", kBadNotation, 1},
        {"5", n("266", "16"), "", kBadNotation, 1},
        {"5", n("-1", "16"), "", kBadNotation, 1},
        {"abc", n("10", "16"), "", kNotNumber, 1},
        {"XYZ", n("1", "10"), "", kNotNumber, 1},
        {"1012", n("2", "10"), "", kNotNumber, 1},
        {"-9223372036854775809", n("10", "16"), "", kTooLarge, 1},
        {"18446744073709551616", n("10", "16"), "", kTooLarge, 1},
        {"1e30", n("10", "16"), "", kTooLarge, 1},
        {"FFFFFFFFFFFFFFFFF", n("16", "10"), "", kTooLarge, 1},
        {"19", n("8", "10"), "", kNotNumber, 1},
        {"12 34", n("16", "10"), "", kNotNumber, 1},
        {"0x", n("16", "10"), "", kNotNumber, 1},
        {"5000", n("10", "1"), "", "Roman numerals can only hold the numbers 1 to 4999", 1},
        {"", n("10", "16"), "", kNoValue, 1},
    });
}

} // namespace
