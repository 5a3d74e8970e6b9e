// RegExp::Program: the leftmost match whatever search the pattern gets (anchored, from line
// starts, behind the look-ahead, interpreted), the run results and the group offsets.
#include "sys/regexp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qel::RegExp;
using option_t = RegExp::option_t;
using result_t = RegExp::result_t;

TEST(RegExpProgram, FindsTheLeftmostMatch) {
    struct Case {
        const char* pattern;
        std::vector<option_t> options;
        std::string text;
        std::string whole; // "" when nothing matches
    };
    const Case cases[] = {
        // Alternatives of unequal length before a repeat: the library's JIT start search
        // passes over these starts.
        {"(?:a|)a*a", {}, "ab", "a"},
        {"(a|)(a*)(a)", {}, "xab", "a"},
        {"(?:ab|a)a*?[^a]a*a*[^a]", {}, "-bab1", "ab1"},
        {"(?:a|b|)(a*)b", {option_t::UTF}, "a- %ca1-ba", "b"},
        // A look-ahead first: the interpreter's start search passed over these.
        {"(?=b)x?b+", {}, "1xbaaxc", "b"},
        {"(?=b)a*b+", {}, "ba", "b"},
        // Tried at each line start.
        {"(?m)^(?:ab|a)a*?a", {}, "axab\naab", "aa"},
        {".*c", {}, "ab\nxxc\n", "xxc"},
        {".*zz", {}, std::string(20000, 'x') + "z", ""},
        {"(?m)^\\d+$", {option_t::UTF}, "x\n12\n", "12"},
        // Anchored by the first item, and \G, which line starts must not move.
        {"^ab", {}, "xab", ""},
        {"(?m)^b|\\Gx", {}, "a\nb", "b"},
        // A setting in front, and a pattern ending in a comment (run as written).
        {"(*UTF)(?=b)(a|)b+", {}, "-%\n 1Дab ", "b"},
        {"(?x)b+ # comment", {}, "abbc", "bb"},
        // Never an empty match.
        {"a*", {}, "bab", "a"},
        {"(?:)", {}, "abc", ""},
    };
    for (const auto& c : cases) {
        RegExp::Program program;
        ASSERT_EQ(program.compile(c.pattern, c.options), "") << c.pattern;
        const result_t result = program.run(c.text.data(), c.text.size());
        if (c.whole.empty()) {
            EXPECT_EQ(result, result_t::NOMATCH) << c.pattern;
            continue;
        }
        ASSERT_EQ(result, result_t::MATCH) << c.pattern;
        const auto [start, end] = program.group(0);
        EXPECT_EQ(c.text.substr(start, end - start), c.whole) << c.pattern;
    }
}

TEST(RegExpProgram, GroupsAndResults) {
    RegExp::Program program;
    EXPECT_FALSE(program.compiled());
    EXPECT_EQ(program.run("a", 1), result_t::FAILED);
    EXPECT_EQ(program.compile("(", {}), "unbalanced () at offset 1");
    EXPECT_FALSE(program.compiled());

    ASSERT_EQ(program.compile("(a)(x)?(b)", {option_t::UTF}), "");
    EXPECT_EQ(program.groups(), 3u);
    ASSERT_EQ(program.run("zab", 3), result_t::MATCH);
    using span = std::pair<size_t, size_t>;
    EXPECT_EQ(program.group(0), span(1, 3));
    EXPECT_EQ(program.group(2), span(RegExp::Program::unset, RegExp::Program::unset));
    EXPECT_EQ(program.group(3), span(2, 3));
    EXPECT_EQ(program.group(4), span(RegExp::Program::unset, RegExp::Program::unset));

    // Exactly the given bytes: a zero byte is text like any other.
    const std::string zero("a\0b", 3);
    ASSERT_EQ(program.compile("\\x00b", {}), "");
    EXPECT_EQ(program.run(zero.data(), zero.size()), result_t::MATCH);
    EXPECT_EQ(program.run(zero.data(), 2), result_t::NOMATCH);

    ASSERT_EQ(program.compile("a", {option_t::UTF}), "");
    EXPECT_EQ(program.run("b\xff", 2), result_t::INVALID);
    ASSERT_EQ(program.compile("(a+)+$", {}), "");
    const std::string runaway = std::string(40, 'a') + "b";
    EXPECT_EQ(program.run(runaway.data(), runaway.size()), result_t::LIMIT);

    EXPECT_STREQ(RegExp::Program::message(result_t::NOMATCH), "match failed");
    EXPECT_STREQ(RegExp::Program::message(result_t::LIMIT), "failed to get memory");
    EXPECT_STREQ(RegExp::Program::message(result_t::INVALID), "bad argument");
}

} // namespace
