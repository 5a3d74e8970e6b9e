// qel::client::Websocket2: the frame size it announces, and real peers on 127.0.0.1: nghttpx
// (which enables the extended CONNECT) in front of python3-websockets, with the exact DATA
// submissions of a long message and the close frame ending the stream; nginx over h2 (which
// does not) falling back to an HTTP/1.1 upgrade on a new connection.
#include "client/websocket_fixture.hpp"
#include "support/tls_peers.hpp"

#include "client/websocket2.hpp"

namespace {

using namespace ezo::test;
using settings_t = qel::Http2::settings_t;

// What the client handed the session as DATA of its stream, and what the server's SETTINGS said.
class Recording : public qel::client::Websocket2 {
public:
    using Websocket2::Websocket2;

    // Makes the session's view of the server's SETTINGS readable from a test, which uses it to see
    // whether the extended CONNECT was enabled.
    uint32_t remote(settings_t key) const { return session.remote(key); }

    struct Submission {
        std::string bytes;
        bool last;
    };
    // One entry for each call of carry, in order, so the boundaries between submissions stay
    // visible. It remains empty when the frames travel over HTTP/1.1.
    std::vector<Submission> submitted;

protected:
    // Copies the bytes before passing them on, so the record doesn't depend on the caller's buffer
    // or on what the base class returns. The result is the base's, and the client behaves as it
    // would without the recording.
    bool carry(const char* data, uint64_t size, bool last) override {
        submitted.push_back({std::string(data, size), last});
        return Websocket2::carry(data, size, last);
    }
};

using Ws2Run = WsRunOf<Recording>;

TEST(Websocket2Settings, SegmentSizeIsClampedAndAnnounced) {
    // The bounds are those HTTP/2 sets for its frame size, 2^14 and 2^24 - 1. So 1 and 16,383 are
    // raised to 16,384, 20,000,000 is lowered to 16,777,215, and 40,000 is kept.
    const struct {
        uint64_t asked;
        uint64_t kept;
    } cases[] = {{1, 16'384}, {16'383, 16'384}, {40'000, 40'000}, {16'777'215, 16'777'215}, {20'000'000, 16'777'215}};
    for (const auto& c : cases) {
        qel::Framework fmk;
        RecordingLog log;
        qel::client::Websocket2 ws(&fmk, &log);
        ws.segmentSize(c.asked);
        // Zero is not clamped like other small values: after 40,000 it leaves 40,000 in place, not
        // 16,384.
        ws.segmentSize(0); // ignored
        EXPECT_EQ(ws.segmentSize(), c.kept) << c.asked;
        EXPECT_EQ(ws.settings().at(settings_t::FRAME_SIZE), c.kept) << c.asked;
    }
    // A client whose size was never set must already announce the default.
    qel::Framework fmk;
    RecordingLog log;
    const qel::client::Websocket2 fresh(&fmk, &log);
    EXPECT_EQ(fresh.segmentSize(), 16'384u);
    EXPECT_EQ(fresh.settings().at(settings_t::FRAME_SIZE), 16'384u);
}

class Websocket2Peers : public testing::Test {
protected:
    Websocket2Peers() : dir("ws2"), ca(dir) {}

    void trust(qel::client::Core& core) {
        qel::Node::SSL settings;
        settings.ca = ca.file();
        core.ssl(settings);
        core.proto(qel::Engine::proto_t::HTTP2);
    }

    // Must stay declared before ca: members are initialised in the order of declaration, and the
    // CA is made in this directory.
    TempDir dir;
    TestCA ca;
};

TEST_F(Websocket2Peers, EchoThroughNghttpxOnOneStream) {
    WsServer server(WsServer::python({}), "ws2-echo");
    // The server is started first because the proxy needs its port as the backend.
    Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
    Ws2Run run;
    trust(run.core);
    std::string big(40'000, 'x');
    // Stepping by 7 through 26 letters gives a, h, o, v, c and so on, repeating every 26 bytes. As
    // 16,384 leaves 4 when divided by 26, the second frame starts with 'c', not 'a', and frames
    // swapped on the way would change the text.
    for (size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at * 7 % 26);
    bool enabled = false;
    run.wanted = 2;
    // Called during run.go, once the WebSocket is open. The result is kept in enabled, so the
    // ASSERT after the run also fails if this was never called.
    run.opened = [&] {
        enabled = run.client.overHttp2() && run.client.remote(settings_t::CONNECT) == 1;
        if (!enabled) {
            ADD_FAILURE() << "nghttpx must enable the extended CONNECT";
            // Closes with 1000, since the two echoes the run is waiting for will not come when
            // nothing is sent.
            run.client.sendError(qel::ws::Message(1000));
            return;
        }
        EXPECT_TRUE(run.client.sendMessage(big.data(), big.size(), false));
        EXPECT_TRUE(run.client.sendMessage("hello", 5, true));
    };
    run.go("wss://127.0.0.1:" + std::to_string(front.port()) + "/");
    ASSERT_TRUE(enabled) << ::testing::PrintToString(run.log.texts());
    ASSERT_EQ(run.messages.size(), 2u) << ::testing::PrintToString(run.log.texts());
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print 40,000 bytes twice.
    EXPECT_TRUE(run.messages[0].first == big && !run.messages[0].second);
    EXPECT_EQ(run.messages[1], (std::pair<std::string, bool>{"hello", true}));

    // One WebSocket frame per DATA submission: 16384, 16384 and 7232 bytes of the long message,
    // the opcode on the first only, FIN on the last; then the text; then the close ending the stream.
    std::vector<std::string> shapes;
    for (const auto& one : run.client.submitted) {
        const std::vector<SentFrame> frames = wsFrames(one.bytes);
        ASSERT_EQ(frames.size(), 1u);
        const SentFrame& f = frames[0];
        EXPECT_TRUE(f.masked);
        // The size is the payload's alone. The first submission is 8 bytes longer, 16,392 in all:
        // 2 of head, 2 of extended length and 4 of mask. A close shows its code instead.
        const std::string size = f.opcode() == CLOSE ? std::to_string(f.code()) : std::to_string(f.payload.size());
        shapes.push_back(std::to_string(f.opcode()) + (f.fin() ? " fin " : " ") + size + (one.last ? " end" : ""));
    }
    EXPECT_EQ(shapes, (std::vector<std::string>{"2 16384", "0 16384", "0 fin 7232", "1 fin 5", "8 fin 1000 end"}));
    // Waits for the server's own report, which proves that the close got through the proxy and not
    // only that the client submitted it.
    server.peer.waitOutput("closed 1000");
    EXPECT_EQ(run.client.stream(), -1) << "the disconnect forgets the stream";
}

TEST_F(Websocket2Peers, DeflateAndAServersCloseOnTheStream) {
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::vector<qel::Http::compressor_t> codecs;
        size_t size;
        uint16_t serverClose; // the server closes after its echo; 0: the client does, with 1000
    } cases[] = {
        {"1 MiB deflated", {"--deflate"}, {qel::Http::compressor_t::DEFLATE}, 1 << 20, 0},
        {"a close with 4001 is echoed", {"--close", "4001"}, {}, 5, 4001},
    };
    for (const auto& c : cases) {
        WsServer server(WsServer::python(c.switches), "ws2-case");
        Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
        Ws2Run run;
        trust(run.core);
        std::string message(c.size, 'x');
        for (size_t at = 0; at < message.size(); ++at) message[at] = static_cast<char>('a' + at * 7 % 26);
        // With 1 the client closes after the echo; with 0 it leaves the close to the server and
        // only echoes the code.
        run.wanted = c.serverClose == 0 ? 1 : 0;
        run.opened = [&] { EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), true)) << c.name; };
        run.go("wss://127.0.0.1:" + std::to_string(front.port()) + "/", c.codecs);
        ASSERT_EQ(run.texts(), (std::vector<std::string>{message}))
            << c.name << ::testing::PrintToString(run.log.texts());
        // Guards the back() and front() below, which are undefined on an empty vector.
        ASSERT_FALSE(run.client.submitted.empty()) << c.name;
        const auto& last = run.client.submitted.back();
        const std::vector<SentFrame> frames = wsFrames(last.bytes);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].opcode(), CLOSE) << c.name;
        // Without a code from the server the client's own 1000 is expected; otherwise the server's
        // comes back, 4001 for 4001.
        EXPECT_EQ(frames[0].code(), c.serverClose == 0 ? 1000 : c.serverClose) << c.name;
        EXPECT_TRUE(last.last) << c.name << ": the close frame ends the stream";
        if (c.serverClose == 0) {
            // Compressed on the wire: the first frame of the message carries RSV1.
            const std::vector<SentFrame> first = wsFrames(run.client.submitted.front().bytes);
            ASSERT_EQ(first.size(), 1u);
            EXPECT_NE(first[0].first & RSV1, 0) << c.name;
            server.peer.waitOutput("closed 1000");
        } else {
            EXPECT_EQ(run.codes(), (std::vector<uint16_t>{c.serverClose})) << c.name;
        }
    }
}

TEST_F(Websocket2Peers, ChallengesAndMovesAreAskedAgainOnNewStreams) {
    for (const WsRetryCase& c : wsRetryCases()) {
        WsServer server(WsServer::python(c.switches), "ws2-retry");
        Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
        Ws2Run run;
        trust(run.core);
        // The password belongs to the case, so the same loop covers challenges that are met and
        // those refused until the attempts run out.
        run.client.user("user", c.password);
        run.client.attempts(kRetryAttempts);
        run.wanted = 1;
        run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("asked again", 11, true)) << c.name; };
        run.go("wss://127.0.0.1:" + std::to_string(front.port()) + c.path);

        // The conversion to std::string compares the text; two plain char pointers would be
        // compared by address.
        const bool answered = std::string(c.last) == "answer GOOD";
        EXPECT_EQ(run.texts(), answered ? std::vector<std::string>{"asked again"} : std::vector<std::string>{})
            << c.name << ::testing::PrintToString(run.log.texts());
        EXPECT_EQ(run.moves, wsMoves(1, c.retries)) << c.name;
        EXPECT_EQ(countOf(run.notices, "active CONNECT"), 1u) << c.name << ": all on one connection";
        EXPECT_EQ(lastAnswer(run.notices), c.last) << c.name;
        if (answered) {
            // On a stream the open is told before the handshake, and the request id is nobody's.
            const auto open = std::find(run.notices.begin(), run.notices.end(), "stream OPEN");
            ASSERT_NE(open, run.notices.end()) << c.name;
            EXPECT_EQ(*std::next(open), "handshake") << c.name;
            EXPECT_EQ(run.handshakeRid, 0u) << c.name;
            server.peer.waitOutput("closed 1000");
        } else if (c.retries != 0) {
            // The limit doesn't cover the first refusal: with a limit of N, RETRY is told N + 1
            // times before the run ends with 401.
            EXPECT_EQ(countOf(run.notices, "answer RETRY"), size_t{kRetryAttempts} + 1) << c.name;
            EXPECT_EQ(run.codes(), (std::vector<uint16_t>{401})) << c.name;
        }
    }
}

TEST_F(Websocket2Peers, AMoveToAnotherOriginReconnectsWithoutTheCredentials) {
    // Makes the servers print these request headers, with "-" for one that did not arrive, so the
    // checks below can tell a dropped header from one sent.
    WsMovedOrigins origins(dir, ca.loopback,
                           {"--show", "Authorization", "--show", "Cookie", "--show", "X-Api-Key", "--show", "X-Plain"});
    Ws2Run run;
    trust(run.core);
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    run.client.user("who", "secret");
    run.client.setHeaders({{"Cookie", "a=1"}, {"X-Api-Key", "k"}, {"X-Plain", "p"}});
    run.wanted = 1;
    run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("moved", 5, true)); };
    run.go(origins.url());
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"moved"})) << ::testing::PrintToString(run.log.texts());
    // Another origin can't be reached on the first connection, so a second CONNECT is expected,
    // unlike the retries within one origin.
    EXPECT_EQ(countOf(run.notices, "active CONNECT"), 2u);
    // Shows that the cookie and the key did go to the first origin, so their absence at the second
    // comes from the move and not from never being sent.
    origins.here.peer.waitOutput("header Cookie: a=1");
    origins.here.peer.waitOutput("header X-Api-Key: k");
    // X-Plain has to survive the move: the client drops the headers that carry credentials, not
    // all those the caller set.
    for (const char* line : {"header Authorization: -", "header Cookie: -", "header X-Api-Key: -", "header X-Plain: p"})
        origins.there.peer.waitOutput(line);
    origins.there.peer.waitOutput("closed 1000");
}

TEST_F(Websocket2Peers, NginxWithoutTheExtendedConnectIsLeftForHttp1) {
    WsServer server(WsServer::python({}), "ws2-nginx");
    Nginx nginx(dir, wsNginxServer(ca.loopback, server.port));
    Ws2Run run;
    trust(run.core);
    run.wanted = 1;
    // Called only after the fallback, so by now the client must report that it is no longer on
    // HTTP/2.
    run.opened = [&] {
        EXPECT_FALSE(run.client.overHttp2());
        EXPECT_TRUE(run.client.sendMessage("over one", 8, true));
    };
    run.go("wss://127.0.0.1:" + std::to_string(nginx.port()) + "/");
    EXPECT_TRUE(run.log.holds(qel::client::Websocket2::NOT_ENABLED, qel::Log::flag_t::WARNING));
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"over one"})) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(run.client.stream(), -1);
    // Only carry fills this list, so an empty one shows that the message and the close both went
    // over the HTTP/1.1 connection.
    EXPECT_TRUE(run.client.submitted.empty()) << "nothing rode the h2 connection";
    server.peer.waitOutput("closed 1000");
    // Nginx's own log confirms the upgrade from the server's side, independent of what the client
    // says about itself.
    EXPECT_NE(nginx.accessLog().find("HTTP/1.1"), std::string::npos) << nginx.accessLog();
}

} // namespace
