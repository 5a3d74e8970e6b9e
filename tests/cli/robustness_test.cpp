// Hostile inputs run through ezo as a process: each must end within its time, and either
// succeed or fail with a clear message and exit code 1, never crash, hang or run out of memory.
#include "support/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ezo::test::Run;
using ezo::test::TempDir;
using ::testing::HasSubstr;

// Sanitizers reserve far more address space than a process uses, so memory caps hold only
// in a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCapsMemory = false;
#else
// When this is false, check() passes over the rows that set a memory cap; the rows without one
// still run.
constexpr bool kCapsMemory = true;
#endif

// The last two members have defaults, so a row may stop after err, as the flood case in HostileXml
// does.
struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    int code;             // 0 or 1
    // With "" check() does not look at standard error at all, so such a row passes even if a
    // warning is written.
    std::string err;      // a text standard error must hold; "" for none
    // An empty value means unchecked, so a row cannot demand that standard output be empty.
    std::string out = ""; // standard output exactly, when not empty
    long memory = 0;      // an address-space cap in bytes, 0 for none
};

// The final size is reserved first, so building megabytes of input does not copy the text again
// and again. A count of 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Under timeout(1), and prlimit(1) for a memory cap: a hang ends with 124, a blow-up with
// a failed allocation or a signal.
ezo::test::Result launch(const Case& c) {
    Run run;
    run.input = c.input;
    run.program = "/usr/bin/timeout";
    // The limit is 120 seconds. When it is not reached, timeout hands on the exit code of the
    // command it ran, so the 0 or 1 that check() compares is ezo's own.
    run.args = {"120", ezo::test::binary()};
    if (c.memory != 0) {
        run.program = "/usr/bin/prlimit";
        // prlimit sets the cap and then starts timeout, which starts ezo. Resource limits are
        // inherited by child processes, so the cap reaches ezo through both.
        run.args = {"--as=" + std::to_string(c.memory), "/usr/bin/timeout", "120", ezo::test::binary()};
    }
    // The row's own arguments go last, behind the path of the binary; placed earlier they would be
    // read as arguments of timeout or prlimit.
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    return ezo::test::run(run);
}

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A case about memory shows nothing without its cap.
        if (c.memory != 0 && !kCapsMemory) continue;
        const auto result = launch(c);
        // EXPECT rather than ASSERT lets the remaining rows run after a failure. The excerpt is
        // cut so that a flood of errors does not fill the test log.
        EXPECT_EQ(result.code, c.code) << c.what << "\n" << result.err.substr(0, 2000);
        if (!c.err.empty()) {
            EXPECT_THAT(result.err, HasSubstr(c.err)) << c.what;
        }
        if (!c.out.empty()) {
            // Comparing inside EXPECT_TRUE keeps gtest from printing both strings, which can hold
            // hundreds of thousands of characters; 200 of them are shown instead.
            EXPECT_TRUE(result.out == c.out) << c.what << ": " << result.out.substr(0, 200);
        }
    }
}

using ezo::test::put;

const std::vector<std::string> xmlToJson{"--from=xml", "--to=json"};

TEST(Robustness, HostileXml) {
    // Entity a is "lol", and each of the nine entities b to j refers ten times to the one before
    // it. Expanding &j; would thus give 10^9 copies, some 3 GB, from a few hundred bytes of input.
    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"lol\">";
    for (char level = 'b'; level <= 'j'; ++level)
        laughs +=
            std::string("<!ENTITY ") + level + " \"" + repeated(std::string("&") + char(level - 1) + ";", 10) + "\">";
    laughs += "]><r>&j;</r>";
    // One entity of 50 000 characters, referenced 50 000 times below, would expand to 2.5 billion
    // characters from about 200 KB of input. No entity refers to another here, so a check on
    // nested references alone would not stop it.
    const std::string wide = "<!DOCTYPE r [<!ENTITY a \"" + std::string(50000, 'x') + "\">]>";
    std::string names;
    // Every element has a name of its own, unlike the flood further down, which repeats a single
    // name and must succeed.
    for (int i = 0; i < 200000; ++i) names += "<n" + std::to_string(i) + "/>";
    std::string attributes;
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
    // In the deep nesting row, column 772 follows 257 opening tags of three characters each (3 *
    // 257 = 771), so parsing stops there and not after all 100 000.
    check({
        {"entities of entities", xmlToJson, laughs, 1,
         "Parsing XML: (line 1, column 4): Detected an entity reference loop"},
        {"a long entity referenced often", xmlToJson, wide + "<r>" + repeated("&a;", 50000) + "</r>", 1,
         "The XML entities expand too far"},
        {"the same in an attribute", xmlToJson, wide + "<r b=\"" + repeated("&a;", 50000) + "\"/>", 1,
         "The XML entities expand too far"},
        {"many distinct names", xmlToJson, "<r>" + names + "</r>", 1, "The XML document holds too many distinct names"},
        {"many attributes", xmlToJson, "<r" + attributes + "/>", 1, "a tag holds more than 256 attributes"},
        {"deep nesting", xmlToJson, repeated("<a>", 100000) + repeated("</a>", 100000), 1,
         "Parsing XML: (line 1, column 772): Excessive depth in document"},
    });
    // Each recoverable error once reached standard error with a piece of the text: 200 000
    // undeclared prefixes made some 40 MB of it.
    const auto flood = launch({"undeclared prefixes", xmlToJson, "<r>" + repeated("<p:a/>", 200000) + "</r>", 0, ""});
    // This run bypasses check() because it needs an upper bound on standard error, which a Case
    // cannot express.
    EXPECT_EQ(flood.code, 0);
    EXPECT_EQ(flood.out, "{\"r\":{\"p:a\":[" + repeated("true,", 199999) + "true]}}\n");
    // At some 200 bytes for each error, only a handful of messages fit, so nearly all of the 200
    // 000 have to be held back.
    EXPECT_LT(flood.err.size(), 1000u);
}

TEST(Robustness, HostileJsonYamlAndIni) {
    // The list a holds ten scalars, and each of the ten levels b to k lists the level before it
    // ten times, so k alone stands for 10^11 scalars. Each anchor is written before the line that
    // refers to it, as YAML requires.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'k'; ++level) {
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(level - 1);
        bomb += "]\n";
    }
    std::string sections;
    for (int i = 0; i < 1'500'000; ++i) sections += "[s" + std::to_string(i) + "]\n";
    // The aliased scalar has a million characters and 100 001 aliases, about 100 GB when written
    // out. The INI sections are legal input and must convert: 900 000 000 bytes over 1.5 million
    // sections leaves 600 bytes of address space for each, the program itself included.
    check({
        {"deep JSON", {"--from=json", "--to=yaml"}, repeated("[", 1'000'000), 1, "nested too deeply"},
        {"JSON with bad bytes", {"--from=json", "--to=json"}, "[\"\xFF\xFE\", 1e999999]", 1, "Number too big"},
        {"alias bomb", {"--from=yaml", "--to=json"}, bomb, 1, "too many nodes"},
        {"self alias", {"--from=yaml", "--to=json"}, "&a [*a]", 1, "nested too deeply"},
        {"aliases of a long scalar",
         {"--from=yaml", "--to=json"},
         "a: &a " + std::string(1'000'000, 'x') + "\nb: [" + repeated("*a,", 100000) + "*a]",
         1,
         "The YAML document expands to too much text"},
        {"a huge flow list",
         {"--from=yaml", "--to=json"},
         "[" + repeated("1,", 1'500'000) + "1]",
         1,
         "The YAML document holds too many nodes"},
        {"deep YAML",
         {"--from=yaml", "--to=json"},
         repeated("[", 100000),
         1,
         "Parsing YAML: (line 1, column 1): The YAML document is nested too deeply"},
        {"many INI sections", {"--from=ini", "--to=json"}, sections, 0, "", "", 900'000'000},
        {"a long INI line", {"--from=ini", "--to=json"}, "[s]\nk=" + std::string(20'000'000, 'x'), 0, ""},
    });
}

TEST(Robustness, HostileDateFormatsAndConfiguration) {
    const TempDir dir;
    // The format is a million characters long, and each "%:" in it comes out as a single ":",
    // hence the 500 000 colons expected below. The closing brace is added when the file is
    // written.
    std::string members = "{\"work\":{\"formatDate\":\"" + repeated("%:", 500000) + "\"}";
    for (int i = 0; i < 200000; ++i) members += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    put(dir.file("config.json"), members + "}");
    const std::string stamp = "1700000000000";
    const std::vector<std::string> date{"--from=timestamp", "--to=date", "--date"};
    // The arguments are taken by value, so the shared list stays as it was for the next row.
    auto with = [](std::vector<std::string> args, const std::string& more) {
        args.push_back(more);
        return args;
    };
    // The format on the command line is shorter than the one in the file because Linux limits a
    // single argument to 128 KiB; 60 000 pairs take 120 000 bytes and still fit.
    check({
        {"a format of many \"%:\"", with(date, "--formatDate=" + repeated("%:", 60000)), stamp, 0, "",
         std::string(60000, ':') + "\n"},
        {"a configuration of many members and a long format", with(date, "--config=" + dir.file("config.json")), stamp,
         0, "", std::string(500000, ':') + "\n"},
        {"the long format as the log's, with a failing conversion",
         {"--from=json", "--to=json", "--config=" + dir.file("config.json")},
         "{",
         1,
         "Parsing JSON"},
    });
}

TEST(Robustness, HostileGrokFiles) {
    const TempDir dir;
    // The expression is valid and matches "42", so the failure can come only from the patterns
    // file.
    put(dir.file("expression"), "%{INT:n}\n");
    put(dir.file("deep.json"), std::string(2'000'000, '['));
    const std::vector<std::string> grok{"--from=grok", "--to=json", "--express=" + dir.file("expression")};
    auto with = [](std::vector<std::string> args, const std::string& more) {
        args.push_back(more);
        return args;
    };
    check({
        {"a patterns file of nested brackets", with(grok, "--patterns=" + dir.file("deep.json")), "42", 1,
         "Patterns JSON"},
    });
}

} // namespace
