// CONNECT as a stream of an HTTP/2 proxy (nghttpx in front of tinyproxy): the 2xx head opens
// the tunnel on the stream, the target's TLS runs inside it (the proxy sees ciphertext only), a
// 407 relayed on the stream raises "authorization failed" and CONNECT goes again on a new one.
// A small HTTP/2 client speaks one request through the tunnel.
#include "proxy_targets.hpp"
#include "support/log.hpp"
#include "support/transport_peers.hpp"

#include "client/qel.hpp"
#include "client/web2.hpp"
#include "core/transport/client_core.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ezo::test;
using Web = qel::client::Web;
using flag_t = Web::flag_t;
using Http2 = qel::Http2;

// The HTTP/2 client base with the session handlers a client gives it: while the peer is the
// proxy they go to the proxy handlers, then DATA of the tunnel's stream goes to the tunnel. It
// writes one request into the tunnel and keeps what comes back.
class TunnelClient : public qel::client::Web2 {
public:
    TunnelClient(qel::client::Core* core, const qel::Framework* fmk, const qel::Log* log) : Web2(core, fmk, log) {}

    void authType(qel::Authorization::type_t, qel::Authorization::hash_t) override {}
    void waitPong(uint16_t) override {}
    void pingInterval(uint16_t) override {}

    std::string request;  // written once the tunnel is ready
    std::string expected; // the loop stops once this came back
    std::string received;
    std::vector<int32_t> connectStreams;
    int32_t lastStream = -1;

protected:
    void disconnectEvent(uint64_t, uint16_t) override { clientCore->stop(); }
    void readEvent(const char* data, uint64_t size, uint64_t, uint16_t) override {
        session.frame(reinterpret_cast<const uint8_t*>(data), size);
    }
    void callbackEvent(qel::Callback::event_t, uint64_t, const std::shared_ptr<qel::Callback::Function>&) override {}
    void flush() override {}
    void pinging(uint16_t) override {}
    int prepare(int32_t, uint64_t) override { return 0; }

    int frameSignal(int32_t stream, Http2::direct_t direct, Http2::frame_t frame,
                    const std::set<Http2::flag_t>& flags) override {
        if (proxyStreamId != lastStream) connectStreams.push_back(lastStream = proxyStreamId);
        return connection().isProxy() ? frameProxySignal(stream, direct, frame, flags) : 0;
    }
    int chunkSignal(int32_t stream, const uint8_t* data, uint64_t size) override {
        return connection().isProxy() ? chunkProxySignal(stream, data, size) : tunnelSignal(stream, data, size);
    }
    int beginSignal(int32_t stream) override { return connection().isProxy() ? beginProxySignal(stream) : 0; }
    int closedSignal(int32_t stream, Http2::error_t) override {
        if (tunnelled(stream)) close(bid);
        return 0;
    }
    int headerSignal(int32_t stream, const std::string& name, const std::string& value) override {
        return connection().isProxy() ? headerProxySignal(stream, name, value) : 0;
    }
    void tunnelConnected(uint64_t, uint16_t) override { EXPECT_TRUE(tunnelSend(request.data(), request.size())); }
    void tunnelRead(const char* data, uint64_t size) override {
        received.append(data, size);
        // Inside the session's read: the close waits until it is over.
        if (received.find(expected) != std::string::npos) close(bid);
    }
};

class Http2Proxy : public ProxyTargets {
protected:
    Http2Proxy() : core(&fmk, &log), client(&core, &fmk, &log) {
        core.verbose(false);
        core.proto(qel::Engine::proto_t::HTTP2);
        qel::Node::SSL settings;
        settings.ca = ca->file();
        core.ssl(settings);
        client.mode({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
        client.waitTimeDetect(5, 5, 5);
        client.events().on(Web::ERROR, [this](qel::Log::flag_t, qel::http::error_t, const std::string& text) {
            errors.push_back(text);
        });
        client.events().on(Web::RESPONSE,
                           [this](int32_t, uint64_t, uint32_t code, const std::string&) { codes.push_back(code); });
    }

    // One GET of `path` through the proxy to the target origin.
    void get(const std::string& proxy, const std::string& origin, const std::string& path, const std::string& body) {
        client.proxy(proxy, qel::Scheme::family_t::IPV4);
        client.proxy(qel::client::Scheme::work_t::ALLOW);
        const std::string authority = origin.substr(origin.find("://") + 3);
        client.request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
        client.expected = body;
        client.init(origin, {});
        const Watchdog dog(std::chrono::seconds(30), "a request through the HTTP/2 proxy");
        client.start();
    }

    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core;
    TunnelClient client;
    std::vector<std::string> errors;
    std::vector<uint32_t> codes;
};

TEST_F(Http2Proxy, StreamCarriesTheTargetsTls) {
    TempDir own("h2proxy-tls");
    HttpProxy tiny(own);
    Nghttpx front(own, ca->loopback, tiny.port());
    get(front.url(), tlsOrigin(), "/tls", "hello over tls\n");
    EXPECT_NE(client.received.find("hello over tls\n"), std::string::npos)
        << client.received << ::testing::PrintToString(log.texts());
    EXPECT_EQ(codes, (std::vector<uint32_t>{200}));
    EXPECT_EQ(client.connectStreams, (std::vector<int32_t>{1}));
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

TEST_F(Http2Proxy, StreamCarriesAPlainTarget) {
    TempDir own("h2proxy-plain");
    HttpProxy tiny(own);
    Nghttpx front(own, ca->loopback, tiny.port());
    get(front.url(), plainOrigin(), "/plain", "hello in clear\n");
    EXPECT_NE(client.received.find("hello in clear\n"), std::string::npos)
        << client.received << ::testing::PrintToString(log.texts());
}

TEST_F(Http2Proxy, ChallengeOnTheStreamGetsANewStream) {
    TempDir own("h2proxy-auth");
    HttpProxy tiny(own, "u", "p");
    Nghttpx front(own, ca->loopback, tiny.port());
    get("https://u:p@127.0.0.1:" + std::to_string(front.port()), tlsOrigin(), "/tls", "hello over tls\n");
    EXPECT_NE(client.received.find("hello over tls\n"), std::string::npos)
        << client.received << ::testing::PrintToString(log.texts());
    EXPECT_EQ(errors, (std::vector<std::string>{"authorization failed"}));
    EXPECT_EQ(codes, (std::vector<uint32_t>{407, 200}));
    EXPECT_EQ(client.connectStreams, (std::vector<int32_t>{1, 3}));
}

// The request facade through the same proxy: its HTTP/2 client speaks CONNECT on the proxy's
// session and lends the tunnel to its HTTP/1.1 client.
using Http2ProxyFacade = ProxyTargets;

TEST_F(Http2ProxyFacade, GoesThroughTheStream) {
    TempDir own("h2proxy-facade");
    HttpProxy tiny(own, "u", "p");
    Nghttpx front(own, ca->loopback, tiny.port());
    const std::string proxy = "https://u:p@127.0.0.1:" + std::to_string(front.port());
    for (const std::string& target : {tlsTarget(), plainTarget()}) {
        SCOPED_TRACE(target);
        qel::Framework fmk;
        RecordingLog log;
        qel::client::Core core(&fmk, &log);
        qel::client::QEL facade(&core, &fmk, &log);
        core.verbose(false);
        core.proto(qel::Engine::proto_t::HTTP2);
        qel::Node::SSL settings;
        settings.ca = ca->file();
        core.ssl(settings);
        facade.mode({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
        facade.waitTimeDetect(5, 5, 5);
        facade.proxy(proxy, qel::Scheme::family_t::IPV4);
        facade.proxy(qel::client::Scheme::work_t::ALLOW);
        const qel::URI uri(&fmk, &log);
        const Watchdog dog(std::chrono::seconds(30), "a facade request through the HTTP/2 proxy");
        const std::vector<char> body = facade.GET(uri.parse(target), {});
        EXPECT_NE(std::string(body.begin(), body.end()).find("hello"), std::string::npos)
            << ::testing::PrintToString(log.texts());
    }
}

} // namespace
