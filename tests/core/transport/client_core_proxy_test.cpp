// The client core through proxies: SOCKS5 (microsocks with a login, dante without) to the echo
// and to a TLS server inside the tunnel, TLS inside an HTTP proxy's tunnel, an HTTPS proxy
// reached over TLS, and TLS inside an HTTPS proxy's TLS.
#include "core/transport/client_core_fixture.hpp"

#include "support/tls_peers.hpp"
#include "support/transport_peers.hpp"

#include <memory>

namespace {

using namespace ezo::test;

using Strings = std::vector<std::string>;
using Scheme = qel::client::Scheme;

class ClientCoreProxy : public CoreTest {
protected:
    ClientCoreProxy() {
        // What a client layer does for a SOCKS5 proxy: the handshake over the proxy connection,
        // then the turn to the target.
        onProxy = [this](uint64_t bid) {
            qel::client::Socks5& socks = scheme.proxy.socks5;
            socks.reset();
            socks.url(scheme.url);
            socks.parse(nullptr, 0);
            give(bid);
        };
        onProxyRead = [this](uint64_t bid) {
            qel::client::Socks5& socks = scheme.proxy.socks5;
            socks.parse(proxied.data(), proxied.size());
            if (!socks.get().empty()) {
                proxied.clear();
                return give(bid);
            }
            if (!socks.is(qel::Socks5::state_t::END)) return; // more to come
            proxied.clear();
            if (socks.is(qel::Socks5::state_t::CONNECTED))
                core.switchProxy(bid, true);
            else
                core.close(bid);
        };
    }

    void give(uint64_t bid) {
        const auto& bytes = scheme.proxy.socks5.get();
        EXPECT_TRUE(core.send(reinterpret_cast<const char*>(bytes.data()), bytes.size(), bid));
    }
    void proxy(Scheme::proxyType_t type, uint16_t port, const std::string& domain = "") {
        scheme.activateProxy(Scheme::work_t::ALLOW);
        scheme.proxy.type = type;
        aim(scheme.proxy.url, port, domain);
    }
    // Sends the text once the target answers, and closes when the answer is whole.
    void exchange(const std::string& text, const std::string& answer) {
        onConnect = [this, text](uint64_t bid) { core.send(text.data(), text.size(), bid); };
        onRead = [this, answer](uint64_t bid) {
            if (got() == answer) core.close(bid);
        };
    }

    // What a client layer does for an HTTP proxy: CONNECT to the port, then the turn to it.
    void tunnelTo(uint16_t port) {
        onProxy = [this, port](uint64_t bid) {
            const std::string authority = "127.0.0.1:" + std::to_string(port);
            const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
            core.send(request.data(), request.size(), bid);
        };
        onProxyRead = [this](uint64_t bid) {
            if (proxied.find("\r\n\r\n") == std::string::npos) return;
            const bool ok = proxied.find(" 200 ") != std::string::npos;
            proxied.clear();
            ok ? core.switchProxy(bid, true) : core.close(bid);
        };
    }

    // The reversed echo through the tunnel, or a refused target handshake after the proxy leg.
    void expectTunnelled(bool ok) {
        if (ok) {
            EXPECT_EQ(got(), "olleh\n");
            EXPECT_EQ(history(), (Strings{"connectProxy", "connect", "disconnect"}));
        } else {
            EXPECT_TRUE(raisedWith(flag_t::WARNING, kind_t::CONNECT, "TLS handshake failed")) << transcript();
            EXPECT_EQ(history(), (Strings{"connectProxy", "disconnect"}));
        }
    }

    // A test CA that the core trusts, made on first use.
    const TestCA& trusted() {
        if (!authority) {
            authority = std::make_unique<TestCA>(dir);
            qel::Node::SSL settings;
            settings.ca = authority->file();
            core.ssl(settings);
        }
        return *authority;
    }

    TempDir dir{"transport-proxy"};
    std::unique_ptr<TestCA> authority;
};

TEST_F(ClientCoreProxy, Socks5ToTheEcho) {
    const struct {
        const char* what;
        Socks::kind_t kind;
        std::string user;
    } cases[] = {
        {"microsocks with a login", Socks::MICROSOCKS, "user"},
        {"microsocks without", Socks::MICROSOCKS, ""},
        {"dante", Socks::DANTE, ""},
    };
    Echo echo(dir, Echo::TCP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Socks socks(dir, c.kind, c.user, "secret");
        scheme.proxy.socks5.user(c.user, c.user.empty() ? "" : "secret");
        proxy(Scheme::proxyType_t::SOCKS5, socks.port());
        target(echo.port());
        seen.clear();
        received.clear();
        exchange("through the tunnel", "through the tunnel");
        ASSERT_TRUE(run()) << transcript();
        EXPECT_EQ(got(), "through the tunnel");
        EXPECT_EQ(history(), (Strings{"connectProxy", "connect", "disconnect"}));
        EXPECT_TRUE(scheme.isProxy()); // the next connection goes through the proxy again
    }
}

TEST_F(ClientCoreProxy, Socks5WrongPasswordCloses) {
    Echo echo(dir, Echo::TCP);
    Socks socks(dir, Socks::MICROSOCKS, "user", "secret");
    scheme.proxy.socks5.user("user", "wrong");
    proxy(Scheme::proxyType_t::SOCKS5, socks.port());
    target(echo.port());
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(scheme.proxy.socks5.code(), 18);
    EXPECT_EQ(scheme.proxy.socks5.message(18), "login or password is not correct");
    EXPECT_EQ(history(), (Strings{"connectProxy", "disconnect"}));
}

TEST_F(ClientCoreProxy, TlsInsideTheSocks5Tunnel) {
    const TestCA& ca = trusted();
    tls = true;
    Socks socks(dir, Socks::MICROSOCKS);
    const struct {
        const char* what;
        std::string host;
        bool ok;
    } cases[] = {
        {"the host the certificate names", "localhost", true},
        {"another host: refused, never in clear", "other.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SServer server(dir, ca.localhost, {"-rev"});
        proxy(Scheme::proxyType_t::SOCKS5, socks.port());
        target(server.port(), c.host); // the tunnel asks for the address, TLS checks the name
        seen.clear();
        received.clear();
        raised.clear();
        exchange("hello\n", "olleh\n");
        ASSERT_TRUE(run()) << transcript();
        expectTunnelled(c.ok);
    }
}

// The CONNECT exchange of an HTTP proxy belongs to the client layer; here the test speaks it.
TEST_F(ClientCoreProxy, TlsInsideAnHttpProxyTunnel) {
    const TestCA& ca = trusted();
    HttpProxy http(dir);
    SServer server(dir, ca.localhost, {"-rev"});
    proxy(Scheme::proxyType_t::HTTP, http.port());
    target(server.port(), "localhost");
    scheme.url.scheme = "https"; // no "ssl" answer needed: an https target is encrypted
    tunnelTo(server.port());
    exchange("hello\n", "olleh\n");
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(got(), "olleh\n");
    EXPECT_EQ(history(), (Strings{"connectProxy", "connect", "disconnect"}));
}

// s_server stands in for an HTTPS proxy: the connection to it is TLS, checked against its name,
// before any byte of the proxy exchange.
TEST_F(ClientCoreProxy, HttpsProxyIsReachedOverTls) {
    const TestCA& ca = trusted();
    const struct {
        const char* what;
        std::string host;
        bool ok;
    } cases[] = {
        {"the proxy's own name", "localhost", true},
        {"a name the proxy does not hold", "other.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SServer server(dir, ca.localhost, {"-rev"});
        proxy(Scheme::proxyType_t::HTTPS, server.port(), c.host);
        target(9, "target.test");
        seen.clear();
        raised.clear();
        proxied.clear();
        onProxy = [this](uint64_t bid) { core.send("abc\n", 4, bid); };
        onProxyRead = [this](uint64_t bid) {
            if (proxied == "cba\n") core.close(bid);
        };
        ASSERT_TRUE(run()) << transcript();
        if (c.ok) {
            EXPECT_EQ(proxied, "cba\n");
            EXPECT_EQ(history(), (Strings{"connectProxy", "disconnect"}));
        } else {
            EXPECT_TRUE(raisedWith(flag_t::WARNING, kind_t::CONNECT, "TLS handshake failed")) << transcript();
            EXPECT_EQ(history(), (Strings{"disconnect"}));
        }
    }
}

// nghttpx as the HTTPS proxy (in front of tinyproxy): the target's TLS runs inside the proxy's,
// each checked against its own name; a target that is not the one asked for fails inside.
TEST_F(ClientCoreProxy, TlsInsideATlsProxy) {
    const TestCA& ca = trusted();
    const struct {
        const char* what;
        std::string host;
        bool ok;
    } cases[] = {
        {"the target's own name", "localhost", true},
        {"a name the target does not hold", "other.test", false},
    };
    HttpProxy tiny(dir);
    Nghttpx front(dir, ca.loopback, tiny.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SServer server(dir, ca.localhost, {"-rev"});
        proxy(Scheme::proxyType_t::HTTPS, front.port());
        target(server.port(), c.host);
        scheme.url.scheme = "https";
        seen.clear();
        raised.clear();
        received.clear();
        proxied.clear();
        tunnelTo(server.port());
        exchange("hello\n", "olleh\n");
        ASSERT_TRUE(run()) << transcript();
        expectTunnelled(c.ok);
    }
}

TEST_F(ClientCoreProxy, SwitchWithoutProxyDoesNothing) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    onConnect = [this](uint64_t bid) {
        core.switchProxy(bid, true); // no proxy: the connection is left as it is
        core.send("still here", 10, bid);
    };
    onRead = [this](uint64_t bid) {
        if (got() == "still here") core.close(bid);
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

} // namespace
