// A long block sequence reads in slices on threads of their own; whatever a cut between two
// slices could break, the document and the messages stay what one reading in one piece gives.

#include "converter_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using YamlSlicesTest = Converter;

// Texts past two slices' worth (a slice is at least 1 MiB), of long lines: few nodes to build.
constexpr std::size_t kLong = 2'200'000;
const std::string kPad(100, 'p');

// Entries from make(i) until the text is long enough, with the JSON they read as.
struct Sequence {
    std::string text;
    std::string json = "[";
};

Sequence sequence(const std::function<std::pair<std::string, std::string>(std::size_t)>& make) {
    Sequence out;
    for (std::size_t i = 0; out.text.size() < kLong; ++i) {
        const auto [text, json] = make(i);
        out.text += text;
        out.json += (i == 0 ? "" : ",") + json;
    }
    out.json += "]";
    return out;
}

TEST_F(YamlSlicesTest, ReadsAsInOnePieceWhereverTheCutFalls) {
    const std::vector<std::pair<std::string, Sequence>> cases{
        // A line at the first column that is inside a quote, not an entry.
        {"quotes over two lines", sequence([](std::size_t i) {
             const std::string n = std::to_string(i);
             return std::pair{"- \"" + n + kPad + "\n- x\"\n", "\"" + n + kPad + " - x\""};
         })},
        {"single quotes", sequence([](std::size_t i) {
             const std::string n = std::to_string(i);
             return std::pair{"- '" + n + kPad + "\n- x'\n", "\"" + n + kPad + " - x\""};
         })},
        // Aliases of the entry before: a cut between them leaves one without its anchor.
        {"aliases", sequence([](std::size_t i) {
             const std::string n = std::to_string(i);
             return std::pair{"- &a" + n + " {k: " + n + "}  # " + kPad + "\n- *a" + n + "\n",
                              "{\"k\":" + n + "},{\"k\":" + n + "}"};
         })},
        {"comments, blank lines, Windows line ends", sequence([](std::size_t i) {
             const std::string n = std::to_string(i);
             return std::pair{"# " + kPad + "\r\n\r\n-\r\n  - " + n + "\r\n", "[" + n + "]"};
         })},
    };
    for (const auto& [what, expected] : cases) {
        log.clear();
        EXPECT_EQ(text(parser.yaml(expected.text)), expected.json) << what;
        EXPECT_FALSE(parser.failed()) << what;
        EXPECT_THAT(logged(), IsEmpty()) << what;
    }
}

TEST_F(YamlSlicesTest, FailsAsInOnePiece) {
    const std::string entries = sequence([](std::size_t) {
                                    return std::pair{"- x  # " + kPad + "\n", std::string()};
                                }).text;
    const auto lines = static_cast<std::size_t>(std::count(entries.begin(), entries.end(), '\n'));
    // Aliases that the first slice and the last could each afford, but not both together.
    std::string list = "[x";
    for (int i = 1; i < 1000; ++i) list += ", x";
    std::string aliases = "[*l";
    for (int i = 1; i < 1000; ++i) aliases += ", *l";
    const std::string spender = "- &l " + list + "]\n- " + aliases + "]\n- " + aliases + "]\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {entries + "- a\n  b: c\n",
         "Parsing YAML: (line " + std::to_string(lines + 2) + ", column 4): illegal map value"},
        {entries + "- !!int abc\n",
         "Parsing YAML: (line " + std::to_string(lines + 1) + ", column 3): The scalar is not a valid !!int"},
        {spender + entries + spender, "The YAML document expands to too many nodes"},
    };
    for (const auto& [input, message] : cases) {
        log.clear();
        EXPECT_EQ(text(parser.yaml(input)), "{}") << message;
        EXPECT_TRUE(parser.failed()) << message;
        EXPECT_THAT(logged(), ElementsAre(HasSubstr(message)));
    }
    // A second document is named as ever.
    log.clear();
    parser.yaml(entries + "---\n- y\n");
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("holds 1 more document after the first")));
}

} // namespace
