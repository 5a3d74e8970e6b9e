// The facade over HTTP/1.1 against a scripted peer that misbehaves: answers that stop half way
// or trickle, heads it must refuse, bytes after a complete answer. Each request returns within
// its bounds, empty where the answer was refused, and the log says why.
#include "client/client_fixture.hpp"
#include "support/log.hpp"
#include "support/script_peer.hpp"

#include "client/qel.hpp"
#include "sys/framework.hpp"
#include "sys/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using ezo::test::ScriptPeer;
using QEL = qel::client::QEL;
using flag_t = qel::client::Web::flag_t;
using Clock = std::chrono::steady_clock;

std::string answer(const std::string& body, const std::string& more = "") {
    return "HTTP/1.1 200 OK\r\n" + more + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One facade on its own core, as the currency road builds them: 2 s to read, 1 to write, 1 to
// connect, so its deadline is 4 s.
class HostileH1 : public testing::Test {
protected:
    HostileH1() : core(&fmk, &log), facade(&core, &fmk, &log), uri(&fmk, &log) {
        facade.mode({flag_t::NOT_INFO});
        facade.waitTimeDetect(2, 1, 1);
    }

    // What was logged, for a failure's message.
    std::string said() const { return ::testing::PrintToString(log.texts()); }
    // Later requests go through the proxy at the URI.
    void via(const std::string& proxy) {
        facade.proxy(proxy, qel::Scheme::family_t::IPV4);
        facade.proxy(qel::client::Scheme::work_t::ALLOW);
    }

    std::string get(const ScriptPeer& peer, QEL::headers_t headers = {}) {
        const std::vector<char> body = facade.GET(uri.parse(peer.url("/")), headers);
        return {body.begin(), body.end()};
    }
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::client::Core core;
    QEL facade;
    qel::URI uri;
    ezo::test::Watchdog watchdog{std::chrono::seconds(60), "a facade request over HTTP/1.1"};
};

// A silence inside the answer ends it after the read timeout, a trickle by the deadline.
TEST_F(HostileH1, AnswersThatStallEndInTheirBounds) {
    const struct {
        const char* name;
        ScriptPeer::Step stall;
        std::chrono::milliseconds bound; // from the call to its return
        const char* line;                // the start of the line that says why
    } cases[] = {
        {"half a head", ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Le"), 3s, "Reading from HOST=127.0.0.1, PORT="},
        {"3 of 100 body bytes", ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"), 3s,
         "Reading from HOST=127.0.0.1, PORT="},
        {"a byte a second", ScriptPeer::drip(answer(std::string(100, 'x')), 1s), 5s,
         "The request did not end within its deadline of 4 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer peer({{ScriptPeer::request(), c.stall, ScriptPeer::silent()}});
        const auto start = Clock::now();
        EXPECT_EQ(get(peer), "");
        EXPECT_LT(Clock::now() - start, c.bound);
        EXPECT_TRUE(log.holds(c.line)) << said();
    }
}

// A head that cannot become an answer is refused when its bytes say so, from the server and
// from a CONNECT proxy alike, long before the read timeout.
TEST_F(HostileH1, HeadsRefusedBeforeTheyAreWholeEndAtOnce) {
    const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a');
    const struct {
        const char* name;
        bool proxy; // the bytes answer the CONNECT of a proxy
        std::string bytes;
        const char* line;
    } cases[] = {
        {"a garbage status line", false, "garbage\r\n", "Broken response server"},
        {"a status line without a code", false, "HTTP/1.1 abc\r\n", "Status line code cannot be read"},
        {"a 1 MiB header line", false, big, "Response header fields are too large"},
        {"a proxy's garbage", true, "SSH-2.0-x\r\n", "Broken response server"},
        {"a proxy's 1 MiB header line", true, big, "Response header fields are too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.bytes), ScriptPeer::silent()}});
        std::string target = peer.url("/");
        if (c.proxy) {
            via(peer.url(""));
            target = "https://127.0.0.1:9/"; // through a tunnel that never opens
        }
        const auto start = Clock::now();
        const std::vector<char> body = facade.GET(uri.parse(target), {});
        EXPECT_TRUE(body.empty());
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(log.holds(c.line)) << said();
        if (c.proxy) {
            ASSERT_EQ(peer.requests().size(), 1u);
            EXPECT_EQ(peer.requests()[0].rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << peer.requests()[0];
        }
    }
}

// A request head the client refuses to write fails at once: nothing reaches the peer and the
// call returns, whatever it holds.
TEST_F(HostileH1, RefusedRequestHeadFailsAtOnce) {
    for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(value);
        log.clear();
        ScriptPeer peer({{ScriptPeer::silent()}});
        const auto start = Clock::now();
        EXPECT_EQ(get(peer, {{"X-Bad", value}}), "");
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(log.holds("Header [X-Bad] cannot be sent: its value holds CR, LF or NUL")) << said();
        EXPECT_TRUE(peer.received().empty());
    }
}

// The refused request leaves the queue; the one behind it goes out in its place.
TEST(HostileH1Queue, RefusedRequestLeavesTheQueue) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(answer("one")), ScriptPeer::request(),
                      ScriptPeer::send(answer("three")), ScriptPeer::silent()}});
    ezo::test::ClientRun<qel::client::Http1> run;
    run.requests.push_back(run.request(ezo::test::method_t::GET, peer.url("/bad"), "", {{"X-Bad", "a\rb"}}));
    run.requests.push_back(run.request(ezo::test::method_t::GET, peer.url("/one")));
    run.requests.push_back(run.request(ezo::test::method_t::GET, peer.url("/bad"), "", {{"X-Bad", "a\rb"}}));
    run.requests.push_back(run.request(ezo::test::method_t::GET, peer.url("/three")));
    run.go(peer.url(), 2);
    // The first is refused as it is sent; the third, queued, when its turn comes.
    EXPECT_EQ(run.streams, (std::vector<int32_t>{-1, 2, 3, 4}));
    ASSERT_EQ(run.completes.size(), 2u);
    EXPECT_EQ(run.completes[1].body, "three");
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(),
                         "Header [X-Bad] cannot be sent: its value holds CR, LF or NUL"),
              2);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].rfind("GET /three HTTP/1.1\r\n", 0), 0u) << seen[1];
}

// A body that cannot be decoded is no answer: nothing is returned, and the line says which.
TEST_F(HostileH1, BodiesThatCannotBeDecodedAreRefused) {
    const std::string zeros((100 << 20) + 1, '\0');
    const qel::Hash hash(&log);
    const std::string bomb = hash.compress<std::string>(zeros.data(), zeros.size(), qel::Hash::method_t::GZIP);
    const struct {
        const char* name;
        const char* coding;
        std::string body;
        const char* line;
    } cases[] = {
        {"a gzip bomb", "gzip", bomb, "The decoded body exceeds the limit of 100 MiB"},
        {"broken gzip", "gzip", "\x1f\x8b\x08\x00 not what it says", "GZip decompression module has failed"},
        {"broken deflate", "deflate", "not deflate at all", "Deflate decompression module has failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer peer({{ScriptPeer::request(),
                          ScriptPeer::send(answer(c.body, std::string("Content-Encoding: ") + c.coding + "\r\n")),
                          ScriptPeer::silent()}});
        EXPECT_EQ(get(peer), "");
        EXPECT_TRUE(log.holds(c.line)) << said();
    }
}

// An answer's field that would hand a caller a CR, a NUL or a name with blanks is refused,
// and nothing of the answer is returned.
TEST_F(HostileH1, UnsafeFieldsAreRefused) {
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"a bare CR in a value", "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\nContent-Length: 2\r\n\r\nhi"},
        {"a folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nhi"},
        {"a folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\tX-B: 2\r\nContent-Length: 2\r\n\r\nhi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.head), ScriptPeer::silent()}});
        EXPECT_EQ(get(peer), "");
        EXPECT_TRUE(log.holds("Broken response header")) << said();
    }
}

// Proxy-Connection goes only to a proxy that reads the request itself: inside a CONNECT tunnel
// the target would read it.
TEST(HostileH1Proxy, ProxyHeadersNeverEnterATunnel) {
    const struct {
        const char* name;
        bool tunnel;
    } cases[] = {{"written to the proxy", false}, {"through a CONNECT tunnel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer::Script script = {ScriptPeer::request()};
        if (c.tunnel)
            script.insert(script.end(),
                          {ScriptPeer::send("HTTP/1.1 200 Connection established\r\n\r\n"), ScriptPeer::request()});
        script.insert(script.end(), {ScriptPeer::send(answer("hi")), ScriptPeer::silent()});
        ScriptPeer proxy({script});
        ezo::test::ClientRun<qel::client::Http1> run;
        if (c.tunnel) run.client.mode({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
        run.client.proxy("http://127.0.0.1:" + std::to_string(proxy.port()), qel::Scheme::family_t::IPV4);
        run.client.proxy(qel::client::Scheme::work_t::ALLOW);
        run.requests.push_back(
            run.request(ezo::test::method_t::GET, "http://127.0.0.1:9/page", "", {{"Proxy-Connection", "keep-alive"}}));
        run.go("http://127.0.0.1:9/");
        ASSERT_EQ(run.completes.size(), 1u);
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), c.tunnel ? 2u : 1u);
        const std::string& request = seen.back();
        EXPECT_EQ(request.rfind(c.tunnel ? "GET /page HTTP/1.1\r\n" : "GET http://127.0.0.1:9/page HTTP/1.1\r\n", 0),
                  0u)
            << request;
        EXPECT_EQ(ezo::test::headerOf(request, "proxy-connection"), c.tunnel ? "" : "keep-alive") << request;
    }
}

// A proxy that fails the tunnel, SOCKS5 or CONNECT, is said: garbage, an address type the
// handshake does not know, a close, silence and a reply cut short, each within the read timeout.
TEST_F(HostileH1, ProxyFailuresAreSaid) {
    using Peer = ScriptPeer;
    const std::string chosen("\x05\x00", 2);
    const struct {
        const char* name;
        const char* scheme;
        ScriptPeer::Script script;
        const char* line;
    } cases[] = {
        {"SOCKS5 garbage",
         "socks5",
         {Peer::take(4), Peer::send("HTTP/1.1 400 Bad\r\n\r\n"), Peer::silent()},
         "SOCKS5 proxy: unsupported protocol version"},
        {"SOCKS5 unknown address type",
         "socks5",
         {Peer::take(4), Peer::send(chosen), Peer::take(10), Peer::send(std::string("\x05\x00\x00\x09", 4) + "abcdef"),
          Peer::silent()},
         "SOCKS5 proxy: address type not supported"},
        {"SOCKS5 close after the greeting",
         "socks5",
         {Peer::take(4), Peer::close()},
         "Connection closed before the proxy opened the tunnel"},
        {"SOCKS5 silence", "socks5", {Peer::take(4), Peer::silent()}, "Reading from HOST=127.0.0.1, PORT="},
        {"SOCKS5 reply cut short",
         "socks5",
         {Peer::take(4), Peer::send(chosen), Peer::take(10), Peer::send(std::string("\x05\x00\x00\x01\x7f", 5)),
          Peer::silent()},
         "Reading from HOST=127.0.0.1, PORT="},
        {"CONNECT proxy closing",
         "http",
         {Peer::request(), Peer::close()},
         "Connection closed before the proxy opened the tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer proxy({c.script});
        via(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port()));
        const auto start = Clock::now();
        // The CONNECT of an https target; a SOCKS5 tunnel for either.
        EXPECT_TRUE(facade.GET(uri.parse("https://127.0.0.1:9/"), {}).empty());
        EXPECT_LT(Clock::now() - start, 3s);
        EXPECT_TRUE(log.holds(c.line)) << said();
    }
}

// Bytes after a CONNECT's 200 that are no TLS end the tunnel as a TLS failure, at once.
TEST_F(HostileH1, TunnelThatSpeaksNoTlsFailsAtOnce) {
    const std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string garbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* name;
        ScriptPeer::Script script;
    } cases[] = {
        {"in the 200's read", {ScriptPeer::request(), ScriptPeer::send(opened + garbage), ScriptPeer::silent()}},
        {"after the 200",
         {ScriptPeer::request(), ScriptPeer::send(opened), ScriptPeer::pause(), ScriptPeer::send(garbage),
          ScriptPeer::silent()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScriptPeer proxy({c.script});
        via(proxy.url(""));
        const auto start = Clock::now();
        EXPECT_TRUE(facade.GET(uri.parse("https://127.0.0.1:9/"), {}).empty());
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(log.holds("TLS handshake failed")) << said();
    }
}

// The answer and what follows it come in one read; the facade stops the core while the
// client still holds the rest.
TEST_F(HostileH1, BytesAfterTheAnswerInTheSameRead) {
    ScriptPeer peer({{ScriptPeer::request(),
                      ScriptPeer::send(answer("hi", "Content-Type: text/plain\r\n") + "HTTP/1.1 200 OK\r\nX: y\r\n"),
                      ScriptPeer::silent()}});
    EXPECT_EQ(get(peer), "hi");
}

} // namespace
