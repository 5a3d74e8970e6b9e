// qel::client::Http2 serving connections through its HTTP/1.1 fallback, against the scripted
// loopback peer: its records, its attempt count, the resend of a stored request after a
// reconnect, and the refusal of WebSocket requests.
#include "client/client_fixture.hpp"
#include "support/script_peer.hpp"

#include "client/http2.hpp"

namespace {

using ezo::test::ClientRun;
using ezo::test::headerOf;
using ezo::test::ScriptPeer;
using Http2 = qel::client::Http2;
using method_t = qel::Web::method_t;
using flag_t = qel::client::Web::flag_t;

std::string ok(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Http2Fallback, ServesRequestsAndDropsTheirRecords)
{
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(ok("a")), ScriptPeer::request(), ScriptPeer::send(ok("b")),
        ScriptPeer::silent()}});
    ClientRun<Http2> run;
    run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
    run.requests.push_back(run.request(method_t::GET, peer.url("/b")));
    run.go(peer.url(), 2);
    ASSERT_EQ(run.completes.size(), 2u);
    EXPECT_EQ(run.completes[1].body, "b");
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(run.client.streams(), 0u);
    // "answer" and "result" come back through the HTTP/2 client.
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "result"), 2);
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "answer GOOD"), 2);
}

TEST(Http2Fallback, SendsWithoutAnAnswerAreBounded)
{
    ezo::test::ScriptPeer::Script script;
    for (int i = 0; i < 15; ++i) {
        script.push_back(ScriptPeer::request());
        script.push_back(ScriptPeer::send(ok(std::to_string(i))));
    }
    script.push_back(ScriptPeer::silent());
    ScriptPeer peer({script});
    ClientRun<Http2> run;
    for (int i = 0; i < 16; ++i) run.requests.push_back(run.request(method_t::GET, peer.url("/" + std::to_string(i))));
    run.go(peer.url(), 15);
    ASSERT_EQ(run.streams.size(), 16u);
    EXPECT_EQ(run.streams[14], 15);
    EXPECT_EQ(run.streams[15], -1);
    EXPECT_EQ(run.completes.size(), 15u);
    EXPECT_EQ(peer.requests().size(), 15u);
}

TEST(Http2Fallback, ReconnectResendsTheStoredRequest)
{
    ScriptPeer there({{ScriptPeer::request(), ScriptPeer::send(ok("there"))}});
    ScriptPeer here({{ScriptPeer::request(),
        ScriptPeer::send("HTTP/1.1 303 See Other\r\nLocation: " + there.url("/there") +
                         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
        ScriptPeer::close()}});
    ClientRun<Http2> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    // The application sends its original request again on the new connection.
    run.requests.push_back(run.request(method_t::POST, here.url("/form"), "x=1", {{"Cookie", "c=1"}}));
    run.go(here.url());
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].body, "there");
    const auto seen = there.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("GET /there HTTP/1.1\r\n", 0), 0u) << seen[0];
    EXPECT_EQ(headerOf(seen[0], "cookie"), "") << seen[0];
    EXPECT_EQ(headerOf(seen[0], "content-length"), "") << seen[0];
}

TEST(Http2Fallback, WebSocketRequestsAreRefused)
{
    ScriptPeer peer({{ScriptPeer::silent()}});
    ClientRun<Http2> run;
    auto request = run.request(method_t::GET, peer.url("/ws"));
    request.agent = qel::client::Web::agent_t::WEBSOCKET;
    run.requests.push_back(std::move(request));
    run.go(peer.url());
    EXPECT_EQ(run.streams, (std::vector<int32_t>{-1}));
    EXPECT_TRUE(run.log.holds("Websocket protocol is prohibited for connection", qel::Log::flag_t::WARNING));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"Websocket protocol is prohibited for connection"}));
    EXPECT_EQ(run.notices.back(), "active DISCONNECT");
}

} // namespace
