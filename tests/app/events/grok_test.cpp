/*
 * Exercises Grok from registering a pattern to reading typed values, first step by step, then
 * through orvel::Parser. A registered pattern is rewritten once and stored; build() expands
 * references inside the caller's string, compiles the result and returns an id; parse() fills the
 * values kept under that id, and dump() or get() reads them until reset() empties them. Compiled
 * expressions, values and user patterns live in the Grok object, so the order of calls within a
 * test matters. Errors are checked through the recording log, and several tests end by requiring
 * that it stayed empty.
 */
#include "app/events/grok.hpp"
#include "app/formats/parser.hpp"

#include "sys/cityhash.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using event_t = orvel::Grok::event_t;

using ezo::test::compact;
using ezo::test::parsed;

// GoogleTest constructs a new fixture for each test, so patterns, cached expressions and log
// messages from one test do not reach the next.
class GrokTest : public ::testing::Test {
protected:
    // Builds, matches once and gives the captured fields as compact JSON.
    std::string match(const std::string& expression, const std::string& input) {
        // build() writes the expanded expression back into its argument, so it works on a copy and
        // the caller's text can be built again.
        std::string copy = expression;
        const uint64_t id = grok.build(copy);
        // The result is ignored on purpose: a text that does not match shows up as "{}" in the
        // dump.
        grok.parse(input, id);
        const std::string result = compact(grok.dump(id));
        // The id depends on the expression text, so a later match() with the same expression
        // reaches the same values. Without this reset the old values would stay and hide the new
        // ones.
        grok.reset(id);
        return result;
    }

    // Keeps the order of the capture groups, with "" for a group whose reference names no field.
    // Tests compare the whole list because a missing entry would shift the fields after it.
    std::vector<std::string> names(const orvel::Grok::fields_t& fields) {
        std::vector<std::string> result;
        for (const auto& field : fields) result.push_back(field.first);
        return result;
    }

    // Declared first because the log and the Grok object both take its address; members are
    // destroyed in reverse order, so the framework outlives them.
    qel::Framework framework;
    ezo::test::RecordingLog log{&framework};
    orvel::Grok grok{&framework, &log};
};

TEST_F(GrokTest, EveryBuiltinPatternRegistersAndCompiles) {
    const auto rows = orvel::Grok::builtins();
    // The exact count and the two end rows pin the table's size and order. Adding a built-in
    // pattern, or moving the first or last one, means changing these expectations too.
    ASSERT_EQ(rows.size(), 307u);
    EXPECT_STREQ(rows.front().name, "USERNAME");
    EXPECT_STREQ(rows.back().name, "CISCOFW733100");
    for (const auto& row : rows) {
        EXPECT_FALSE(grok.stored(row.name, event_t::INTERNAL).empty()) << row.name;
        std::string expression = std::string("%{") + row.name + ":x}";
        const uint64_t id = grok.build(expression);
        EXPECT_NE(id, 0u) << row.name;
        // The id alone does not prove that the expansion worked: a reference to an unknown name
        // stays as literal text and still compiles to a nonzero id.
        EXPECT_EQ(expression.find("%{"), std::string::npos) << row.name << " left a reference unexpanded";
    }
    EXPECT_THAT(log.texts(), IsEmpty());
}

// Two rewrites happen at registration. Plain groups become non-capturing, and references without a
// field are replaced from left to right until the first reference with a field; from there on the
// text stays as written. MONGO_SLOWQUERY shows both sides: its leading %{WORD} has become \b\w+\b,
// while the %{WORD} after the database field is still a reference.
TEST_F(GrokTest, StoredExpressionsFollowTheRegistrationRewrites) {
    // COMBINEDAPACHELOG starts with a reference to this pattern that has no field, so its stored
    // text must begin with exactly this one.
    const std::string commonStored = grok.stored("COMMONAPACHELOG", event_t::INTERNAL);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"USER", R"([a-zA-Z0-9._-]+)"},
        {"NUMBER", R"((?:(?<![0-9.+-])(?>[+-]?(?:(?:[0-9]+(?:\.[0-9]+)?)|(?:\.[0-9]+)))))"},
        {"URIPROTO", R"([A-Za-z]+(?:\+[A-Za-z+]+)?)"},
        {"SYSLOGBASE", R"(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} %{SYSLOGPROG}:)"},
        {"COMMONAPACHELOG",
         R"~(%{IPORHOST:clientip} %{USER:ident} %{USER:auth} \[%{HTTPDATE:timestamp}\] "(?:%{WORD:verb} %{NOTSPACE:request}(?: HTTP/%{NUMBER:httpversion})?|%{DATA:rawrequest})" %{NUMBER:response} (?:%{NUMBER:bytes}|-))~"},
        {"COMBINEDAPACHELOG", commonStored + R"( %{QS:referrer} %{QS:agent})"},
        {"MONGO_SLOWQUERY",
         R"(\b\w+\b %{MONGO_WORDDASH:database}\.%{MONGO_WORDDASH:collection} %{WORD}: %{MONGO_QUERY:query} %{WORD}:%{NONNEGINT:ntoreturn} %{WORD}:%{NONNEGINT:ntoskip} %{WORD}:%{NONNEGINT:nscanned}.*nreturned:%{NONNEGINT:nreturned}..+ (?<duration>[0-9]+)ms)"},
        // Parentheses inside a bracket expression are characters, not groups.
        {"URIPATH", R"((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%_\-]*)+)"},
        // "%%{" is a literal '%' before a reference, which stays for compile time.
        {"CISCO_TAGGED_SYSLOG",
         R"(^<%{POSINT:syslog_pri}>%{CISCOTIMESTAMP:timestamp}(?: %{SYSLOGHOST:sysloghost})? ?: %%{CISCOTAG:ciscotag}:)"},
    };
    for (const auto& [name, stored] : cases) EXPECT_EQ(grok.stored(name, event_t::INTERNAL), stored) << name;
}

// A Reference holds where the text inside the braces starts, how long it is, and the index of its
// first colon, or 0 without one. "%{A:b:int}" gives {2, 7, 3}: the inside starts at 2, "A:b:int"
// has 7 characters and the first colon is at 3. An unclosed reference gives three zeros, the same
// as no reference.
TEST_F(GrokTest, ReferenceScan) {
    const std::vector<std::pair<std::string, orvel::Grok::Reference>> cases{
        {"%{A:b}", {2, 3, 3}}, {"x%{A}", {3, 1, 0}}, {"%{A", {0, 0, 0}},     {"", {0, 0, 0}},
        {"%{A:", {0, 0, 0}},   {"%%{A}", {3, 1, 0}}, {"%x%{AB}", {4, 2, 0}}, {"%{A:b:int}", {2, 7, 3}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(grok.variable(input), expected) << input;
}

// Plain groups must stop capturing because values are assigned to fields by group number, and an
// extra group would shift them. The scan has to tell real groups from parentheses that are
// escaped, quoted by \Q...\E, inside a bracket expression or part of a verb such as (*UTF). In
// \\(x) the first backslash escapes the second, so the parenthesis does open a group. A "(" that
// ends the text is left alone.
TEST_F(GrokTest, BracketRewrite) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"(x)", "(?:x)"},
        {R"(\(x\))", R"(\(x\))"},
        {"(?<n>x)", "(?<n>x)"},
        {R"(\((x))", R"(\((?:x))"},
        {R"(\\(x))", R"(\\(?:x))"},
        {"[(]a(b)", "[(]a(?:b)"},
        {"[]()](c)", "[]()](?:c)"},
        {"[[:alpha:](](d)", "[[:alpha:](](?:d)"},
        {"(*UTF)(e)", "(*UTF)(?:e)"},
        {"x(", "x("},
        {R"(\Q(\E(f))", R"(\Q(\E(?:f))"},
    };
    for (auto [input, expected] : cases) {
        std::string rewritten = input;
        grok.removeBrackets(rewritten);
        EXPECT_EQ(rewritten, expected) << input;
    }
    // Index 1 opens a group that is already non-capturing, so the search goes on to the "(" at 6.
    // Finding nothing, or starting past the end, gives the largest uint64_t.
    EXPECT_EQ(grok.bracket("a(?:b)(c)", 0), 6u);
    EXPECT_EQ(grok.bracket("a(b)", 2), ~uint64_t{0});
    EXPECT_EQ(grok.bracket("a(b)", 9), ~uint64_t{0});
    // The innermost named group is found first, so a nested one can be replaced before the group
    // around it. "(?<y>c)" fills indexes 7 to 13, and the second number is one past its closing
    // parenthesis.
    EXPECT_EQ(grok.namedGroup("a(?<x>b(?<y>c))", 0), (std::pair<int64_t, int64_t>{7, 14}));
    // A look-behind also begins with "(?<" but must not be taken for a named group; -1 twice means
    // that none was found.
    EXPECT_EQ(grok.namedGroup("(?<!x)y", 0), (std::pair<int64_t, int64_t>{-1, -1}));
}

// An expanded reference is wrapped in one capturing group while the expression's own groups lose
// theirs, so the nth group belongs to the nth entry of prepare(). Expansion stops at the first
// unknown name: after %{NOPE:x} even the known %{WORD:w} stays literal and no field is listed. A
// type suffix, as in %{INT:port:int}, does not become part of the field name.
TEST_F(GrokTest, BuildExpandsAndGroupsEveryReference) {
    struct Case {
        std::string expression;
        std::string expanded;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases{
        {"%{WORD} %{INT:num}", R"((\b\w+\b) ((?:[+-]?(?:[0-9]+))))", {"", "num"}},
        {"(a)(b)", "(?:a)(?:b)", {}},
        {R"(\(%{INT:n}\))", R"(\(((?:[+-]?(?:[0-9]+)))\))", {"n"}},
        {"%{NOPE:x} %{WORD:w}", "%{NOPE:x} %{WORD:w}", {}},
        {"%{INT:port:int}", R"(((?:[+-]?(?:[0-9]+))))", {"port"}},
    };
    for (const auto& c : cases) {
        std::string expression = c.expression;
        EXPECT_NE(grok.build(expression), 0u) << c.expression;
        EXPECT_EQ(expression, c.expanded) << c.expression;
        // A fresh copy is needed because build() has already replaced the references in the other
        // string.
        std::string again = c.expression;
        EXPECT_THAT(names(grok.prepare(again, true)), ::testing::ContainerEq(c.fields)) << c.expression;
    }
    std::string syslogprog = "%{SYSLOGPROG}";
    // The reference itself opens the first group and has no field, hence "". The two fields inside
    // the pattern follow in the order in which their groups open.
    EXPECT_THAT(names(grok.prepare(syslogprog, true)), ElementsAre("", "program", "pid"));

    std::string registration = "%{WORD} %{INT:n} %{WORD}";
    // With false, prepare() works as for a registration: it adds no capturing groups and stops at
    // the first reference with a field. The second %{WORD} therefore stays although its pattern is
    // known.
    EXPECT_THAT(grok.prepare(registration, false), ElementsAre(std::pair<std::string, std::string>{"", R"(\b\w+\b)"}));
    EXPECT_EQ(registration, R"(\b\w+\b %{INT:n} %{WORD})");

    std::string empty;
    // Zero is the id of a failed build, and an empty expression counts as one.
    EXPECT_EQ(grok.build(empty), 0u);
    EXPECT_EQ(empty, "");

    // A second build of the same text is answered from the cache with the same id.
    std::string first = "%{WORD:w}";
    std::string second = "%{WORD:w}";
    const uint64_t id = grok.build(first);
    // The id is the hash of the text before expansion, so it is the same whenever the same
    // expression is built.
    EXPECT_EQ(id, qel::CityHash64(std::string("%{WORD:w}")));
    EXPECT_EQ(grok.build(second), id);
    // A cache hit must also replace the caller's text, so callers see the expanded form whichever
    // way the id was found.
    EXPECT_EQ(second, first);
    EXPECT_THAT(log.texts(), IsEmpty());
}

// A failed compile is not remembered: the second attempt compiles and logs again, which makes two
// messages in total. The groups are rewritten before compiling, so the caller's string has changed
// even though the build failed.
TEST_F(GrokTest, CompileFailureIsLoggedEveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string expression = "(a";
        EXPECT_EQ(grok.build(expression), 0u);
        EXPECT_EQ(expression, "(?:a");
        ASSERT_EQ(log.texts().size(), static_cast<std::size_t>(attempt + 1));
        EXPECT_THAT(log.texts().back(), HasSubstr("unbalanced ()"));
    }
}

// A named group is moved into a user pattern of its own and replaced by a reference to it. The
// generated name is the upper-case field name plus the hash of "<field>_body", so the same group
// in another expression arrives at the same pattern instead of adding a second one.
TEST_F(GrokTest, NamedGroupsBecomeGeneratedPatterns) {
    std::string expression = R"((?<port>\d+))";
    const uint64_t id = grok.build(expression);
    ASSERT_NE(id, 0u);
    const uint64_t generated = qel::CityHash64(std::string(R"(<port>_\d+)"));
    const std::string name = "PORT_" + std::to_string(generated);
    EXPECT_EQ(expression, R"((\d+))");
    EXPECT_EQ(grok.stored(name, event_t::EXTERNAL), R"(\d+)");
    std::string again = R"(x(?<port>\d+))";
    grok.namedGroups(again);
    EXPECT_EQ(again, "x%{" + name + ":port}");

    // Named groups inside stored patterns get their own fields, so later fields stay aligned.
    EXPECT_EQ(match("%{RCONTROLLER} %{WORD:after}", "UsersController#show next"),
              R"({"controller":"UsersController","action":"show","after":"next"})");
    // The group for b lies inside the one for a, so the group order is a, b, c, w. A nested name
    // that took no entry of its own would give 12 to b and "end" to c.
    EXPECT_EQ(match(R"((?<a>x(?<b>y)) (?<c>\d+) (?<!q)%{WORD:w})", "xy 12 end"),
              R"({"a":"xy","b":"y","c":12,"w":"end"})");
    // A lookbehind stays an assertion and an empty named group captures nothing.
    EXPECT_EQ(match(R"((?<e>)(?<=a)%{INT:n})", "a7"), R"({"n":7})");
}

TEST_F(GrokTest, UserPatterns) {
    grok.pattern("A", "first");
    grok.pattern("A", "second");
    // The first registration of a name wins; a change needs removePattern() or clearPatterns()
    // first.
    EXPECT_EQ(grok.stored("A", event_t::EXTERNAL), "first");

    grok.pattern("WORD", "[0-9]+");
    EXPECT_EQ(grok.stored("WORD", event_t::EXTERNAL), "[0-9]+");
    // A user pattern may share a built-in name and is stored, but references use the built-in one:
    // [0-9]+ would not match "hello".
    EXPECT_EQ(match("%{WORD:w}", "hello"), R"({"w":"hello"})");

    // User patterns get the same rewrites as built-in ones. In the last row both references lack a
    // field, so the built-in INT and the user's A are expanded when the pattern is registered.
    const std::vector<std::pair<std::string, std::string>> rewrites{{"(x)", "(?:x)"},
                                                                    {R"(\(x\))", R"(\(x\))"},
                                                                    {"(?<n>x)", "(?<n>x)"},
                                                                    {"%{INT}-%{A}", "(?:[+-]?(?:[0-9]+))-first"}};
    for (const auto& [input, stored] : rewrites) {
        const std::string name = "R" + std::to_string(qel::CityHash64(input));
        grok.pattern(name, input);
        EXPECT_EQ(grok.stored(name, event_t::EXTERNAL), stored) << input;
    }

    // An empty name, an empty expression and the NONE kind are ignored without a log message.
    grok.pattern("", "x");
    grok.pattern("EMPTY", "");
    grok.pattern("NOTHING", "x", event_t::NONE);
    EXPECT_EQ(grok.stored("", event_t::EXTERNAL), "");
    EXPECT_EQ(grok.stored("EMPTY", event_t::EXTERNAL), "");
    EXPECT_EQ(grok.stored("NOTHING", event_t::EXTERNAL), "");
    EXPECT_THAT(log.texts(), IsEmpty());
}

TEST_F(GrokTest, PatternFilesWaitForWhatTheyStartWith) {
    // B comes before the A it starts with, so it is held back until A is stored; the second B does
    // not replace the first. Members that are not strings, here 5 and true, are skipped.
    grok.patterns(parsed(R"({"B": "%{A}-x", "A": "[0-9]+", "C": "%{B}/%{A}", "D": 5, "E": true, "B": "%{A}-dup"})"));
    EXPECT_EQ(grok.stored("A", event_t::EXTERNAL), "[0-9]+");
    EXPECT_EQ(grok.stored("B", event_t::EXTERNAL), "[0-9]+-x");
    // C waits for B, which waits for A: the chain registers in dependency order.
    EXPECT_EQ(grok.stored("C", event_t::EXTERNAL), "[0-9]+-x/[0-9]+");
    EXPECT_EQ(grok.stored("D", event_t::EXTERNAL), "");
    EXPECT_EQ(grok.stored("E", event_t::EXTERNAL), "");

    // A field reference is registered at once and resolved when an expression compiles.
    grok.patterns(parsed(R"({"F": "%{G:f}-x", "G": "[a-z]+"})"));
    EXPECT_EQ(grok.stored("F", event_t::EXTERNAL), "%{G:f}-x");
    EXPECT_EQ(match("%{F:all}", "abc-x"), R"({"all":"abc-x","f":"abc"})");

    // Only an object with members registers something. Each round needs a fresh Grok because the
    // shared one already has an A, which would hide the result.
    for (const char* refused : {R"(["%{A}"])", R"("x")", "{}", "5"}) {
        orvel::Grok fresh(&framework, &log);
        fresh.patterns(parsed(refused));
        EXPECT_EQ(fresh.stored("A", event_t::EXTERNAL), "") << refused;
    }
    EXPECT_THAT(log.texts(), IsEmpty());
}

TEST_F(GrokTest, RemovingAndClearingUserPatterns) {
    // Removal reaches user patterns only, so naming a built-in one changes nothing.
    grok.removePattern("WORD");
    EXPECT_EQ(grok.stored("WORD", event_t::INTERNAL), R"(\b\w+\b)");

    grok.pattern("MINE", "[a-c]+");
    std::string expression = "%{MINE:m}";
    const uint64_t id = grok.build(expression);
    // The search is not anchored: the match starts after "zz".
    EXPECT_TRUE(grok.parse("zzabc", id));
    EXPECT_EQ(grok.get("m", id), "abc");
    grok.removePattern("MINE");
    EXPECT_EQ(grok.stored("MINE", event_t::EXTERNAL), "");
    // What was compiled from the removed pattern goes with it.
    EXPECT_FALSE(grok.parse("zzabc", id));
    EXPECT_EQ(grok.get("m", id), "");

    std::string named = R"((?<port>\d+))";
    grok.build(named);
    // A named group whose generated pattern was removed gets it back.
    grok.removePattern("PORT_" + std::to_string(qel::CityHash64(std::string(R"(<port>_\d+)"))));
    // The added x makes this a different expression, but its named group hashes to the generated
    // name that was just removed, so building it has to register that pattern again.
    EXPECT_EQ(match(R"((?<port>\d+)x)", "a 12x"), R"({"port":12})");
    grok.pattern("OTHER", "x");
    // Generated patterns count as user patterns and are cleared with the rest.
    grok.clearPatterns();
    EXPECT_EQ(grok.stored("OTHER", event_t::EXTERNAL), "");
    EXPECT_EQ(grok.stored("PORT_" + std::to_string(qel::CityHash64(std::string(R"(<port>_\d+)"))), event_t::EXTERNAL),
              "");

    // Clearing drops the compiled expressions too; the built-in patterns stay usable.
    grok.clear();
    EXPECT_EQ(grok.get("m", id), "");
    EXPECT_FALSE(grok.parse("abc", id));
    EXPECT_EQ(match("%{WORD:w}", "hello"), R"({"w":"hello"})");
}

// A compiled expression lasts only as long as the patterns it was expanded from.
TEST_F(GrokTest, CompiledExpressionsFollowThePatterns) {
    const std::string expression = "%{MINE:m}";
    // The steps share one Grok and must run in this order. The expression text is the same each
    // time, and so is its id, so a step passes only if its change dropped what the step before had
    // compiled. That includes the first step, where the unknown reference was compiled as literal
    // text.
    const struct {
        const char* what;
        void (*change)(orvel::Grok& grok);
        const char* input;
        const char* json;
    } steps[] = {
        // Unknown: the reference stays literal text.
        {"unknown", [](orvel::Grok&) {}, "abc", "{}"},
        {"registered", [](orvel::Grok& g) { g.pattern("MINE", "[a-c]+"); }, "zzabc", R"({"m":"abc"})"},
        {"registered again after removal",
         [](orvel::Grok& g) {
             g.removePattern("MINE");
             g.pattern("MINE", "[x-z]+");
         },
         "abczz", R"({"m":"zz"})"},
        {"registered again after clearing",
         [](orvel::Grok& g) {
             g.clearPatterns();
             g.patterns(parsed(R"({"MINE": "[0-9]+"})"));
         },
         "ab12", R"({"m":12})"},
    };
    for (const auto& step : steps) {
        step.change(grok);
        EXPECT_EQ(match(expression, step.input), step.json) << step.what;
    }
    EXPECT_THAT(log.texts(), IsEmpty());
}

TEST_F(GrokTest, CompiledExpressionsAreBounded) {
    std::string first = "%{INT:n}a";
    const uint64_t id = grok.build(first);
    ASSERT_TRUE(grok.parse("1a", id));
    grok.reset(id);
    uint64_t last = 0;
    // With the first one this makes cacheLimit + 1 distinct expressions, one more than the cache
    // holds.
    for (std::size_t i = 0; i < orvel::Grok::cacheLimit; ++i) {
        std::string other = "%{INT:n}b" + std::to_string(i);
        last = grok.build(other);
    }
    // The first has been dropped to make room; the newest is there, and the first builds again.
    EXPECT_FALSE(grok.parse("1a", id));
    EXPECT_TRUE(grok.parse("1b" + std::to_string(orvel::Grok::cacheLimit - 1), last));
    std::string again = "%{INT:n}a";
    // The id comes from the text, so a caller that builds again after an expression was dropped
    // gets the id it had before.
    EXPECT_EQ(grok.build(again), id);
    EXPECT_TRUE(grok.parse("1a", id));
}

TEST_F(GrokTest, MatchLimitIsNoMismatch) {
    // Nested quantifiers on a text that almost matches: the search explodes.
    std::string expression = "^(?:a+)+$";
    const uint64_t id = grok.build(expression);
    ASSERT_NE(id, 0u);
    // Forty letters can be divided among the nested repeats in 2^39 ways, and the final b makes
    // each of them fail. LIMIT tells the caller that the search was given up, whereas MISSED for
    // "aab" is a definite answer.
    EXPECT_EQ(grok.match(std::string(40, 'a') + "b", id), orvel::Grok::match_t::LIMIT);
    EXPECT_EQ(grok.match("aab", id), orvel::Grok::match_t::MISSED);
    EXPECT_EQ(grok.match("aaa", id), orvel::Grok::match_t::MATCHED);

    orvel::Parser parser(&framework, &log);
    // The capturing group is harmless here because it is rewritten to (?:a+), which gives the
    // expression tested above. The converter reports the limit as a failure with its own message.
    parser.grok(std::string(40, 'a') + "b", "^(a+)+$");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("match limit")));
}

TEST_F(GrokTest, CyclesAndRunawayExpansionsAreRefused) {
    using patterns_t = std::vector<std::pair<std::string, std::string>>;
    // L0 leads to L100 through a hundred references. Each pattern is registered before the one it
    // names exists, so the references stay in the stored text and the whole depth is met at build
    // time.
    patterns_t chain;
    for (int i = 0; i < 100; ++i) chain.emplace_back("L" + std::to_string(i), "%{L" + std::to_string(i + 1) + "}");
    chain.emplace_back("L100", "end");
    // Each level names the next one twice, so X0 would grow to 2^30 copies of eight characters,
    // over eight billion in all. The field names keep the references from being expanded at
    // registration.
    patterns_t doubling;
    for (int i = 0; i < 30; ++i)
        doubling.emplace_back("X" + std::to_string(i),
                              "%{X" + std::to_string(i + 1) + ":a}%{X" + std::to_string(i + 1) + ":b}");
    doubling.emplace_back("X30", "abcdefgh");

    // A registration that would reach the pattern being registered is refused.
    struct Refusal {
        patterns_t patterns;
        std::string refused;
    };
    // The registration that closes the circle is the one refused. LOOP is accepted while LOOP2 is
    // still unknown; LOOP2 would then reach itself through LOOP.
    const std::vector<Refusal> refusals{
        {{{"SELF", "x%{SELF}"}}, "SELF"},
        {{{"LOOP", "a%{LOOP2}"}, {"LOOP2", "b%{LOOP}"}}, "LOOP2"},
        {{{"P", "%{Q}"}, {"Q", "(x)%{R}"}, {"R", "%{P}"}}, "R"},
    };
    for (const auto& c : refusals) {
        orvel::Grok fresh(&framework, &log);
        // The log is shared by all rounds and exactly one message is expected from each.
        log.clear();
        for (const auto& [name, express] : c.patterns) fresh.pattern(name, express);
        EXPECT_EQ(fresh.stored(c.refused, event_t::EXTERNAL), "") << c.refused;
        ASSERT_EQ(log.texts().size(), 1u) << c.refused;
        EXPECT_THAT(log.texts().back(), HasSubstr("\"" + c.refused + "\"")) << c.refused;
    }

    // Cycles through field references, which registration keeps as written, and runaway
    // expansions are refused when an expression compiles.
    struct Failure {
        patterns_t patterns;
        std::string expression;
        std::string named; // the start of the name the message gives
    };
    // For the chain and the doubling only the first letter of the name is checked, so the level at
    // which a limit stops the expansion is left open.
    const std::vector<Failure> failures{
        {{{"A", "%{B:f}"}, {"B", "%{A}"}}, "%{B}", "\"B\""},
        {{{"N", "(?<inner>%{N:x})"}}, "%{N:n}", "\"N\""},
        {chain, "%{L0}", "\"L"},
        {doubling, "%{X0}", "\"X"},
    };
    for (const auto& c : failures) {
        orvel::Grok fresh(&framework, &log);
        for (const auto& [name, express] : c.patterns) fresh.pattern(name, express);
        // Cleared after the registrations, so that the message checked below comes from build().
        log.clear();
        std::string expression = c.expression;
        EXPECT_EQ(fresh.build(expression), 0u) << c.expression;
        ASSERT_FALSE(log.texts().empty()) << c.expression;
        EXPECT_THAT(log.texts().back(), HasSubstr(c.named)) << c.expression;
    }
}

TEST_F(GrokTest, UserPatternsAreBoundedAsAWhole) {
    // Short references that each store a large expansion cannot add up without limit.
    grok.pattern("BIG", std::string(orvel::Grok::expansionLimit / 2 - 8, 'a'));
    // The division gives how many such expansions fit in the total; two more make sure that the
    // last one does not, whatever the remainder.
    const std::size_t count = orvel::Grok::userPatternLimit / (orvel::Grok::expansionLimit - 16) + 2;
    for (std::size_t i = 0; i < count; ++i) grok.pattern("P" + std::to_string(i), "%{BIG}%{BIG}");
    EXPECT_FALSE(grok.stored("P0", event_t::EXTERNAL).empty());
    EXPECT_EQ(grok.stored("P" + std::to_string(count - 1), event_t::EXTERNAL), "");
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(), HasSubstr("would exceed"));
    // Removing and clearing give the room back.
    grok.removePattern("P0");
    // The same size as the removed P0, so it fits only if the removal was subtracted from the
    // total.
    grok.pattern("AGAIN", "%{BIG}%{BIG}");
    EXPECT_FALSE(grok.stored("AGAIN", event_t::EXTERNAL).empty());
    grok.clearPatterns();
    // BIG can take a new value because clearing removed the old one; otherwise the first
    // registration would have won.
    grok.pattern("BIG", "b");
    grok.pattern("AFTER", "%{BIG}%{BIG}");
    EXPECT_EQ(grok.stored("AFTER", event_t::EXTERNAL), "bb");
}

// A captured text becomes a number when it reads as one and fits, and otherwise stays a string.
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds,
// -9223372036854775809 is one below the signed minimum, and 1e999 exceeds a double. "007" becomes
// 7, and a comma counts as a decimal point.
TEST_F(GrokTest, MatchingTypesTheCapturedFields) {
    struct Case {
        std::string expression;
        std::string input;
        std::string json;
    };
    // When two references share a field, the first value stays, and an optional group that took no
    // part leaves its field out. \w covers ASCII here, so "caf" ends before the accented letter. A
    // text that is not valid UTF-8 does not match at all, although "broken" alone would.
    const std::vector<Case> cases{
        {"%{INT:n}", "abc", "{}"},
        {"%{INT:n}", "x 42 y", R"({"n":42})"},
        {"%{INT:n}", "a -5", R"({"n":-5})"},
        {"%{INT:n}", "+7", R"({"n":7})"},
        {"%{NUMBER:x}", "pi 3.14", R"({"x":3.14})"},
        {"%{WORD:w}", "hello", R"({"w":"hello"})"},
        {"%{WORD:w}", "007", R"({"w":7})"},
        {"%{INT:n}", "18446744073709551616", R"({"n":"18446744073709551616"})"},
        {"%{INT:n}", "-9223372036854775809", R"({"n":"-9223372036854775809"})"},
        {"%{NOTSPACE:d}", "1,5", R"({"d":1.5})"},
        {"%{NOTSPACE:d}", "1e5", R"({"d":100000.0})"},
        {"%{NOTSPACE:d}", "1e999", R"({"d":"1e999"})"},
        {"%{WORD:a} %{INT:a}", "x 5", R"({"a":"x"})"},
        {"%{WORD:w}(?: %{INT:n})?", "word", R"({"w":"word"})"},
        {"%{WORD:first}\n%{WORD:second}", "one\ntwo", R"({"first":"one","second":"two"})"},
        {"%{WORD:w}", "caf\xc3\xa9 ok", R"({"w":"caf"})"},
        {"%{WORD:w}", "\xff broken", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.expression, c.input), c.json) << c.expression << " on " << c.input;
}

TEST_F(GrokTest, ValuesStayUntilReset) {
    std::string expression = "%{INT:n}";
    const uint64_t id = grok.build(expression);
    EXPECT_FALSE(grok.parse("", id));
    // Zero and ids that were not built are accepted by these calls: parse() gives false, reads
    // come back empty and reset() does nothing.
    EXPECT_FALSE(grok.parse("1", 0));
    EXPECT_FALSE(grok.parse("1", id + 1));
    EXPECT_EQ(grok.get("n", id + 1), "");
    EXPECT_EQ(compact(grok.dump(id + 1)), "{}");
    grok.reset(id + 1);

    EXPECT_TRUE(grok.parse("a 1", id));
    EXPECT_TRUE(grok.parse("b 2", id));
    // The second parse() matches and returns true, but a field that already has a value keeps it
    // until reset().
    EXPECT_EQ(grok.get("n", id), "1");
    EXPECT_EQ(grok.get("m", id), "");
    grok.reset(id);
    EXPECT_EQ(compact(grok.dump(id)), "{}");
    EXPECT_TRUE(grok.parse("c 3", id));
    EXPECT_EQ(compact(grok.dump(id)), R"({"n":3})");
}

TEST_F(GrokTest, RealLogLines) {
    struct Case {
        std::string expression;
        std::string line;
        std::string json;
    };
    // These lines show how alternatives and types work together. A "-" for the size takes the
    // branch without a field, so "bytes" is absent; quoted strings keep their quotes; the empty {}
    // in the proxy line adds no field; 06 becomes the number 6. In the first firewall line two
    // spaces follow SYN and the pattern consumes one, so the value keeps the other.
    const std::vector<Case> cases{
        {"%{COMBINEDAPACHELOG}",
         R"~(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif?x=1 HTTP/1.0" 200 2326 "http://www.example.com/start.html" "Mozilla/4.08 [en] (Win98; I ;Nav)")~",
         R"({"clientip":"127.0.0.1","ident":"-","auth":"frank","timestamp":"10/Oct/2000:13:55:36 -0700",)"
         R"("verb":"GET","request":"/apache_pb.gif?x=1","httpversion":1.0,"response":200,"bytes":2326,)"
         R"("referrer":"\"http://www.example.com/start.html\"","agent":"\"Mozilla/4.08 [en] (Win98; I ;Nav)\""})"},
        {"%{COMBINEDAPACHELOG}", R"(2001:db8::1 - - [01/Jan/2024:00:00:01 +0000] "-" 400 - "-" "-")",
         R"({"clientip":"2001:db8::1","ident":"-","auth":"-","timestamp":"01/Jan/2024:00:00:01 +0000",)"
         R"("rawrequest":"-","response":400,"referrer":"\"-\"","agent":"\"-\""})"},
        {"%{SYSLOGLINE}", "Dec 21 06:40:52 myhost sshd[1234]: Accepted publickey for root from 10.0.0.1 port 22",
         R"({"timestamp":"Dec 21 06:40:52","logsource":"myhost","program":"sshd","pid":1234,)"
         R"("message":"Accepted publickey for root from 10.0.0.1 port 22"})"},
        {"%{SYSLOGLINE}", "2024-03-05T07:08:09.123+01:00 gw kernel: eth0 link up",
         R"({"timestamp8601":"2024-03-05T07:08:09.123+01:00","logsource":"gw","program":"kernel",)"
         R"("message":"eth0 link up"})"},
        {"%{HAPROXYHTTP}",
         R"(Sep 14 06:30:00 lb1 haproxy[12345]: 10.0.0.1:50000 [14/Sep/2014:06:29:59.123] web app/srv1 10/0/30/69/109 200 2750 - - ---- 1/1/1/1/0 0/0 {example.org} {} "GET /index.html HTTP/1.1")",
         R"({"syslog_timestamp":"Sep 14 06:30:00","syslog_server":"lb1","program":"haproxy","pid":12345,)"
         R"("client_ip":"10.0.0.1","client_port":50000,"accept_date":"14/Sep/2014:06:29:59.123",)"
         R"("haproxy_monthday":14,"haproxy_month":"Sep","haproxy_year":2014,"haproxy_time":"06:29:59",)"
         R"("haproxy_hour":6,"haproxy_minute":29,"haproxy_second":59,"haproxy_milliseconds":123,)"
         R"("frontend_name":"web","backend_name":"app","server_name":"srv1","time_request":10,"time_queue":0,)"
         R"("time_backend_connect":30,"time_backend_response":69,"time_duration":109,"http_status_code":200,)"
         R"("bytes_read":2750,"captured_request_cookie":"-","captured_response_cookie":"-",)"
         R"("termination_state":"----","actconn":1,"feconn":1,"beconn":1,"srvconn":1,"retries":0,)"
         R"("srv_queue":0,"backend_queue":0,"captured_request_headers":"example.org","http_verb":"GET",)"
         R"("http_request":"/index.html","http_version":1.1})"},
        {"%{CISCOFW106001}",
         "Inbound TCP connection denied from 192.168.1.10/51234 to 10.1.1.1/443 flags SYN  on interface outside",
         R"({"direction":"Inbound","protocol":"TCP","action":"denied","src_ip":"192.168.1.10","src_port":51234,)"
         R"("dst_ip":"10.1.1.1","dst_port":443,"tcp_flags":"SYN ","interface":"outside"})"},
        {"%{CISCO_TAGGED_SYSLOG} %{CISCOFW106001}",
         "<164>Oct 12 2023 10:11:12 fw01 : %ASA-2-106001: Inbound TCP connection denied from 1.2.3.4/5 to 6.7.8.9/80 "
         "flags SYN on interface dmz",
         R"({"syslog_pri":164,"timestamp":"Oct 12 2023 10:11:12","sysloghost":"fw01","ciscotag":"ASA-2-106001",)"
         R"("direction":"Inbound","protocol":"TCP","action":"denied","src_ip":"1.2.3.4","src_port":5,)"
         R"("dst_ip":"6.7.8.9","dst_port":80,"tcp_flags":"SYN","interface":"dmz"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.expression, c.line), c.json) << c.expression << " on " << c.line;
    EXPECT_THAT(log.texts(), IsEmpty());
}

// The document converter's GROK operations: one conversion is build, match, dump, reset.
TEST_F(GrokTest, ConverterRunsOneConversionPerCall) {
    orvel::Parser parser(&framework, &log);
    const std::string expression = "%{WORD:w} %{INT:n}";
    // An empty text or an empty expression gives an empty document and does not count as a
    // failure.
    EXPECT_EQ(compact(parser.grok("", expression)), "{}");
    EXPECT_EQ(compact(parser.grok("a 1", "")), "{}");
    EXPECT_FALSE(parser.failed());

    EXPECT_EQ(compact(parser.grok("a 1", expression)), R"({"w":"a","n":1})");
    // The same expression reuses its compiled form, so the values of the first call would reappear
    // here if the converter did not reset them.
    EXPECT_EQ(compact(parser.grok("b -2", expression)), R"({"w":"b","n":-2})");
    // The converter leaves its caller's expression alone, unlike build().
    EXPECT_EQ(expression, "%{WORD:w} %{INT:n}");
    EXPECT_FALSE(parser.failed());
    EXPECT_THAT(log.texts(), IsEmpty());

    EXPECT_EQ(compact(parser.grok("nothing here", "%{INT:n}")), "{}");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("does not match")));
    log.clear();
    // An expression that does not compile also gives an empty document; the log message tells it
    // apart from a mismatch.
    EXPECT_EQ(compact(parser.grok("a", "(a")), "{}");
    EXPECT_TRUE(parser.failed());
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("unbalanced")));

    parser.pattern("MINE", "[a-c]+");
    parser.patterns(parsed(R"({"TWO": "%{MINE}-%{MINE}"})"));
    // TWO was stored as [a-c]+-[a-c]+, and the search skips "z " to find "ab-ca".
    EXPECT_EQ(compact(parser.grok("z ab-ca", "%{TWO:t}")), R"({"t":"ab-ca"})");
    EXPECT_EQ(compact(parser.grok("zabc", "%{MINE:m}")), R"({"m":"abc"})");
    parser.clearPatterns();
    // With MINE gone the reference is literal text again, which "zabc" does not contain.
    EXPECT_EQ(compact(parser.grok("zabc", "%{MINE:m}x")), "{}");
    EXPECT_TRUE(parser.failed());
}

} // namespace
