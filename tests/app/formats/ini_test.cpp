/*
 * Checks INI text read into typed JSON and JSON written out as INI, both through parser.ini, with
 * one test on ini::File itself. A broken text gives an empty object, a set failed() and a single
 * message, so the log is cleared before cases that compare it. The last test joins both directions
 * and expects the same JSON back.
 */
#include "converter_fixture.hpp"

#include "app/formats/ini.hpp"

#include <gmock/gmock.h>

#include <sstream>
#include <stdexcept>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using IniTest = Converter;

struct ReadCase {
    std::string input;
    std::string expected; // compact JSON
};

// The last ']' ends a section name, so "[a]b]" names a]b, and text after it is dropped. The first
// '=' or ':' ends a key: "x: y = z" gives x the value "y = z". Spaces before a key are cut but a
// tab is not, a line without a separator is passed over, and a section that comes again goes on
// filling the first one.
TEST_F(IniTest, ReadsSectionsInOrderWithTypedValues) {
    const std::vector<ReadCase> cases{
        {"", "{}"},
        {"\n; comment\n# comment\n\n", "{}"},
        {"[app]\nport = 80", "{\"app\":{\"port\":80}}"},
        {"\xEF\xBB\xBF[app]\nport = 80", "{\"app\":{\"port\":80}}"},
        {"[s]\na=-5\nb=+7\nc=007\nd= -5 ", "{\"s\":{\"a\":-5,\"b\":7,\"c\":7,\"d\":-5}}"},
        {"[s]\na=1.5\nb=1,5\nc=1e5\nd=" + std::string(20, '9'),
         "{\"s\":{\"a\":1.5,\"b\":1.5,\"c\":100000.0,\"d\":\"" + std::string(20, '9') + "\"}}"},
        // Texts the decimal check admits but no number conversion reads stay text.
        {"[s]\na=+-1.5\nb=--1.5\nc=1e400", "{\"s\":{\"a\":\"+-1.5\",\"b\":\"--1.5\",\"c\":\"1e400\"}}"},
        {"[s]\na=TRUE\nb=false\nc=yes\nd=", "{\"s\":{\"a\":true,\"b\":false,\"c\":\"yes\",\"d\":\"\"}}"},
        {"[s]\n  key =   value  \n\tk = v", "{\"s\":{\"key\":\"value\",\"\\tk\":\"v\"}}"},
        // A carriage return ends a line, before a line feed or alone.
        {"[s]\r\nt = true\r\nn = 5\r\n", "{\"s\":{\"t\":true,\"n\":5}}"},
        {"[s]\r\nk=v\r\n", "{\"s\":{\"k\":\"v\"}}"},
        {"[s]\rk=v\r", "{\"s\":{\"k\":\"v\"}}"},
        {"[a]\rx=1\r\r[b] \ry = 2\n", "{\"a\":{\"x\":1},\"b\":{\"y\":2}}"},
        {"[s]\na = b ; c\nurl = x:y\nx: y = z", "{\"s\":{\"a\":\"b ; c\",\"url\":\"x:y\",\"x\":\"y = z\"}}"},
        {"[a]b]\nk=1\n[]]\nk=2\n[ a ] tail\nk=3", "{\"a]b\":{\"k\":1},\"]\":{\"k\":2},\" a \":{\"k\":3}}"},
        {"[z]\nb=1\n[y]\nc=2\n[z]\na=3", "{\"z\":{\"b\":1,\"a\":3},\"y\":{\"c\":2}}"},
        {"[s]\n[no close = 1\nplain line", "{\"s\":{\"[no close\":1}}"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(text(parser.ini(c.input)), c.expected) << c.input;
        EXPECT_FALSE(parser.failed()) << c.input;
        EXPECT_THAT(logged(), IsEmpty()) << c.input;
    }
    // Compact JSON does not show how a number is held, so the types are asked for directly.
    const auto signs = parser.ini("[s]\na = -5\nb = 5");
    EXPECT_TRUE(signs["s"]["a"].IsInt64());
    EXPECT_TRUE(signs["s"]["b"].IsUint64());
}

// Where s is opened a second time after [t], its keys are still checked against those of the first
// opening. Sections read before the error are not returned.
TEST_F(IniTest, RefusesBrokenTextWithItsReason) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"k = 1\n[s]", "file is missing a section header"},
        {"[s]\n= 1", "keys cannot be empty"},
        {"[s]\n  : 1", "keys cannot be empty"},
        {"[s]\nk=1\n[t]\n[s]\nk=2", "key already exists"},
        {"[s]\n[]", "section headers cannot be empty"},
        {"[s]\rk=1\rk=2", "key already exists"},
        {"[s]\n[] text", "section headers cannot be empty"},
    };
    for (const auto& [input, message] : cases) {
        log.clear();
        EXPECT_EQ(text(parser.ini(input)), "{}") << input;
        EXPECT_TRUE(parser.failed()) << input;
        EXPECT_THAT(logged(), ElementsAre(message)) << input;
        EXPECT_EQ(log.lines().at(0).first, qel::Log::flag_t::CRITICAL);
    }
}

// Unlike the converter, the file object keeps what came before the refused line; reading stops
// there, so the key lost is not reached. operator[] refuses an empty name, while section("") adds
// it.
TEST_F(IniTest, FileKeepsWhatItReadBeforeARefusedLine) {
    ini::File file;
    std::istringstream stream("[s]\nk = v\n[]\nlost = 1");
    EXPECT_THROW(file.read(stream), std::invalid_argument);
    ASSERT_TRUE(file.contains("s"));
    EXPECT_EQ(file["s"]["k"], "v");
    EXPECT_EQ(file.size(), 1u);
    EXPECT_THROW(file[""], std::invalid_argument);
    file.section("");
    EXPECT_TRUE(file.contains(""));
}

// Doubles are written with six significant digits, so 3.141592653589793 becomes 3.14159, while
// integers keep all their digits, even 9223372036854775808, which needs an unsigned 64-bit type. A
// null is left out, a plain value at the top level leaves an empty section, and the last of two
// equal keys wins.
TEST_F(IniTest, WritesEveryIntegerInDecimalAndKeepsOrder) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{}", ""},
        {"{\"a\":{\"b\":1,\"c\":\"x\",\"d\":true,\"e\":null}}", "[a]\nb = 1\nc = x\nd = true\n\n"},
        {"{\"z\":5,\"a\":{\"k\":1}}", "[z]\n\n[a]\nk = 1\n\n"},
        {"{\"n\":{\"a\":2147483647,\"b\":2147483648,\"c\":-2147483649,\"d\":4294967296,"
         "\"e\":9223372036854775808,\"f\":-9223372036854775808}}",
         "[n]\na = 2147483647\nb = 2147483648\nc = -2147483649\nd = 4294967296\ne = 9223372036854775808\n"
         "f = -9223372036854775808\n\n"},
        {"{\"d\":{\"a\":0.1,\"b\":1500000.0,\"c\":3.141592653589793}}", "[d]\na = 0.1\nb = 1.5e+06\nc = 3.14159\n\n"},
        {"{\"s\":{\"k\":1,\"k\":2}}", "[s]\nk = 2\n\n"},
        {"{\"\":1}", "[]\n\n"},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(parser.ini(document(json)), expected) << json;
        EXPECT_FALSE(parser.failed()) << json;
    }
    // A root that is not an object gives empty text without a message.
    for (const char* refused : {"[]", "[{\"a\":1}]", "5"}) EXPECT_EQ(parser.ini(document(refused)), "");
    EXPECT_THAT(logged(), IsEmpty());

    // Arrays and nesting have no INI form: refused by name rather than dropped.
    for (const auto& [json, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"s\":{\"k\":1},\"s\":{}}", "section already exists"},
             {"{\"\":{\"k\":1}}", "section headers cannot be empty"},
             {"{\"people\":[{\"name\":\"Ann\"}]}", "INI cannot hold the array \"people\""},
             {"{\"a\":{\"b\":1,\"f\":[1]}}", "INI cannot hold the array \"a.f\""},
             {"{\"a\":{\"g\":{}}}", "INI cannot hold the object \"a.g\""}}) {
        log.clear();
        // A refusal drops the whole output: "a.f" comes after b, which could be written, yet no
        // part of the section is returned.
        EXPECT_EQ(parser.ini(document(json)), "") << json;
        EXPECT_TRUE(parser.failed());
        EXPECT_THAT(logged(), ElementsAre(message));
    }
}

// The values are ones that survive the trip: 1.5 fits in the digits written, where a longer
// fraction would come back shortened. Having b before a shows that sections are not sorted.
TEST_F(IniTest, ReadsItsOwnOutputBack) {
    const std::string json = "{\"b\":{\"z\":1,\"y\":-2,\"x\":\"t\",\"w\":false},\"a\":{\"k\":1.5}}";
    EXPECT_EQ(text(parser.ini(parser.ini(document(json)))), json);
}

} // namespace
