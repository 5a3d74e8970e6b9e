/*
 * Checks the regular expression engine from its public side: a pattern and a list of options are
 * built into a shared expression, which is then run over a text to get a yes or no, the matched
 * strings, or their positions. Built expressions sit in one table used by every engine in the
 * process, so tests that count entries also see what earlier tests left there. Error text belongs
 * to the engine that ran the call and stays until another failure replaces it. The last tests run
 * shared expressions from eight threads at once, with one common engine and then with one engine
 * per thread.
 */
#include "sys/regexp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qel::RegExp;
using option_t = RegExp::option_t;

// Turns a bare number into an option, so that the cases below can pass values that the engine is
// expected to ignore.
option_t raw(uint8_t value) { return static_cast<option_t>(value); }

TEST(RegExp, CacheSharesOneExpressionPerFlagSet) {
    RegExp regexp;
    const std::string pattern = "h(e)llo";
    const auto first = regexp.build(pattern, {option_t::UTF, option_t::ICASE});
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);

    struct Case {
        std::vector<option_t> options;
        bool same;
    };
    // The options act as a set: order, repeats and ignored values leave the key unchanged, while
    // one more or one fewer effective option gives another key. `first` stays held throughout, so
    // its entry cannot be freed between cases.
    const Case cases[] = {
        {{option_t::ICASE, option_t::UTF, option_t::UTF}, true},    // order and repetition
        {{raw(1), option_t::UTF, option_t::ICASE}, true},           // 1 adds nothing
        {{raw(0), option_t::UTF, option_t::ICASE, raw(200)}, true}, // nor 0 or above 8
        {{option_t::UTF}, false},
        {{option_t::UTF, option_t::ICASE, option_t::NOTEMPTY}, false}, // its own key
    };
    for (const auto& c : cases) {
        const auto again = regexp.build(pattern, c.options);
        ASSERT_TRUE(again);
        // This compares pointers: equal means the very same object came out of the table, not
        // merely an expression that matches alike.
        EXPECT_EQ(again == first, c.same) << c.options.size();
    }
}

TEST(RegExp, NotEmptyOptionMatchesLikeWithout) {
    RegExp regexp;
    const auto plain = regexp.build("b+", {option_t::UTF});
    const auto notEmpty = regexp.build("b+", {option_t::UTF, option_t::NOTEMPTY});
    ASSERT_TRUE(plain && notEmpty);
    EXPECT_NE(plain, notEmpty);
    EXPECT_EQ(regexp.exec("abbc", plain), regexp.exec("abbc", notEmpty));
}

TEST(RegExp, ExpressionsAreSharedAcrossEngines) {
    RegExp one;
    RegExp other;
    const auto first = one.build("sh(a)red-across", {option_t::UTF});
    ASSERT_TRUE(first);
    // `first` is still held here, so the second engine has to find that object in the common table
    // instead of compiling its own.
    EXPECT_EQ(other.build("sh(a)red-across", {option_t::UTF}), first);
    // Matched through another engine, failures land in that engine's error text alone.
    EXPECT_EQ(other.exec("xsharedacross sharedzacross shared-across", first),
              (std::vector<std::string>{"shared-across", "a"}));
    EXPECT_FALSE(other.test("nothing", first));
    // The failed match ran through `other`, so the text lands there; `one` only built the
    // expression and keeps an empty error text.
    EXPECT_EQ(other.error(), "match failed");
    EXPECT_EQ(one.error(), "");
}

TEST(RegExp, ReleasedExpressionIsKeptThenCompiledAnewUnderOneEntry) {
    RegExp regexp;
    auto first = regexp.build("x+y", {option_t::UTF});
    ASSERT_TRUE(first);
    const size_t entries = RegExp::cached();
    // A weak pointer watches without owning. A second shared pointer here would keep the
    // expression alive, and it could not be seen to expire further down.
    std::weak_ptr<RegExp::Expression> watch = first;
    first.reset();
    // Nobody holds it, but it is among the newest: the next build takes it as it is.
    EXPECT_FALSE(watch.expired());
    // The pointer that build returns dies at the end of this statement, so the expression is
    // unheld again when the loop below starts to push it out.
    EXPECT_EQ(regexp.build("x+y", {option_t::UTF}), watch.lock());
    EXPECT_EQ(RegExp::cached(), entries);

    // Once KEPT newer unheld expressions were built, it is freed, and building its key
    // compiles it anew under the one entry.
    for (size_t i = 0; i <= RegExp::KEPT; ++i) ASSERT_TRUE(regexp.build("released-" + std::to_string(i) + "z", {}));
    // The loop bound is inclusive, so KEPT + 1 unheld expressions have followed, which is enough
    // to push "x+y" out.
    EXPECT_TRUE(watch.expired());
    EXPECT_LE(RegExp::cached(), RegExp::KEPT);
    // `second` is held until the end of the test, which is what protects it from the next round of
    // builds.
    const auto second = regexp.build("x+y", {option_t::UTF});
    ASSERT_TRUE(second);
    EXPECT_TRUE(regexp.test("axxyb", second));
    EXPECT_EQ(regexp.build("x+y", {option_t::UTF}), second);
    EXPECT_LE(RegExp::cached(), RegExp::KEPT);

    // Held expressions are never freed, however many others come after them.
    for (size_t i = 0; i <= RegExp::KEPT; ++i) ASSERT_TRUE(regexp.build("later-" + std::to_string(i) + "z", {}));
    EXPECT_EQ(regexp.build("x+y", {option_t::UTF}), second);
    // The limit is one higher than before: up to KEPT unheld expressions, plus the held `second`.
    EXPECT_LE(RegExp::cached(), RegExp::KEPT + 1);
}

TEST(RegExp, BuildFailuresAndErrorText) {
    RegExp regexp;
    EXPECT_FALSE(regexp.build("(", {option_t::UTF}));
    const std::string compileError = regexp.error();
    // The pattern is one byte long and its group is still open at the end, so the compiler reports
    // offset 1. The next check wants that number to be the last character, with nothing added
    // after it.
    EXPECT_NE(compileError.find("at offset 1"), std::string::npos) << compileError;
    EXPECT_EQ(compileError.back(), '1');
    const size_t entries = RegExp::cached();
    EXPECT_FALSE(regexp.build("(", {option_t::UTF}));
    EXPECT_EQ(RegExp::cached(), entries); // nothing cached for a failed pattern

    EXPECT_FALSE(regexp.build("", {option_t::UTF}));
    EXPECT_EQ(regexp.error(), compileError); // empty pattern leaves the text alone

    // A later success does not clear the text either.
    const auto fine = regexp.build("a", {});
    ASSERT_TRUE(fine);
    EXPECT_TRUE(regexp.test("a", fine));
    EXPECT_EQ(regexp.error(), compileError);
}

TEST(RegExp, TestRefusesEmptyMatchesAndEmptyInput) {
    RegExp regexp;
    const auto star = regexp.build("a*", {});
    ASSERT_TRUE(star);
    RegExp::expression_t none;

    EXPECT_FALSE(regexp.test("", star));
    EXPECT_FALSE(regexp.test("bbb", none));
    // The text is given as a pointer and a size, and either one is enough to refuse the call: a
    // null pointer with size 3 here, a valid pointer with size 0 below.
    EXPECT_FALSE(regexp.test(nullptr, 3, star));
    EXPECT_FALSE(regexp.test("bbb", 0, star));
    EXPECT_EQ(regexp.error(), ""); // none of those touch the error text

    // "a*" can match nothing at offset 0, but an empty match does not count, so the call fails
    // and, unlike the refusals above, writes the error text.
    EXPECT_FALSE(regexp.test("bbb", star)); // only empty matches there
    EXPECT_EQ(regexp.error(), "match failed");
    // The search has to go on past the empty match at offset 0 to reach the "a" at offset 1.
    EXPECT_TRUE(regexp.test("bab", star));
    EXPECT_TRUE(regexp.exec("bbb", star).empty());
    EXPECT_TRUE(regexp.match("bbb", star).empty());
}

TEST(RegExp, ExecAndMatchReportGroups) {
    RegExp regexp;
    const auto expression = regexp.build("(a)(x)?(b)", {option_t::UTF});
    ASSERT_TRUE(expression);
    EXPECT_EQ(expression->groups(), 3u);
    // The unset group 2 keeps its place as an empty string, so an index into the result is also
    // the group number.
    EXPECT_EQ(regexp.exec("zab", expression), (std::vector<std::string>{"ab", "a", "", "b"}));
    // Positions are offset and length, unlike Program::group, which gives start and end: "ab" in
    // "zab" is {1, 2} here and (1, 3) there. An unset group is {0, 0}.
    EXPECT_EQ(regexp.match("zab", expression), (std::vector<RegExp::position_t>{{1, 2}, {1, 1}, {0, 0}, {2, 1}}));
    EXPECT_TRUE(regexp.exec("zzz", expression).empty());
}

TEST(RegExp, OptionsChangeMatching) {
    RegExp regexp;
    struct Case {
        std::string pattern;
        std::vector<option_t> options;
        std::string text;
        std::string whole; // "" when nothing matches
    };
    // Most pairs run one pattern with and without an option. UNGREEDY makes "a+" stop after one
    // letter, and NEWLINE lets "^b$" match the middle line. In the last row UTF makes each
    // two-byte letter one character, so ICASE can fold it: the first letter is skipped and the
    // other three match.
    const Case cases[] = {
        {"abc", {}, "xABCx", ""},
        {"abc", {option_t::ICASE}, "xABCx", "ABC"},
        {"a.b", {}, "a\nb", ""},
        {"a.b", {option_t::DOTALL}, "a\nb", "a\nb"},
        {"a+", {option_t::UNGREEDY}, "aaa", "a"},
        {"^b$", {}, "a\nb\nc", ""},
        {"^b$", {option_t::NEWLINE}, "a\nb\nc", "b"},
        {"д+", {option_t::UTF, option_t::ICASE}, "яДДд", "ДДд"},
    };
    for (const auto& c : cases) {
        const auto expression = regexp.build(c.pattern, c.options);
        ASSERT_TRUE(expression) << c.pattern;
        const auto found = regexp.exec(c.text, expression);
        // An empty result has no element 0, so it is turned into an empty string before the
        // comparison.
        EXPECT_EQ(found.empty() ? std::string() : found[0], c.whole) << c.pattern;
    }
}

TEST(RegExp, NoSubReportsNoGroups) {
    RegExp regexp;
    const auto expression = regexp.build("(a)(b)", {option_t::NOSUB});
    ASSERT_TRUE(expression);
    EXPECT_TRUE(regexp.test("xab", expression));
    EXPECT_FALSE(regexp.test("xba", expression));
    // The result still has three entries, the whole match and two groups, but all are blank. A
    // match therefore shows in the size of the vector, not in its strings.
    EXPECT_EQ(regexp.exec("xab", expression), (std::vector<std::string>(3)));
}

TEST(RegExp, SubjectEndsAtSizeOrFirstZeroByte) {
    RegExp regexp;
    const auto abc = regexp.build("abc", {});
    const auto cd = regexp.build("cd", {});
    const auto end = regexp.build("b$", {});
    ASSERT_TRUE(abc && cd && end);

    // Exactly `size` bytes with no terminator: nothing past them may be read.
    const std::string subject = "xxabcdef";
    for (size_t size = 1; size <= subject.size(); ++size) {
        // The heap block is exactly as long as the text, so a memory checker can notice a read one
        // byte too far.
        auto bytes = std::make_unique<char[]>(size);
        std::memcpy(bytes.get(), subject.data(), size);
        // "abc" takes up bytes 2 to 4 of the subject, so 5 is the first size that holds all of it.
        const bool fits = size >= 5;
        EXPECT_EQ(regexp.test(bytes.get(), size, abc), fits) << size;
        const auto found = regexp.exec(bytes.get(), size, abc);
        EXPECT_EQ(found.empty(), !fits) << size;
        if (fits) {
            EXPECT_EQ(regexp.match(bytes.get(), size, abc)[0], RegExp::position_t(2, 3));
        }
    }
    // The size is the end of the subject, so "$" matches there.
    EXPECT_TRUE(regexp.test("ab-", 2, end));

    // The length is given because a string built from the literal alone would end at the zero
    // byte.
    const std::string zero("ab\0cd", 5);
    // The engine ends the text at the first zero byte, so "cd" behind it is out of reach.
    // Program::run differs: it treats a zero byte as ordinary text.
    EXPECT_FALSE(regexp.test(zero, cd));
    EXPECT_TRUE(regexp.test(zero, regexp.build("ab", {})));
}

TEST(RegExp, ExpressionFlag) {
    RegExp::Expression expression;
    EXPECT_FALSE(expression);
    expression = true;
    EXPECT_TRUE(expression);
    expression = false; // never compiled: must not be freed on destruction
    EXPECT_FALSE(expression);

    RegExp regexp;
    // A pointer that is set but leads to an expression that was never compiled has to be refused
    // just like an empty one.
    EXPECT_FALSE(regexp.test("abc", std::make_shared<RegExp::Expression>()));
}

TEST(RegExp, EightThreadsShareOneEngine) {
    RegExp regexp;
    const auto shared = regexp.build("([a-z]+)-(\\d+)", {option_t::UTF});
    ASSERT_TRUE(shared);
    // Threads only count mismatches here, and the main thread checks the total once after the
    // joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop goes on changing it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Numbers do not overlap between threads, as `i` stays below 2000: thread 3 at
                // step 5 uses 300005. A group that came from another thread's match would
                // therefore show up as wrong.
                const std::string number = std::to_string(t * 100000 + i);
                const std::string text = "  word-" + number + " tail";
                const auto found = regexp.exec(text, shared);
                if (found.size() != 3 || found[1] != "word" || found[2] != number) ++wrong;
                const auto spans = regexp.match(text, shared);
                if (spans.size() != 3 || spans[0].first != 2) ++wrong;
                if (regexp.test("nothing here", shared)) ++wrong;
                // Building while others match: same key, same expression.
                if (i % 100 == 0 && regexp.build("([a-z]+)-(\\d+)", {option_t::UTF}) != shared) ++wrong;
                if (i % 100 == 0) {
                    // Each thread also builds a pattern of its own, so different keys enter the
                    // table while other threads match.
                    const auto own = regexp.build("t" + std::to_string(t) + "x", {});
                    if (!own || !regexp.test("at" + std::to_string(t) + "xb", own)) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One expression from the table matched at once by threads that each hold their own engine,
// past the runs that earn it the JIT: every thread sees its own groups.
TEST(RegExp, ThreadsWithTheirOwnEnginesMatchOneExpression) {
    const std::string pattern = "(\\d+)-([a-z]+)(?:-(x))?";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            RegExp own;
            const auto shared = own.build(pattern, {option_t::UTF});
            if (!shared) ++wrong;
            for (int i = 0; i < 2000 && shared; ++i) {
                const std::string number = std::to_string(t * 100000 + i);
                // The optional last group is set in every other text. With i = 1, thread 0
                // searches "at 1-word-y end" and must get "1-word", "1", "word" and an empty
                // string; an "x" left over from the run before would be caught.
                const bool marked = i % 2 == 0;
                const std::string text = "at " + number + "-word" + (marked ? "-x" : "-y") + " end";
                const auto found = own.exec(text, shared);
                if (found != std::vector<std::string>{number + "-word" + (marked ? "-x" : ""), number, "word",
                                                      marked ? "x" : ""})
                    ++wrong;
                if (own.test("none here", shared)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
