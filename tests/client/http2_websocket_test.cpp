// qel::client::Http2 carrying a WebSocket against nghttpx (which enables the extended CONNECT)
// in front of python3-websockets on 127.0.0.1: an echo on an h2 stream, the same request on a
// connection that negotiated http/1.1, the refusals, and the request facade on h2.
#include "client/websocket_fixture.hpp"
#include "support/h2_script_peer.hpp"
#include "support/tls_peers.hpp"
#include "support/transport_peers.hpp"

#include "client/http2.hpp"
#include "client/qel.hpp"

#include <dirent.h>

#include <thread>

namespace {

using namespace ezo::test;
using Http2 = qel::client::Http2;
using proto_t = qel::Engine::proto_t;

class Http2Websocket : public testing::Test {
protected:
    Http2Websocket() : dir("h2ws"), ca(dir) {}

    void trust(qel::client::Core& core, proto_t proto) {
        qel::Node::SSL settings;
        settings.ca = ca.file();
        core.ssl(settings);
        core.proto(proto);
    }

    // A run that sends its WebSocket request on every "active" CONNECT, as an application
    // does after a reconnect; the streams the sends answered are kept.
    struct Asking {
        explicit Asking(Http2Websocket& test, const std::string& url) : url(url) {
            test.trust(run.core, proto_t::HTTP2);
            run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE, flag_t::REDIRECTS});
            run.client.events().on(Web::ACTIVE, [this](Web::mode_t mode) {
                if (mode != Web::mode_t::CONNECT) return;
                Web::Request upgrade(&run.fmk, &run.log);
                upgrade.agent = Web::agent_t::WEBSOCKET;
                upgrade.method = method_t::GET;
                upgrade.url = qel::URI(&run.fmk, &run.log).parse(this->url);
                upgrade.headers = headers;
                streams.push_back(run.client.send(upgrade));
                ids.push_back(upgrade.id);
            });
        }
        void go() { run.go(url); }

        std::string url;
        Web::headers_t headers;
        WsRunOf<Http2> run;
        std::vector<int32_t> streams;
        std::vector<uint64_t> ids;
    };

    TempDir dir;
    TestCA ca;
};

TEST_F(Http2Websocket, HandOverOnEachProtocolAndItsRefusals) {
    const struct {
        const char* name;
        proto_t proto;
        bool enabled;    // WEBSOCKET_ENABLE
        bool second;     // a second WebSocket request once the first is open
        bool overStream; // the answer to the request: an h2 stream (odd id) or the fallback's 1
        const char* refusal;
    } cases[] = {
        {"echo on an h2 stream", proto_t::HTTP2, true, false, true, nullptr},
        {"echo on http/1.1", proto_t::HTTP1_1, true, false, false, nullptr},
        {"refused without the switch", proto_t::HTTP2, false, false, true, qel::client::Http1::WEBSOCKET_PROHIBITED},
        {"a second one is refused", proto_t::HTTP2, true, true, true, qel::client::Http1::WEBSOCKET_ACTIVE},
    };
    for (const auto& c : cases) {
        WsServer server(WsServer::python({}), "h2ws-case");
        Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
        WsRunOf<Http2> run;
        trust(run.core, c.proto);
        if (c.enabled) run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
        const std::string url = "wss://127.0.0.1:" + std::to_string(front.port()) + "/";
        Web::Request upgrade(&run.fmk, &run.log);
        upgrade.agent = Web::agent_t::WEBSOCKET;
        upgrade.method = method_t::GET;
        upgrade.url = qel::URI(&run.fmk, &run.log).parse(url);
        std::vector<int32_t> streams;
        run.client.events().on(Web::ACTIVE, [&](Web::mode_t mode) {
            if (mode == Web::mode_t::CONNECT && streams.empty()) streams.push_back(run.client.send(upgrade));
        });
        bool sentBeforeStream = true;
        run.opened = [&] {
            if (c.second) {
                Web::Request again = upgrade;
                streams.push_back(run.client.send(again));
                return;
            }
            EXPECT_TRUE(run.client.sendMessage("hello over one", 14, true)) << c.name;
        };
        sentBeforeStream = run.client.sendMessage("too soon", 8, true);
        run.wanted = c.refusal == nullptr ? 1 : 0;
        run.go(url);

        EXPECT_FALSE(sentBeforeStream) << c.name << ": nothing to send on before the hand-over";
        ASSERT_FALSE(streams.empty()) << c.name << ::testing::PrintToString(run.log.texts());
        const auto protocol = upgrade.headers.find(":protocol");
        if (c.refusal != nullptr) {
            EXPECT_EQ(streams.back(), -1) << c.name;
            EXPECT_TRUE(run.log.holds(c.refusal, qel::Log::flag_t::WARNING)) << c.name;
            EXPECT_EQ(run.errors, (std::vector<std::string>{c.refusal})) << c.name;
            EXPECT_TRUE(run.texts().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(run.texts(), (std::vector<std::string>{"hello over one"}))
            << c.name << ::testing::PrintToString(run.log.texts());
        if (c.overStream) {
            EXPECT_GT(streams[0], 0) << c.name;
            EXPECT_EQ(streams[0] % 2, 1) << c.name << ": a client stream";
            ASSERT_NE(protocol, upgrade.headers.end()) << c.name << ": the record gains the header";
            EXPECT_EQ(protocol->second, "websocket") << c.name;
        } else {
            EXPECT_EQ(streams[0], 1) << c.name;
            EXPECT_EQ(protocol, upgrade.headers.end()) << c.name << ": no pseudo-header on http/1.1";
        }
        server.peer.waitOutput("closed 1000");
    }
}

TEST_F(Http2Websocket, LargeMessagesGoOutInFramesAndComeBackWhole) {
    // Far more than the connection's send queue holds: each message leaves as the queue drains,
    // the second behind the first, and nghttpx hands python3-websockets each one whole.
    constexpr size_t MIB = 1024 * 1024;
    // The receive side refuses a frame whose header and payload pass 100 MiB: the echo comes
    // back as one frame.
    constexpr size_t LARGEST = 100 * MIB - 14;
    const struct {
        size_t first;
        size_t second;
    } cases[] = {{3 * MIB, 16 * MIB}, {LARGEST, 0}};
    for (const auto& c : cases) {
        WsServer server(WsServer::python({}), "h2ws-large");
        // Windows wider than the queue: flow control alone would not hold the client back.
        Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE,
                      {"--frontend-http2-window-size=16M", "--frontend-http2-connection-window-size=16M"});
        const std::string url = "wss://127.0.0.1:" + std::to_string(front.port()) + "/";
        Asking asking(*this, url);
        const auto noise = [](size_t size, char seed) {
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + i / 65521);
            return bytes;
        };
        const std::string first = noise(c.first, 'a');
        const std::string second = noise(c.second, 'b');
        bool taken = false;
        asking.run.opened = [&] {
            taken = asking.run.client.sendMessage(first.data(), first.size(), false);
            if (c.second != 0) taken = asking.run.client.sendMessage(second.data(), second.size(), false) && taken;
        };
        asking.run.wanted = c.second != 0 ? 2 : 1;
        asking.go();
        EXPECT_TRUE(taken) << c.first;
        const auto& got = asking.run.messages;
        ASSERT_EQ(got.size(), asking.run.wanted) << c.first << ::testing::PrintToString(asking.run.log.texts());
        EXPECT_EQ(got[0].first.size(), first.size());
        EXPECT_TRUE(got[0].first == first) << "the first message differs";
        if (c.second != 0) EXPECT_TRUE(got[1].first == second) << "the second message differs";
        server.peer.waitOutput("closed 1000");
    }
}

TEST_F(Http2Websocket, TheFacadeSpeaksWebsocketOnH2) {
    WsServer server(WsServer::python({}), "h2ws-facade");
    Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core(&fmk, &log);
    trust(core, proto_t::HTTP2);
    qel::client::QEL facade(&core, &fmk, &log);
    qel::URI uri(&fmk, &log);
    facade.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE});
    const std::string url = "wss://127.0.0.1:" + std::to_string(front.port()) + "/facade";
    Web::Request upgrade(&fmk, &log);
    upgrade.agent = Web::agent_t::WEBSOCKET;
    upgrade.method = method_t::GET;
    upgrade.url = uri.parse(url);
    // A pseudo-header the caller set already is not doubled.
    upgrade.headers.emplace(":protocol", "websocket");
    int32_t stream = 0;
    std::vector<std::string> got;
    qel::Callback registry(&log);
    registry.on(Web::ACTIVE, [&](Web::mode_t mode) {
        if (mode == Web::mode_t::CONNECT)
            stream = facade.send(upgrade);
        else
            facade.stop();
    });
    registry.on(Web::HANDSHAKE,
                [&](int32_t, uint64_t, Web::agent_t) { EXPECT_TRUE(facade.sendMessage("via the facade", 14, true)); });
    registry.on(Websocket1::MESSAGE_WEBSOCKET, [&](const std::vector<char>& bytes, bool) {
        got.emplace_back(bytes.begin(), bytes.end());
        facade.sendError(qel::ws::Message(1000));
    });
    facade.callback(registry);
    facade.init(url, {});
    const Watchdog dog(std::chrono::seconds(40), "a facade WebSocket run on h2");
    facade.start();
    EXPECT_GT(stream, 0);
    EXPECT_EQ(upgrade.headers.count(":protocol"), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"via the facade"})) << ::testing::PrintToString(log.texts());
    server.peer.waitOutput("closed 1000");
}

} // namespace

namespace {

TEST_F(Http2Websocket, ChallengesAndMovesMoveTheStreamsRecords) {
    for (const WsRetryCase& c : wsRetryCases()) {
        WsServer server(WsServer::python(c.switches), "h2ws-retry");
        Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
        Asking asking(*this, "wss://127.0.0.1:" + std::to_string(front.port()) + c.path);
        WsRunOf<Http2>& run = asking.run;
        run.client.user("user", c.password);
        run.client.attempts(kRetryAttempts);
        run.wanted = 1;
        run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("asked again", 11, true)) << c.name; };
        asking.go();

        ASSERT_EQ(asking.streams.size(), 1u) << c.name << ": one connection";
        EXPECT_EQ(run.moves, wsMoves(asking.streams[0], c.retries)) << c.name << ": the user hears of each new stream";
        EXPECT_EQ(lastAnswer(run.notices), c.last) << c.name;
        if (std::string(c.last) == "answer GOOD") {
            EXPECT_EQ(run.texts(), (std::vector<std::string>{"asked again"}))
                << c.name << ::testing::PrintToString(run.log.texts());
            EXPECT_EQ(run.handshakeRid, asking.ids[0]) << c.name << ": the request's own id";
            server.peer.waitOutput("closed 1000");
        } else {
            EXPECT_TRUE(run.texts().empty()) << c.name;
            if (c.retries != 0) {
                EXPECT_EQ(run.codes(), (std::vector<uint16_t>{401})) << c.name;
            }
        }
    }
}

TEST_F(Http2Websocket, AMoveToAnotherOriginIsSentAgainWithoutTheCredentials) {
    WsMovedOrigins origins(dir, ca.loopback, {"--show", "Authorization", "--show", "Cookie", "--show", "X-Plain"});
    Asking asking(*this, origins.url());
    WsRunOf<Http2>& run = asking.run;
    run.client.user("who", "secret");
    asking.headers = {{"Cookie", "a=1"}, {"X-Plain", "p"}};
    run.wanted = 1;
    run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("moved", 5, true)); };
    asking.go();
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"moved"})) << ::testing::PrintToString(run.log.texts());
    ASSERT_EQ(asking.streams.size(), 2u) << "the request was sent again on the new connection";
    EXPECT_GT(asking.streams[1], 0);
    origins.here.peer.waitOutput("header Cookie: a=1");
    for (const char* line : {"header Authorization: -", "header Cookie: -", "header X-Plain: p"})
        origins.there.peer.waitOutput(line);
    origins.there.peer.waitOutput("closed 1000");
}

TEST_F(Http2Websocket, ARefusalEndsTheStreamWithItsRecords) {
    // A Basic challenge the client has no credentials for.
    WsServer server(WsServer::python({"--basic", "user:pass"}), "h2ws-end");
    Nghttpx front(dir, ca.loopback, server.port, Nghttpx::role_t::REVERSE);
    Asking asking(*this, "wss://127.0.0.1:" + std::to_string(front.port()) + "/");
    WsRunOf<Http2>& run = asking.run;
    run.client.attempts(1);
    std::vector<size_t> heldAtEnd;
    run.client.events().on(Web::END, [&](int32_t, uint64_t, Web::direct_t direct) {
        if (direct == Web::direct_t::RECV) heldAtEnd.push_back(run.client.streams());
    });
    asking.go();
    ASSERT_EQ(asking.streams.size(), 1u);
    // The first answer's records went on with the retry's stream; the last answer took them.
    EXPECT_EQ(heldAtEnd, (std::vector<size_t>{1, 0})) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(countOf(run.notices, "answer GOOD"), 0u) << ::testing::PrintToString(run.notices);
}

} // namespace

namespace {

// A scripted h2 server that answers the client's close frame with its own payload.
H2ScriptPeer::Script closingEcho(const std::string& frames, const H2ScriptPeer::fields_t& answer = {}) {
    H2ScriptPeer::Script script{frames, answer};
    script.reply = [](const std::string& client) -> std::optional<std::string> {
        for (const SentFrame& one : wsFrames(client))
            if (one.opcode() == CLOSE) return wsFrame(FIN | CLOSE, one.payload);
        return std::nullopt;
    };
    return script;
}

// The threads of this process.
size_t threadCount() {
    size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

TEST_F(Http2Websocket, CryptedAnswersForTheStreamAsked) {
    H2ScriptPeer peer(ca.loopback, closingEcho("", {{"sec-websocket-extensions", "permessage-encrypt=128"}}));
    Asking asking(*this, peer.url("/"));
    WsRunOf<Http2>& run = asking.run;
    run.client.encryption(true);
    run.client.encryption("secret", "salt", qel::Hash::cipher_t::AES128);
    std::vector<bool> told;
    run.opened = [&] {
        const int32_t stream = asking.streams.at(0);
        told = {run.client.crypted(stream), run.client.crypted(stream + 2), run.client.crypted(-1)};
        run.client.sendError(qel::ws::Message(1000));
    };
    asking.go();
    ASSERT_TRUE(peer.waitPlayed());
    EXPECT_EQ(told, (std::vector<bool>{true, false, false})) << ::testing::PrintToString(run.log.texts());
}

TEST_F(Http2Websocket, DetachingTheCoreStopsTheWorkersItWasGivenFor) {
    size_t before = 0;
    std::thread::id loop;
    std::thread::id delivered;
    {
        auto peer = std::make_unique<H2ScriptPeer>(ca.loopback, closingEcho(wsFrame(FIN | TEXT, "on a worker")));
        Asking asking(*this, peer->url("/"));
        WsRunOf<Http2>& run = asking.run;
        run.client.multiThreads(2, true);
        run.opened = [&] { loop = std::this_thread::get_id(); };
        run.received = [&](const std::string&, bool) { delivered = std::this_thread::get_id(); };
        run.wanted = 1;
        asking.go();
        ASSERT_TRUE(peer->waitPlayed());
        // Its thread ends with it: only the workers are left to count.
        peer.reset();
        EXPECT_EQ(run.texts(), (std::vector<std::string>{"on a worker"})) << ::testing::PrintToString(run.log.texts());
        EXPECT_NE(delivered, loop) << "delivered on a worker";
        // Off from now: the running workers stay until the core goes.
        run.client.multiThreads(2, false);
        before = threadCount();
        run.client.core(nullptr);
        EXPECT_EQ(threadCount(), before - 2) << "both workers joined";
    }
}

} // namespace

namespace {

TEST_F(Http2Websocket, AProxyThatReadsTheConnectGetsItsCredentials) {
    // The scripted h2 server stands as an HTTPS proxy that reads the request itself (no CONNECT
    // tunnel for a plain target): it challenges the first extended CONNECT.
    H2ScriptPeer::Script script = closingEcho(wsFrame(FIN | TEXT, "proxied"));
    script.challenge = {{":status", "407"}, {"proxy-authenticate", "Basic realm=\"p\""}};
    H2ScriptPeer proxy(ca.loopback, script);
    Asking asking(*this, "ws://127.0.0.1:1/chat");
    WsRunOf<Http2>& run = asking.run;
    run.client.proxy("https://user:pass@127.0.0.1:" + std::to_string(proxy.port()), qel::Scheme::family_t::IPV4);
    run.client.proxy(qel::client::Scheme::work_t::ALLOW);
    run.wanted = 1;
    asking.go();
    ASSERT_TRUE(proxy.waitPlayed());
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"proxied"}))
        << ::testing::PrintToString(run.log.texts()) << proxy.failure();
    EXPECT_EQ(run.moves.size(), 1u) << "answered on a new stream";
    const auto field = [](const H2ScriptPeer::fields_t& fields, const std::string& name) {
        for (const auto& [key, value] : fields)
            if (key == name) return value;
        return std::string("-");
    };
    EXPECT_EQ(field(proxy.challenged(), "proxy-authorization"), "-");
    EXPECT_EQ(field(proxy.request(), "proxy-authorization"), "Basic dXNlcjpwYXNz");
    // A field of the connection, which a stream may not carry.
    EXPECT_EQ(field(proxy.request(), "proxy-connection"), "-");
    EXPECT_EQ(proxy.challengedEnds(), (std::vector<std::string>{"END_STREAM"})) << "the challenged stream is ended";
}

} // namespace

namespace {

TEST_F(Http2Websocket, WssThroughAnHttp2ProxysTunnel) {
    // nghttpx takes the CONNECT on a stream of its h2 session and opens the tunnel through tinyproxy.
    HttpProxy tiny(dir);
    Nghttpx proxy(dir, ca.loopback, tiny.port());
    WsServer server(WsServer::python({"--tls", ca.loopback.cert, ca.loopback.key}), "h2ws-tunnel");
    Asking asking(*this, server.url("/", "wss"));
    WsRunOf<Http2>& run = asking.run;
    run.client.mode({flag_t::NOT_INFO, flag_t::WEBSOCKET_ENABLE, flag_t::CONNECT_METHOD_ENABLE});
    run.client.proxy(proxy.url(), qel::Scheme::family_t::IPV4);
    run.client.proxy(qel::client::Scheme::work_t::ALLOW);
    run.wanted = 1;
    run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("tunnelled", 9, true)); };
    asking.go();
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"tunnelled"})) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(asking.streams, (std::vector<int32_t>{1})) << "the fallback's WebSocket inside the tunnel";
    server.peer.waitOutput("closed 1000");
    tiny.peer().waitOutput("CONNECT 127\\.0\\.0\\.1:" + std::to_string(server.port));
}

} // namespace

namespace {

TEST_F(Http2Websocket, NginxWithoutTheExtendedConnectIsAskedAgainOverHttp1) {
    WsServer server(WsServer::python({}), "h2ws-nginx");
    Nginx nginx(dir, wsNginxServer(ca.loopback, server.port));
    Asking asking(*this, "wss://127.0.0.1:" + std::to_string(nginx.port()) + "/");
    WsRunOf<Http2>& run = asking.run;
    run.wanted = 1;
    run.opened = [&] { EXPECT_TRUE(run.client.sendMessage("over one", 8, true)); };
    asking.go();
    EXPECT_TRUE(run.log.holds(qel::client::Websocket2::NOT_ENABLED, qel::Log::flag_t::WARNING));
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"over one"})) << ::testing::PrintToString(run.log.texts());
    ASSERT_EQ(asking.streams.size(), 2u) << "asked again on a second connection";
    EXPECT_EQ(asking.streams[1], 1) << "the fallback's";
    server.peer.waitOutput("closed 1000");
    EXPECT_NE(nginx.accessLog().find("HTTP/1.1"), std::string::npos) << nginx.accessLog();
}

} // namespace
