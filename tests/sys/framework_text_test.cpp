/*
 * Checks the text side of Framework: classes of text, changes of case, comparing, searching,
 * splitting, joining, replacing, key and value pairs, formatting, and conversion between
 * encodings. Rows of input and expected output are run through the narrow overloads, and in many
 * tests through the wide ones too. Methods that come in a changing and a read-only form are
 * checked for both the result and the identity of the argument. Where a failure is logged, stderr
 * is captured around the call. The tests use the default locale of the fixture, except for one
 * that builds its own objects.
 */
#include "sys/framework.hpp"
#include "sys/framework/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qel::Framework;
using check_t = Framework::check_t;
using transform_t = Framework::transform_t;
using codepage_t = Framework::codepage_t;

// GoogleTest builds a new fixture for each TEST_F, so domain zones set in one test do not reach
// the next. The member is not const because some of the methods change it.
class FrameworkText : public ::testing::Test {
protected:
    Framework framework;
};

TEST_F(FrameworkText, ClassesOfText) {
    struct Case {
        std::string text;
        check_t check;
        bool expected;
    };
    // Some rows hold outcomes that the name of a class does not suggest. As DECIMAL, "3" passes
    // but "12" does not, and "1e-5" passes but "1E5" and "1.5e3" do not. LATIN allows a single
    // hyphen or apostrophe between letters and one closing exclamation or question mark.
    const Case cases[] = {
        {"   ", check_t::CONTAINS_SPACE, false}, // decided on the trimmed text
        {" a", check_t::CONTAINS_SPACE, false},
        {"a b", check_t::CONTAINS_SPACE, true},
        {"+5", check_t::NUMBER, true},
        {" 42 ", check_t::NUMBER, true},
        {"7", check_t::NUMBER, true},
        {"+", check_t::NUMBER, false},
        {"5-", check_t::NUMBER, false},
        {"+-5", check_t::NUMBER, false},
        {"+-5.3", check_t::DECIMAL, true}, // its integer part "-5" is a number
        {"1 . 5", check_t::DECIMAL, true},
        {"1.-5", check_t::DECIMAL, true}, // each part may carry its own sign
        {"-.5", check_t::DECIMAL, false}, // no separator right after the sign
        {"-1,5", check_t::DECIMAL, true},
        {"1e-5", check_t::DECIMAL, true},
        {"3", check_t::DECIMAL, true},
        {"1.000.000", check_t::DECIMAL, false},
        {"1E5", check_t::DECIMAL, false},
        {"1.5e3", check_t::DECIMAL, false},
        {".5", check_t::DECIMAL, false},
        {"5.", check_t::DECIMAL, false},
        {"12", check_t::DECIMAL, false},
        {"rock-n-roll", check_t::LATIN, true},
        {"a!", check_t::LATIN, true},
        {"abc?", check_t::LATIN, true},
        {"ab-!", check_t::LATIN, true},
        {"don't stop", check_t::LATIN, true},
        {"a", check_t::LATIN, true},
        {"rock--roll", check_t::LATIN, false},
        {"-abc", check_t::LATIN, false},
        {"abc-", check_t::LATIN, false},
        {"don''t", check_t::LATIN, false},
        {"!", check_t::LATIN, false},
        {"abc1", check_t::LATIN, false},
        {"мир", check_t::LATIN, false},
        {std::string("a\0\xFF", 3), check_t::UTF8, true}, // nothing after a zero byte is read
        {"Привет, 😀", check_t::UTF8, true},
        {"\xC0\xAF", check_t::UTF8, false},         // overlong '/'
        {"\xED\xA0\x80", check_t::UTF8, false},     // encoded surrogate
        {"\xF4\x90\x80\x80", check_t::UTF8, false}, // above U+10FFFF
        {"ab\xE2\x82", check_t::UTF8, false},       // cut short
        {"\xFF", check_t::UTF8, false},
        {"a b~", check_t::PRINTABLE, true},
        {"a\x01", check_t::PRINTABLE, false},
        {"ABC-1", check_t::UPPER, true},
        {"AbC", check_t::UPPER, false},
        {"abc-1", check_t::LOWER, true},
        {"abC", check_t::LOWER, false},
        {"ab3", check_t::CONTAINS_DIGIT, true},
        {"abc", check_t::CONTAINS_DIGIT, false},
        {"123a", check_t::CONTAINS_LATIN, true},
        {"123", check_t::CONTAINS_LATIN, false},
        {"see http://x.org/ now", check_t::URL, true},
        {"plain words", check_t::URL, false},
        {"abc", check_t::NONE, false},
        {"abc", static_cast<check_t>(12), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework.is(c.text, c.check), c.expected) << "'" << c.text << "' " << static_cast<int>(c.check);
    // Empty text belongs to no class, whatever the check; 12 lies past the last valid one and is
    // included on purpose.
    for (int check = 0; check <= 12; ++check) {
        EXPECT_FALSE(framework.is(std::string(), static_cast<check_t>(check)));
        EXPECT_FALSE(framework.is(std::wstring(), static_cast<check_t>(check)));
    }
}

TEST_F(FrameworkText, ClassesOfWideText) {
    struct Case {
        std::wstring text;
        check_t check;
        bool expected;
    };
    // In wide text a no-break space is one character and is trimmed like a blank. CONTAINS_LATIN
    // needs a single Latin letter, so three Cyrillic letters followed by z pass.
    const Case cases[] = {
        {L"\u00A0 42\u00A0", check_t::NUMBER, true}, // no-break spaces are trimmed
        {L"-1.5", check_t::DECIMAL, true},
        {L"rock-n-roll!", check_t::LATIN, true},
        {L"a--b", check_t::LATIN, false},
        {L"a b", check_t::CONTAINS_SPACE, true},
        {L"ABC", check_t::UPPER, true},
        {L"x9", check_t::CONTAINS_DIGIT, true},
        {L"\u043C\u0438\u0440z", check_t::CONTAINS_LATIN, true},
        {L"http://x.org/a", check_t::URL, true},
        {L"abc", check_t::UTF8, true},
    };
    for (const auto& c : cases) EXPECT_EQ(framework.is(c.text, c.check), c.expected) << static_cast<int>(c.check);
}

TEST_F(FrameworkText, ClassesOfOneCharacter) {
    for (int check = 0; check <= 12; ++check) {
        // A lone byte above 0x7f is no complete UTF-8 character, so it belongs to no class, and
        // neither does the zero character.
        EXPECT_FALSE(framework.is('\xE9', static_cast<check_t>(check))) << check;
        EXPECT_FALSE(framework.is('\0', static_cast<check_t>(check))) << check;
        EXPECT_FALSE(framework.is(L'\0', static_cast<check_t>(check))) << check;
    }
    struct Case {
        char letter;
        check_t check;
        bool expected;
    };
    // One character does not always get the answer of a text of length one: '5' is not DECIMAL
    // here although the text "3" is, and a blank is CONTAINS_SPACE although the text "   " is not.
    const Case cases[] = {
        {' ', check_t::UTF8, false}, // the text rule trims it away
        {'a', check_t::UTF8, true},   {' ', check_t::CONTAINS_SPACE, true}, {'x', check_t::LATIN, true},
        {'5', check_t::NUMBER, true}, {'5', check_t::DECIMAL, false},       {'A', check_t::UPPER, true},
        {'A', check_t::LOWER, false}, {'~', check_t::PRINTABLE, true},      {'a', check_t::URL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framework.is(c.letter, c.check), c.expected) << c.letter << static_cast<int>(c.check);
        // The cast keeps the meaning because the letters in the table are ASCII.
        EXPECT_EQ(framework.is(static_cast<wchar_t>(c.letter), c.check), c.expected) << c.letter;
    }
    EXPECT_TRUE(framework.is(L'\u00A0', check_t::CONTAINS_SPACE));
}

TEST_F(FrameworkText, Transforms) {
    struct Case {
        std::string text;
        transform_t flag;
        std::string expected;
    };
    // SMART raises the first letter and those after a blank, hyphen or underscore and lowers the
    // others, so "wORLD-foo_bar" becomes "World-Foo_Bar". TRIM leaves inner blanks alone. An
    // unknown flag changes nothing.
    const Case cases[] = {
        {" \t a b \n", transform_t::TRIM, "a b"},
        {" \t\v\f\r ", transform_t::TRIM, ""},
        {"hello wORLD-foo_bar", transform_t::SMART, "Hello World-Foo_Bar"},
        {"hELLO", transform_t::SMART, "Hello"},
        {"a-b_c d", transform_t::SMART, "A-B_C D"},
        {"MiXed 1", transform_t::UPPER, "MIXED 1"},
        {"MiXed 1", transform_t::LOWER, "mixed 1"},
        {" Keep ", static_cast<transform_t>(7), " Keep "},
        {"", transform_t::UPPER, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // A text that may be changed is edited in place and returned by reference, hence the
        // comparison of addresses; a const text selects the overload that returns a copy.
        EXPECT_EQ(&framework.transform(text, c.flag), &text);
        EXPECT_EQ(text, c.expected) << c.text;
        const std::string fixed = c.text;
        EXPECT_EQ(framework.transform(fixed, c.flag), c.expected);
        EXPECT_EQ(fixed, c.text); // the read-only form leaves its argument alone
    }
    // Trimming wide text also removes the no-break space U+00A0 and the soft hyphen U+00AD.
    std::wstring wide = L"\u00A0\u00AD wide words\t";
    EXPECT_EQ(framework.transform(wide, transform_t::TRIM), L"wide words");
    EXPECT_EQ(framework.transform(std::wstring(L"wide words"), transform_t::SMART), L"Wide Words");
    EXPECT_EQ(framework.transform('q', transform_t::UPPER), 'Q');
    EXPECT_EQ(framework.transform(L'Q', transform_t::LOWER), L'q');
    // SMART does nothing to a single character, unlike to a text of one word.
    EXPECT_EQ(framework.transform('q', transform_t::SMART), 'q');
}

// Both methods ignore case. exists looks for its first argument inside the second, so "abc" is
// found in "abcd" but "closer" is not found in "close". An empty first text is never contained,
// though two empty texts compare equal.
TEST_F(FrameworkText, CompareAndExists) {
    struct Case {
        std::string first, second;
        bool equal, contained;
    };
    // In "xaab" the match that begins at the first a fails at the second a, and the search has to
    // try again from that second a to find "ab".
    const Case cases[] = {
        {"Abc", "aBC", true, true},
        {"abc", "abcd", false, true},
        {"", "a", false, false},
        {"", "", true, false},
        {"ab", "xaab", false, true}, // found inside a broken partial match
        {"CLOSE", "keep-alive, close", false, true},
        {"closer", "keep-alive, close", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framework.compare(c.first, c.second), c.equal) << c.first << "/" << c.second;
        EXPECT_EQ(framework.compare(c.first.c_str(), c.second.c_str()), c.equal);
        EXPECT_EQ(framework.exists(c.first, c.second), c.contained) << c.first << "/" << c.second;
        const std::wstring first(c.first.begin(), c.first.end()), second(c.second.begin(), c.second.end());
        EXPECT_EQ(framework.compare(first, second), c.equal);
        EXPECT_EQ(framework.compare(first.c_str(), second.c_str()), c.equal);
        EXPECT_EQ(framework.exists(first, second), c.contained);
    }
    // A null pointer is reported by an exception, not treated as an empty or unequal text.
    EXPECT_THROW(framework.compare(static_cast<const char*>(nullptr), "a"), std::logic_error);
}

// setCase adds 2 to the power of its first argument to the second: 100 + 2^3 = 108. The zero
// character is not counted as a letter, not even as the end of the text.
TEST_F(FrameworkText, SmallOperations) {
    EXPECT_EQ(framework.setCase(3, 100), 108u);
    EXPECT_EQ(framework.setCase(0, 0), 1u);
    EXPECT_EQ(framework.setCase(30, 1), 1u + (1u << 30));
    EXPECT_EQ(framework.countLetter(L"banana", L'a'), 3u);
    EXPECT_EQ(framework.countLetter(L"", L'a'), 0u);
    EXPECT_EQ(framework.countLetter(L"banana", L'\0'), 0u);
}

TEST_F(FrameworkText, ConvertBetweenUtf8AndWide) {
    EXPECT_EQ(framework.convert(std::wstring()), "");
    EXPECT_EQ(framework.convert(std::string()), L"");
    EXPECT_EQ(framework.convert(std::wstring(L"\u00E9")), "\xC3\xA9");
    // One wide character holds U+1F600, which takes four bytes in UTF-8; this expects a wchar_t of
    // 32 bits.
    EXPECT_EQ(framework.convert(std::string("\xF0\x9F\x98\x80")), std::wstring(1, wchar_t(0x1F600)));
    EXPECT_EQ(framework.convert(std::wstring(1, wchar_t(0x1F600))), "\xF0\x9F\x98\x80");
    // Holds sequences of one, two, three and four bytes, so the way there and back passes through
    // each UTF-8 length.
    const std::string mixed = "a\u00E9\u0416\u20AC\U0001F600z";
    EXPECT_EQ(framework.convert(framework.convert(mixed)), mixed);

    // One of the two fields is filled in each row, and that field decides the direction of the
    // conversion.
    struct Bad {
        std::string narrow;
        std::wstring wide;
    };
    const Bad bad[] = {
        {"\xFF", {}},
        {"\xC0\xAF", {}},                         // overlong
        {"\xED\xA0\x80", {}},                     // surrogate
        {"\xF4\x90\x80\x80", {}},                 // above U+10FFFF
        {"ok\xE2\x82", {}},                       // cut short
        {{}, {wchar_t(0xD83D), wchar_t(0xDE00)}}, // a UTF-16 pair is no UTF-32 text
        {{}, {L'a', wchar_t(0x110000)}},
    };
    for (const auto& b : bad) {
        testing::internal::CaptureStderr();
        const bool narrow = !b.narrow.empty();
        // One bad sequence spoils the whole text: "ok" before the cut character is not returned
        // either.
        EXPECT_EQ(narrow ? framework.convert(b.narrow).size() : framework.convert(b.wide).size(), 0u);
        // rfind with position 0 can match at the start only, so this asks whether the log begins
        // with the prefix.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ERROR! ", 0), 0u);
    }
}

// The constructor sets the locale of the whole process, so the check reads it back through
// setlocale, which with a null name only reports. The capture starts before the object is built
// because the error is logged during construction.
TEST(FrameworkLocale, UnusableNameFallsBackToC) {
    testing::internal::CaptureStderr();
    Framework framework("no_such_locale.really");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("ERROR! ", 0), 0u);
    EXPECT_NE(log.find("(no_such_locale.really)\n\n"), std::string::npos) << log;
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");

    testing::internal::CaptureStderr();
    // Braces are needed: with round brackets this line would declare a function. An empty locale
    // name is valid and logs nothing.
    Framework quiet{std::string()};
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(quiet.is("42", check_t::NUMBER));
}

TEST_F(FrameworkText, Urls) {
    EXPECT_TRUE(framework.urls("").empty());
    EXPECT_TRUE(framework.urls("no items, only words.").empty());
    const std::string text = "see example.com then https://x.org/p and bob@y.org";
    // Keys are start offsets and values are one past the end: the https address covers 21 to 36,
    // 15 characters, and the mail address 41 to 50. The bare host name example.com is not
    // reported.
    const std::map<uint64_t, uint64_t> expected = {{21, 36}, {41, 50}};
    EXPECT_EQ(framework.urls(text), expected);

    // Of the three zones only "corp" is kept; "com" and the empty name are not added.
    framework.domainZone("corp");
    framework.domainZone("com");
    framework.domainZone("");
    EXPECT_EQ(framework.domainZones(), (std::set<std::string>{"corp"}));
    // An empty set does not clear the zones that are already there.
    framework.domainZones(std::set<std::string>{});
    EXPECT_EQ(framework.domainZones().size(), 1u);
    // Called for its side effect, so it has to stand before the next check.
    EXPECT_TRUE(framework.is("x", check_t::URL) == false);
    EXPECT_TRUE(framework.domainZones().empty()); // each search starts with no zones
}

// Parts are trimmed, and a delimiter at either end yields an empty part. Empty text gives no
// parts, but blanks give one empty part. Matching goes from the left: "xaaay" at "aa" gives x and
// ay. An empty delimiter cuts between characters and at both ends, so "abc" yields five parts.
TEST_F(FrameworkText, Split) {
    struct Case {
        std::string text, delim;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a, b,,c", ",", {"a", "b", "", "c"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {" abc ", ",", {"abc"}},
        {"   ", ",", {""}},
        {"", ",", {}},
        {"xaaay", "aa", {"x", "ay"}},
        {"abc", "", {"", "a", "b", "c", ""}},
        {"k: v\r\nk2:v2", "\r\n", {"k: v", "k2:v2"}},
    };
    for (const auto& c : cases) {
        // The old entry shows that the result vector is replaced, not added to.
        std::vector<std::string> result = {"stale"};
        EXPECT_EQ(&framework.split(c.text, c.delim, result), &result);
        EXPECT_EQ(result, c.expected) << "'" << c.text << "' at '" << c.delim << "'";
    }
    std::vector<std::wstring> wide;
    EXPECT_EQ(framework.split(L"a;\u00A0b\u00A0", L";", wide), (std::vector<std::wstring>{L"a", L"b"}));
}

// Empty parts before the first text leave no separator behind, so {"", "", "a"} gives "a", while
// an empty part further on keeps its place, as in "a,,b".
TEST_F(FrameworkText, Join) {
    EXPECT_EQ(framework.join({"a", "", "b"}, ","), "a,,b");
    EXPECT_EQ(framework.join({"", "", "a"}, ","), "a");
    EXPECT_EQ(framework.join({}, ","), "");
    EXPECT_EQ(framework.join({L"x", L"y"}, L", "), L"x, y");
}

TEST_F(FrameworkText, Replace) {
    struct Case {
        std::string text, from, to, expected;
    };
    // Matches are taken from the left without overlap: in "aaa" the first two letters become b and
    // the last a stays. An empty search text changes nothing.
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"}, {"aa", "a", "aa", "aaaa"}, // inserted text is not searched again
        {"aa", "a", "A", "aa"},                              // a change of case alone is not made
        {"axbx", "x", "", "ab"},  {"", "a", "b", ""},
        {"abc", "", "x", "abc"},  {"one two one", "one", "three", "three two three"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(&framework.replace(text, c.from, c.to), &text);
        EXPECT_EQ(text, c.expected) << c.text;
        const std::string fixed = c.text;
        EXPECT_EQ(framework.replace(fixed, c.from, c.to), c.expected);
        EXPECT_EQ(fixed, c.text);
    }
    std::string self = "ab";
    // The replacement has to keep its old value while the text changes: a becomes "ab" and the old
    // b follows, which gives "abb".
    framework.replace(self, std::string("a"), self); // `to` may be the text itself
    EXPECT_EQ(self, "abb");
    EXPECT_EQ(framework.replace(std::wstring(L"a-b-c"), L"-", L"+"), L"a+b+c");
}

// The arguments are the text, the delimiter between pairs, the separator between key and value,
// and the marks that may enclose a value. A value without marks runs on to the next key, so
// "msg=hello world n=42" keeps both words. The first of two equal keys wins, and empty values are
// left out. Backslashes stay in the stored value.
TEST_F(FrameworkText, KeyValues) {
    using Map = std::unordered_map<std::string, std::string>;
    struct Case {
        std::string text;
        Map expected;
    };
    const Case cases[] = {
        {"msg=hello world n=42", {{"msg", "hello world"}, {"n", "42"}}},
        {"a=1 a=2", {{"a", "1"}}},
        {"a= b=2", {{"b", "2"}}},
        {"k=|x y| n=1", {{"k", "x y"}, {"n", "1"}}},
        {"k=|a\\|b|", {{"k", "a\\|b"}}},
        {"k=|| n=1", {{"n", "1"}}},
        {"k=|a\\|| n=1", {{"k", "a\\|"}, {"n", "1"}}},
        {"k=|a\\\\|b c=1", {{"k", "a\\\\"}, {"b c", "1"}}}, // an even count of backslashes closes
        {"k=|abc", {{"k", "abc"}}},                         // unclosed: runs to the end
        {"p=a\\=b q=2", {{"p", "a\\=b"}, {"q", "2"}}},      // an escaped separator is no key
        {"no pairs here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(framework.kv(c.text, " ", "=", {"|"}), c.expected) << c.text;
    // Without a delimiter, a separator or a mark nothing is parsed.
    EXPECT_TRUE(framework.kv("a=1", "", "=", {"|"}).empty());
    EXPECT_TRUE(framework.kv("a=1", " ", "", {"|"}).empty());
    EXPECT_TRUE(framework.kv("a=1", " ", "=", {}).empty());
    EXPECT_EQ(framework.kv(L"x=\"1 2\" y=3", L" ", L"=", {L"\""}),
              (std::unordered_map<std::wstring, std::wstring>{{L"x", L"1 2"}, {L"y", L"3"}}));
    // Every pair once searched all the escaped separators after it.
    std::string escaped = "a=1";
    // Makes a text of about a million characters whose separators after the first are escaped;
    // work that grew with the square of their number would be far too slow here.
    for (int i = 0; i < 200000; ++i) escaped += " k\\=v";
    EXPECT_TRUE(framework.kv(escaped, " ", "=", {"|"}) == (Map{{"a", "1"}, {"k\\", "v"}}));
    const Map spanning = framework.kv(escaped + " z=2", " ", "=", {"|"});
    EXPECT_EQ(spanning.size(), 2u);
    EXPECT_TRUE(spanning.contains("z") && spanning.at("z") == "2");
    EXPECT_TRUE(spanning.contains("a") && spanning.at("a") == escaped.substr(2));
}

// The casts of nullptr choose between the narrow and the wide overload. A null format gives an
// empty text.
TEST_F(FrameworkText, PrintfFormat) {
    EXPECT_EQ(framework.format(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(framework.format("%s", ""), "");
    EXPECT_EQ(framework.format("%d-%s", 7, "x"), "7-x");
    // Lengths just below, at and just above 1024, and one far beyond, show that long output is not
    // cut.
    for (const size_t size : {1023u, 1024u, 1025u, 5000u}) {
        const std::string long_(size, 'z');
        EXPECT_EQ(framework.format("%s", long_.c_str()), long_) << size;
        const std::wstring wide(size, L'w');
        EXPECT_EQ(framework.format(L"%ls", wide.c_str()), wide) << size;
    }
    EXPECT_EQ(framework.format(L"%d %ls", 5, L"\u0436"), L"5 \u0436");
    EXPECT_EQ(framework.format(static_cast<const wchar_t*>(nullptr)), L"");
}

TEST_F(FrameworkText, NumberedFormat) {
    struct Case {
        std::string format;
        std::vector<std::string> args;
        std::string expected;
    };
    // Twelve arguments are needed to tell "$10" and "$12" from "$1" followed by another digit.
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("<" + std::to_string(i) + ">");
    // Placeholders count from 1 and are filled in rising order. An empty or missing argument
    // leaves its placeholder in the text. A backslash followed by n, t or r, two characters in the
    // format, becomes the control character.
    const Case cases[] = {
        {"$1 and $2", {"a", "b"}, "a and b"},
        {"$1 and $2", {"a", ""}, "a and $2"},
        {"\\n", {"x"}, "\n"},
        {"a\\tb\\r\\n", {"x"}, "a\tb\r\n"},
        {"$1 $10 $12 $2", twelve, "<1> <10> <12> <2>"}, // "$10" is argument 10
        {"$10", {"a"}, "$10"},
        {"$1$2", {"$2", "b"}, "bb"},  // a later pass fills what an earlier one brought in
        {"$2$1", {"b", "$1"}, "$1b"}, // but an earlier pass never runs again
        {"no placeholders", {"a"}, "no placeholders"},
        {"$1", {}, "$1"},
        {"", {"a"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(framework.format(c.format, c.args), c.expected) << c.format;
    EXPECT_EQ(framework.format(std::wstring(L"$1=$2"), std::vector<std::wstring>{L"k", L"v"}), L"k=v");
}

TEST_F(FrameworkText, CodePages) {
    // The six Cyrillic letters in CP1251, one byte each; the same word takes twelve bytes in
    // UTF-8.
    const std::string privet = "\xCF\xF0\xE8\xE2\xE5\xF2";
    struct Case {
        std::string text;
        codepage_t codepage;
        std::string expected;
    };
    // AUTO picks the direction from the input: valid UTF-8 with Cyrillic letters goes to CP1251,
    // and bytes that are not UTF-8 are read as CP1251. A code point without a match becomes one
    // question mark, but ill-formed input gives one for each byte, so C0 AF turns into two. An
    // unknown code page returns the text unchanged.
    const Case cases[] = {
        {"Привет", codepage_t::AUTO, privet},
        {privet, codepage_t::AUTO, "Привет"},
        {"plain ASCII", codepage_t::AUTO, "plain ASCII"},
        {"Привет", static_cast<codepage_t>(9), "Привет"},
        {"Ёё €№", codepage_t::UTF8_CP1251, "\xA8\xB8 \x88\xB9"},
        {"\xA8\xB8 \x88\xB9", codepage_t::CP1251_UTF8, "Ёё €№"},
        {"a😀b", codepage_t::UTF8_CP1251, "a?b"}, // missing from the code page
        {"a\xC0\xAF"
         "z",
         codepage_t::UTF8_CP1251, "a??z"}, // ill-formed bytes
        {"", codepage_t::AUTO, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(framework.iconv(c.text, c.codepage), c.expected) << c.text;
}

TEST_F(FrameworkText, Icons) {
    const auto& party = qel::fmk::celebrationIcons;
    const auto& general = qel::fmk::generalIcons;
    // Which icon comes back is left open; the test asks only that it belongs to the table chosen
    // by the flag, and calls repeatedly so that more than one pick is tried.
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(std::find(party.begin(), party.end(), framework.icon(true)), party.end());
        EXPECT_NE(std::find(general.begin(), general.end(), framework.icon(false)), general.end());
    }
}

} // namespace
