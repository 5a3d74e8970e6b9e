/*
 * Pins how the parser turns JSON text into a document and back, using the parser, log and helpers
 * of the shared Converter fixture. A failed read gives a document whose text is {}, sets failed()
 * and logs one line; a refused write gives an empty string or, with an output, leaves that output
 * uncalled. A text may be borrowed or moved in, and a result may come whole or in pieces, and the
 * tests hold the two ways against each other. The log gathers messages, so it is cleared where a
 * check must see one call alone.
 */
#include "converter_fixture.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using JsonTest = Converter;

struct ReadCase {
    std::string input;
    std::string expected; // compact JSON of the result
    std::string message;  // the one message logged, "" for none
};

// An empty input reads as {} without an error, while blanks alone fail at the offset where they
// end, 3 for three blanks. In the fourth row the reader has passed the blank at 6 and stands on
// the quote before b, hence offset 7. A leading byte order mark is skipped.
TEST_F(JsonTest, ReadsDocumentsAndReportsErrorsWithOffsets) {
    const std::vector<ReadCase> cases{
        {"", "{}", ""},
        {"   ", "{}", "Parsing JSON: (offset 3): The document is empty."},
        {"{} x", "{}", "Parsing JSON: (offset 3): The document root must not be followed by other values."},
        {"{\"a\":1 \"b\":2}", "{}", "Parsing JSON: (offset 7): Missing a comma or '}' after an object member."},
        {"5", "5", ""},
        {"\xEF\xBB\xBF[1,2]", "[1,2]", ""},
        {"{\"b\":1,\"a\":[true,null,-5,1.5,\"x\"]}", "{\"b\":1,\"a\":[true,null,-5,1.5,\"x\"]}", ""},
        {"18446744073709551615", "18446744073709551615", ""},
    };
    for (const auto& c : cases) {
        log.clear();
        const auto result = parser.json(c.input);
        EXPECT_EQ(text(result), c.expected) << c.input;
        // failed() speaks of the latest call: rows that read well follow rows that failed and must
        // find it false again.
        EXPECT_EQ(parser.failed(), !c.message.empty()) << c.input;
        EXPECT_EQ(result.HasParseError(), !c.message.empty()) << c.input;
        if (c.message.empty())
            EXPECT_THAT(logged(), IsEmpty()) << c.input;
        else
            EXPECT_THAT(logged(), ElementsAre(c.message)) << c.input;
    }
    EXPECT_EQ(parser.json("   ").GetErrorOffset(), 3u);
}

TEST_F(JsonTest, BoundsNestingWithoutRunningTheStackOut) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Each level writes one opening and one closing bracket, so a result of twice the limit shows
    // that no level was lost.
    EXPECT_EQ(text(parser.json(nested(orvel::Parser::depthLimit))).size(), 2 * orvel::Parser::depthLimit);
    EXPECT_FALSE(parser.failed());

    // One level past the limit is enough to be refused. The two long inputs are unclosed as well,
    // and still the one message must be about nesting.
    for (const std::string& input : {nested(orvel::Parser::depthLimit + 1), std::string(1'000'000, '['),
                                     std::string(500'000, '[') + std::string(500'000, '{')}) {
        log.clear();
        EXPECT_EQ(text(parser.json(input)), "{}");
        EXPECT_TRUE(parser.failed());
        EXPECT_THAT(logged(), ElementsAre(HasSubstr("nested too deeply")));
    }

    // Brackets inside strings, escaped quotes included, are not nesting.
    const std::string brackets(2000, '[');
    // The second string is an escaped quote, 2000 brackets and an escaped backslash before its
    // closing quote. Taking the escaped quote for the end of the string would turn the brackets
    // into nesting. Decoded, it holds 2002 characters.
    const std::string quoted = "[\"" + brackets + "\",\"\\\"" + brackets + "\\\\\"]";
    const auto result = parser.json(quoted);
    EXPECT_FALSE(parser.failed());
    ASSERT_TRUE(result.IsArray());
    EXPECT_EQ(result[1].GetStringLength(), brackets.size() + 2);
}

TEST_F(JsonTest, WritesCompactAndPrettyText) {
    // A root that is empty or no container gives no text and no log line, though the empty object
    // inside mixed below is written.
    for (const char* refused : {"{}", "[]", "5", "\"x\"", "null"}) {
        EXPECT_EQ(parser.json(document(refused), false), "") << refused;
        EXPECT_EQ(parser.json(document(refused), true), "") << refused;
    }
    EXPECT_EQ(parser.json(document("{\"a\":1}"), false), "{\"a\":1}");
    EXPECT_EQ(parser.json(document("{\"a\":1}"), true), "{\n    \"a\": 1\n}");
    const std::string mixed = "{\"z\":[-9223372036854775808,18446744073709551615,0.1,\"\\u0000\"],\"a\":{}}";
    EXPECT_EQ(parser.json(document(mixed), false), mixed);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(JsonTest, RefusesToWriteADocumentNestedTooDeeply) {
    const rapidjson::Document deep = nestedTooDeeply();
    EXPECT_EQ(parser.json(deep, false), "");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("nested too deeply")));
}

// Records of every kind of value, long enough that a text spans many pages and pieces, with
// strings and numbers across the reader's release steps.
std::string bigText(std::size_t records) {
    std::string text = "\xEF\xBB\xBF[";
    for (std::size_t i = 0; i < records; ++i) {
        if (i > 0) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"r\\u00e9cord " + std::to_string(i) +
                "\",\"score\":" + std::to_string(i) + ".25,\"on\":" + (i % 2 ? "true" : "false") + ",\"tags\":[null,-" +
                std::to_string(i * 7919) + ",\"" + std::string(i % 97, 'x') + "\"]}";
    }
    return text + "]";
}

TEST_F(JsonTest, ReadsATextItOwnsAsItReadsOneItBorrows) {
    const std::string text = bigText(25'000); // about 3.7 MiB
    ASSERT_GT(text.size(), std::size_t{3} << 20);
    // The local text hides the fixture's method of that name, hence this->.
    const std::string expected = this->text(parser.json(text));
    ASSERT_FALSE(parser.failed());
    std::string owned = text;
    EXPECT_EQ(this->text(parser.json(std::move(owned))), expected);
    EXPECT_FALSE(parser.failed());

    // An error far into an owned text is found at the same offset, with the same message.
    std::string broken = text;
    const std::size_t at = broken.size() - 1000;
    broken[at] = '\x01'; // wrong inside a string and outside
    const auto borrowed = parser.json(broken);
    log.clear();
    const auto consumed = parser.json(std::string(broken));
    EXPECT_TRUE(parser.failed());
    ASSERT_TRUE(consumed.HasParseError());
    EXPECT_EQ(consumed.GetErrorOffset(), borrowed.GetErrorOffset());
    // The error may be placed before the damaged byte, so the check leaves a margin of 200 bytes.
    EXPECT_GT(consumed.GetErrorOffset(), at - 200);
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("Parsing JSON: (offset " + std::to_string(borrowed.GetErrorOffset()))));
}

// Joins what the writer puts in pieces; counts the pieces.
struct Joined {
    std::string text;
    std::size_t pieces = 0;
    std::size_t calls = 0; // how often the output ran
    // The returned function keeps a pointer to this object, which must outlive it. A piece is
    // counted before it is tested, so with refuseAt 2 the first is joined, the second only
    // counted, and the false handed back must stop the producer.
    orvel::Parser::output_t output(std::size_t refuseAt = SIZE_MAX) {
        return [this, refuseAt](const orvel::Parser::producer_t& producer) {
            ++calls;
            produced = producer([this, refuseAt](const char* data, std::size_t size) {
                if (++pieces == refuseAt) return false;
                text.append(data, size);
                return true;
            });
        };
    }
    bool produced = false;
};

TEST_F(JsonTest, WritesInPiecesTheTextItWritesWhole) {
    const auto big = document(bigText(5'000));
    // A string of ill-formed UTF-8 is repaired alike both ways.
    rapidjson::Document repaired(rapidjson::kArrayType);
    repaired.PushBack(rapidjson::Value("caf\xC3 \xFF", repaired.GetAllocator()), repaired.GetAllocator());
    for (const bool pretty : {false, true}) {
        // The casts give the braced list one element type: big is const and repaired is not, so
        // their addresses differ in type.
        for (const rapidjson::Value* value :
             {static_cast<const rapidjson::Value*>(&big), static_cast<const rapidjson::Value*>(&repaired)}) {
            Joined joined;
            EXPECT_TRUE(parser.json(*value, pretty, joined.output()));
            EXPECT_TRUE(joined.produced);
            EXPECT_EQ(joined.text, parser.json(*value, pretty)) << pretty;
        }
    }
    Joined joined;
    ASSERT_TRUE(parser.json(big, false, joined.output()));
    EXPECT_GT(joined.pieces, 5u);

    // A refused piece ends the putting: nothing after it is offered.
    Joined refusing;
    // The call still returns true: that says the document was fit to write, while produced says
    // whether the pieces were all taken.
    ASSERT_TRUE(parser.json(big, false, refusing.output(2)));
    EXPECT_FALSE(refusing.produced);
    EXPECT_EQ(refusing.pieces, 2u);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(JsonTest, WritesNoPieceOfADocumentItRefuses) {
    const rapidjson::Document deep = nestedTooDeeply();
    for (const char* refused : {"{}", "[]", "5"}) {
        Joined joined;
        EXPECT_FALSE(parser.json(document(refused), false, joined.output())) << refused;
        EXPECT_EQ(joined.calls, 0u);
    }
    EXPECT_THAT(logged(), IsEmpty());
    Joined joined;
    EXPECT_FALSE(parser.json(deep, true, joined.output()));
    EXPECT_EQ(joined.calls, 0u);
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("nested too deeply")));
}

TEST_F(JsonTest, FindsFormatsByNameIgnoringCase) {
    for (const char* name : {"xml", "JSON", "Yaml", "iNi"}) {
        const auto* format = orvel::Parser::format(name);
        ASSERT_NE(format, nullptr) << name;
        ASSERT_NE(format->read, nullptr);
        ASSERT_NE(format->write, nullptr);
    }
    // Only a whole name matches: jsonx begins with a known name and still finds nothing.
    EXPECT_EQ(orvel::Parser::format("jsonx"), nullptr);
    EXPECT_EQ(orvel::Parser::format(""), nullptr);

    const auto* json = orvel::Parser::format("json");
    orvel::Parser::Options options;
    options.prettify = true;
    const auto read = json->read(parser, "{\"a\":1}", options);
    EXPECT_EQ(json->write(parser, read, options), "{\n    \"a\": 1\n}");
}

} // namespace
