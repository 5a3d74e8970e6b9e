// The TLS engine against real peers on loopback: openssl s_server and s_client, nginx and curl,
// with a test CA made for the run.
#include "engine_fixture.hpp"

#include "support/tls_peers.hpp"

#include <atomic>
#include <regex>
#include <thread>

namespace ezo::test {
namespace {

// Fixture shared by the tests below. The members depend on their declaration order: they are built
// from top to bottom and destroyed in reverse, so the watchdog outlives the other two and the
// directory exists before the CA is made in it and until the CA is gone.
class TlsPeers : public EngineTest {
protected:
    // A TLS client towards 127.0.0.1 (or ::1) checking `host`; the handshake's result.
    int connect(Engine& tls, Engine::Address& address, Engine::Context& context, uint16_t port, const std::string& host,
                const std::string& ip = "127.0.0.1") {
        client(address, port, STREAM, ip);
        tls.encrypted(true, context);
        tls.wrap(context, &address, host);
        // A refused wrap is reported through the address, whose descriptor becomes -1. Without
        // this check the code would go on to connect an address that has no socket.
        if (address.fd == -1) return 0;
        context.blocking(mode_t::DISABLED);
        if (!address.connect()) return 0;
        return drive(context);
    }

    Watchdog watchdog{60s, "TLS peers test"};
    TempDir dir{"tls"};
    TestCA ca{dir};
};

TEST_F(TlsPeers, ClientAgainstSServer) {
    // Selects the calls made on the engine before the wrap: FILE and DIR fill one argument of ca()
    // each, SYSTEM makes no ca() call, and OFF loads the CA file but switches verification off.
    enum class trust_t : uint8_t { FILE, DIR, SYSTEM, OFF };
    struct Case {
        const char* what;
        // A pointer to member, so a row names a leaf without naming a CA object; the loop resolves
        // it with ca.*c.leaf.
        Leaf TestCA::*leaf;
        std::vector<std::string> server; // further s_server arguments
        trust_t trust;
        // Used twice: it decides whether the CRL is loaded, and it is the expected answer to
        // whether info() reports a revocation list.
        bool crl;
        const char* host;
        const char* ip;       // where s_server listens and we connect
        // Also carries the expected result: a row with a version must connect with 1, a row
        // without one must give 0.
        const char* protocol; // the version s_server reports, or "" for a refused peer
        // May stay empty for a refused peer too, as in the TLS 1.1 and SNI rows. Then the result
        // is checked but no log text.
        const char* refusal;  // the critical line of a refused peer, or ""
    };
    // The second certificate is what s_server presents to a client that asks for the -servername
    // name. The SNI rows need it on the command line, although no client here asks for that name.
    const std::string cert2 = ca.localhost.cert, key2 = ca.localhost.key;
    const Case cases[] = {
        {"CA file, TLS 1.3 by default",
         &TestCA::localhost,
         {},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "TLSv1.3",
         ""},
        {"hashed CA directory", &TestCA::localhost, {}, trust_t::DIR, false, "localhost", "127.0.0.1", "TLSv1.3", ""},
        {"TLS 1.2 on request",
         &TestCA::localhost,
         {"-tls1_2"},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "TLSv1.2",
         ""},
        {"TLS 1.1 refused",
         &TestCA::localhost,
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "",
         ""},
        {"expired",
         &TestCA::expired,
         {},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname 'localhost' [/CN=expired]: certificate has expired, depth 0"},
        {"wrong name",
         &TestCA::wrongName,
         {},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname 'localhost' [/CN=wrong]: hostname mismatch, depth 0"},
        {"self-signed",
         &TestCA::selfSigned,
         {},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname 'localhost' [/CN=localhost]: self-signed certificate, depth 0"},
        {"revoked, CRL given",
         &TestCA::revoked,
         {},
         trust_t::FILE,
         true,
         "localhost",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname 'localhost' [/CN=revoked]: certificate revoked, depth 0"},
        {"revoked, no CRL", &TestCA::revoked, {}, trust_t::FILE, false, "localhost", "127.0.0.1", "TLSv1.3", ""},
        {"good leaf, CRL given", &TestCA::localhost, {}, trust_t::FILE, true, "localhost", "127.0.0.1", "TLSv1.3", ""},
        {"the system's anchors do not know the test CA",
         &TestCA::localhost,
         {},
         trust_t::SYSTEM,
         false,
         "localhost",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname 'localhost' [/CN=localhost]: unable to get local issuer certificate, "
         "depth 0"},
        {"verification off takes self-signed",
         &TestCA::selfSigned,
         {},
         trust_t::OFF,
         false,
         "localhost",
         "127.0.0.1",
         "TLSv1.3",
         ""},
        // A server that refuses every SNI but "only.test" proves an address sends none.
        {"127.0.0.1 meets an IP address, sends no SNI",
         &TestCA::loopback,
         {"-servername", "only.test", "-servername_fatal", "-cert2", cert2, "-key2", key2},
         trust_t::FILE,
         false,
         "127.0.0.1",
         "127.0.0.1",
         "TLSv1.3",
         ""},
        {"a name is sent as SNI",
         &TestCA::localhost,
         {"-servername", "only.test", "-servername_fatal", "-cert2", cert2, "-key2", key2},
         trust_t::FILE,
         false,
         "localhost",
         "127.0.0.1",
         "",
         ""},
        {"127.0.0.1 never meets a DNS name",
         &TestCA::localhost,
         {},
         trust_t::FILE,
         false,
         "127.0.0.1",
         "127.0.0.1",
         "",
         "X509VerifyCertFailed for hostname '127.0.0.1' [/CN=localhost]: IP address mismatch, depth 0"},
        {"[::1] over IPv6", &TestCA::loopback, {}, trust_t::FILE, false, "[::1]", "::1", "TLSv1.3", ""},
    };
    // OpenSSL finds an issuer in a CA directory by file names made from the subject hash, so a
    // plain directory of PEM files would not do for the DIR row.
    const std::string hashed = ca.hashedDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Log lines of one case must not answer for the next. For example, "good leaf, CRL given"
        // logs a revocation list, and the later "verification off takes self-signed" expects that
        // text to be absent.
        forget();
        // With -rev the server sends each line back reversed and keeps the newline at the end:
        // "hello\n" comes back as "olleh\n". A reply therefore proves that data was decrypted and
        // encrypted on both sides, not merely looped back.
        std::vector<std::string> arguments{"-rev"};
        arguments.insert(arguments.end(), c.server.begin(), c.server.end());
        SServer server(dir, ca.*c.leaf, arguments, c.ip);
        // A new engine for each case, because verification mode, CA and CRL stay set on an engine
        // and would leak into the following rows.
        Engine tls(&fmk, &log);
        tls.verify(c.trust != trust_t::OFF);
        // OFF gets the CA file as well, yet its leaf is self-signed and not issued by that CA. The
        // "self-signed" row refuses the same leaf with the same file, so the switch alone explains
        // the success.
        if (c.trust == trust_t::FILE || c.trust == trust_t::OFF) tls.ca(ca.file(), "");
        if (c.trust == trust_t::DIR) tls.ca("", hashed);
        if (c.crl) tls.crl(ca.crl());
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        const bool ok = *c.protocol != '\0';
        // ASSERT leaves the whole test at the first wrong result, since the steps after it need to
        // know whether a session exists.
        ASSERT_EQ(connect(tls, address, context, server.port(), c.host, c.ip), ok ? 1 : 0) << transcript();
        if (*c.refusal != '\0') {
            EXPECT_TRUE(logged(flag_t::CRITICAL, c.refusal)) << transcript();
        }
        if (!ok) {
            // Refused before any application byte: the socket is closed with the context.
            char byte = 0;
            // The write is tried before clear() and the read after it, so a refused context has to
            // give 0 in both states.
            EXPECT_EQ(context.write("x", 1), 0);
            context.clear();
            EXPECT_EQ(context.read(&byte, 1), 0);
            continue;
        }
        ASSERT_TRUE(send(context, "hello\n"));
        EXPECT_EQ(receive(context, "olleh"), "olleh\n");
        // The server is another process and its output may arrive late, hence a wait instead of a
        // direct comparison. The text is used as a regular expression, so the dot in "TLSv1.3"
        // matches any character.
        server.peer().waitOutput(std::string("Protocol version: ") + c.protocol);
        context.info();
        EXPECT_TRUE(logged(flag_t::INFO, "Peer certificates: Subject: /CN=")) << transcript();
        // Compared for equality rather than for truth: a CRL that was never loaded must not be
        // reported either.
        EXPECT_EQ(logged(flag_t::INFO, "Certificate Revocation List"), c.crl) << transcript();
    }
}

TEST_F(TlsPeers, AlpnAgainstSServer) {
    struct Case {
        std::vector<std::string> server;
        proto_t offered;
        proto_t negotiated;
    };
    // The second row can pass only if an HTTP2 offer also lists http/1.1, since a TLS server has
    // to choose among the names the client sent. The third row shows the fallback: HTTP/2 was
    // offered, no answer came, and the result is HTTP1_1. RAW stays RAW even when the server knows
    // h2.
    const Case cases[] = {
        {{"-alpn", "h2,http/1.1"}, proto_t::HTTP2, proto_t::HTTP2},
        {{"-alpn", "http/1.1"}, proto_t::HTTP2, proto_t::HTTP1_1}, // the peer chose HTTP/1.1
        {{}, proto_t::HTTP2, proto_t::HTTP1_1},                    // the peer chose nothing
        {{"-alpn", "h2"}, proto_t::RAW, proto_t::RAW},             // nothing offered
    };
    engine.ca(ca.file(), "");
    for (const Case& c : cases) {
        SServer server(dir, ca.localhost, c.server);
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        // Has to precede the connection, because the client's protocol list travels in its first
        // handshake message.
        context.proto(c.offered);
        ASSERT_EQ(connect(engine, address, context, server.port(), "localhost"), 1) << transcript();
        EXPECT_EQ(engine.proto(context), c.negotiated) << static_cast<int>(c.offered);
    }
}

// Settings reach the wraps made after them: the trust store follows the CA and CRL set.
TEST_F(TlsPeers, SettingsReachLaterWraps) {
    // Both servers run through the whole test with fixed certificates, so from step to step a
    // changed result can come only from the engine's settings or from the choice of server.
    SServer good(dir, ca.localhost, {"-rev"});
    SServer revoked(dir, ca.revoked, {"-rev"});
    struct Step {
        const char* what;
        std::string anchor; // "" keeps the CA set before
        std::string crl;    // "" keeps the CRL set before
        uint16_t port;
        int result;
    };
    // The order is part of the test, as each step inherits the settings of those before it. The
    // revoked leaf passes in step three under the CA from step two, and fails in step four once
    // the CRL is added. Step five keeps both and shows that the CRL does not refuse a good leaf.
    const Step steps[] = {
        {"a foreign anchor", ca.selfSigned.cert, "", good.port(), 0}, {"the test CA", ca.file(), "", good.port(), 1},
        {"revoked, no CRL yet", "", "", revoked.port(), 1},           {"the CRL set", "", ca.crl(), revoked.port(), 0},
        {"a good leaf still passes", "", "", good.port(), 1},
    };
    for (const Step& step : steps) {
        if (!step.anchor.empty()) engine.ca(step.anchor, "");
        if (!step.crl.empty()) engine.crl(step.crl);
        // A new address and context for each step, since a setting is expected to reach the wraps
        // that follow it and not those already made.
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        EXPECT_EQ(connect(engine, address, context, step.port, "localhost"), step.result) << step.what;
    }
}

// Client wraps with equal settings share one SSL_CTX: each connection is still checked against
// its own host, offers its own protocols and follows the verification mode of its wrap.
TEST_F(TlsPeers, SharedSettingsKeepEachConnectionsOwnChecks) {
    SServer server(dir, ca.localhost, {"-rev", "-alpn", "h2"});
    struct Step {
        const char* what;
        bool verify;
        const char* host;
        proto_t offered;
        int result;
        // Not compared when the result is 0, because the loop moves on before the protocol check;
        // NONE just fills the field in those rows.
        proto_t negotiated;
    };
    // Refusals sit between successes on purpose. A host, protocol list or verification mode left
    // behind in the shared context would show in the next row: after "verification off takes any
    // name", the same wrong.test must be refused again.
    const Step steps[] = {
        {"the first wrap builds the context", true, "localhost", proto_t::HTTP2, 1, proto_t::HTTP2},
        {"another host on the same context", true, "wrong.test", proto_t::HTTP2, 0, proto_t::NONE},
        {"the first host again", true, "localhost", proto_t::HTTP2, 1, proto_t::HTTP2},
        {"no offer", true, "localhost", proto_t::RAW, 1, proto_t::RAW},
        {"the offer again", true, "localhost", proto_t::HTTP2, 1, proto_t::HTTP2},
        {"verification off takes any name", false, "wrong.test", proto_t::RAW, 1, proto_t::RAW},
        {"verification on again", true, "wrong.test", proto_t::RAW, 0, proto_t::NONE},
    };
    // Set once, outside the loop, so that the verification mode is the one engine setting that
    // differs between the rows.
    engine.ca(ca.file(), "");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        forget();
        engine.verify(step.verify);
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        context.proto(step.offered);
        ASSERT_EQ(connect(engine, address, context, server.port(), step.host), step.result) << transcript();
        if (step.result == 0) {
            // The text includes the host of this step, so a check made against the host of an
            // earlier connection would not satisfy it.
            EXPECT_TRUE(logged(flag_t::CRITICAL, std::string("X509VerifyCertFailed for hostname '") + step.host))
                << transcript();
            continue;
        }
        EXPECT_EQ(engine.proto(context), step.negotiated);
        ASSERT_TRUE(send(context, "abc\n"));
        EXPECT_EQ(receive(context, "cba"), "cba\n");
    }
    // A setting changed under an open connection: it keeps its context until it ends.
    Engine::Address address(&fmk, &log);
    Engine::Context context(&fmk, &log);
    ASSERT_EQ(connect(engine, address, context, server.port(), "localhost"), 1) << transcript();
    // A new wrap to this server would now fail, as the foreign anchor step of
    // SettingsReachLaterWraps shows. The open session must still carry data in both directions.
    engine.ca(ca.selfSigned.cert, "");
    ASSERT_TRUE(send(context, "open\n"));
    EXPECT_EQ(receive(context, "nepo"), "nepo\n");
}

// Engines with equal settings (a core a request) share one client SSL_CTX across the process:
// it outlives the engine that built it, each connection is still checked against its own
// host, and other anchors, a CRL or verification off never take another's context.
TEST_F(TlsPeers, EnginesShareContextsOnlyOfEqualSettings) {
    SServer good(dir, ca.localhost, {"-rev"});
    SServer revoked(dir, ca.revoked, {"-rev"});
    // A copy under a name of its own, because the end of the test overwrites this file and the
    // CA's own certificate has to stay as it is.
    const std::string anchor = dir.write("anchor.pem", dir.read("ca/ca.pem"));
    struct Step {
        const char* what;
        std::string anchor;
        std::string crl;
        bool verify;
        uint16_t port;
        const char* host;
        int result;
    };
    // Each row spells out its full settings, as each gets a new engine that inherits none. Order
    // still matters, since contexts are shared across the process: the fourth to sixth rows must
    // not pick up the context of the first, and the last must not pick up the one made with
    // verification off.
    const Step steps[] = {
        {"the first engine builds the context", anchor, "", true, good.port(), "localhost", 1},
        {"a later engine's peer is checked against its host", anchor, "", true, good.port(), "wrong.test", 0},
        {"the same settings again", anchor, "", true, good.port(), "localhost", 1},
        {"a foreign anchor", ca.selfSigned.cert, "", true, good.port(), "localhost", 0},
        {"a revoked leaf passes without the CRL", anchor, "", true, revoked.port(), "localhost", 1},
        {"and is refused with it", anchor, ca.crl(), true, revoked.port(), "localhost", 0},
        {"verification off", anchor, "", false, good.port(), "wrong.test", 1},
        {"verification on again", anchor, "", true, good.port(), "wrong.test", 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        forget();
        // Destroyed at the end of each pass, so by the third row the engine that first used these
        // settings no longer exists.
        Engine tls(&fmk, &log);
        tls.ca(step.anchor, "");
        if (!step.crl.empty()) tls.crl(step.crl);
        tls.verify(step.verify);
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        ASSERT_EQ(connect(tls, address, context, step.port, step.host), step.result) << transcript();
        if (step.result == 0) {
            // Only the common start of the message is checked, because the reasons differ between
            // rows: wrong host, unknown issuer or revoked leaf.
            EXPECT_TRUE(logged(flag_t::CRITICAL, "X509VerifyCertFailed for hostname '")) << transcript();
            continue;
        }
        ASSERT_TRUE(send(context, "abc\n"));
        EXPECT_EQ(receive(context, "cba"), "cba\n");
    }
    // The anchor file replaced under its name: a new engine reads it, not the kept context.
    dir.write("anchor.pem", dir.read("self.pem"));
    Engine tls(&fmk, &log);
    tls.ca(anchor, "");
    Engine::Address address(&fmk, &log);
    Engine::Context context(&fmk, &log);
    // The path is the one that led to success in the first step, so a context looked up by file
    // name alone would wrongly give 1 here.
    EXPECT_EQ(connect(tls, address, context, good.port(), "localhost"), 0) << transcript();
}

// The key share goes first to the cheapest group, yet every group of the set is still agreed
// (a server that takes P-521 alone asks for it again), and none outside it.
TEST_F(TlsPeers, KeyExchangeGroupsKeepTheirSet) {
    // The first three groups belong to the client's set. X25519 lies outside it, so a server
    // limited to it finds nothing in common and the handshake fails.
    const struct {
        const char* groups; // the only ones s_server takes
        int result;
    } cases[] = {{"P-256", 1}, {"P-384", 1}, {"P-521", 1}, {"X25519", 0}};
    engine.ca(ca.file(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups);
        // The two versions agree on a group differently. TLS 1.3 sends a key share in the first
        // hello and may need a second hello for another group, while in TLS 1.2 the server picks a
        // curve from the client's list. Four groups and two versions make eight servers.
        for (const char* version : {"-tls1_3", "-tls1_2"}) {
            SCOPED_TRACE(version);
            SServer server(dir, ca.localhost, {version, "-groups", c.groups});
            Engine::Address address(&fmk, &log);
            Engine::Context context(&fmk, &log);
            EXPECT_EQ(connect(engine, address, context, server.port(), "localhost"), c.result) << transcript();
        }
    }
}

// A client certificate file replaced under the same name is read again by the next wrap.
TEST_F(TlsPeers, ReplacedClientCertificateIsReadAgain) {
    // The capital -Verify makes a client certificate mandatory, so a client that presented none
    // would be turned away.
    SServer server(dir, ca.localhost, {"-rev", "-Verify", "1", "-CAfile", ca.file()});
    engine.ca(ca.file(), "");
    for (const std::string name : {"alpha", "beta"}) {
        SCOPED_TRACE(name);
        // Each pass issues a certificate under a new name, then copies it over client.pem and
        // client.key. The paths stay the same while the contents change.
        ca.issue(name, "DNS:" + name + ".test");
        const std::string cert = dir.write("client.pem", dir.read(name + ".pem"));
        const std::string key = dir.write("client.key", dir.read(name + ".key"));
        // In the second pass the engine is told nothing, so it has to notice the replaced files by
        // itself.
        if (name == "alpha") engine.certificate(cert, key); // the same files from now on
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        ASSERT_EQ(connect(engine, address, context, server.port(), "localhost"), 1) << transcript();
        ASSERT_TRUE(send(context, "x\n"));
        // In TLS 1.3 a client can finish its handshake before the server has judged the client
        // certificate, so the result of connect is not enough. The echoed line shows that the
        // server went on with the session.
        EXPECT_EQ(receive(context, "x"), "x\n");
        // The same server process handles both passes and its output still holds the first one.
        // The name in the pattern is what tells beta from alpha.
        server.peer().waitOutput("Peer certificate: CN = " + name);
    }
}

TEST_F(TlsPeers, WeakSuitesAreNeverOffered) {
    // Whatever the list names, and whatever a server would take.
    const std::vector<std::string> asked{"NULL-SHA256",    "DES-CBC3-SHA", "RC4-SHA",
                                         "ADH-AES128-SHA", "ALL",          "COMPLEMENTOFALL@SECLEVEL=0"};
    // SECLEVEL=0 keeps OpenSSL on the server's side from dropping weak suites itself. When the
    // last two servers fail to agree, it is because the client did not offer what they take.
    const struct {
        const char* what;
        const char* server; // the suites s_server takes over TLS 1.2
        bool agreed;
    } cases[] = {
        {"a server that takes everything", "ALL:COMPLEMENTOFALL@SECLEVEL=0", true},
        {"a server that takes only NULL", "NULL-SHA256:NULL-SHA@SECLEVEL=0", false},
        {"a server that takes only anonymous suites", "aNULL@SECLEVEL=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        // Pinned to TLS 1.2 because -cipher does not govern the TLS 1.3 suites: with 1.3 allowed,
        // the server limited to NULL could still agree on one of those.
        SServer server(dir, ca.localhost, {"-tls1_2", "-cipher", c.server});
        Engine tls(&fmk, &log);
        tls.ca(ca.file(), "");
        tls.ciphers(asked);
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        ASSERT_EQ(connect(tls, address, context, server.port(), "localhost"), c.agreed ? 1 : 0) << transcript();
        context.clear();
        if (!c.agreed) continue;
        // What the client offered, as far as the server knows the suites.
        const std::smatch offer = server.peer().waitOutput("Shared ciphers:([^\\r\\n]*)");
        // Receives the pieces from split and is declared outside the loop so that it outlives the
        // iteration. The second vector gathers every match, so a failure prints them all; a suite
        // that contains two of the parts, such as ADH-DES-CBC3-SHA, is listed twice.
        std::vector<std::string> suites;
        std::vector<std::string> weak;
        for (const std::string& suite : qel::Framework::split(offer[1].str(), ":", suites))
            for (const char* part : {"NULL", "DES", "RC4", "EXP", "ADH", "AECDH", "anon"})
                if (suite.find(part) != std::string::npos) weak.push_back(suite);
        EXPECT_TRUE(weak.empty()) << ::testing::PrintToString(weak);
        // Guards against an empty pass: a list with no suites in it would also contain no weak
        // ones.
        EXPECT_NE(offer[1].str().find("ECDHE-"), std::string::npos) << offer[1].str();
    }
}

TEST_F(TlsPeers, SettingsChangeOnAnotherThreadWhileConnectionsAreWrapped) {
    constexpr int CONNECTIONS = 6;
    SServer server(dir, ca.localhost);
    engine.ca(ca.file(), "");
    // Both counters are shared with the setter thread, hence atomic. The lambda captures them by
    // reference, so the thread must be joined before they go out of scope.
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // The values stay those a good connection needs; only the moments change.
    std::thread setter([&] {
        while (!done.load()) {
            engine.verify(true);
            engine.ciphers({"ECDHE+AESGCM", "ECDHE+CHACHA20"});
            engine.crl(ca.crl());
            engine.ca(ca.file(), "");
            // Changes the certificate setting without affecting the result, as this server does
            // not ask clients for one.
            engine.certificate("", "");
            ++changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < CONNECTIONS; ++i) {
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        // EXPECT and not ASSERT: an ASSERT would return from the test with the thread still
        // joinable, and destroying such a std::thread ends the whole process.
        EXPECT_EQ(connect(engine, address, context, server.port(), "localhost"), 1) << i << transcript();
        context.clear();
    }
    done = true;
    setter.join();
    // Shows that the setter ran at least one full round, since otherwise the test would prove
    // nothing about concurrent changes.
    EXPECT_GT(changes.load(), 0);
    EXPECT_FALSE(logged(flag_t::CRITICAL, "")) << transcript();
}

TEST_F(TlsPeers, VerificationWithoutHostIsRefused) {
    SServer server(dir, ca.localhost);
    engine.ca(ca.file(), "");
    Engine::Address address(&fmk, &log);
    Engine::Context context(&fmk, &log);
    // Prepares the address but never connects it. The refusal has to come from the wrap alone,
    // before any byte goes to the server.
    client(address, server.port());
    engine.wrap(context, &address, type_t::CLIENT);
    EXPECT_EQ(address.fd, -1);
    EXPECT_TRUE(logged(flag_t::CRITICAL, "Host SSL verification failed"));
}

TEST_F(TlsPeers, NginxWithTwoNames) {
    const Leaf alpha = ca.issue("alpha", "DNS:alpha.test");
    const Leaf beta = ca.issue("beta", "DNS:beta.test");
    std::string servers;
    // Both blocks listen on the same port, so nginx has to tell them apart by the name the client
    // sends. The body returns $ssl_server_name, which is taken from the TLS handshake and not from
    // the Host header. The {PORT} mark stays in the text for Nginx, and the test later asks it for
    // the port.
    for (const auto& [name, leaf] : {std::pair{"alpha.test", alpha}, std::pair{"beta.test", beta}})
        servers += std::string("  server {\n    listen 127.0.0.1:{PORT} ssl http2;\n    server_name ") + name +
                   ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + leaf.cert +
                   ";\n    ssl_certificate_key " + leaf.key +
                   ";\n    location / { return 200 \"hello $ssl_server_name\\n\"; }\n  }\n";
    Nginx nginx(dir, servers);
    engine.ca(ca.file(), "");
    for (const char* name : {"alpha.test", "beta.test"}) {
        SCOPED_TRACE(name);
        Engine::Address address(&fmk, &log);
        Engine::Context context(&fmk, &log);
        ASSERT_EQ(connect(engine, address, context, nginx.port(), name), 1) << transcript();
        EXPECT_EQ(engine.proto(context), proto_t::RAW) << "nothing offered, nothing negotiated";
        ASSERT_TRUE(send(context, std::string("GET / HTTP/1.1\r\nHost: ") + name + "\r\nConnection: close\r\n\r\n"));
        const std::string greeting = std::string("hello ") + name + "\n";
        // Searched for rather than compared, because the response headers come before the body.
        EXPECT_NE(receive(context, greeting).find(greeting), std::string::npos);
    }
    Engine::Address address(&fmk, &log);
    Engine::Context context(&fmk, &log);
    context.proto(proto_t::HTTP2);
    ASSERT_EQ(connect(engine, address, context, nginx.port(), "alpha.test"), 1) << transcript();
    EXPECT_EQ(engine.proto(context), proto_t::HTTP2);
    // A second session inside this one: nginx speaks no TLS inside its own, so that handshake
    // fails and ends the connection.
    engine.wrap(context, context, "alpha.test");
    // Both hold straight after the wrap, before negotiate() has run: the second layer is in place
    // although its handshake has not started.
    EXPECT_TRUE(engine.encrypted(context));
    EXPECT_TRUE(context.layered());
    int step = -1;
    // A negative step means the handshake is still under way, so it is repeated up to 500 times
    // with 10 ms between, about 5 s in all. If it never settles, step stays negative and the
    // comparison with 0 below fails.
    for (int round = 0; round < 500 && step < 0; ++round) {
        step = context.negotiate();
        if (step < 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(step, 0);
    context.clear();
    // nginx writes its log on its own schedule, so the line has to be waited for. beta.test was
    // requested after alpha.test, which is why the check for alpha follows without a wait of its
    // own.
    nginx.peer().waitFor([&] { return nginx.accessLog().find("TLSv1.3 beta.test HTTP/1.1") != std::string::npos; }, 5s,
                         "logging both names");
    EXPECT_NE(nginx.accessLog().find("TLSv1.3 alpha.test HTTP/1.1"), std::string::npos) << nginx.accessLog();
}

TEST_F(TlsPeers, DtlsClientAgainstSServer) {
    SServer server(dir, ca.loopback, {"-dtls"});
    engine.ca(ca.file(), "");
    Engine::Address address(&fmk, &log);
    Engine::Context context(&fmk, &log);
    // The fixture's connect() is fixed to STREAM, so the same steps are written out here for
    // datagrams: prepare, wrap with the host to check, connect, then drive the handshake.
    client(address, server.port(), DGRAM);
    engine.wrap(context, &address, type_t::CLIENT, "127.0.0.1");
    ASSERT_NE(address.fd, -1) << transcript();
    // On a datagram socket this exchanges nothing with the server; it just fixes the peer's
    // address. A server that is not there would show up later, in drive.
    ASSERT_TRUE(address.connect());
    context.blocking(mode_t::DISABLED);
    ASSERT_EQ(drive(context), 1) << transcript();
    ASSERT_TRUE(send(context, "hello\n"));
    // Without -rev the server prints what it receives and sends what is typed into it. Each
    // direction is therefore tested separately, and "world" comes back in its normal order.
    server.peer().waitOutput("hello");
    server.peer().input("world\n");
    EXPECT_EQ(receive(context, "world\n"), "world\n");
}

TEST_F(TlsPeers, DtlsServerWithCookiesAgainstSClient) {
    // For a server, verification means asking the client for a certificate, and the s_client below
    // is started without one.
    engine.verify(false);
    engine.certificate(ca.localhost.cert, ca.localhost.key);
    Engine::Address listening(&fmk, &log);
    listener(listening, DGRAM);
    Engine::Context context(&fmk, &log);
    engine.wrap(context, &listening, type_t::SERVER);
    ASSERT_TRUE(engine.encrypted(context)) << transcript();

    Peer::Options options;
    // s_client ends its session when its standard input closes, so the input has to stay open
    // until "ping" has been sent.
    options.keepInput = true;
    Peer client({"openssl", "s_client", "-dtls", "-connect", "127.0.0.1:" + std::to_string(listening.bound()),
                 "-CAfile", ca.file(), "-verify_return_error", "-verify_hostname", "localhost", "-brief", "-msg"},
                dir, options);
    // The first hello carries no cookie: it is answered with one, and only the second passes.
    while (!engine.wait(context)) ASSERT_TRUE(ready(listening.fd, POLLIN, 10s)) << transcript();
    // s_client -msg shows the record: a handshake message of type 3, HelloVerifyRequest.
    EXPECT_TRUE(std::regex_search(client.output(), std::regex("<<< [^\n]*content_type=22[^\n]*\n +03 ")))
        << client.output();
    // Up to here the context works on the listening socket. Once the cookie is confirmed, the peer
    // gets an address of its own, the context is moved onto it, and only then is the handshake
    // driven to its end.
    Engine::Address connection(&fmk, &log);
    ASSERT_TRUE(connection.attach(listening));
    EXPECT_EQ(connection.status, status_t::ATTACHED);
    EXPECT_EQ(connection.ip, "127.0.0.1");
    engine.attach(context, &connection);
    context.blocking(mode_t::DISABLED);
    ASSERT_EQ(drive(context), 1) << transcript();
    // A finished handshake on our side says nothing about the client's judgement; this line shows
    // that it accepted the certificate and the host name.
    client.waitOutput("Verification: OK");
    ASSERT_TRUE(send(context, "pong\n"));
    client.waitOutput("pong");
    client.input("ping\n");
    EXPECT_EQ(receive(context, "ping\n"), "ping\n");
}

// Our TLS server picks its certificate by the name the client asks for.
TEST_F(TlsPeers, ServerAgainstSClientAndCurl) {
    const Leaf alpha = ca.issue("alpha", "DNS:alpha.test");
    // The wildcard stands for exactly one label: it covers api.beta.test but not beta.test itself.
    const Leaf beta = ca.issue("beta", "DNS:*.beta.test");
    engine.certificate("alpha.test", alpha.cert, alpha.key); // also the default for clients naming no host
    engine.certificate("*.beta.test", beta.cert, beta.key);
    Engine::Address listening(&fmk, &log);
    listener(listening);
    const std::string port = std::to_string(listening.bound());

    struct Case {
        const char* what;
        bool verify;    // ask clients for a certificate
        bool stateless; // a TLS 1.3 cookie before any state is kept
        proto_t offered;
        std::vector<std::string> command;
        const char* printed; // what the client prints when it is done
        bool request;        // the client sends an HTTP request first
        proto_t negotiated;
    };
    // With -verify_return_error the client breaks off on a bad certificate instead of carrying on,
    // and -brief makes it print the "Peer certificate" line that the cases wait for.
    const std::vector<std::string> sClient{
        "openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", ca.file(), "-verify_return_error", "-brief"};
    // Takes the extra arguments by value and puts the common command in front of them, so the
    // shared list is left unchanged for the next case.
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), sClient.begin(), sClient.end());
        return more;
    };
    const Case cases[] = {
        {"curl, exact name",
         false,
         false,
         proto_t::RAW,
         {"curl", "-sS", "--cacert", ca.file(), "--resolve", "alpha.test:" + port + ":127.0.0.1",
          "https://alpha.test:" + port + "/"},
         "served",
         true,
         proto_t::RAW},
        {"curl, wildcard entry",
         false,
         false,
         proto_t::RAW,
         {"curl", "-sS", "--cacert", ca.file(), "--resolve", "api.beta.test:" + port + ":127.0.0.1",
          "https://api.beta.test:" + port + "/"},
         "served",
         true,
         proto_t::RAW},
        {"s_client naming no host gets the default", false, false, proto_t::RAW,
         with({"-noservername", "-verify_hostname", "alpha.test"}), "Peer certificate: CN = alpha", false,
         proto_t::RAW},
        {"s_client with a client certificate", true, false, proto_t::RAW,
         with({"-servername", "api.beta.test", "-verify_hostname", "api.beta.test", "-cert", ca.localhost.cert, "-key",
               ca.localhost.key}),
         "Peer certificate: CN = beta", false, proto_t::RAW},
        {"h2 offered and taken", false, false, proto_t::HTTP2,
         with({"-servername", "alpha.test", "-alpn", "http/1.1,h2"}), "Peer certificate: CN = alpha", false,
         proto_t::HTTP2},
        {"no h2 among the client's protocols", false, false, proto_t::HTTP2,
         with({"-servername", "alpha.test", "-alpn", "http/1.1"}), "Peer certificate: CN = alpha", false,
         proto_t::HTTP1_1},
        {"stateless cookie first", false, true, proto_t::RAW, with({"-servername", "alpha.test"}),
         "Peer certificate: CN = alpha", false, proto_t::RAW},
    };
    // Here the CA judges client certificates: the one s_client presents in the fourth case was
    // issued by it.
    engine.ca(ca.file(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.verify(c.verify);
        Peer::Options options;
        options.keepInput = true;
        // The client starts before accept() is called; its connection waits in the listening
        // socket's queue, and ready() gives it up to 10 s to appear.
        Peer peer(c.command, dir, options);
        ASSERT_TRUE(ready(listening.fd, POLLIN, 10s)) << peer.output();
        Engine::Address connection(&fmk, &log);
        ASSERT_TRUE(connection.accept(listening));
        Engine::Context context(&fmk, &log);
        context.proto(c.offered);
        if (c.stateless) {
            // The first hello gets a retry request with a cookie; the second brings it back.
            engine.wrap(context, &connection, type_t::SERVER);
            while (!engine.wait(context)) ASSERT_TRUE(ready(connection.fd, POLLIN, 10s)) << transcript();
        } else {
            engine.wrap(context, &connection);
        }
        ASSERT_TRUE(engine.encrypted(context)) << transcript();
        ASSERT_EQ(drive(context), 1) << transcript() << peer.output();
        EXPECT_EQ(engine.proto(context), c.negotiated);
        if (c.request) {
            // curl speaks first, so its request is read up to the blank line before the answer
            // goes out. s_client sends nothing, and waiting for a request there would stall the
            // test.
            EXPECT_NE(receive(context, "\r\n\r\n").find("GET / HTTP/1.1"), std::string::npos);
        }
        // Content-Length 7 is the six letters of "served" plus the newline. The s_client cases get
        // the same bytes and treat them as plain data.
        ASSERT_TRUE(send(context, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nserved\n"));
        // Waits before the context is cleared, so that the connection is not ended while the
        // client is still reading.
        peer.waitOutput(c.printed);
        context.clear();
    }
}

} // namespace
} // namespace ezo::test
