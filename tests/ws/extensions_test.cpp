// The grammar of Sec-WebSocket-Extensions values: extensions by ",", parameters by ";".
#include "ws/extensions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::ws::Extensions;
using list_t = Extensions::list_t;

TEST(ExtensionsTest, ReadingGroupsAnExtensionWithItsParameters) {
    struct Case {
        std::string value;
        list_t groups;
    };
    // A comma starts a new group and a semicolon adds to the current one, so "x-foo; y" is one
    // group and "x-foo, y" is two. Blank tokens vanish, and spaces around "=" are dropped. Quotes
    // count only around a value: there they protect separators and are removed, and an unclosed
    // one runs to the end. At the start of a token a quote is an ordinary character.
    const Case cases[] = {
        {"", {}},
        {" , ;, ", {}},
        {"permessage-deflate", {{"permessage-deflate"}}},
        {"permessage-deflate; client_max_window_bits=10", {{"permessage-deflate", "client_max_window_bits=10"}}},
        {"x-foo; y", {{"x-foo", "y"}}},
        {"x-foo, y", {{"x-foo"}, {"y"}}},
        {"permessage-deflate ;\tserver_no_context_takeover , permessage-encrypt=256",
         {{"permessage-deflate", "server_no_context_takeover"}, {"permessage-encrypt=256"}}},
        {"a; b = 1;; c,,d", {{"a", "b=1", "c"}, {"d"}}},
        {"a; v=\"10\"", {{"a", "v=10"}}},
        {"a; v=\"x, y; \\\"z\\\"\", b", {{"a", "v=x, y; \"z\""}, {"b"}}},
        {"a; v=\"open, b", {{"a", "v=open, b"}}},
        {"\"a, b\"", {{"\"a"}, {"b\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        list_t groups;
        EXPECT_TRUE(Extensions::read(c.value, groups));
        EXPECT_EQ(groups, c.groups);
    }
}

// read() adds to the list it is given, and its limit counts names and parameters alike.
TEST(ExtensionsTest, ReadingAppendsAndStopsAtTheTokenLimit) {
    list_t groups = {{"kept"}};
    EXPECT_TRUE(Extensions::read("a; b", groups));
    EXPECT_EQ(groups, (list_t{{"kept"}, {"a", "b"}}));

    std::string many;
    // The loop includes MAX_TOKENS itself, giving one token too many. Alternating separators pair
    // them up, as in "t0; t1, t2; t3, ".
    for (uint64_t at = 0; at <= Extensions::MAX_TOKENS; ++at) many += "t" + std::to_string(at) + (at % 2 ? ", " : "; ");
    list_t read;
    EXPECT_FALSE(Extensions::read(many, read));
    uint64_t tokens = 0;
    for (const auto& group : read) tokens += group.size();
    // Despite the false result, the tokens up to the limit stay in the list.
    EXPECT_EQ(tokens, Extensions::MAX_TOKENS);
}

TEST(ExtensionsTest, WritingJoinsAndQuotesWhatNeedsIt) {
    struct Case {
        list_t groups;
        std::string value;
    };
    // Empty tokens and groups leave no stray separators. A value with a space, quote or backslash
    // is quoted and escaped, while "b=" stays bare.
    const Case cases[] = {
        {{}, ""},
        {{{}, {""}}, ""},
        {{{"permessage-deflate", "server_no_context_takeover", "client_no_context_takeover", "client_max_window_bits"},
          {"permessage-encrypt=256"}},
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover; client_max_window_bits, "
         "permessage-encrypt=256"},
        {{{"a", "b"}, {"c"}}, "a; b, c"},
        {{{"a", "", "b"}, {}, {"c", "d", "e", "f", "g"}}, "a; b, c; d; e; f; g"},
        {{{"a", "v=x y"}, {"b=", "c=\"q\\"}}, "a; v=\"x y\", b=; c=\"\\\"q\\\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Extensions::write(c.groups), c.value);
        // What is written reads back as the same groups, the empty ones left out.
        list_t expected;
        // Reading cannot bring back empty tokens, so they are dropped from the expectation first.
        for (const auto& group : c.groups) {
            Extensions::group_t kept;
            for (const auto& token : group)
                if (!token.empty()) kept.push_back(token);
            if (!kept.empty()) expected.push_back(kept);
        }
        list_t back;
        EXPECT_TRUE(Extensions::read(Extensions::write(c.groups), back));
        EXPECT_EQ(back, expected);
    }
}

} // namespace
