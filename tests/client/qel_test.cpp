// qel::client::QEL, the synchronous facade, against the scripted loopback peer: what it sends,
// what it returns, and that every failure returns.
#include "support/log.hpp"
#include "support/script_peer.hpp"

#include "client/qel.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ezo::test::ScriptPeer;
using QEL = qel::client::QEL;
using flag_t = qel::client::Web::flag_t;

// Content-Length is computed from the body, so "more" must be empty or hold complete header lines,
// each ending in CRLF, without a length of its own. For example, answer("200 OK", "done")
// announces 4 bytes, and an empty body still announces 0, which tells the client not to wait for
// one.
std::string answer(const std::string& status, const std::string& body, const std::string& more = "") {
    return "HTTP/1.1 " + status + "\r\n" + more + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t found = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++found;
    return found;
}

// One facade on its own core, as the currency road builds them; one at a time per process.
class Facade : public testing::Test {
protected:
    // The waits are kept short because a peer that stays silent ends a request only by letting one
    // of them run out.
    Facade() : core(&fmk, &log), facade(&core, &fmk, &log), uri(&fmk, &log) {
        facade.mode({flag_t::NOT_INFO});
        facade.waitTimeDetect(2, 2, 2);
    }

    qel::URI::URL url(const ScriptPeer& peer, const std::string& path) const { return uri.parse(peer.url(path)); }

    // Order matters here: the members below take the addresses of fmk and log, so these two are
    // built first and destroyed last.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::client::Core core;
    QEL facade;
    qel::URI uri;
    ezo::test::Watchdog watchdog{std::chrono::seconds(60), "a facade request"};
};

// HEAD signals failure by handing back the caller's own headers, while GET returns an empty body.
// The log stays empty as well, so an empty URL is turned down without a message.
TEST_F(Facade, EmptyUrlSendsNothing) {
    const QEL::headers_t headers{{"X-A", "1"}};
    EXPECT_TRUE(facade.GET(qel::URI::URL(), headers).empty());
    EXPECT_EQ(facade.HEAD(qel::URI::URL(), headers), headers);
    EXPECT_TRUE(log.lines().empty());
}

// The caller's Content-Type is spelled in odd case on purpose: the form's own type must replace it
// whatever the spelling, while unrelated headers such as X-Keep pass through.
TEST_F(Facade, FormPutSendsOneContentTypeAndLeavesTheCallerAlone) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(answer("200 OK", "done")), ScriptPeer::silent()}});
    const QEL::headers_t headers{{"content-TYPE", "text/plain"}, {"X-Keep", "1"}};
    const QEL::headers_t before = headers;
    const auto body = facade.PUT(url(peer, "/form"), QEL::form_t{{"a", "1"}}, headers);
    EXPECT_EQ(text(body), "done");
    EXPECT_EQ(headers, before);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Counting on a lower-case copy finds the header in any spelling, and the leading CRLF in the
    // needle ties each match to the start of a header line.
    std::string lower = seen[0];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(occurrences(lower, "\r\ncontent-type:"), 1u) << seen[0];
    EXPECT_NE(seen[0].find("application/x-www-form-urlencoded"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\r\nX-Keep: 1\r\n"), std::string::npos) << seen[0];
    // The last five characters are the CRLF that ends the blank line plus the three of "a=1", so
    // nothing may follow the encoded form.
    EXPECT_EQ(seen[0].substr(seen[0].size() - 5), "\r\na=1") << seen[0];
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(seen[0].rfind("PUT /form HTTP/1.1\r\n", 0), 0u) << seen[0];
}

// An error status does not discard the body: the 404 case returns its JSON and adds exactly one
// log line.
TEST_F(Facade, AnswersAndWhatTheyLog) {
    const struct {
        const char* name;
        std::string answer;
        std::string body;                // what GET returns
        std::vector<std::string> logged; // every log line
    } cases[] = {
        {"200", answer("200 OK", "{\"a\":1}"), "{\"a\":1}", {}},
        {"404 with a body",
         answer("404 Not Found", "{\"error\":\"nope\"}"),
         "{\"error\":\"nope\"}",
         {"Request failed: 404 Not Found"}},
        {"headers and no body", answer("200 OK", ""), "", {}},
    };
    for (const auto& c : cases) {
        // One facade and one log serve all the cases, so lines of the previous case must go before
        // the exact comparison below.
        log.clear();
        // The peer goes silent instead of closing, so the client has to find the end of the body
        // from Content-Length.
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.answer), ScriptPeer::silent()}});
        const QEL::headers_t headers{{"Accept", "application/json"}};
        EXPECT_EQ(text(facade.GET(url(peer, "/rates"), headers)), c.body) << c.name;
        EXPECT_EQ(log.texts(), c.logged) << c.name;
        const auto seen = peer.requests();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_NE(seen[0].find("\r\nAccept: application/json\r\n"), std::string::npos) << seen[0];
        // The codecs offered when none were set.
        EXPECT_NE(seen[0].find("zstd"), std::string::npos) << seen[0];
    }
}

// The answer announces 10 bytes that never come, as HEAD allows. A client that waited for them
// would run out of time and return the caller's headers, which the X-Asked check would catch.
TEST_F(Facade, HeadAnswerHasNoBodyToWaitFor) {
    ScriptPeer peer(
        {{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Answer: 1\r\n\r\n"),
          ScriptPeer::silent()}});
    const auto headers = facade.HEAD(url(peer, "/a"), {{"X-Asked", "1"}});
    const auto found = headers.find("x-answer");
    ASSERT_NE(found, headers.end()) << ::testing::PrintToString(headers);
    EXPECT_EQ(found->second, "1");
    EXPECT_EQ(headers.count("X-Asked"), 0u);
}

// The cases share one facade, so each also starts from whatever state the failure before it left
// behind.
TEST_F(Facade, EveryFailureReturnsEmpty) {
    const uint16_t nobody = ezo::test::freePort();
    const struct {
        const char* name;
        std::vector<ScriptPeer::Script> scripts; // none: nothing listens
    } cases[] = {
        {"no listener", {}},
        {"closed at once", {{ScriptPeer::close()}}},
        {"silent after the request", {{ScriptPeer::request(), ScriptPeer::silent()}}},
        {"closed mid-head",
         {{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Le"), ScriptPeer::close()}}},
    };
    for (const auto& c : cases) {
        const QEL::headers_t headers{{"X-A", "1"}};
        // With no scripts there is no peer to ask for a URL, so this case builds one from the
        // unused port and also checks HEAD.
        if (c.scripts.empty()) {
            EXPECT_TRUE(facade.GET(uri.parse("http://127.0.0.1:" + std::to_string(nobody) + "/"), headers).empty());
            EXPECT_EQ(facade.HEAD(uri.parse("http://127.0.0.1:" + std::to_string(nobody) + "/"), headers), headers);
            continue;
        }
        ScriptPeer peer(c.scripts);
        EXPECT_TRUE(facade.GET(url(peer, "/"), headers).empty()) << c.name;
    }
    // The facade serves the next request after all of them.
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(answer("200 OK", "fine")), ScriptPeer::silent()}});
    // A leftover from the earlier failures, such as the half-received head, would spoil this
    // answer.
    EXPECT_EQ(text(facade.GET(url(peer, "/"), {})), "fine");
}

// The entity is both input and output: REQUEST sends it and then overwrites it with the answer's
// body, if there is one. After the 204 it still holds "old", so the second call sends "old" again
// and gets "new" in its place. A caller cannot tell from the entity alone that an answer was
// empty.
TEST_F(Facade, EntityFormKeepsTheSentBodyWithoutAnAnswerBody) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(answer("204 No Content", "")), ScriptPeer::silent()},
                     {ScriptPeer::request(), ScriptPeer::send(answer("200 OK", "new")), ScriptPeer::silent()}});
    QEL::headers_t headers;
    std::vector<char> entity{'o', 'l', 'd'};
    facade.REQUEST(qel::Web::method_t::POST, url(peer, "/a"), entity, headers);
    EXPECT_EQ(text(entity), "old");
    facade.REQUEST(qel::Web::method_t::POST, url(peer, "/a"), entity, headers);
    EXPECT_EQ(text(entity), "new");
}

} // namespace
