// The facade over HTTP/2 against a raw-frame peer that writes what a server should not: frames
// after a complete answer in the same read, interim answers without end, frames the session
// refuses. Each request returns, and each refusal is said.
#include "support/h2_raw_peer.hpp"
#include "support/log.hpp"

#include "client/qel.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ezo::test;
using namespace std::chrono_literals;
using Raw = H2RawPeer;
using QEL = qel::client::QEL;
using flag_t = qel::client::Web::flag_t;

// One test CA for the program: making it runs the openssl command a dozen times.
const TestCA& testCA() {
    static const TempDir dir("hostile-h2");
    static const TestCA ca(dir);
    return ca;
}

// One facade over h2 on its own core, as the currency road builds them.
class HostileH2 : public testing::Test {
protected:
    HostileH2() : core(&fmk, &log), facade(&core, &fmk, &log), uri(&fmk, &log) {
        core.proto(qel::Engine::proto_t::HTTP2);
        qel::Node::SSL tls;
        tls.ca = testCA().file();
        core.ssl(tls);
        facade.mode({flag_t::NOT_INFO});
        // 2 s to read, write and connect: the deadline is 6 s.
        facade.waitTimeDetect(2, 2, 2);
    }

    // What was logged, for a failure's message.
    std::string said() const { return ::testing::PrintToString(log.texts()); }

    std::string get(const Raw& peer) {
        const std::vector<char> body = facade.GET(uri.parse(peer.url("/")), {});
        return {body.begin(), body.end()};
    }

    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core;
    QEL facade;
    qel::URI uri;
    Watchdog watchdog{std::chrono::seconds(60), "a facade request over h2"};
};

// A head with a field: the facade keeps the body of an answer with headers only.
const std::string answer = Raw::status(200) + Raw::field("content-type", "text/plain");

// The answer's last DATA frame and what follows it arrive in one read: the "complete" handler
// stops the core while the session still reads the rest.
TEST_F(HostileH2, FramesAfterTheLastDataInTheSameRead) {
    const struct {
        const char* name;
        std::string after;
    } cases[] = {
        {"a PING", Raw::ping()},
        {"a GOAWAY", Raw::goaway(1, 0)},
        {"DATA on the closed stream", Raw::data(1, "late", true)},
        {"a RST_STREAM on the closed stream", Raw::frame(Raw::RST_STREAM, 0, 1, Raw::number(8))},
        {"a WINDOW_UPDATE and a PING", Raw::windowUpdate(0, 1000) + Raw::ping()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw peer(testCA().loopback,
                 {Raw::request(),
                  Raw::send(Raw::settingsAck() + Raw::headers(1, answer) + Raw::data(1, "hi", true) + c.after),
                  Raw::hold()});
        EXPECT_EQ(get(peer), "hi");
        EXPECT_TRUE(peer.waitPlayed());
    }
}

// A body that cannot be decoded is refused on a stream too.
TEST_F(HostileH2, BodyThatCannotBeDecodedIsRefused) {
    Raw peer(testCA().loopback,
             {Raw::request(),
              Raw::send(Raw::settingsAck() + Raw::headers(1, answer + Raw::field("content-encoding", "gzip")) +
                        Raw::data(1, "\x1f\x8b\x08\x00 not what it says", true)),
              Raw::hold()});
    EXPECT_EQ(get(peer), "");
    EXPECT_TRUE(log.holds("GZip decompression module has failed")) << said();
}

// What the session refuses as fatal ends the connection and says why (the GOAWAY's reason).
TEST_F(HostileH2, FatalFramesAreSaid) {
    const struct {
        const char* name;
        std::string frames;
        const char* line;
    } cases[] = {
        {"a window past 2^31-1", Raw::windowUpdate(0, 0x7fffffff), "Session closed with error=FLOW_CONTROL_ERROR"},
        {"DATA before HEADERS", Raw::data(1, "x", true), "Session closed with error=PROTOCOL_ERROR: DATA"},
        {"an oversized frame", Raw::headers(1, answer) + Raw::data(1, std::string(20000, 'x'), true),
         "Session closed with error=FRAME_SIZE_ERROR: too large frame size"},
        {"an unasked PUSH_PROMISE",
         Raw::frame(Raw::PUSH_PROMISE, Raw::END_HEADERS, 1, Raw::number(2) + "\x82\x84\x87\x41\x01a"),
         "Session closed with error=PROTOCOL_ERROR: PUSH_PROMISE: push disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Raw peer(testCA().loopback, {Raw::request(), Raw::send(Raw::settingsAck() + c.frames), Raw::hold()});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get(peer), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(log.holds(c.line)) << said();
    }
}

// A request whose fields the client refuses opens no stream: the call returns at once.
TEST_F(HostileH2, RefusedRequestFieldsFailAtOnce) {
    Raw peer(testCA().loopback, {Raw::hold()});
    const auto start = std::chrono::steady_clock::now();
    const std::vector<char> body = facade.GET(uri.parse(peer.url("/")), {{"X-Bad", "a\r\nb"}});
    EXPECT_TRUE(body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.holds("Header [X-Bad] cannot be sent: its value holds CR, LF or NUL")) << said();
    ASSERT_TRUE(peer.waitPlayed());
    for (const Raw::Frame& frame : peer.frames()) EXPECT_NE(frame.type, Raw::HEADERS);
}

// Interim answers are bounded in count as an HTTP/1.1 head's lines are, silences inside an
// answer by the read timeout and a trickle by the facade's deadline.
TEST_F(HostileH2, AnswersThatStallEndInTheirBounds) {
    std::string interims;
    for (int i = 0; i < 300; ++i) interims += Raw::headers(1, Raw::status(103));
    Raw::Script trickle = {Raw::request(), Raw::send(Raw::settingsAck())};
    for (int i = 0; i < 12; ++i) {
        trickle.push_back(Raw::send(Raw::headers(1, Raw::status(103))));
        trickle.push_back(Raw::pause(1s));
    }
    trickle.push_back(Raw::hold());
    const struct {
        const char* name;
        Raw::Script script;
        std::chrono::milliseconds bound; // from the call to its return
        const char* line;                // the start of the line that says why
    } cases[] = {
        {"300 interim answers at once",
         {Raw::request(), Raw::send(Raw::settingsAck() + interims), Raw::hold()},
         1s,
         "Stream 1: more than 256 interim answers"},
        {"a head and silence",
         {Raw::request(), Raw::send(Raw::settingsAck() + Raw::headers(1, answer)), Raw::hold()},
         3s,
         "Reading from HOST=127.0.0.1, PORT="},
        {"half a body",
         {Raw::request(), Raw::send(Raw::settingsAck() + Raw::headers(1, answer) + Raw::data(1, "ha", false)),
          Raw::hold()},
         3s,
         "Reading from HOST=127.0.0.1, PORT="},
        {"an interim answer a second", trickle, 7s, "The request did not end within its deadline of 6 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Raw peer(testCA().loopback, c.script);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get(peer), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound);
        EXPECT_TRUE(log.holds(c.line)) << said();
    }
}

} // namespace
