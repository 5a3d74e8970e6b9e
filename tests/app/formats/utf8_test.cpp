/*
 * Pins how ill-formed UTF-8 is found and replaced, first on the decoding, checking and repairing
 * functions themselves, then through the parser's JSON, YAML, XML, INI and CSV writers. A document
 * built by hand carries broken names and values into the writers, whose output must be valid UTF-8
 * and hold the replacement character.
 */
#include "converter_fixture.hpp"

#include "app/formats/utf8.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace {

using ::testing::HasSubstr;

TEST(Utf8, DecodesOnlyWellFormedSequences) {
    // The bit patterns alone would decode some refused rows: ED A0 80 would give U+D800 and F4 90
    // 80 80 would give U+110000, so the decoder must check ranges too.
    const struct {
        std::string bytes;
        char32_t point;
        std::size_t length; // 0: ill-formed
    } cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xC0\x80", 0, 0},         // overlong
        {"\xE0\x80\xAF", 0, 0},     // overlong
        {"\xED\xA0\x80", 0, 0},     // a surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // beyond U+10FFFF
        {"\xE2\x82", 0, 0},         // cut short
        {"\x80", 0, 0},             // a continuation alone
        {"\xC3(", 0, 0},
    };
    for (const auto& c : cases) {
        const auto [point, length] = orvel::utf8::decode(c.bytes, 0);
        EXPECT_EQ(length, c.length) << c.bytes;
        if (length != 0) {
            EXPECT_EQ(point, c.point) << c.bytes;
        }
        // Each row is at most one sequence, so it is valid just when the decoded length covers all
        // its bytes.
        EXPECT_EQ(orvel::utf8::valid(c.bytes), c.length == c.bytes.size()) << c.bytes;
    }
    // Each byte of no well-formed sequence becomes one U+FFFD.
    const std::string r(orvel::utf8::replacement);
    // E2 82 lacks its last byte and gives two replacements, not one, while C3 A9 at the end is
    // whole and stays.
    EXPECT_EQ(orvel::utf8::repaired("\xFF\xC3(\xE2\x82 \xC3\xA9"), r + r + "(" + r + r + " \xC3\xA9");
    EXPECT_EQ(orvel::utf8::repaired("plain"), "plain");
}

using WriterTest = Converter;

// No writer emits bytes that are no UTF-8, in names or in values.
TEST_F(WriterTest, EveryWriterRepairsIllFormedText) {
    rapidjson::Document bad(rapidjson::kObjectType);
    auto& allocator = bad.GetAllocator();
    rapidjson::Value inner(rapidjson::kObjectType);
    inner.AddMember(rapidjson::Value("k\xFF", allocator), rapidjson::Value("x\xC3(y", allocator), allocator);
    rapidjson::Value column(rapidjson::kArrayType);
    column.PushBack(rapidjson::Value("\xE2\x82", allocator), allocator);
    bad.AddMember(rapidjson::Value("s\xFE", allocator), inner, allocator);
    bad.AddMember("c", column, allocator);
    const std::string r(orvel::utf8::replacement);
    // INI holds no column: it is given the sections alone.
    rapidjson::Document sections;
    // A deep copy, so that removing the column leaves bad whole for the other writers.
    sections.CopyFrom(bad, sections.GetAllocator());
    sections.RemoveMember("c");
    const std::vector<std::pair<std::string, std::function<std::string()>>> writers{
        {"json", [&] { return parser.json(bad, false); }},   {"yaml", [&] { return parser.yaml(bad); }},
        {"xml", [&] { return parser.xml(bad, false); }},     {"ini", [&] { return parser.ini(sections); }},
        {"csv", [&] { return parser.csv(bad, true, ';'); }},
    };
    for (const auto& [name, write] : writers) {
        const std::string written = write();
        EXPECT_TRUE(orvel::utf8::valid(written)) << name << ": " << written;
        EXPECT_THAT(written, HasSubstr(r)) << name;
    }
    EXPECT_EQ(parser.json(bad, false), "{\"s" + r + "\":{\"k" + r + "\":\"x" + r + "(y\"},\"c\":[\"" + r + r + "\"]}");
    // Read back, the repaired YAML must give the same members as the JSON writer does, so both
    // repair alike.
    EXPECT_EQ(text(parser.yaml(parser.yaml(bad))), parser.json(bad, false));
}

} // namespace
