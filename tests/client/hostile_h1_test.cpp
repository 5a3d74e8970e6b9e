// The facade over HTTP/1.1 against a scripted peer that misbehaves: answers that stop half way
// or trickle, heads it must refuse, bytes after a complete answer. Each request returns within
// its bounds, empty where the answer was refused, and the log says why.
#include "support/log.hpp"
#include "support/script_peer.hpp"

#include "client/qel.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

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

    std::string get(const ScriptPeer& peer, QEL::headers_t headers = {}) {
        const std::vector<char> body = facade.GET(uri.parse(peer.url("/")), headers);
        return {body.begin(), body.end()};
    }
    std::string logged() const {
        std::string all;
        for (const auto& [flag, text] : log.lines()) all += text + "\n";
        return all;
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
        EXPECT_NE(logged().find(c.line), std::string::npos) << logged();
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
            facade.proxy(peer.url(""), qel::Scheme::family_t::IPV4);
            facade.proxy(qel::client::Scheme::work_t::ALLOW);
            target = "https://127.0.0.1:9/"; // through a tunnel that never opens
        }
        const auto start = Clock::now();
        const std::vector<char> body = facade.GET(uri.parse(target), {});
        EXPECT_TRUE(body.empty());
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_NE(logged().find(c.line), std::string::npos) << logged();
        if (c.proxy) {
            ASSERT_EQ(peer.requests().size(), 1u);
            EXPECT_EQ(peer.requests()[0].rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << peer.requests()[0];
        }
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
