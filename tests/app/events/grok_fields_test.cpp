// orvel::Grok: a captured value goes to its field only when it matches the field's
// sub-expression on its own; where that cannot be known from the sub-expression and the text
// around the value, the sub-expression runs, and a value it refuses is left out.
#include "app/events/grok.hpp"

#include "sys/framework.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GrokFields, ValuesMatchTheirSubExpressionAlone) {
    struct Case {
        const char* name; // a user pattern
        const char* pattern;
        const char* expression;
        const char* text;
        const char* fields; // compact JSON
    };
    const Case cases[] = {
        // A look-ahead past the value does not hold for the value alone.
        {"AHEAD", "a(?=b)", "%{AHEAD:f}b", "ab", "{}"},
        // A word boundary that held only against the character before the value.
        {"EDGE", "\\b-x", "a%{EDGE:f}", "a-x", "{}"},
        // A refusing look-behind beside an alternative inside an atomic group.
        {"ATOMIC", "(?>(?<!a)b|bc)d", "a%{ATOMIC:f}", "abcd", "{}"},
        // A refusing look-around that may hold alone where it failed beside the text, inside
        // an atomic group or a possessive repeat, which then commit to another way.
        {"ATOMICLATE", "(?>(?:)(?<!a)b|bc)d", "a%{ATOMICLATE:f}", "abcd", "{}"},
        {"POSSESSIVE", "(?:x?(?<!a)b|bc)++d", "a%{POSSESSIVE:f}", "abcd", "{}"},
        // A refusing look-around whose inside looks for the end, which alone comes sooner.
        {"ENDLOOK", "x(?!$)", "%{ENDLOOK:f}y", "xy", "{}"},
        // An option of the whole expression that the sub-expression alone lacks.
        {"DOTS", "a.b", "(?s)%{DOTS:f}", "a\nb", "{}"},
        // Where the text around the value holds nothing that could differ, the value stays.
        {"WORDY", "\\b\\w+\\b", "(%{WORDY:f})", "(hello)", "{\"f\":\"hello\"}"},
        {"ANCHOR", "^x+", "%{ANCHOR:f}", "xx", "{\"f\":\"xx\"}"},
        {"BEHIND", "(?<![0-9])(?>[0-9]+)", "%{BEHIND:f}", "id 42", "{\"f\":42}"},
        {"APART", "(?>[a-z]+)(?<![0-9]x)[0-9]+(?![0-9])", "<%{APART:f}>", "<ab12>", "{\"f\":\"ab12\"}"},
    };
    for (const Case& c : cases) {
        qel::Framework framework;
        ezo::test::RecordingLog log(&framework);
        orvel::Grok grok(&framework, &log);
        grok.pattern(c.name, c.pattern);
        std::string expression = c.expression;
        const uint64_t id = grok.build(expression);
        ASSERT_NE(id, 0u) << c.expression;
        EXPECT_TRUE(grok.parse(c.text, id)) << c.expression;
        EXPECT_EQ(ezo::test::compact(grok.dump(id)), c.fields) << c.expression << " on " << c.text;
    }
}

} // namespace
