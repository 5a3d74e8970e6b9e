/*
 * Drives the fixture's parser in both directions: parser.yaml given text reads it into a JSON
 * value, and given a JSON value writes YAML text. Readings are checked by their compact JSON, by
 * failed() and partial(), and by the lines left in the log; writings by their exact text, in
 * several tests followed by a read back. The parser and the log are shared by the cases of a test,
 * so the reading loops clear the log before each case, or the lines of one would count against the
 * next.
 */
#include "converter_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using YamlTest = Converter;

// The expected text is compared character for character, so key order and number spelling count:
// 1000.0 is a double, 1000 an integer.
struct ReadCase {
    std::string input;
    std::string expected; // compact JSON
};

// Quoted scalars stay strings, while plain ones are typed by their text, with a comma accepted as
// the decimal mark. An integer that 64 bits cannot hold becomes a double, and 400 nines, past the
// range of a double, stay text. The exponent form is taken only without a fraction: 1e3 is 1000.0,
// but 1.5e3 is a string unless tagged !!float. An entry whose key is a list or null is left out,
// so "? [a, b]", "~" and "!!null k" leave no member behind.
TEST_F(YamlTest, ReadsAndTypesScalars) {
    const std::vector<ReadCase> cases{
        {"", "{}"},
        {"# only a comment\n", "{}"},
        {"null", "{}"},
        {"a: 1", "{\"a\":1}"},
        {"a: -5", "{\"a\":-5}"},
        {"a: +7", "{\"a\":7}"},
        {"a: '5'", "{\"a\":\"5\"}"},
        {"a: \"true\"", "{\"a\":\"true\"}"},
        // The core tags decide the type; others leave it to the text.
        {"a: !!str 5\nb: !!str true\nc: !!str ~\nd: ! 12\ne: !foo 12",
         "{\"a\":\"5\",\"b\":\"true\",\"c\":\"~\",\"d\":\"12\",\"e\":12}"},
        {"a: !!int \"12\"\nb: !!int 0x1F\nc: !!int -0o17\nd: !!int 1_000\ne: !!int 0b101",
         "{\"a\":12,\"b\":31,\"c\":-15,\"d\":1000,\"e\":5}"},
        {"a: !!float 12\nb: !!float .5\nc: !!float '1,5'\nd: !!float 1.5e3",
         "{\"a\":12.0,\"b\":0.5,\"c\":1.5,\"d\":1500.0}"},
        {"a: !!bool yes\nb: !!bool Off\nc: !!bool \"TRUE\"", "{\"a\":true,\"b\":false,\"c\":true}"},
        {"a: !!null x\nb: !!null ''\n!!null k: 1\nc: [!!null 5]", "{\"a\":null,\"b\":null,\"c\":[null]}"},
        {"a: &t !!str 5\nb: *t", "{\"a\":\"5\",\"b\":\"5\"}"},
        {"a: |\n  5\n", "{\"a\":\"5\\n\"}"},
        {"a: 18446744073709551616", "{\"a\":18446744073709553000.0}"},
        {"a: -9223372036854775809", "{\"a\":-9223372036854776000.0}"},
        {"a: " + std::string(400, '9'), "{\"a\":\"" + std::string(400, '9') + "\"}"},
        {"a: 1.5", "{\"a\":1.5}"},
        {"a: 1e3", "{\"a\":1000.0}"},
        {"a: 1.5e3", "{\"a\":\"1.5e3\"}"},
        {"x: 1\na: 1,5\nb: 2", "{\"x\":1,\"a\":1.5,\"b\":2}"},
        {"a: True\nb: yes\nc: ~\nd:\ne: NULL", "{\"a\":true,\"b\":\"yes\",\"c\":null,\"d\":null,\"e\":null}"},
        {"- 1\n- two", "[1,\"two\"]"},
        {"? [a, b]\n: 1\n~: 2\nc: 3", "{\"c\":3}"},
        {"42", "42"},
        {"b: 1\na: 2", "{\"b\":1,\"a\":2}"},
        {"a: &x {k: [1, {m: n}]}\nb: *x", "{\"a\":{\"k\":[1,{\"m\":\"n\"}]},\"b\":{\"k\":[1,{\"m\":\"n\"}]}}"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(text(parser.yaml(c.input)), c.expected) << c.input;
        EXPECT_FALSE(parser.failed()) << c.input;
        EXPECT_THAT(logged(), IsEmpty()) << c.input;
    }
    // The integer types are checked apart from the printed text: callers use RapidJSON's typed
    // accessors, where a negative number is signed only and a positive one must also pass as
    // unsigned.
    const auto signs = parser.yaml("a: -5\nb: 5");
    EXPECT_TRUE(signs["a"].IsInt64());
    EXPECT_EQ(signs["a"].GetInt64(), -5);
    EXPECT_TRUE(signs["b"].IsUint64());
}

// Leaving documents out is a warning and not a failure: the first document is still returned
// whole. Later ones are counted without having to be valid, as the unclosed "--- [" shows: it adds
// one to the count and raises no parse error.
TEST_F(YamlTest, ConvertsTheFirstDocumentAndNamesWhatIsLeftOut) {
    const struct {
        std::string input;
        std::string expected; // compact JSON
        std::string warning;  // "" when nothing is left out
    } cases[] = {
        {"1\n---\n2\n", "1", "The YAML text holds 1 more document after the first, which is not converted"},
        {"a: 1\n---\nb: 2\n--- [3]\n", "{\"a\":1}",
         "The YAML text holds 2 more documents after the first, which are not converted"},
        {"a: 1\n--- [", "{\"a\":1}", "The YAML text holds 1 more document after the first, which is not converted"},
        {"---\na: 1\n...\n", "{\"a\":1}", ""},
        {"a: 1\n---\n--- ~\n---\n", "{\"a\":1}", ""}, // empty documents leave nothing out
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(text(parser.yaml(c.input)), c.expected) << c.input;
        EXPECT_FALSE(parser.failed()) << c.input;
        // partial() is how a caller learns of the loss without reading the log, so it must be true
        // exactly when a warning is expected.
        EXPECT_EQ(parser.partial(), !c.warning.empty()) << c.input;
        if (c.warning.empty()) {
            EXPECT_THAT(logged(), IsEmpty()) << c.input;
        } else {
            EXPECT_THAT(logged(), ElementsAre(c.warning)) << c.input;
            // The EXPECT above does not stop the test, so a missing line can reach this point;
            // at(0) then throws, which GoogleTest reports as a failure, where an unchecked index
            // would be undefined behaviour.
            EXPECT_EQ(log.lines().at(0).first, qel::Log::flag_t::WARNING);
        }
    }
    // The next read starts afresh.
    parser.yaml("a: 1");
    EXPECT_FALSE(parser.partial());
}

// NUL bytes after the first document make the library hand out empty documents without end:
// the count of those left out ends with the text.
TEST_F(YamlTest, EmptyDocumentsWithoutEndAreNotCountedForever) {
    // The length is passed because the text holds NUL bytes: built from the pointer alone, the
    // string would end after five characters and the case would test nothing.
    const std::string input(",,,v\x15\0\0\n", 8);
    log.clear();
    EXPECT_EQ(text(parser.yaml(input)), "{}");
    EXPECT_THAT(logged(), IsEmpty());
}

// Joins the copies with nothing between them, so a caller building a list puts the comma in the
// piece and adds the last item itself. Reserving first avoids regrowing texts of several
// megabytes.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST_F(YamlTest, MarksInsideScalarsAreNoNodes) {
    // These are 1.2 million indicator characters in 1.2 MB, more than the node bound for flow text
    // of that size (a million and one for every 64 bytes, about 1,018,750), so counting them as
    // nodes would refuse the text. In YAML a dash or colon with no space after it is plain text;
    // the final x keeps the last colon from ending the line, where it would mark a key.
    const std::string marks = repeated("-:", 600'000) + "x";
    log.clear();
    EXPECT_EQ(text(parser.yaml("a: " + marks)), "{\"a\":\"" + marks + "\"}");
    EXPECT_FALSE(parser.failed());
    EXPECT_THAT(logged(), IsEmpty());
}

// Block structure costs memory in proportion to the text: its marks are not counted.
TEST_F(YamlTest, ReadsBlockTextOfManyMarks) {
    // At 9 bytes a line the text is 3.6 MB, for which a million and one for every 64 bytes comes
    // to 1,056,250. The marks lie past that, so the read succeeds only while block marks stay out
    // of the count.
    const std::size_t count = 400'000; // 1.2 million marks
    const auto result = parser.yaml(repeated("- a: [1]\n", count));
    EXPECT_FALSE(parser.failed());
    EXPECT_THAT(logged(), IsEmpty());
    ASSERT_TRUE(result.IsArray());
    // Stops the test on a wrong size, since the index below would be out of range in a shorter
    // array.
    ASSERT_EQ(result.Size(), count);
    EXPECT_EQ(text(result[count - 1]), "{\"a\":[1]}");
}

// Each bad text must leave the same traces: an empty object, failed() set and a single critical
// line. Nothing of the part read before the error may come back.
TEST_F(YamlTest, FailsCleanlyOnBadOrHostileText) {
    // Ten anchors, each a list of ten aliases of the one before: 10^10 nodes from 400 bytes.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level multiplies the one before by ten: a holds 10 scalars, b stands for 100, c for
    // 1,000. The text grows by one short line a level, so only a limit on the expanded size can
    // stop it.
    for (char level = 'b'; level <= 'k'; ++level) {
        const char below = static_cast<char>(level - 1);
        laughs += std::string(1, level) + ": &" + level + " [";
        // The std::string around the literal is needed: a char added to a bare literal would move
        // the pointer instead of appending the letter. For level b this gives "*a, *a" and so on,
        // the first item without a comma.
        for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + below;
        laughs += "]\n";
    }
    // Lines and columns count from 1, and a tagged scalar is reported where its tag starts: in "b:
    // !!int abc" that is column 4. An alias inside its own anchor would expand without end, so it
    // meets the depth limit, reported at the alias. The comma list is 2,080,003 bytes long, which
    // allows about 1,032,500 nodes; its 1,040,000 commas exceed that. The text case has 101
    // aliases of a million characters, some 101 MB once copied.
    const std::vector<std::pair<std::string, std::string>> cases{
        // The library's reason, where it found it.
        {"a: [1, 2", "Parsing YAML: (line 1, column 1): end of sequence flow not found"},
        {"a: b\nc: \"d", "Parsing YAML: (line 2, column 6): illegal EOF in scalar"},
        {"a: b\n  c: d", "Parsing YAML: (line 2, column 4): illegal map value"},
        {"a: [1]]", "Parsing YAML: (line 1, column 7): illegal flow end"},
        {"a: *nope", "Parsing YAML: (line 1, column 4): the referenced anchor is not defined"},
        // A text its core tag does not admit.
        {"a: 1\nb: !!int abc", "Parsing YAML: (line 2, column 4): The scalar is not a valid !!int"},
        {"a: !!int 1.5", "Parsing YAML: (line 1, column 4): The scalar is not a valid !!int"},
        {"a: !!float .inf", "Parsing YAML: (line 1, column 4): The scalar is not a !!float that JSON can hold"},
        {"- !!bool maybe", "Parsing YAML: (line 1, column 3): The scalar is not a valid !!bool"},
        {std::string(1'000'000, '['), "Parsing YAML: (line 1, column 1): The YAML document is nested too deeply"},
        {"a:\n  b: &a [*a]", "Parsing YAML: (line 2, column 10): The YAML document is nested too deeply"},
        {laughs, "too many nodes"},
        // The parser would hold some 300 bytes a comma until the list closes: refused before
        // it starts, past a million and one for every 64 bytes.
        {"[" + repeated("1,", 1'040'000) + "1]", "The YAML document holds too many nodes"},
        // A hundred aliases of a megabyte of text: each copies it.
        {"a: &a " + std::string(1'000'000, 'x') + "\nb: [" + repeated("*a, ", 100) + "*a]",
         "The YAML document expands to too much text"},
    };
    for (const auto& [input, message] : cases) {
        log.clear();
        const auto result = parser.yaml(input);
        // Some inputs are over a megabyte long, so only their first 60 characters go into a
        // failure message.
        EXPECT_TRUE(parser.failed()) << input.substr(0, 60);
        EXPECT_THAT(logged(), ElementsAre(HasSubstr(message))) << input.substr(0, 60);
        EXPECT_EQ(log.lines().at(0).first, qel::Log::flag_t::CRITICAL);
        EXPECT_EQ(text(result), "{}");
    }
}

// A string is quoted when its plain form would read as another type, so "Yes" gets quotes and
// "maybe" does not. Non-ASCII letters are written as plain UTF-8 bytes, unescaped.
TEST_F(YamlTest, WritesScalarsSoTheyReadBackAsTheyWere) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\"a\":1}", "a: 1"},
        {"{\"a\":\"1\"}", "a: \"1\""},
        {"{\"a\":\"true\",\"b\":\"Yes\",\"c\":\"OFF\",\"d\":\"null\",\"e\":\"~\",\"f\":\"\",\"g\":\"maybe\"}",
         "a: \"true\"\nb: \"Yes\"\nc: \"OFF\"\nd: \"null\"\ne: \"~\"\nf: \"\"\ng: maybe"},
        {"{\"a\":\"1.5\",\"b\":\"1,5\",\"c\":0.1,\"d\":1e20}",
         "a: \"1.5\"\nb: \"1,5\"\nc: 0.1\nd: 100000000000000000000"},
        {"{\"a\":null,\"b\":false,\"123\":-5}", "a: ~\nb: false\n\"123\": -5"},
        {"[{\"a\":1},2]", "- a: 1\n- 2"},
        {"{\"a\":18446744073709551615,\"b\":-9223372036854775808}", "a: 18446744073709551615\nb: -9223372036854775808"},
        {"{\"\u00e9t\u00e9\":\"\u00e9\"}", "\xC3\xA9t\xC3\xA9: \xC3\xA9"},
    };
    for (const auto& [json, expected] : cases) {
        const auto input = document(json);
        const std::string written = parser.yaml(input);
        EXPECT_EQ(written, expected) << json;
        // Compared with text(input) and not with json, because a number may be spelled differently
        // once parsed: 1e20 is written out as 21 digits here.
        EXPECT_EQ(text(parser.yaml(written)), text(input)) << written;
    }
    // An empty container or a bare scalar at the top gives empty text. The log is not cleared in
    // this test, so the check below covers these refusals and the writes before them.
    for (const char* refused : {"{}", "[]", "5", "\"x\""}) EXPECT_EQ(parser.yaml(document(refused)), "");
    EXPECT_THAT(logged(), IsEmpty());
}

// What a YAML 1.1 or 1.2 reader would take for a number, a boolean, null, a date or a merge
// key is quoted, as a value and as a key; look-alikes stay plain.
TEST_F(YamlTest, QuotesEveryStringAnotherReaderWouldType) {
    const std::vector<std::string> quoted{"0x1F",
                                          "0o17",
                                          "0b101",
                                          "-0x1f",
                                          "1_000",
                                          "1.",
                                          "+1",
                                          ".5",
                                          "-1.5e3",
                                          "1e3",
                                          "1.2.3",
                                          "1:20",
                                          "-12:30:00.5",
                                          ".inf",
                                          "-.Inf",
                                          "+.INF",
                                          ".nan",
                                          ".NaN",
                                          "yes",
                                          "No",
                                          "ON",
                                          "off",
                                          "y",
                                          "N",
                                          "true",
                                          "FALSE",
                                          "null",
                                          "~",
                                          "",
                                          "2014-10-31",
                                          "2001-12-14t21:59:43.10-05:00",
                                          "2001-12-14 21:59:43.10 -5",
                                          "2002-1-2",
                                          "<<",
                                          "=",
                                          "1,5",
                                          "007"};
    // The loop variable hides the text() helper in this scope. Values are built through the
    // RapidJSON API, so the strings need no JSON escaping.
    for (const std::string& text : quoted) {
        rapidjson::Document value(rapidjson::kObjectType);
        value.AddMember("k", rapidjson::Value(text.c_str(), value.GetAllocator()), value.GetAllocator());
        EXPECT_EQ(parser.yaml(value), "k: \"" + text + "\"") << text;
        rapidjson::Document key(rapidjson::kObjectType);
        key.AddMember(rapidjson::Value(text.c_str(), key.GetAllocator()), rapidjson::Value(1), key.GetAllocator());
        // Keys matter as much as values: a plain ~ would read as a null key, and this reader drops
        // such entries.
        EXPECT_EQ(parser.yaml(key), "\"" + text + "\": 1") << text;
    }
    // Near misses of the forms above: 0x1G has a digit that is not hexadecimal, 1e lacks its
    // exponent, 2014-10 lacks a day and Infinity lacks the leading dot. They catch a writer that
    // quotes too much.
    const std::vector<std::string> plain{"hello",   "1 apple",     "12abc", "0x1G", "1.5x", "1e", "e3",       ".",
                                         "2014-10", "2014-10-31x", "yess",  "nil",  "<<a",  "==", "Infinity", "1:2x"};
    for (const std::string& text : plain) {
        rapidjson::Document value(rapidjson::kObjectType);
        value.AddMember("k", rapidjson::Value(text.c_str(), value.GetAllocator()), value.GetAllocator());
        EXPECT_EQ(parser.yaml(value), "k: " + text) << text;
    }
}

// Only the round trip is checked, which leaves the writer free to choose its quoting and escapes.
// The JSON is already compact and holds strings only, so the result can be compared with it
// directly.
TEST_F(YamlTest, StringsThatLookLikeSyntaxReadBackAsStrings) {
    const std::string json = "{\"a\":\"x: y\",\"b\":\"- z\",\"c\":\"line\\nbreak\",\"d\":\"#hash\",\"e\":\"[1]\","
                             "\"f\":\"&anchor\",\"g\":\" padded \",\"h\":\"'\\\"\",\"i\":\"-5\",\"j\":\"NULL\","
                             "\"k: v\":[\"1e5\",\"+7\"]}";
    const std::string written = parser.yaml(document(json));
    EXPECT_EQ(text(parser.yaml(written)), json) << written;
    EXPECT_FALSE(parser.failed());
}

TEST_F(YamlTest, RefusesToWriteADocumentNestedTooDeeply) {
    const rapidjson::Document deep = nestedTooDeeply();
    // Unlike an empty or scalar document, which gives empty text silently, this refusal also sets
    // failed() and logs a line.
    EXPECT_EQ(parser.yaml(deep), "");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("nested too deeply")));
}

} // namespace
