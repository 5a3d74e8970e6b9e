// The client core over TLS and DTLS against nginx, openssl s_server and a silent listener.
#include "core/transport/client_core_fixture.hpp"

#include "support/script_peer.hpp"
#include "support/tls_peers.hpp"
#include "support/transport_peers.hpp"

#include <thread>

namespace {

using namespace ezo::test;

using Strings = std::vector<std::string>;

// Base for the TLS and DTLS tests. Each test begins with a TLS node, an encrypted target and the
// test CA as trust anchor, and changes only what differs before it calls run().
class ClientCoreTls : public CoreTest {
protected:
    ClientCoreTls() : ca(dir) {
        core.sonet(sonet_t::TLS);
        tls = true;
        trust(ca.file());
    }

    // Builds a new settings object on each call, so a CA file or cipher list from an earlier call
    // is not carried over in it. The default argument leaves the cipher list empty.
    void trust(const std::string& file, std::vector<std::string> ciphers = {}) {
        qel::Node::SSL settings;
        settings.ca = file;
        settings.ciphers = std::move(ciphers);
        core.ssl(settings);
    }

    // Must stay declared above ca: members are constructed in declaration order and the CA is
    // built from this directory. They are destroyed in reverse, so the directory also outlives the
    // CA.
    TempDir dir{"transport-tls"};
    TestCA ca;
};

TEST_F(ClientCoreTls, RequestToNginx) {
    Nginx nginx(dir, "  server {\n    listen 127.0.0.1:{PORT} ssl;\n    server_name localhost;\n"
                     "    ssl_certificate " +
                         ca.localhost.cert + ";\n    ssl_certificate_key " + ca.localhost.key +
                         ";\n    location / { return 200 \"hello over tls\\n\"; }\n  }\n");
    target(nginx.port(), "localhost");
    onConnect = [this](uint64_t bid) {
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        EXPECT_TRUE(core.send(request.data(), request.size(), bid));
        EXPECT_EQ(core.proto(bid), qel::Engine::proto_t::RAW); // nothing offered, nothing agreed
    };
    ASSERT_TRUE(run()) << transcript();
    // rfind() with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(got().rfind("HTTP/1.1 200", 0), 0u) << got();
    EXPECT_NE(got().find("hello over tls"), std::string::npos);
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"})); // nginx closed it
    // nginx is a separate process and writes its log in its own time, so the entry is waited for,
    // at most 5 seconds, instead of being read once.
    nginx.peer().waitFor([&] { return nginx.accessLog().find("localhost HTTP/1.1") != std::string::npos; }, 5s,
                         "logging the request");
}

// A TLS stream reads on while the engine has records: an answer of many records comes whole
// and in order through buffers that grow from a small start.
TEST_F(ClientCoreTls, LargeAnswerArrivesWhole) {
    // 1 << 20 is 1048576 bytes, far more than one TLS record can carry.
    const std::string answer = pattern(1 << 20);
    ScriptPeer peer({{ScriptPeer::send(answer), ScriptPeer::close()}}, "127.0.0.1", 0, &ca.localhost);
    target(peer.port(), "localhost");
    ASSERT_TRUE(run()) << transcript();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte
    // of data.
    EXPECT_TRUE(got() == answer) << got().size() << " bytes";
}

TEST_F(ClientCoreTls, HandshakeFailures) {
    const struct {
        const char* what;
        // A pointer to member lets the table name a certificate while the CA object itself belongs
        // to the fixture; ca.*c.leaf joins the two in the loop.
        const Leaf TestCA::*leaf;
        std::string host;
        bool wrongAnchor;
    } cases[] = {
        {"a CA that did not sign the server", &TestCA::localhost, "localhost", true},
        {"a name the certificate does not hold", &TestCA::localhost, "other.test", false},
        {"an expired certificate", &TestCA::expired, "localhost", false},
    };
    // One core serves all three cases, so the trust anchor, the target and both recordings are set
    // anew in each round. Otherwise a warning left from the case before could satisfy the check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SServer server(dir, ca.*c.leaf, {"-rev"});
        trust(c.wrongAnchor ? ca.selfSigned.cert : ca.file());
        target(server.port(), c.host);
        seen.clear();
        raised.clear();
        ASSERT_TRUE(run()) << transcript();
        EXPECT_TRUE(raisedWith(flag_t::WARNING, kind_t::CONNECT, "TLS handshake failed")) << transcript();
        // There is no "connect" entry: a failed handshake shows itself to the user only through
        // the disconnect.
        EXPECT_EQ(history(), (Strings{"disconnect"}));
    }
}

TEST_F(ClientCoreTls, FailedWrapEndsOnceWithoutRetry) {
    SServer server(dir, ca.localhost, {"-rev"});
    trust(ca.file(), {"NO-SUCH-CIPHER"});
    target(server.port(), "localhost");
    onDisconnect = [this](uint64_t) {
        // Stay a while: a retry would show as a second attempt.
        const uint16_t id = later.timeout(300);
        later.on(id, [this] { core.stop(); });
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(raisedWith(flag_t::CRITICAL, kind_t::CONNECT, "Wrap engine context is failed")) << transcript();
    // Compared after the 300 ms wait, so a single entry also proves that no second attempt
    // followed.
    EXPECT_EQ(history(), (Strings{"disconnect 0"}));
}

// The node stays on TLS while the target is not marked as encrypted. The mismatch is refused
// before any connection exists, hence the id 0 in the history.
TEST_F(ClientCoreTls, PlainAnswerOnATlsNodeIsRefused) {
    SServer server(dir, ca.localhost, {"-rev"});
    tls = false;
    target(server.port(), "localhost");
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(raisedWith(flag_t::CRITICAL, kind_t::CONNECT, "Encryption mode cannot be activated"));
    EXPECT_EQ(history(), (Strings{"disconnect 0"}));
}

TEST_F(ClientCoreTls, HttpsTargetIsEncryptedOnAPlainNode) {
    SServer server(dir, ca.localhost, {"-rev"});
    core.sonet(sonet_t::TCP);
    tls = false;
    target(server.port(), "localhost");
    // Set after target(), so that nothing target() writes can replace it. The scheme alone has to
    // bring in encryption, since both the node and the tls flag say plain.
    scheme.url.scheme = "https";
    onConnect = [this](uint64_t bid) { core.send("hello\n", 6, bid); };
    onRead = [this](uint64_t bid) {
        // The answer may come in pieces, so the connection is closed only once the whole reversed
        // line is there: "hello" comes back as "olleh" with the newline still last.
        if (got() == "olleh\n") core.close(bid);
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(got(), "olleh\n");
}

// The TCP connection succeeds but the handshake gets no answer, so nothing except the connect
// timer can end the attempt.
TEST_F(ClientCoreTls, SilentServerEndsInTheConnectTimer) {
    Silent silent;
    target(silent.port(), "localhost");
    scheme.timeouts.connect = 1;
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(raisedWith(flag_t::CRITICAL, kind_t::CONNECT,
                           "Connecting to HOST=127.0.0.1, PORT=" + std::to_string(silent.port()) + ": "))
        << transcript();
    EXPECT_EQ(history(), (Strings{"disconnect"}));
}

TEST_F(ClientCoreTls, DtlsExchangeWithSServer) {
    SServer server(dir, ca.loopback, {"-dtls"});
    core.sonet(sonet_t::DTLS);
    target(server.port());
    // Captures server by reference, which is sound because server lives until the test body ends,
    // after run() has returned.
    onConnect = [&](uint64_t bid) {
        EXPECT_TRUE(core.send("hello\n", 6, bid));
        // s_server prints what came and sends what it reads on its input.
        server.peer().waitOutput("hello");
        server.peer().input("world\n");
    };
    onRead = [this](uint64_t bid) {
        if (got() == "world\n") core.close(bid);
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(got(), "world\n");
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

} // namespace
