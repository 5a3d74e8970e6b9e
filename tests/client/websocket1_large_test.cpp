// Messages larger than the connection's send queue (about 1 MiB) through qel::client::Websocket1:
// echoed whole and in order by python3-websockets, and, against a scripted peer, cut into frames
// as the queue drains with the answer to a ping between two of them.
#include "client/websocket_fixture.hpp"
#include "client/noise.hpp"

#include "core/loop/timer.hpp"

namespace {

using namespace ezo::test;
using Script = ScriptPeer::Script;

TEST(Websocket1Large, MessagesAreEchoedWholeAndInOrder) {
    WsServer server(WsServer::python({}), "ws-large");
    // The largest message the client reads back in one frame: its receive buffer also holds
    // the frame's head (10 bytes) and the 4 bytes a deflate tail takes.
    const uint64_t largest = Websocket1::MAX_MESSAGE - 10 - 4;
    for (const uint64_t size : {uint64_t{3} << 20, uint64_t{16} << 20, largest}) {
        SCOPED_TRACE(size);
        const std::string message = noise(size, size);
        WsRun run;
        run.wanted = 2;
        run.opened = [&] {
            // The second waits behind the first.
            EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), false));
            EXPECT_TRUE(run.client.sendMessage("after", 5, true));
        };
        run.go(server.url());
        ASSERT_EQ(run.messages.size(), 2u) << ::testing::PrintToString(run.log.texts());
        EXPECT_EQ(run.messages[0].first.size(), message.size());
        EXPECT_TRUE(run.messages[0].first == message);
        EXPECT_FALSE(run.messages[0].second);
        EXPECT_EQ(run.messages[1], std::make_pair(std::string("after"), true));
        EXPECT_FALSE(run.log.holds("was not sent")) << ::testing::PrintToString(run.log.texts());
        EXPECT_TRUE(run.log.texts(qel::Log::flag_t::CRITICAL).empty()) << ::testing::PrintToString(run.log.texts());
    }
}

TEST(Websocket1Large, TheHttp1ClientsWebsocketSendsALargeMessage) {
    WsServer server(WsServer::python({}), "ws-large-http1");
    ClientRun<qel::client::Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    Web::Request upgrade = run.upgrade(server.url("/"));
    run.requests.push_back(upgrade);
    const std::string message = noise(16 << 20, 1);
    std::string got;
    auto& events = run.client.events();
    events.on(Web::STREAM, [&](int32_t, uint64_t, Web::mode_t mode) {
        if (mode == Web::mode_t::OPEN) {
            EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), false));
        }
    });
    events.on(Websocket1::MESSAGE_WEBSOCKET, [&](const std::vector<char>& bytes, bool) {
        got.assign(bytes.begin(), bytes.end());
        run.client.sendError(qel::ws::Message(1000));
    });
    run.go(server.url(), 2);
    EXPECT_EQ(got.size(), message.size());
    EXPECT_TRUE(got == message);
    server.peer.waitOutput("closed 1000");
}

TEST(Websocket1Large, APongGoesBetweenTheFramesOfAMessage) {
    // The server's ping comes with the 101, and the server reads nothing for a while: the message
    // the handshake sends fills the connection's small socket buffers and waits in the client.
    ScriptPeer peer(
        {{ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | PING, "p")), ScriptPeer::pause(), ScriptPeer::silent()}});
    const std::string message = noise(16 << 20);
    WsRun run;
    qel::Timer check(&run.fmk, &run.log);
    check.verbose(false);
    run.opened = [&] {
        run.client.bandwidth("", "");
        EXPECT_TRUE(run.client.sendMessage(message.data(), message.size(), false));
        EXPECT_GT(run.client.waiting(), 0u);
        // Once every frame is out, the close goes behind them.
        run.core.bind(&check);
        const uint16_t id = check.interval(20);
        check.on(id, [&run, &check, id] {
            if (run.client.waiting() != 0) return;
            check.clear(id);
            run.client.sendError(qel::ws::Message(1000));
        });
    };
    run.go(peer.url());
    run.core.unbind(&check);
    for (int round = 0; round < 1000 && peer.finished() < 1; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<SentFrame> frames = wsFrames(peer.received());
    ASSERT_GE(frames.size(), 3u);
    std::string joined;
    size_t pongAt = 0, pongs = 0;
    for (size_t at = 0; at + 1 < frames.size(); ++at) {
        if (frames[at].opcode() == PONG) {
            ++pongs;
            pongAt = at;
            EXPECT_EQ(frames[at].payload, "p");
            continue;
        }
        EXPECT_EQ(frames[at].opcode(), joined.empty() ? BINARY : 0) << at;
        EXPECT_EQ(frames[at].fin(), frames[at + 1].opcode() == CLOSE) << at;
        joined += frames[at].payload;
    }
    EXPECT_EQ(pongs, 1u);
    EXPECT_GT(pongAt, 0u);
    EXPECT_LT(pongAt, frames.size() - 2) << "the pong waited for the whole message";
    EXPECT_TRUE(joined == message) << joined.size() << " of " << message.size() << " bytes";
    EXPECT_EQ(shapes({frames.back()}), std::vector<std::string>{"8:1000"});
}

} // namespace
