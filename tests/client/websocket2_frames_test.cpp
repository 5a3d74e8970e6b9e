// qel::client::Websocket2 against a scripted HTTP/2 server on 127.0.0.1 (TLS, ALPN h2, the
// extended CONNECT enabled): the server frames the HTTP/1.1 client is tried against, here as
// DATA of the stream after the 200 (in the 200's own write, padded, cut into small DATA
// frames), silence, a deflated message past the limit, a stream reset amid a message, and one
// case through the hand-over of qel::client::Http2; then, alone and through the hand-over, the
// extended CONNECT held until the server's SETTINGS and the stream a retry leaves being ended. Each run checks the CONNECT, what the client delivered, the frames it
// sent back and that its close frame ended the stream.
#include "client/websocket_cases.hpp"
#include "support/h2_script_peer.hpp"
#include "support/tls_peers.hpp"

#include "client/http2.hpp"
#include "client/websocket2.hpp"

#include <type_traits>

namespace ezo::test {

// Names the delivery in failure messages.
inline void PrintTo(const H2ScriptPeer::Delivery& how, std::ostream* out) { *out << how.name; }

} // namespace ezo::test

namespace {

using namespace ezo::test;
using Delivery = H2ScriptPeer::Delivery;
using compressor_t = qel::Http::compressor_t;

// One test CA for the program: making it runs the openssl command a dozen times.
const TestCA& testCA() {
    // The CA is made in the directory, so dir must be initialised first. Function-local statics
    // are built on the first call and destroyed in reverse order, which lets the directory outlive
    // the CA.
    static const TempDir dir("ws2-frames");
    static const TestCA ca(dir);
    return ca;
}

// Sets the run up for TLS against the test CA with HTTP/2 as the wanted protocol. It goes through
// run.core, so one helper serves both Websocket2 and Http2 runs, and it has to come before run.go,
// which connects.
template <class Client> void trust(WsRunOf<Client>& run) {
    qel::Node::SSL settings;
    settings.ca = testCA().file();
    run.core.ssl(settings);
    run.core.proto(qel::Engine::proto_t::HTTP2);
}

// Empty input holds no frame and gives false, so the script of a silent server still gets a reply
// to the client's close.
bool closes(const std::string& frames) {
    const std::vector<SentFrame> all = wsFrames(frames);
    return std::any_of(all.begin(), all.end(), [](const SentFrame& one) { return one.opcode() == CLOSE; });
}

// The script of a well-behaved server: after its frames, it answers the client's close with the
// same payload, unless it sent a close of its own first.
H2ScriptPeer::Script scripted(const std::string& frames, const Delivery& how, const char* extensions = "") {
    H2ScriptPeer::Script script{frames, {}, how};
    // An empty string adds no header to the answer. The pointer is dereferenced, so it must not be
    // null.
    if (*extensions != 0) script.answer = {{"sec-websocket-extensions", extensions}};
    // When the scripted frames already hold a close, the client's close is the echo of it. A reply
    // here would answer that echo with a second close.
    if (!closes(frames))
        script.reply = [](const std::string& client) -> std::optional<std::string> {
            // Yields nothing until a CLOSE is among the client's bytes, then sends its payload
            // back: a close with 1000 is answered with 1000, an empty one with an empty one.
            for (const SentFrame& one : wsFrames(client))
                if (one.opcode() == CLOSE) return wsFrame(FIN | CLOSE, one.payload);
            return std::nullopt;
        };
    return script;
}

// What every run shows on the wire: an extended CONNECT, masked frames, one RST_STREAM-free
// stream that the client's close frame ends (and nothing after it).
void expectClosedStream(const H2ScriptPeer& peer, const std::string& name) {
    // Waits for the script to finish before any of the peer's records are read. An ASSERT that
    // fails in here leaves only this function, and the calling test goes on to its own checks.
    ASSERT_TRUE(peer.waitPlayed()) << name;
    EXPECT_EQ(peer.failure(), "") << name;
    const H2ScriptPeer::fields_t request = peer.request();
    // Gives the first field of that name, or an empty string when there is none, so a missing
    // pseudo-header fails the comparison below rather than the lookup.
    const auto field = [&](const std::string& key) {
        for (const auto& [k, v] : request)
            if (k == key) return v;
        return std::string();
    };
    EXPECT_EQ(field(":method"), "CONNECT") << name;
    EXPECT_EQ(field(":protocol"), "websocket") << name;
    for (const SentFrame& one : wsFrames(peer.received())) EXPECT_TRUE(one.masked) << name;
    const std::vector<H2ScriptPeer::Data> data = peer.data();
    ASSERT_FALSE(data.empty()) << name;
    // Writing the bound as at + 1 avoids an underflow of size() - 1. With three DATA entries it
    // checks 0 and 1 and leaves the last to the next line.
    for (size_t at = 0; at + 1 < data.size(); ++at) EXPECT_FALSE(data[at].last) << name << ": DATA " << at;
    EXPECT_TRUE(data.back().last) << name << ": the close frame carries END_STREAM";
    // Only the bytes of the last DATA are parsed, and they must make exactly one frame: the close
    // neither shares its DATA with an earlier frame nor is split over two.
    const std::vector<SentFrame> last = wsFrames(data.back().bytes);
    ASSERT_EQ(last.size(), 1u) << name;
    EXPECT_EQ(last[0].opcode(), CLOSE) << name;
    EXPECT_TRUE(peer.resets().empty()) << name;
}

// Holds no state of its own. Each delivery runs the whole table as one test, with a new peer and a
// new client for each case.
class Websocket2Frames : public testing::TestWithParam<Delivery> {};

TEST_P(Websocket2Frames, ServerFramesTable) {
    const Delivery& how = GetParam();
    for (const FrameCase& c : serverFrameCases()) {
        const std::string name = std::string(c.name) + ", " + how.name;
        H2ScriptPeer peer(testCA().loopback, scripted(c.frames, how, c.extensions));
        WsRunOf<qel::client::Websocket2> run;
        trust(run);
        // After one message the client closes with 1000, which is where the "8:1000" of the table
        // comes from. Cases that deliver nothing never reach that count and end with the close
        // code of their own row.
        run.wanted = 1;
        // Deflate is offered in every case, even when the server's answer agrees to no extension.
        // That is what gives "RSV1 without an extension" its point: the offer alone must not make
        // RSV1 acceptable, and 1002 is expected.
        run.go(peer.url(), {compressor_t::DEFLATE});
        expectClosedStream(peer, name);
        EXPECT_EQ(run.texts(), c.delivered) << name << ::testing::PrintToString(run.log.texts());
        EXPECT_EQ(shapes(wsFrames(peer.received())), c.sent) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Websocket2Frames,
                         testing::Values(H2ScriptPeer::WITH_ANSWER, Delivery{"padded, after the 200", false, 16, 0},
                                         Delivery{"in DATA frames of 5 bytes", false, 0, 5}),
                         [](const testing::TestParamInfo<Delivery>& info) {
                             // GoogleTest wants unique names of letters and digits, so the
                             // delivery's own name, with its spaces and commas, can't serve.
                             // Padding 16 gives "Padded", a cut of 5 gives "Cut", and neither
                             // gives "WithTheAnswer"; a further delivery needs a branch of its
                             // own.
                             return std::string(info.param.padding > 0 ? "Padded"
                                                : info.param.cut > 0   ? "Cut"
                                                                       : "WithTheAnswer");
                         });

// The script has no frames to send and answers only a close, so the client's ping never gets its
// pong.
TEST(Websocket2Silence, APingTimeoutCloses1011OnTheStream) {
    H2ScriptPeer peer(testCA().loopback, scripted("", H2ScriptPeer::WITH_ANSWER));
    WsRunOf<qel::client::Websocket2> run;
    trust(run);
    // Both times are set to their smallest step to keep the test short, and before run.go so that
    // they hold from the start of the connection.
    run.client.waitPong(1);
    run.client.pingInterval(1);
    run.go(peer.url());
    expectClosedStream(peer, "silence");
    const std::vector<std::string> sent = shapes(wsFrames(peer.received()));
    // Guards front() and back() below. Only the two ends are compared, since the number of pings
    // sent before the timeout may vary.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), "9") << "the client pings the silent server first";
    EXPECT_EQ(sent.back(), "8:1011");
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{1011}));
}

TEST(Websocket2Inflation, AMessageThatInflatesPastTheLimitCloses1009) {
    // One byte more than the limit once inflated. Deflate shrinks a run of zeros to about a
    // thousandth, so the frame's own length stays far below the limit and only counting the output
    // can catch it.
    const std::string bomb = deflatedZeros(qel::client::Websocket1::MAX_MESSAGE + 1);
    // RSV1 is legal only because the answer agrees to deflate; without DEFLATE_AGREED the close
    // would be 1002. BINARY keeps the UTF-8 check out of the result.
    H2ScriptPeer peer(testCA().loopback, scripted(wsFrame(FIN | RSV1 | BINARY, bomb),
                                                  Delivery{"padded, after the 200", false, 16, 0}, DEFLATE_AGREED));
    WsRunOf<qel::client::Websocket2> run;
    trust(run);
    run.go(peer.url(), {compressor_t::DEFLATE});
    expectClosedStream(peer, "an inflation past the limit");
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(shapes(wsFrames(peer.received())), (std::vector<std::string>{"8:1009"}));
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{1009}));
}

TEST(Websocket2Reset, AStreamResetAmidAMessageEndsTheConnection) {
    // TEXT without FIN leaves the message open, so the reset set below arrives while the client
    // still waits for the rest.
    H2ScriptPeer::Script script = scripted(wsFrame(TEXT, "half a"), H2ScriptPeer::WITH_ANSWER);
    script.reset = qel::Http2::error_t::CANCEL;
    H2ScriptPeer peer(testCA().loopback, script);
    WsRunOf<qel::client::Websocket2> run;
    trust(run);
    run.go(peer.url());
    // expectClosedStream doesn't fit here: it demands a close frame from the client, and a reset
    // stream can no longer carry one.
    ASSERT_TRUE(peer.waitPlayed());
    EXPECT_EQ(peer.failure(), "");
    EXPECT_TRUE(run.texts().empty());
    EXPECT_TRUE(peer.data().empty()) << "nothing more goes out on a reset stream";
    EXPECT_TRUE(run.log.holds("closed with error=CANCEL")) << ::testing::PrintToString(run.log.texts());
}

TEST(Http2WebsocketFrames, AFrameInThe200sWriteThroughTheHandOver) {
    H2ScriptPeer peer(testCA().loopback, scripted(wsFrame(FIN | TEXT, "hi"), H2ScriptPeer::WITH_ANSWER));
    WsRunOf<qel::client::Http2> run;
    trust(run);
    run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    Web::Request upgrade(&run.fmk, &run.log);
    upgrade.agent = Web::agent_t::WEBSOCKET;
    upgrade.method = method_t::GET;
    upgrade.url = qel::URI(&run.fmk, &run.log).parse(peer.url("/chat"));
    int32_t stream = 0;
    run.client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
        // The check for 0 sends the request once, even if CONNECT is announced again. The stream
        // then keeps the result of that send, and the test expects it to be positive.
        if (mode == Web::mode_t::CONNECT && stream == 0) stream = run.client.send(upgrade);
    });
    run.wanted = 1;
    run.go(peer.url("/chat"));
    expectClosedStream(peer, "the hand-over");
    EXPECT_GT(stream, 0);
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"hi"})) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(shapes(wsFrames(peer.received())), (std::vector<std::string>{"8:1000"}));
}

} // namespace

namespace {

// Runs the client against the peer; the hand-over sends its WebSocket request on each "active"
// CONNECT. The streams those sends answered.
template <class Client> std::vector<int32_t> play(WsRunOf<Client>& run, const std::string& url) {
    std::vector<int32_t> streams;
    trust(run);
    // Websocket2 opens the extended CONNECT by itself, while Http2 has to be handed a WebSocket
    // request once it is connected. REDIRECTS is set in both branches because the 308 case of
    // endsTheStreamLeft needs it.
    if constexpr (std::is_same_v<Client, qel::client::Http2>) {
        run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE, flag_t::REDIRECTS});
        run.client.events().on(Web::ACTIVE, [&run, &streams, url](Web::mode_t mode) {
            if (mode != Web::mode_t::CONNECT) return;
            Web::Request upgrade(&run.fmk, &run.log);
            upgrade.agent = Web::agent_t::WEBSOCKET;
            upgrade.method = method_t::GET;
            upgrade.url = qel::URI(&run.fmk, &run.log).parse(url);
            streams.push_back(run.client.send(upgrade));
        });
    } else {
        run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    }
    run.go(url);
    return streams;
}

template <class Client> void waitsForTheSettings(const char* name) {
    H2ScriptPeer::Script script = scripted(wsFrame(FIN | TEXT, "after the settings"), H2ScriptPeer::WITH_ANSWER);
    // Holds the server's SETTINGS back long enough for a hasty client to send its CONNECT first,
    // which headersBeforeSettings would then count.
    script.settingsDelay = std::chrono::milliseconds(300);
    H2ScriptPeer peer(testCA().loopback, script);
    WsRunOf<Client> run;
    run.wanted = 1;
    const std::vector<int32_t> streams = play(run, peer.url("/chat"));
    ASSERT_TRUE(peer.waitPlayed()) << name;
    EXPECT_EQ(peer.headersBeforeSettings(), 0u) << name;
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"after the settings"}))
        << name << ::testing::PrintToString(run.log.texts()) << peer.failure();
    // Waiting must not turn into a retry: the request goes out once, on its first stream.
    EXPECT_TRUE(run.moves.empty()) << name;
    if constexpr (std::is_same_v<Client, qel::client::Http2>)
        EXPECT_EQ(streams, (std::vector<int32_t>{1})) << name << ": the stream the hand-over said it would open";
}

TEST(Websocket2Script, TheExtendedConnectWaitsForTheServersSettings) {
    waitsForTheSettings<qel::client::Websocket2>("alone");
    waitsForTheSettings<qel::client::Http2>("through the hand-over");
}

template <class Client> void waitsNoLongerThanAConnection(const char* name) {
    // The time held lies between the two timeouts, which shows which one governs the wait. In the
    // first case 1 s < 2 s < 5 s and the stream opens, so the read timeout did not count; in the
    // second 1 s < 2.5 s < 30 s and the client gives up.
    const struct {
        const char* what;
        uint16_t read; // the client's read and connect timeouts, in seconds
        uint16_t connect;
        int held; // how long the server holds its SETTINGS back, in ms
        bool opens;
    } cases[] = {
        {"a shorter read timeout leaves the wait alone", 1, 5, 2000, true},
        {"the connect timeout ends it, and says so", 30, 1, 2500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name) + ": " + c.what);
        H2ScriptPeer::Script script = scripted(wsFrame(FIN | TEXT, "after the settings"), H2ScriptPeer::WITH_ANSWER);
        script.settingsDelay = std::chrono::milliseconds(c.held);
        H2ScriptPeer peer(testCA().loopback, script);
        WsRunOf<Client> run;
        run.client.waitTimeDetect(c.read, 5, c.connect);
        run.wanted = 1;
        play(run, peer.url("/chat"));
        // The expected text spells out 1 s, the connect timeout of the second case, so the two
        // must be changed together. The first case must not log it at all.
        EXPECT_EQ(
            run.log.holds("The server sent no SETTINGS within the connect timeout of 1 s", qel::Log::flag_t::CRITICAL),
            !c.opens)
            << ::testing::PrintToString(run.log.texts());
        EXPECT_EQ(run.texts(), c.opens ? std::vector<std::string>{"after the settings"} : std::vector<std::string>{})
            << ::testing::PrintToString(run.log.texts());
    }
}

TEST(Websocket2Script, TheWaitForTheSettingsIsBoundedByTheConnectTimeout) {
    waitsNoLongerThanAConnection<qel::client::Websocket2>("alone");
    waitsNoLongerThanAConnection<qel::client::Http2>("through the hand-over");
}

template <class Client> void endsTheStreamLeft(const char* name) {
    const struct {
        const char* name;
        H2ScriptPeer::fields_t answer;
    } cases[] = {
        {"a 401", {{":status", "401"}, {"www-authenticate", "Basic realm=\"s\""}}},
        {"a 308 within the origin", {{":status", "308"}, {"location", "/again"}}},
    };
    for (const auto& c : cases) {
        H2ScriptPeer::Script script = scripted(wsFrame(FIN | TEXT, "on the new stream"), H2ScriptPeer::WITH_ANSWER);
        // The first request gets this answer in place of the 200; the message is delivered only if
        // the client asks again.
        script.challenge = c.answer;
        H2ScriptPeer peer(testCA().loopback, script);
        WsRunOf<Client> run;
        // Needed for the 401, which the client can answer only with credentials. The 308 relies on
        // the REDIRECTS flag that play() sets.
        run.client.user("user", "pass");
        run.wanted = 1;
        play(run, peer.url("/chat"));
        ASSERT_TRUE(peer.waitPlayed()) << name << ", " << c.name;
        EXPECT_EQ(run.texts(), (std::vector<std::string>{"on the new stream"}))
            << name << ", " << c.name << ::testing::PrintToString(run.log.texts()) << peer.failure();
        // The retry stays on the same connection and takes the next odd stream number, so the one
        // move is from 1 to 3.
        EXPECT_EQ(run.moves, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}})) << name << ", " << c.name;
        EXPECT_EQ(peer.challengedEnds(), (std::vector<std::string>{"END_STREAM"}))
            << name << ", " << c.name << ": the old stream ends as a finished request's";
    }
}

TEST(Websocket2Script, AStreamLeftForARetryIsEnded) {
    endsTheStreamLeft<qel::client::Websocket2>("alone");
    endsTheStreamLeft<qel::client::Http2>("through the hand-over");
}

} // namespace
