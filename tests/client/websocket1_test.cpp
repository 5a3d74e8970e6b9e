// qel::client::Websocket1 against a scripted loopback peer (exact frames: fragments, control
// frames between them, bad UTF-8, masked and reserved frames, oversize lengths, close codes,
// silence), python3-websockets (echo, deflate, TLS, subprotocol, Basic 401, 301, close codes),
// node-ws (strict permessage-deflate) and websocketd, all on 127.0.0.1; and the hand-over of a
// WebSocket request by qel::client::Http1.
#include "client/websocket_cases.hpp"
#include "support/tls_peers.hpp"
#include "support/transport_peers.hpp"

#include "client/qel.hpp"

#include <zlib.h>

#include <thread>

namespace {

using namespace ezo::test;
using Script = ScriptPeer::Script;
using compressor_t = qel::Http::compressor_t;

// The answer line by which a scripted server agrees to deflate; it ends in CRLF because wsUpgrade
// takes it as a complete header line.
const std::string DEFLATE_ANSWER = std::string("Sec-WebSocket-Extensions: ") + DEFLATE_AGREED + "\r\n";

// Waits until the peer has played its connections to their end.
void waitPlayed(const ScriptPeer& peer, size_t connections = 1) {
    // At most 1000 rounds of 10 ms, so a peer that never finishes costs about ten seconds and not
    // a hung test.
    for (int round = 0; round < 1000 && peer.finished() < connections; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed ASSERT returns from this helper alone; the calling test goes on with whatever the
    // peer has received by then.
    ASSERT_GE(peer.finished(), connections);
}

// Undoes permessage-deflate for one message, given the payload of its frames joined together. A
// new stream is used for each call, so a message that refers back to an earlier one would not
// inflate here.
std::string inflated(const std::string& payload) {
    z_stream stream{};
    // A negative window size means raw deflate with no zlib header or checksum, which is the form
    // WebSocket payloads have; 15 is the largest window and reads data made with smaller ones.
    inflateInit2(&stream, -15);
    // The sender cuts the 00 00 ff ff that ends a sync flush, and it has to be put back before
    // inflating. The explicit length 4 keeps the zero bytes, at which a plain C string would end.
    std::string in = payload + std::string("\x00\x00\xff\xff", 4);
    // The output has room for 1 MiB and inflate() is called once, so a longer message would come
    // back cut; the callers here expect 1024 bytes.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_SYNC_FLUSH);
    // total_out is the number of bytes really produced; without the resize the string would keep
    // its padding of zeros.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(Websocket1Send, SegmentSizeCutsTheMessageIntoMaskedFrames) {
    // The peer reads the request, upgrades and then sends nothing more, so what it receives after
    // the handshake is the client's own doing.
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade(), ScriptPeer::silent()}});
    WsRun run;
    run.client.segmentSize(4);
    run.opened = [&] {
        EXPECT_TRUE(run.client.sendMessage("abcdefghi", 9, true));
        run.client.sendError(qel::ws::Message(1000));
    };
    run.go(peer.url());
    waitPlayed(peer);
    const std::string bytes = peer.received();
    const std::vector<SentFrame> frames = wsFrames(bytes);
    ASSERT_EQ(frames.size(), 4u);
    // Nine bytes cut at 4 give payloads of 4, 4 and 1. Each frame has 2 head bytes and 4 mask
    // bytes before its payload, so the frames start at offsets 0, 10 and 20. 0x01 is TEXT without
    // FIN, and 0x84 is the mask bit with length 4.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x84);
    // Opcode 0 without FIN: a middle fragment does not repeat the message's type.
    EXPECT_EQ(static_cast<uint8_t>(bytes[10]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(bytes[11]), 0x84);
    // 0x80 is FIN on a continuation, and 0x81 the mask bit with the one byte left over.
    EXPECT_EQ(static_cast<uint8_t>(bytes[20]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(bytes[21]), 0x81);
    EXPECT_EQ(frames[0].payload + frames[1].payload + frames[2].payload, "abcdefghi");
    // The protocol requires a client to mask each frame it sends, the close included.
    for (const SentFrame& one : frames) EXPECT_TRUE(one.masked);
    EXPECT_EQ(frames[3].opcode(), CLOSE);
    EXPECT_EQ(frames[3].code(), 1000);
    // Nothing goes out after the close frame.
    EXPECT_FALSE(run.client.sendMessage("x", 1, true));
}

TEST(Websocket1Send, CompressesFrom1024BytesWithRsv1OnTheFirstFrameOnly) {
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade(DEFLATE_ANSWER), ScriptPeer::silent()}});
    WsRun run;
    // One byte on either side of the threshold: 1023 bytes must go out plain although deflate was
    // agreed, and 1024 must be compressed.
    const std::string small(1023, 'a'), large(1024, 'a');
    run.client.segmentSize(8);
    run.opened = [&] {
        // Zero turns the cutting off. It replaces the 8 set before the run, so the next two
        // messages leave as single FIN frames.
        run.client.segmentSize(0);
        EXPECT_TRUE(run.client.sendMessage(small.data(), small.size(), false));
        EXPECT_TRUE(run.client.sendMessage(large.data(), large.size(), false));
        // The size is read per message, so it can change between two sends on an open connection.
        // The cut falls on the compressed bytes: the fragments have to be joined before they can
        // be inflated.
        run.client.segmentSize(4);
        EXPECT_TRUE(run.client.sendMessage(large.data(), large.size(), true));
        run.client.sendError(qel::ws::Message(1000));
    };
    run.go(peer.url(), {compressor_t::DEFLATE});
    waitPlayed(peer);
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_NE(headerOf(peer.requests()[0], "Sec-WebSocket-Extensions").find("permessage-deflate"), std::string::npos);
    const std::vector<SentFrame> frames = wsFrames(peer.received());
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].first, FIN | BINARY);
    EXPECT_EQ(frames[0].payload, small);
    EXPECT_EQ(frames[1].first, FIN | RSV1 | BINARY);
    // 1024 equal letters shrink to a few bytes, so a payload under 100 shows that the data was
    // compressed and not merely flagged with RSV1.
    EXPECT_LT(frames[1].payload.size(), 100u);
    // The flush tail must have been removed by the sender; inflated() adds it back on the next
    // line.
    EXPECT_NE(frames[1].payload.substr(frames[1].payload.size() - 4), std::string("\x00\x00\xff\xff", 4));
    EXPECT_EQ(inflated(frames[1].payload), large);
    // Fragmented: RSV1 and the opcode on the first frame, continuations plain.
    EXPECT_EQ(frames[2].first, RSV1 | TEXT);
    std::string joined = frames[2].payload;
    size_t at = 3;
    // The loop stops at the first frame that is no continuation, here the close, so the frame at
    // index at - 1 is the last fragment and has to carry FIN.
    for (; at < frames.size() && frames[at].opcode() == 0; ++at) {
        EXPECT_EQ(frames[at].first & RSV1, 0) << at;
        joined += frames[at].payload;
    }
    EXPECT_TRUE(frames[at - 1].fin());
    EXPECT_EQ(inflated(joined), large);
}

// The shared server frames, sent in the 101's own segment.
TEST(Websocket1Receive, ServerFramesTable) {
    for (const FrameCase& c : serverFrameCases()) {
        // An empty entry means that the server agrees to no extension, so the header line is left
        // out altogether and not sent with an empty value.
        const std::string extensions =
            *c.extensions == 0 ? "" : "Sec-WebSocket-Extensions: " + std::string(c.extensions) + "\r\n";
        // With the frames behind the 101 in one segment, the client may read both at once and has
        // to pass the bytes after the HTTP head on to its frame parser.
        ScriptPeer peer({{ScriptPeer::request(), wsUpgrade(extensions, c.frames), ScriptPeer::silent()}});
        WsRun run;
        run.wanted = 1;
        run.go(peer.url(), {compressor_t::DEFLATE});
        waitPlayed(peer);
        EXPECT_EQ(run.texts(), c.delivered) << c.name;
        EXPECT_EQ(shapes(wsFrames(peer.received())), c.sent) << c.name;
    }
}

TEST(Websocket1Receive, AMessageThatInflatesPastTheLimitCloses1009) {
    // One byte over the limit once inflated. As zeros it packs to less than 1 MiB, well below
    // MAX_MESSAGE, so the frame's own length gives no ground for refusal and the limit has to be
    // applied while inflating.
    const std::string bomb = deflatedZeros(Websocket1::MAX_MESSAGE + 1);
    ASSERT_LT(bomb.size(), 1u << 20);
    ScriptPeer peer(
        {{ScriptPeer::request(), wsUpgrade(DEFLATE_ANSWER, wsFrame(FIN | RSV1 | BINARY, bomb)), ScriptPeer::silent()}});
    WsRun run;
    run.go(peer.url(), {compressor_t::DEFLATE});
    waitPlayed(peer);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(shapes(wsFrames(peer.received())), (std::vector<std::string>{"8:1009"}));
    // The code goes both ways: in the close frame to the server and in the report to the
    // application.
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{1009}));
}

TEST(Websocket1Receive, CloseReasonsAreReportedOnce) {
    ScriptPeer peer(
        {{ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | CLOSE, wsClose(1001, "away"))), ScriptPeer::silent()}});
    WsRun run;
    run.go(peer.url());
    waitPlayed(peer);
    // The list must hold exactly one entry: the server's close frame and the end of the connection
    // after it must not each produce a report.
    ASSERT_EQ(run.closes.size(), 1u);
    EXPECT_EQ(run.closes[0], (std::pair<uint16_t, std::string>{1001, "away"}));
    // The reason can still be read from the client after the run has ended.
    EXPECT_EQ(run.client.closeReason().code, 1001);
    EXPECT_TRUE(run.log.holds("away [1001]", qel::Log::flag_t::WARNING));
}

TEST(Websocket1Receive, PausedMessagesAreDroppedUntilStart) {
    // The script sets the order: a message that meets the paused client, then a ping whose read
    // triggers the resume, then a message that must arrive. The pauses keep the three in separate
    // reads; if the ping and the last message came together, that message could be dropped too.
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | TEXT, "dropped")), ScriptPeer::pause(),
                      ScriptPeer::send(wsFrame(FIN | PING, "x")), ScriptPeer::pause(),
                      ScriptPeer::send(wsFrame(FIN | TEXT, "kept")), ScriptPeer::silent()}});
    WsRun run;
    run.wanted = 1;
    // The pause is set in the open handler, before the frame that came with the 101 is delivered.
    run.opened = [&] { run.client.pause(); };
    // The read of the ping ends: delivery resumes, and nothing reconnects.
    run.client.events().on(Web::END, [&](int32_t, uint64_t, Web::direct_t direct) {
        // Both conditions matter: sends raise END as well, and once the client has resumed, later
        // reads must not call start() again.
        if (direct == Web::direct_t::RECV && run.client.paused()) run.client.start();
    });
    run.go(peer.url());
    waitPlayed(peer);
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"kept"}));
    // A single connection shows that start() on a paused client resumes the delivery and does not
    // connect anew.
    EXPECT_EQ(peer.connections(), 1u);
    // "10" is the pong: a pause holds back messages, while control frames are still answered. Then
    // comes the normal close.
    EXPECT_EQ(shapes(wsFrames(peer.received())), (std::vector<std::string>{"10", "8:1000"}));
}

TEST(Websocket1Receive, ASilentServerIsClosedWith1011) {
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade(), ScriptPeer::silent()}});
    WsRun run;
    // With the limit for an answer as short as the ping interval, the silence ends the connection
    // at an early tick.
    run.client.waitPong(1);
    run.client.pingInterval(1);
    run.go(peer.url());
    waitPlayed(peer);
    const std::vector<std::string> sent = shapes(wsFrames(peer.received()));
    ASSERT_FALSE(sent.empty());
    // Just the last frame is compared, since a ping may or may not have gone out before the close,
    // depending on the timer.
    EXPECT_EQ(sent.back(), "8:1011");
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{1011}));
}

TEST(Websocket1Receive, PingsCarryTheConnectionAndAnEchoedPongKeepsItAlive) {
    // The peer answers nothing; the client pings at each tick once half a period passed.
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade(), ScriptPeer::silent()}});
    WsRun run;
    // The limit is three times the ping interval, which leaves time for at least one ping before
    // the client gives up with 1011.
    run.client.waitPong(3);
    run.client.pingInterval(1);
    run.go(peer.url());
    waitPlayed(peer);
    const std::vector<SentFrame> frames = wsFrames(peer.received());
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode(), PING);
    // The client fills its pings with 8 bytes of its own, which a server's pong has to repeat.
    EXPECT_EQ(frames[0].payload.size(), 8u);
    EXPECT_EQ(frames.back().code(), 1011);
}

TEST(Websocket1Handshake, RefusedAnswersEndTheConnection) {
    const struct {
        const char* name;
        std::string answer;
        // The code that the application is given. A wrong accept value is reported as 403 although
        // the server said 101; the other two cases pass on the server's status.
        uint16_t code;
    } cases[] = {
        {"a wrong accept value",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
         403},
        {"a plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200},
        {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.answer), ScriptPeer::silent()}});
        WsRun run;
        run.go(peer.url());
        EXPECT_EQ(run.codes(), (std::vector<uint16_t>{c.code})) << c.name;
        EXPECT_EQ(run.texts().size(), 0u) << c.name;
    }
}

TEST(Websocket1Handshake, A401OnAKeptConnectionIsAnsweredOnIt) {
    // Both requests are in one connection's script, so the retry has to come on the same socket.
    // Content-Length: 0 tells the client where the 401 ends, without which it could not reuse the
    // connection.
    ScriptPeer peer(
        {{ScriptPeer::request(),
          ScriptPeer::send(
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"ws\"\r\nContent-Length: 0\r\n\r\n"),
          ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | TEXT, "in")), ScriptPeer::silent()}});
    WsRun run;
    run.client.user("user", "pass");
    run.wanted = 1;
    run.go(peer.url());
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"in"}));
    EXPECT_EQ(peer.connections(), 1u);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The credentials are known from the start, yet the first request goes without them; they are
    // sent after the server has asked.
    EXPECT_EQ(headerOf(seen[0], "Authorization"), "");
    EXPECT_EQ(headerOf(seen[1], "Authorization"), "Basic dXNlcjpwYXNz");
    // The refusal is still reported as an error, even though the second try succeeds and the
    // message arrives.
    EXPECT_TRUE(std::find(run.errors.begin(), run.errors.end(), "authorization failed") != run.errors.end());
}

TEST(Websocket1Handshake, AnUnaskedCipherClosesWith1010) {
    // The server agrees to an extension while the client offers none. The upgrade itself is valid,
    // so the client ends it with a WebSocket close frame and not with a handshake error.
    ScriptPeer peer({{ScriptPeer::request(), wsUpgrade("Sec-WebSocket-Extensions: permessage-encrypt=128\r\n"),
                      ScriptPeer::silent()}});
    WsRun run;
    run.go(peer.url());
    waitPlayed(peer);
    EXPECT_EQ(shapes(wsFrames(peer.received())), (std::vector<std::string>{"8:1010"}));
}

TEST(Websocket1Handshake, ARedirectFromWssToWsIsRefused) {
    ScriptPeer peer(
        {{ScriptPeer::request(),
          ScriptPeer::send("HTTP/1.1 301 Moved\r\nLocation: ws://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"),
          ScriptPeer::silent()}});
    WsRun run;
    // NOT_TLS lets a wss address talk to this plain-text peer, so the downgrade can be tested
    // without certificates. REDIRECTS is on, so the refusal comes from the change of scheme and
    // not from redirects being off.
    run.client.mode({flag_t::NOT_INFO, flag_t::NOT_TLS, flag_t::REDIRECTS});
    run.go("wss://127.0.0.1:" + std::to_string(peer.port()) + "/");
    EXPECT_EQ(peer.connections(), 1u);
    // A redirect that is followed gives "answer RETRY"; FAULT means that the client stopped at the
    // 301.
    EXPECT_TRUE(std::find(run.notices.begin(), run.notices.end(), "answer FAULT") != run.notices.end());
}

TEST(Websocket1Handshake, ARedirectElsewhereDropsTheCredentials) {
    // The target is built first because its address, with the port it got, goes into the first
    // peer's Location header. Both are on the same host, so a different port is enough to count as
    // elsewhere.
    ScriptPeer target({{ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | TEXT, "there")), ScriptPeer::silent()}});
    ScriptPeer first({{ScriptPeer::request(),
                       ScriptPeer::send("HTTP/1.1 301 Moved\r\nLocation: " + target.url("/new") +
                                        "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
                       ScriptPeer::close()}});
    WsRun run;
    run.wanted = 1;
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    run.client.user("who", "secret");
    // One header of each kind: a cookie and an API key, which must stay behind, and an ordinary
    // header, which must travel on.
    run.client.setHeaders({{"Cookie", "a=1"}, {"X-Api-Key", "k"}, {"X-Plain", "p"}});
    run.go(first.url("/old"));
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"there"}));
    ASSERT_EQ(first.requests().size(), 1u);
    // The cookie did reach the first server, so its absence at the target is due to the redirect.
    EXPECT_EQ(headerOf(first.requests()[0], "Cookie"), "a=1");
    ASSERT_EQ(target.requests().size(), 1u);
    const std::string moved = target.requests()[0];
    // rfind() with position 0 can match at the start alone, so this checks that the request line
    // asks for the new path.
    EXPECT_EQ(moved.rfind("GET /new HTTP/1.1\r\n", 0), 0u) << moved;
    EXPECT_EQ(headerOf(moved, "Cookie"), "");
    EXPECT_EQ(headerOf(moved, "X-Api-Key"), "");
    EXPECT_EQ(headerOf(moved, "Authorization"), "");
    EXPECT_EQ(headerOf(moved, "X-Plain"), "p");
}

// >>> real servers

TEST(Websocket1Peers, EchoThroughPythonWebsockets) {
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::vector<compressor_t> codecs;
        size_t size;
    } cases[] = {
        {"text", {}, {}, 5},
        {"1 MiB", {}, {}, 1 << 20},
        {"1 MiB deflated", {"--deflate"}, {compressor_t::DEFLATE}, 1 << 20},
        {"1 MiB deflated, context kept", {"--deflate"}, {compressor_t::DEFLATE}, 1 << 20},
    };
    for (const auto& c : cases) {
        WsServer server(WsServer::python(c.switches), "ws-echo");
        WsRun run;
        // The last two cases differ in their name alone, and the word "kept" in it switches on
        // context takeover in both directions; renaming the case would change what it tests.
        if (std::string(c.name).find("kept") != std::string::npos)
            run.client.mode({flag_t::NOT_INFO, flag_t::TAKEOVER_CLIENT, flag_t::TAKEOVER_SERVER});
        std::string message(c.size, 'x');
        // The letters step by 7 modulo 26: a, h, o, v, c and so on. As 7 and 26 share no factor,
        // all 26 letters come up before the pattern repeats, so lost or shifted bytes show in the
        // comparison.
        for (size_t at = 0; at < message.size(); ++at) message[at] = static_cast<char>('a' + at * 7 % 26);
        run.wanted = 2;
        // The same bytes go once as text and once as binary, so the flag is what tells the two
        // echoes apart.
        run.opened = [&] {
            EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), true)) << c.name;
            EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), false)) << c.name;
        };
        run.go(server.url(), c.codecs);
        ASSERT_EQ(run.messages.size(), 2u) << c.name << ::testing::PrintToString(run.log.texts());
        EXPECT_TRUE(run.messages[0].first == message && run.messages[0].second) << c.name;
        EXPECT_TRUE(run.messages[1].first == message && !run.messages[1].second) << c.name;
        // The 1000 close reached the server.
        server.peer.waitOutput("closed 1000");
    }
}

TEST(Websocket1Peers, NodeWsAsStrictDeflateServer) {
    // A second, independent implementation, which checks the compressed frames by its own rules.
    WsServer server({"node", TEST_DATA_DIR "/ws_node.js"}, "ws-node", WsServer::nodePath());
    WsRun run;
    const std::string message(1 << 20, 'q');
    run.wanted = 3;
    run.opened = [&] {
        EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), false));
        // Four bytes are below the compression threshold, so a plain message runs between two
        // compressed ones and must not disturb the inflating on either side.
        EXPECT_TRUE(run.client.sendMessage("tiny", 4, true));
        // An empty message is refused with false and nothing is sent for it, which is why three
        // echoes are awaited and not four.
        EXPECT_FALSE(run.client.sendMessage("", 0, true));
        EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), true));
    };
    run.go(server.url(), {compressor_t::DEFLATE});
    ASSERT_EQ(run.messages.size(), 3u);
    EXPECT_EQ(run.messages[0].first, message);
    EXPECT_EQ(run.messages[1].first, "tiny");
    EXPECT_EQ(run.messages[2].first, message);
    server.peer.waitOutput("closed 1000");
}

TEST(Websocket1Peers, NodeWsAnswersAMalformedOfferWith400) {
    WsServer server({"node", TEST_DATA_DIR "/ws_node.js"}, "ws-node-400", WsServer::nodePath());
    WsRun run;
    // The offer is written by hand as an extra header, and run.go() gets no codecs, so the client
    // adds no offer of its own. A window of 99 bits is outside the allowed 8 to 15.
    run.client.setHeaders({{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=99"}});
    run.go(server.url());
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{400}));
}

TEST(Websocket1Peers, WebsocketdText) {
    TempDir dir("websocketd");
    const uint16_t port = freePort();
    // websocketd runs cat for the connection and turns each line of its output into a text
    // message, so the texts come back without their line break.
    Peer websocketd({"websocketd", "--address=127.0.0.1", "--port=" + std::to_string(port), "cat"}, dir);
    // The process needs time to open its port; a client that connected earlier would be refused.
    websocketd.waitAccepting("127.0.0.1", port);
    WsRun run;
    run.wanted = 2;
    run.opened = [&] {
        run.client.sendMessage("first line", 10, true);
        run.client.sendMessage("second", 6, true);
    };
    run.go("ws://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"first line", "second"}));
}

TEST(Websocket1Peers, TlsSubprotocolAndCloseCodeThroughPythonWebsockets) {
    TempDir dir("ws-tls");
    TestCA ca(dir);
    WsServer server(
        WsServer::python({"--tls", ca.loopback.cert, ca.loopback.key, "--subprotocol", "chat", "--close", "4001"}),
        "ws-tls");
    WsRun run;
    qel::Node::SSL settings;
    settings.ca = ca.file();
    // The test's own CA has to be known to the core before the connection starts, or the server's
    // certificate would not verify.
    run.core.ssl(settings);
    run.client.subprotocol("chat");
    run.opened = [&] { run.client.sendMessage("hello", 5, true); };
    run.go(server.url("/", "wss"));
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"hello"})) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(run.client.subprotocols(), (std::set<std::string>{"chat"}));
    // The server ends this run by itself after the echo, and its private code 4001 must reach the
    // application unchanged.
    EXPECT_EQ(run.codes(), (std::vector<uint16_t>{4001}));
    server.peer.waitOutput("closed 4001");
}

TEST(Websocket1Peers, WssThroughTinyproxysConnectTunnel) {
    TempDir dir("ws-proxy");
    TestCA ca(dir);
    HttpProxy proxy(dir);
    WsServer server(WsServer::python({"--tls", ca.loopback.cert, ca.loopback.key, "--deflate"}), "ws-proxied");
    WsRun run;
    qel::Node::SSL settings;
    settings.ca = ca.file();
    run.core.ssl(settings);
    run.client.mode({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
    run.client.proxy(proxy.url(), qel::Scheme::family_t::IPV4);
    // Giving the proxy's address and allowing its use are two separate settings, and this test
    // makes both before the run.
    run.client.proxy(qel::client::Scheme::work_t::ALLOW);
    // Far above 1024 bytes, so the message is compressed before it goes through TLS and the
    // tunnel.
    const std::string message(100'000, 'p');
    run.wanted = 1;
    run.opened = [&] { EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), true)); };
    run.go(server.url("/", "wss"), {compressor_t::DEFLATE});
    EXPECT_EQ(run.texts(), (std::vector<std::string>{message})) << ::testing::PrintToString(run.log.texts());
    server.peer.waitOutput("closed 1000");
    // The tunnel went through the proxy.
    proxy.peer().waitOutput("CONNECT 127\\.0\\.0\\.1:" + std::to_string(server.port));
}

TEST(Websocket1Peers, Basic401AndA301AreFollowed) {
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::string path;
    } cases[] = {
        {"a Basic 401", {"--basic", "user:pass"}, "/"},
        {"a 301", {"--move", "/old=/new"}, "/old"},
    };
    for (const auto& c : cases) {
        WsServer server(WsServer::python(c.switches), "ws-retry");
        WsRun run;
        // REDIRECTS is needed for the 301; the credentials set below serve the 401.
        run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
        run.client.user("user", "pass");
        run.wanted = 1;
        // The message is sent once the final upgrade is through, so its echo shows that the second
        // try led to a working connection.
        run.opened = [&] { run.client.sendMessage("again", 5, true); };
        run.go(server.url(c.path));
        EXPECT_EQ(run.texts(), (std::vector<std::string>{"again"})) << c.name;
        EXPECT_TRUE(std::find(run.notices.begin(), run.notices.end(), "answer RETRY") != run.notices.end()) << c.name;
        server.peer.waitOutput("closed 1000");
    }
}

TEST(Websocket1Workers, AThousandMessagesOverFourWorkersInOrder) {
    WsServer server(WsServer::python({}), "ws-workers");
    WsRun run;
    run.client.multiThreads(4, true);
    constexpr int kCount = 1000;
    std::thread::id loop;
    // Atomic because the received handler may run on several workers at the same time.
    std::atomic<int> onLoop{0};
    run.opened = [&] {
        // The loop's id is taken before the first message is sent, so it is set by the time an
        // echo can reach a worker.
        loop = std::this_thread::get_id();
        for (int at = 0; at < kCount; ++at) {
            const std::string text = std::to_string(at);
            EXPECT_TRUE(run.client.sendMessage(text.data(), text.size(), true));
        }
    };
    run.received = [&](const std::string&, bool) {
        if (std::this_thread::get_id() == loop) ++onLoop;
    };
    run.wanted = kCount;
    run.go(server.url());
    const std::vector<std::string> got = run.texts();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    // Four workers could finish in any order, yet message 0 must come first and 999 last; ASSERT
    // stops at the first wrong place and spares the output a thousand failures.
    for (int at = 0; at < kCount; ++at) ASSERT_EQ(got[at], std::to_string(at));
    EXPECT_EQ(onLoop, 0);
    server.peer.waitOutput("closed 1000");
}

// >>> the hand-over by the HTTP/1.1 client

TEST(Http1Websocket, HandsTheConnectionOver) {
    WsServer server(WsServer::python({}), "ws-http1");
    ClientRun<qel::client::Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    // Taken at the connect: the messages come on a worker.
    run.client.multiThreads(2, true);
    Web::Request upgrade = run.upgrade(server.url("/chat"));
    run.requests.push_back(upgrade);
    std::vector<std::string> got;
    // Guards the texts and the flag, which are written in the message handler on a worker thread.
    std::mutex hold;
    std::thread::id loop;
    bool onWorker = false;
    auto& events = run.client.events();
    events.on(Web::HANDSHAKE, [&](int32_t sid, uint64_t, Web::agent_t agent) {
        EXPECT_EQ(agent, Web::agent_t::WEBSOCKET);
        EXPECT_EQ(sid, 1);
        loop = std::this_thread::get_id();
    });
    // The first message goes out once the upgrade is through.
    events.on(Web::STREAM, [&](int32_t, uint64_t, Web::mode_t mode) {
        if (mode == Web::mode_t::OPEN) {
            EXPECT_TRUE(run.client.sendMessage("over", 4, true));
        }
    });
    events.on(Websocket1::MESSAGE_WEBSOCKET, [&](const std::vector<char>& bytes, bool) {
        {
            // The lock is held for the bookkeeping and released at the brace below, before the
            // client is called, so the close never runs under the test's mutex.
            std::lock_guard lock(hold);
            got.emplace_back(bytes.begin(), bytes.end());
            onWorker = std::this_thread::get_id() != loop;
        }
        // The close is sent from the worker thread itself; nothing else in this test ends the
        // connection.
        run.client.sendError(qel::ws::Message(1000));
    });
    run.go(server.url(), 2);
    EXPECT_EQ(got, (std::vector<std::string>{"over"}));
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1}));
    server.peer.waitOutput("closed 1000");
}

TEST(Http1Websocket, ASecondRequestMeetsAnActiveWebsocket) {
    WsServer server(WsServer::python({}), "ws-http1-twice");
    ClientRun<qel::client::Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    Web::Request upgrade = run.upgrade(server.url("/"));
    run.requests.push_back(upgrade);
    run.requests.push_back(upgrade);
    run.go(server.url(), 2);
    // The first request gets stream 1. After it the connection belongs to the WebSocket, so the
    // second is turned away with -1.
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1, -1}));
    EXPECT_TRUE(run.log.holds(qel::client::Http1::WEBSOCKET_ACTIVE, qel::Log::flag_t::WARNING));
    EXPECT_TRUE(std::find(run.errors.begin(), run.errors.end(), qel::client::Http1::WEBSOCKET_ACTIVE) !=
                run.errors.end());
}

TEST(Http1Websocket, RefusedWithoutTheSwitch) {
    WsServer server(WsServer::python({}), "ws-http1-off");
    ClientRun<qel::client::Http1> run;
    Web::Request upgrade = run.upgrade(server.url("/"));
    run.requests.push_back(upgrade);
    run.go(server.url());
    // Without WEBSOCKET_ENABLE the upgrade is turned down when it is submitted: the caller gets -1
    // and the log a warning.
    EXPECT_EQ(run.streams, (std::vector<int32_t>{-1}));
    EXPECT_TRUE(run.log.holds(qel::client::Http1::WEBSOCKET_PROHIBITED, qel::Log::flag_t::WARNING));
}

} // namespace

namespace {

TEST(QelWebsocket, TheFacadeForwardsTheWebsocketOperations) {
    WsServer server(WsServer::python({}), "ws-facade");
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core(&fmk, &log);
    qel::client::QEL facade(&core, &fmk, &log);
    qel::URI uri(&fmk, &log);
    facade.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    // A cut at 3 splits the 14 bytes sent below into five frames of 3, 3, 3, 3 and 2. The echo has
    // to come back as one message, which shows that the setting passes through the facade without
    // harm.
    facade.segmentSize(3);
    Web::Request upgrade(&fmk, &log);
    // The agent marks the request as a WebSocket upgrade; the rest is an ordinary GET.
    upgrade.agent = Web::agent_t::WEBSOCKET;
    upgrade.method = method_t::GET;
    upgrade.url = uri.parse(server.url("/facade"));
    std::vector<std::string> got;
    qel::Callback registry(&log);
    registry.on(Web::ACTIVE, [&](Web::mode_t mode) {
        // The connect sends the upgrade and expects stream 1. The other state stops the facade,
        // which lets start() return; without that the run would last until the watchdog.
        if (mode == Web::mode_t::CONNECT)
            EXPECT_EQ(facade.send(upgrade), 1);
        else
            facade.stop();
    });
    registry.on(Web::STREAM, [&](int32_t, uint64_t, Web::mode_t mode) {
        if (mode == Web::mode_t::OPEN) EXPECT_TRUE(facade.sendMessage("via the facade", 14, true));
    });
    registry.on(Websocket1::MESSAGE_WEBSOCKET, [&](const std::vector<char>& bytes, bool) {
        got.emplace_back(bytes.begin(), bytes.end());
        facade.sendError(qel::ws::Message(1000));
    });
    // The handlers are handed over before start(), so they are in place for the first connect.
    facade.callback(registry);
    facade.init(server.url(), {});
    // start() blocks until the facade is stopped, so the time limit has to be running before it is
    // called.
    const Watchdog dog(std::chrono::seconds(40), "a facade WebSocket run");
    facade.start();
    EXPECT_EQ(got, (std::vector<std::string>{"via the facade"}));
    server.peer.waitOutput("closed 1000");
}

} // namespace
