#include "app/formats/scalar.hpp"

#include "support/json.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using format_t = orvel::Scalar::format_t;

using ezo::test::compact;

class ScalarTest : public testing::Test {
protected:
    std::string read(format_t format, const std::string& text) {
        rapidjson::Document document;
        return compact(orvel::Scalar::typed(&framework, format, text, document.GetAllocator()));
    }

    const qel::Framework framework;
};

// Each row pins where the formats part ways; the plain cases read alike everywhere.
TEST_F(ScalarTest, ReadsTextsByTheRowOfTheirFormat) {
    struct Case {
        std::string text;
        format_t format;
        std::string json; // compact JSON of the value
    };
    const std::string big(20, '9');
    const std::vector<Case> cases{
        // integers, signed by their "-", and the failures that stay text
        {" +7 ", format_t::XML, "7"},
        {"-5", format_t::CEF, "-5"},
        {big, format_t::XML, "\"" + big + "\""},
        {big, format_t::YAML, "100000000000000000000.0"}, // widened
        // a decimal comma reads as a point; beyond a double, underflow included, stays text
        {"1,5", format_t::CSV, "1.5"},
        {"1e400", format_t::INI, "\"1e400\""},
        {"1e-310", format_t::CSV, "\"1e-310\""},
        {"+-1.5", format_t::SYSLOG, "\"+-1.5\""},
        // blanks and trailing signs: the longest leading number of the trimmed text, or,
        // for an exact row, the whole text as it stands
        {" 5", format_t::CEF, "5"},
        {" 5", format_t::GROK, "\" 5\""},
        {"1.-5", format_t::OPTION, "1.0"},
        {"1.-5", format_t::SYSLOG, "\"1.-5\""},
        // codes with a leading zero
        {"007", format_t::CSV, "7"},
        {"007", format_t::SYSLOG, "\"007\""},
        {"0", format_t::SYSLOG, "0"},
        // booleans
        {"TRUE", format_t::XML, "true"},
        {"true", format_t::GROK, "\"true\""},
        // under a CSV header the tests see a lower-cased copy, the text keeps its case
        {"1E3", format_t::CSV, "\"1E3\""},
        {"1E3", format_t::CSV_HEADED, "1000.0"},
        {"Word", format_t::CSV_HEADED, "\"Word\""},
        {"", format_t::OPTION, "\"\""},
        // YAML's core tags: their type in YAML's forms, or text (which the reader refuses)
        {"12", format_t::YAML_TEXT, "\"12\""},
        {"true", format_t::YAML_TEXT, "\"true\""},
        {"0x1F", format_t::YAML_INT, "31"},
        {"-0o17", format_t::YAML_INT, "-15"},
        {"+0b101", format_t::YAML_INT, "5"},
        {"1_000", format_t::YAML_INT, "1000"},
        {"-9223372036854775808", format_t::YAML_INT, "-9223372036854775808"},
        {big, format_t::YAML_INT, "100000000000000000000.0"},
        {"1.5", format_t::YAML_INT, "\"1.5\""},
        {"_1", format_t::YAML_INT, "\"_1\""},
        {"12", format_t::YAML_FLOAT, "12.0"},
        {".5", format_t::YAML_FLOAT, "0.5"},
        {"-1.", format_t::YAML_FLOAT, "-1.0"},
        {"1_000.5", format_t::YAML_FLOAT, "1000.5"},
        {"1,5e3", format_t::YAML_FLOAT, "1500.0"},
        {".inf", format_t::YAML_FLOAT, "\".inf\""},
        {"nan", format_t::YAML_FLOAT, "\"nan\""},
        {"0x1F", format_t::YAML_FLOAT, "31.0"},
        {"Off", format_t::YAML_BOOL, "false"},
        {"Y", format_t::YAML_BOOL, "true"},
        {"TRUE", format_t::YAML_BOOL, "true"},
        {"1", format_t::YAML_BOOL, "\"1\""},
        {"yes", format_t::YAML, "\"yes\""},
    };
    for (const auto& [text, format, json] : cases)
        EXPECT_EQ(read(format, text), json) << "\"" << text << "\" as " << static_cast<int>(format);
}

TEST_F(ScalarTest, WritesValuesByTheRowOfTheirFormat) {
    struct Case {
        std::string json;
        format_t format;
        std::optional<std::string> text; // nullopt: the format writes nothing
    };
    const std::vector<Case> cases{
        {"true", format_t::XML, "True"},
        {"false", format_t::SYSLOG, "false"},
        {"null", format_t::XML, "Null"},
        {"null", format_t::INI, std::nullopt},
        {"null", format_t::CSV, ""},
        {"[1,{\"a\":2}]", format_t::OPTION, "[1,{\"a\":2}]"},
        {"[1]", format_t::CEF, ""},
        {"{}", format_t::SYSLOG, std::nullopt},
        {"0.1234567", format_t::INI, "0.123457"},
        {"0.1234567", format_t::CEF, "0.1234567"},
        {"2.0", format_t::XML, "2"},
        {"-9223372036854775808", format_t::CSV, "-9223372036854775808"},
        {"18446744073709551615", format_t::INI, "18446744073709551615"},
        {"\"a\\u0000b\"", format_t::OPTION, "a"},
        {"\"a\\u0000b\"", format_t::XML, std::string("a\0b", 3)},
    };
    for (const auto& [json, format, text] : cases) {
        rapidjson::Document document;
        document.Parse(json.c_str());
        ASSERT_FALSE(document.HasParseError()) << json;
        EXPECT_EQ(orvel::Scalar::write(&framework, format, document), text)
            << json << " as " << static_cast<int>(format);
    }
}

TEST_F(ScalarTest, WithoutAToolkitTextsStayTextAndDoublesHaveNone) {
    rapidjson::Document document;
    EXPECT_EQ(compact(orvel::Scalar::typed(nullptr, format_t::XML, "5", document.GetAllocator())), "\"5\"");
    document.Parse("1.5");
    EXPECT_EQ(orvel::Scalar::write(nullptr, format_t::OPTION, document), "");
}

} // namespace
