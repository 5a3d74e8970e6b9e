// The TLS engine without outside peers: host and address checks, endpoint set-up, offer lists,
// the I/O convention over plain loopback sockets and the DTLS timer.
#include "engine_fixture.hpp"

#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ezo::test {
namespace {

// A cookie presented before this process drew its secret is refused. Runs first: no other test
// of this program makes a cookie.
TEST_F(EngineTest, CookieBeforeAnySecretIsRefused) {
    const unsigned char cookie[20]{};
    EXPECT_EQ(Engine::verifyCookie(nullptr, cookie, sizeof(cookie)), 0);
    EXPECT_EQ(Engine::verifyStatelessCookie(nullptr, cookie, sizeof(cookie)), 0);
}

TEST_F(EngineTest, HostMatch) {
    struct Case {
        const char* host;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"api.domain.test", "*.domain.test", true},
        {"domain.test", "*.domain.test", false},     // the wildcard stands for one label
        {"a.b.domain.test", "*.domain.test", false}, // and never spans a dot
        {"web.domain.test", "w*.domain.test", true},
        {"wx.domain.test", "w*.domain.test", true},
        {"w.domain.test", "w*.domain.test", false}, // "*" is at least one byte
        {"foo.domain.test", "f*o.domain.test", true},
        {"fzzo.domain.test", "f*o.domain.test", true},
        {"fooz.domain.test", "f*o.domain.test", false},
        {"api.x.test", "api.*.test", false}, // a dot before the "*": compared as it stands
        {"api.*.test", "api.*.test", true},
        {"xn--a.domain.test", "xn--*.domain.test", false}, // IDNA labels take no wildcard
        {"xn--*.domain.test", "xn--*.domain.test", true},
        {"xn--a.domain.test", "XN--*.domain.test", false},
        {"localhost", "*.localhost", false}, // a host without a dot
        {"a", "*", false},                   // a pattern without a dot
        {"", "*.domain.test", false},
        {"api.domain.test", "", false},
        // Letter case does not count, in the wildcard form too.
        {"API.domain.test", "api.domain.test", true},
        {"Api.Domain.TEST", "*.domain.test", true},
        {"WEB.domain.test", "w*.DOMAIN.test", true},
        {"FOO.domain.test", "f*o.domain.test", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine.hostmatch(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
        EXPECT_EQ(engine.certHostcheck(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
    }
    EXPECT_TRUE(engine.rawEqual("a.test", "a.test"));
    EXPECT_FALSE(engine.rawEqual("A.test", "a.test"));
    EXPECT_FALSE(engine.rawEqual("", ""));
    EXPECT_TRUE(engine.rawNequal("abc", "abd", 2));
    EXPECT_FALSE(engine.rawNequal("ab", "abc", 3));
}

TEST_F(EngineTest, IpLiteral) {
    struct Case {
        const char* text;
        int length;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"127.0.0.1", 4, {127, 0, 0, 1}},
        {"[127.0.0.1]", 4, {127, 0, 0, 1}},
        {"::1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"[::1]", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"[::ffff:1.2.3.4]", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"[]", 0, {}},
        {"[::1", 0, {}},
        {"1.2.3", 0, {}},
        {"localhost", 0, {}},
        {"fe80::1%eth0", 0, {}}, // a zone is not part of a certificate's address
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        unsigned char out[16]{};
        EXPECT_EQ(Engine::ipLiteral(c.text, out), c.length) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.length), c.bytes) << c.text;
        EXPECT_EQ(Engine::ipLiteral(c.text, nullptr), c.length) << c.text;
    }
}

TEST_F(EngineTest, LocalAddressChoice) {
    Engine::Address address(&fmk, &log);
    EXPECT_EQ(address.host(V4), "0.0.0.0");
    address.network = {""};
    EXPECT_EQ(address.host(V4), "0.0.0.0");
    EXPECT_EQ(address.host(V6), "::");
    EXPECT_EQ(address.host(qel::platform::FAMILY_UNIX), "");
    address.network = {"127.0.0.2"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(address.host(V4), "127.0.0.2");
    address.network = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 20; ++i) {
        const std::string chosen = address.host(V4);
        EXPECT_TRUE(chosen == "127.0.0.2" || chosen == "127.0.0.3") << chosen;
    }
}

TEST_F(EngineTest, Init) {
    struct Case {
        const char* what;
        std::vector<std::string> network;
        const char* ip;
        uint32_t port;
        int32_t family;
        type_t role;
        bool open;
        const char* critical; // a line the failure logs, or ""
    };
    const Case cases[] = {
        {"client v4", {"127.0.0.1"}, "127.0.0.1", 9, V4, type_t::CLIENT, true, ""},
        {"client v6", {"::1"}, "::1", 9, V6, type_t::CLIENT, true, ""},
        {"unspecified local", {"0.0.0.0"}, "127.0.0.1", 9, V4, type_t::CLIENT, true, ""},
        {"server, kernel's port", {"127.0.0.1"}, "127.0.0.1", 0, V4, type_t::SERVER, true, ""},
        {"server v6", {"::1"}, "::1", 0, V6, type_t::SERVER, true, ""},
        {"no local list", {}, "127.0.0.1", 9, V4, type_t::CLIENT, false, ""},
        {"port past 65535", {"127.0.0.1"}, "127.0.0.1", 65536, V4, type_t::CLIENT, false, ""},
        {"unix family", {"127.0.0.1"}, "127.0.0.1", 9, qel::platform::FAMILY_UNIX, type_t::CLIENT, false, ""},
        {"empty ip", {"127.0.0.1"}, "", 9, V4, type_t::CLIENT, false, ""},
        // Text that is not a numeric address never becomes another address.
        {"name as ip", {"127.0.0.1"}, "localhost", 9, V4, type_t::CLIENT, false, "Invalid IP address: localhost"},
        {"v6 text for v4", {"127.0.0.1"}, "::1", 9, V4, type_t::CLIENT, false, "Invalid IP address: ::1"},
        {"bad local", {"127.0.0.256"}, "127.0.0.1", 9, V4, type_t::CLIENT, false, "Invalid IP address: 127.0.0.256"},
        {"server bad text",
         {"127.0.0.1"},
         "255.255.255.256",
         0,
         V4,
         type_t::SERVER,
         false,
         "Invalid IP address: 255.255.255.256"},
        // A server that cannot bind closes its socket and the process goes on.
        {"server bind fails",
         {"127.0.0.1"},
         "192.0.2.1",
         0,
         V4,
         type_t::SERVER,
         false,
         "Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        Engine::Address address(&fmk, &log);
        address.network = c.network;
        address.init(c.ip, c.port, c.family, c.role, false);
        EXPECT_EQ(address.fd != -1, c.open) << c.what;
        if (*c.critical != '\0') {
            EXPECT_TRUE(logged(flag_t::CRITICAL, c.critical)) << c.what << "\n" << transcript();
        }
        if (c.role == type_t::SERVER && c.open) {
            EXPECT_NE(address.bound(), 0u) << c.what;
        }
    }
}

TEST_F(EngineTest, AlpnOfferLists) {
    struct Case {
        proto_t proto;
        std::string wire;
    };
    const Case cases[] = {
        {proto_t::NONE, ""},
        {proto_t::RAW, ""},
        {proto_t::SPDY1, "\6spdy/1\6http/1\10http/1.1"},
        {proto_t::HTTP1, "\6http/1"},
        {proto_t::HTTP1_1, "\6http/1\10http/1.1"},
        {proto_t::HTTP2, "\2h2\6spdy/1\6http/1\10http/1.1"},
        {proto_t::HTTP3, "\2h2\2h3\6spdy/1\6http/1\10http/1.1"},
    };
    for (const Case& c : cases) {
        Engine::Address address(&fmk, &log);
        client(address, 9);
        Engine::Context context(&fmk, &log);
        context.proto(c.proto);
        engine.wrap(context, &address, type_t::CLIENT, "localhost");
        ASSERT_NE(address.fd, -1) << transcript();
        EXPECT_EQ(std::string(context.protocols().begin(), context.protocols().end()), c.wire)
            << static_cast<int>(c.proto);
        // A second wrap keeps a list it has, and builds one it lacks.
        context.proto(proto_t::HTTP1);
        engine.wrap(context, &address, type_t::CLIENT, "localhost");
        EXPECT_EQ(std::string(context.protocols().begin(), context.protocols().end()),
                  c.wire.empty() ? "\6http/1" : c.wire);
    }
}

TEST_F(EngineTest, SelectProto) {
    const unsigned char list[] = {6, 's', 'p', 'd', 'y', '/', '1', 2,   'h', '2',
                                  8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    const unsigned char h2[] = {2, 'h', '2'};
    const unsigned char h3[] = {2, 'h', '3'};
    Engine::Context context(&fmk, &log);
    const unsigned char* out = nullptr;
    unsigned char length = 0;
    ASSERT_TRUE(context.selectProto(&out, &length, list, sizeof(list), h2, sizeof(h2)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length), "h2");
    EXPECT_FALSE(context.selectProto(&out, &length, list, sizeof(list), h3, sizeof(h3)));
    // An entry running past the end of the list ends the walk.
    const unsigned char cut[] = {9, 'h', '2'};
    EXPECT_FALSE(context.selectProto(&out, &length, cut, sizeof(cut), h2, sizeof(h2)));
}

TEST_F(EngineTest, PlainContextNeedsNoHandshake) {
    Engine::Context context(&fmk, &log);
    char byte = 0;
    EXPECT_EQ(context.read(&byte, 1), 0); // not wrapped yet
    EXPECT_EQ(context.negotiate(), 1);
    EXPECT_EQ(context.retransmission(), 0u);
    EXPECT_TRUE(context.retransmit());
    EXPECT_EQ(engine.proto(context), proto_t::HTTP1_1);
    EXPECT_TRUE(context.blocking());
    EXPECT_FALSE(context.blocking(mode_t::DISABLED)); // no address
}

// A connected plain TCP pair through the engine: the client's context and the accepted one.
class PlainPair : public EngineTest {
protected:
    void SetUp() override {
        listener(server);
        client(near, server.bound());
        engine.wrap(nearContext, &near, "localhost"); // not marked encrypted: stays plain
        ASSERT_FALSE(nearContext.blocking(mode_t::DISABLED));
        ASSERT_TRUE(near.connect());
        EXPECT_EQ(near.status, status_t::CONNECTED);
        ASSERT_TRUE(ready(server.fd, POLLIN, 5s));
        ASSERT_TRUE(far.accept(server));
        EXPECT_EQ(far.status, status_t::ACCEPTED);
        EXPECT_EQ(far.ip, "127.0.0.1");
        engine.wrap(farContext, &far); // no certificate: stays plain
        ASSERT_TRUE(ready(near.fd, POLLOUT, 5s));
    }
    // Makes the far end send a reset instead of an orderly close.
    void reset() {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(far.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
        ::close(far.fd);
        far.fd = -1;
    }

    Engine::Address server{&fmk, &log}, near{&fmk, &log}, far{&fmk, &log};
    Engine::Context nearContext{&fmk, &log}, farContext{&fmk, &log};
};

// A client end binds its local address alone: the port comes with the connect, chosen for the
// pair of ends, so thousands of closed connections waiting out their time cost a bind nothing.
TEST_F(EngineTest, ClientEndTakesItsPortAtConnect) {
    Engine::Address server(&fmk, &log), near(&fmk, &log);
    listener(server);
    client(near, server.bound());
    const auto localPort = [&] {
        sockaddr_in local{};
        socklen_t size = sizeof(local);
        EXPECT_EQ(::getsockname(near.fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
        return ntohs(local.sin_port);
    };
    EXPECT_EQ(localPort(), 0);
    ASSERT_TRUE(near.connect());
    EXPECT_NE(localPort(), 0);
}

TEST_F(PlainPair, BytesBothWays) {
    ASSERT_TRUE(send(nearContext, "ping"));
    EXPECT_EQ(receive(farContext, "ping"), "ping");
    ASSERT_TRUE(send(farContext, "pong"));
    EXPECT_EQ(receive(nearContext, "pong"), "pong");
    EXPECT_EQ(nearContext.negotiate(), 1);
    EXPECT_GT(nearContext.buffer(Engine::method_t::READ), 0);
    EXPECT_TRUE(nearContext.timeout(1000, Engine::method_t::READ));
    EXPECT_FALSE(nearContext.timeout(1000, Engine::method_t::CONNECT));
    EXPECT_TRUE(nearContext.nodelay(mode_t::ENABLED));
}

TEST_F(PlainPair, MissingArgumentsChangeNothing) {
    char byte = 0;
    EXPECT_EQ(nearContext.read(nullptr, 1), 0);
    EXPECT_EQ(nearContext.read(&byte, 0), 0);
    EXPECT_EQ(nearContext.write(nullptr, 1), 0);
    EXPECT_EQ(near.status, status_t::CONNECTED);
}

TEST_F(PlainPair, WouldBlock) {
    char buffer[16];
    EXPECT_EQ(nearContext.read(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(near.status, status_t::CONNECTED);
    EXPECT_TRUE(nearContext.retry());
}

// How the far end goes away, and the warning the near end then logs ("" for none).
struct Ending {
    const char* what;
    bool reset;
    const char* warning;
};

class PeerEnds : public PlainPair, public testing::WithParamInterface<Ending> {};

TEST_P(PeerEnds, ReadReportsTheConnectionClosed) {
    if (GetParam().reset)
        reset();
    else
        far.close();
    ASSERT_TRUE(ready(near.fd, POLLIN, 5s));
    char buffer[16];
    EXPECT_EQ(nearContext.read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(near.status, status_t::DISCONNECTED);
    if (*GetParam().warning != '\0') {
        EXPECT_TRUE(logged(flag_t::WARNING, GetParam().warning)) << transcript();
    } else {
        EXPECT_FALSE(logged(flag_t::WARNING, "READ:")) << transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, PeerEnds,
                         testing::Values(Ending{"orderly close", false, ""},
                                         Ending{"reset", true, "READ: Connection reset by peer"}),
                         [](const testing::TestParamInfo<Ending>& info) {
                             return info.param.reset ? "Reset" : "Close";
                         });

TEST_F(PlainPair, WriteToClosedPeerKeepsTheProcess) {
    // The default SIGPIPE action would end the process.
    std::signal(SIGPIPE, SIG_DFL);
    reset();
    ASSERT_TRUE(ready(near.fd, POLLIN, 5s));
    int64_t result = -1;
    for (int attempt = 0; attempt < 100 && result != 0; ++attempt) {
        result = nearContext.write("x", 1);
        if (result == -1) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(near.status, status_t::DISCONNECTED);
    EXPECT_TRUE(logged(flag_t::WARNING, "WRITE: ")) << transcript();
}

TEST_F(EngineTest, PlainDatagrams) {
    Engine::Address server(&fmk, &log), near(&fmk, &log), far(&fmk, &log);
    listener(server, DGRAM);
    client(near, server.bound(), DGRAM);
    Engine::Context nearContext(&fmk, &log), farContext(&fmk, &log);
    engine.wrap(nearContext, &near, "localhost");
    // A plain datagram endpoint names its peer on every send: no system call connects it.
    ASSERT_TRUE(near.connect());
    EXPECT_EQ(near.status, status_t::CONNECTED);
    ASSERT_TRUE(send(nearContext, "one"));
    ASSERT_TRUE(ready(server.fd, POLLIN, 5s));
    ASSERT_TRUE(far.accept(server));
    EXPECT_EQ(far.status, status_t::ACCEPTED);
    engine.wrap(farContext, &far); // a datagram server gets no TLS here
    EXPECT_EQ(receive(farContext, "one"), "one");
    ASSERT_TRUE(send(farContext, "two"));
    EXPECT_EQ(receive(nearContext, "two"), "two");
    // The accepted end shares the listener's socket through a descriptor of its own.
    farContext.clear();
    EXPECT_NE(::fcntl(server.fd, F_GETFD), -1) << "the listener's socket stays open";
}

// The DTLS timer: a ClientHello nobody answers is sent again when the timer expires.
TEST_F(EngineTest, DtlsRetransmission) {
    Engine::Address silent(&fmk, &log), near(&fmk, &log);
    listener(silent, DGRAM);
    client(near, silent.bound(), DGRAM);
    engine.verify(false);
    Engine::Context context(&fmk, &log);
    engine.wrap(context, &near, type_t::CLIENT, "127.0.0.1");
    ASSERT_NE(near.fd, -1) << transcript();
    ASSERT_TRUE(near.connect());
    ASSERT_FALSE(context.blocking(mode_t::DISABLED));
    EXPECT_EQ(context.negotiate(), -1);
    const uint32_t first = context.retransmission();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 1000u);
    char hello[2048];
    ASSERT_TRUE(ready(silent.fd, POLLIN, 5s));
    EXPECT_GT(::recv(silent.fd, hello, sizeof(hello), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(first + 20));
    EXPECT_TRUE(context.retransmit());
    ASSERT_TRUE(ready(silent.fd, POLLIN, 5s)) << "the ClientHello came again";
    EXPECT_GT(::recv(silent.fd, hello, sizeof(hello), 0), 0);
    EXPECT_GT(context.retransmission(), first) << "the timer backs off";
}

TEST_F(EngineTest, ClientWrapFailures) {
    struct Case {
        const char* what;
        bool verify;
        const char* host;
        bool open;
        const char* line;
    };
    const Case cases[] = {
        // Verification on and no identity to check: refused rather than trusting any certificate.
        {"verify without host", true, "", false, "Host SSL verification failed"},
        {"verify off without host", false, "", true, ""},
    };
    for (const Case& c : cases) {
        Engine::Address address(&fmk, &log);
        client(address, 9);
        engine.verify(c.verify);
        Engine::Context context(&fmk, &log);
        engine.wrap(context, &address, type_t::CLIENT, c.host);
        EXPECT_EQ(address.fd != -1, c.open) << c.what << "\n" << transcript();
        EXPECT_EQ(engine.encrypted(context), c.open) << c.what;
        if (*c.line != '\0') {
            EXPECT_TRUE(logged(flag_t::CRITICAL, c.line)) << c.what;
        }
    }
    Engine::Address closed(&fmk, &log);
    Engine::Context context(&fmk, &log);
    engine.wrap(context, &closed, type_t::CLIENT, "localhost");
    EXPECT_TRUE(logged(flag_t::WARNING, "Socket is not initialized"));
    // Role NONE works on the context's own SSL_CTX: a fresh context has none.
    Engine::Address address(&fmk, &log);
    client(address, 9);
    engine.wrap(context, &address, type_t::NONE);
    EXPECT_EQ(address.fd, -1);
    EXPECT_TRUE(logged(flag_t::CRITICAL, "Context SSL is not initialization: ")) << transcript();
}

TEST_F(EngineTest, InfoLogsTheVersionOnly) {
    Engine::Context context(&fmk, &log);
    context.info();
    EXPECT_TRUE(logged(flag_t::INFO, "Using OpenSSL ")) << transcript();
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(EndpointBytes, CookieMessage) {
    struct Case {
        int32_t family;
        const char* ip;
        size_t size;
    };
    const Case cases[] = {{V4, "127.0.0.1", 6}, {V6, "::1", 18}};
    for (const Case& c : cases) {
        qel::platform::SocketAddress address;
        int32_t length = 0;
        ASSERT_TRUE(qel::platform::makeAddress(c.family, c.ip, 443, address, length));
        unsigned char out[qel::platform::kEndpointBytes];
        ASSERT_EQ(qel::platform::endpointBytes(address, out), c.size);
        EXPECT_EQ(out[0], 443 >> 8);
        EXPECT_EQ(out[1], 443 & 0xff);
        EXPECT_EQ(out[c.size - 1], 1) << "the address ends the message";
    }
    qel::platform::SocketAddress other;
    qel::platform::familyAddress(qel::platform::FAMILY_UNIX, other);
    unsigned char out[qel::platform::kEndpointBytes];
    EXPECT_EQ(qel::platform::endpointBytes(other, out), sizeof(other.bytes) + 2);
}

} // namespace
} // namespace ezo::test
