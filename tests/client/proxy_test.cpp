// The proxy side of the clients: the proxy taken from a URI; the CONNECT exchange against a
// scripted proxy (what never opens a tunnel, the challenge retries and their limit, a reply in
// pieces, a reply that runs until the close); SOCKS5 through microsocks; CONNECT and requests
// written in absolute form through tinyproxy; the target's TLS inside an HTTPS proxy's TLS
// (nghttpx in front of tinyproxy).
#include "client_fixture.hpp"
#include "proxy_targets.hpp"
#include "support/script_peer.hpp"
#include "support/transport_peers.hpp"

#include "client/qel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace ezo::test;
using QEL = qel::client::QEL;
using Http1 = qel::client::Http1;
using ClientScheme = qel::client::Scheme;
using proxyType_t = ClientScheme::proxyType_t;
using family_t = qel::Scheme::family_t;

constexpr const char* PROXY_LOGIN = "dTpw"; // "u:p"

size_t count(const std::vector<std::string>& notices, const std::string& notice) {
    return static_cast<size_t>(std::count(notices.begin(), notices.end(), notice));
}

std::string text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A client that shows what the proxy settings left behind.
class Probe : public Http1 {
public:
    using Http1::Http1;
    using Web::proxyEnabled;
    using Web::proxyHttp;
};

TEST(ProxySettings, UriChoosesTypeAndCredentials) {
    qel::Framework fmk;
    RecordingLog log;
    Probe client(&fmk, &log);
    const auto& proxy = client.connection().proxy;
    const auto socksLogin = [&] {
        // The user/password step of a handshake whose proxy asked for one.
        qel::client::Socks5& socks = const_cast<qel::client::Socks5&>(proxy.socks5);
        socks.reset();
        socks.parse(nullptr, 0);
        const char chosen[] = {5, 2};
        socks.parse(chosen, 2);
        return std::string(socks.get().begin(), socks.get().end());
    };
    const auto httpUser = [&] {
        const auto held = client.proxyHttp.authorization();
        return held.user != nullptr ? *held.user : std::string();
    };

    client.proxy("SOCKS5://u:p@127.0.0.1:11080", family_t::IPV4);
    EXPECT_TRUE(client.proxyEnabled);
    EXPECT_EQ(proxy.type, proxyType_t::SOCKS5);
    EXPECT_EQ(proxy.url.port, 11080u);
    EXPECT_EQ(socksLogin(), std::string("\x01\x01u\x01p", 5));

    client.proxy("http://u@127.0.0.1:18888", family_t::IPV6);
    EXPECT_EQ(proxy.type, proxyType_t::HTTP);
    EXPECT_EQ(proxy.family, family_t::IPV6);
    EXPECT_EQ(httpUser(), "") << "a user without a password is no login";

    client.proxy("ftp://h:1", family_t::IPV4);
    EXPECT_EQ(proxy.type, proxyType_t::HTTP) << "an unknown scheme keeps the type";
    EXPECT_EQ(proxy.url.host, "h");

    client.proxy("", family_t::IPV6);
    EXPECT_FALSE(client.proxyEnabled);
    EXPECT_EQ(proxy.type, proxyType_t::HTTP);
    EXPECT_EQ(proxy.family, family_t::IPV4);
    EXPECT_EQ(proxy.url.host, "h");

    client.proxy("HTTPS://a:b@127.0.0.1:3129", family_t::IPV4);
    EXPECT_EQ(proxy.type, proxyType_t::HTTPS);
    EXPECT_EQ(httpUser(), "a");

    client.proxy(ClientScheme::work_t::ALLOW);
    EXPECT_TRUE(proxy.mode);
    EXPECT_TRUE(client.connection().isProxy());
    client.proxy(ClientScheme::work_t::DISALLOW);
    EXPECT_FALSE(proxy.mode);

    Probe fresh(&fmk, &log);
    fresh.proxy(ClientScheme::work_t::ALLOW);
    EXPECT_FALSE(fresh.connection().proxy.mode) << "no type, no proxy use";
}

// A client whose proxy is the scripted peer, which then plays the target inside the tunnel.
class ScriptedProxy : public testing::Test {
protected:
    static constexpr const char* TARGET = "http://127.0.0.1:9/";
    static constexpr const char* CONNECT_LINE = "CONNECT 127.0.0.1:9 HTTP/1.1\r\n";

    static std::string reply(const std::string& status, const std::string& more = "", const std::string& body = "") {
        return "HTTP/1.1 " + status + "\r\n" + more + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    static std::string challenge() {
        return reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n", "who?");
    }
    static std::string established() { return "HTTP/1.1 200 Connection established\r\n\r\n"; }

    static void go(ClientRun<Http1>& run, ScriptPeer& peer, std::set<flag_t> flags = {}) {
        flags.insert({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
        run.client.mode(flags);
        run.client.proxy("http://u:p@127.0.0.1:" + std::to_string(peer.port()), family_t::IPV4);
        run.client.proxy(ClientScheme::work_t::ALLOW);
        run.requests.push_back(run.request(method_t::GET, TARGET));
        run.go(TARGET);
    }
};

TEST_F(ScriptedProxy, OnlyTwoHundredsOpen) {
    const struct {
        const char* name;
        std::string reply;
        bool redirects;
        std::string answer; // the "answer" notice
    } cases[] = {
        {"302, redirects off", reply("302 Found", "Location: http://127.0.0.1:8/\r\n"), false, "answer RETRY"},
        {"302, redirects on", reply("302 Found", "Location: http://127.0.0.1:8/\r\n"), true, "answer RETRY"},
        {"403", reply("403 Forbidden", "", "no"), false, "answer FAULT"},
        {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, "answer FAULT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun<Http1> fresh;
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.reply), ScriptPeer::silent()},
                         {ScriptPeer::request(), ScriptPeer::send(established()), ScriptPeer::silent()}});
        go(fresh, peer, c.redirects ? std::set<flag_t>{flag_t::REDIRECTS} : std::set<flag_t>{});
        EXPECT_EQ(count(fresh.notices, "active CONNECT"), 0u) << ::testing::PrintToString(fresh.notices);
        EXPECT_EQ(count(fresh.notices, c.answer), 1u)
            << ::testing::PrintToString(fresh.notices) << ::testing::PrintToString(fresh.log.texts());
        ASSERT_EQ(fresh.completes.size(), 1u);
        EXPECT_EQ(fresh.completes[0].code, static_cast<uint32_t>(std::stoi(c.reply.substr(9, 3))));
        EXPECT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.connections(), 1u);
    }
}

TEST_F(ScriptedProxy, SixteenthChallengeIsReportedAndClosed) {
    ScriptPeer::Script script;
    for (int i = 0; i < 16; ++i) script.insert(script.end(), {ScriptPeer::request(), ScriptPeer::send(challenge())});
    script.push_back(ScriptPeer::silent());
    ScriptPeer peer({script});
    ClientRun<Http1> run;
    go(run, peer);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 16u) << ::testing::PrintToString(run.notices) << ::testing::PrintToString(run.log.texts());
    EXPECT_EQ(headerOf(seen[0], "proxy-authorization"), "");
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].rfind(CONNECT_LINE, 0), 0u) << seen[i];
        EXPECT_EQ(headerOf(seen[i], "proxy-authorization"), std::string("Basic ") + PROXY_LOGIN) << i;
    }
    EXPECT_EQ(count(run.notices, "answer RETRY"), 16u);
    EXPECT_EQ(count(run.notices, "active CONNECT"), 0u);
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].code, 407u);
    EXPECT_EQ(run.completes[0].body, "who?");
    EXPECT_EQ(peer.connections(), 1u);
    // The report, in order, once.
    const std::vector<std::string> tail(run.notices.end() - 6, run.notices.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stream CLOSE", "response 407", "headers", "entity", "complete",
                                              "active DISCONNECT"}));
}

TEST_F(ScriptedProxy, ReplyInPiecesOpensTheTunnel) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 2"), ScriptPeer::pause(),
                      ScriptPeer::send("00 Connection established\r\nX-Proxy: 1\r\n"), ScriptPeer::pause(),
                      ScriptPeer::send("\r\n"), ScriptPeer::request(), ScriptPeer::send(reply("200 OK", "", "inside")),
                      ScriptPeer::silent()}});
    ClientRun<Http1> run;
    go(run, peer);
    ASSERT_EQ(run.completes.size(), 1u) << ::testing::PrintToString(run.notices);
    EXPECT_EQ(run.completes[0].body, "inside");
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rfind(CONNECT_LINE, 0), 0u) << seen[0];
    EXPECT_EQ(seen[1].rfind("GET / HTTP/1.1\r\n", 0), 0u) << seen[1];
    EXPECT_EQ(headerOf(seen[1], "proxy-authorization"), "") << "the target never sees the proxy's login";
    EXPECT_EQ(count(run.notices, "answer GOOD"), 2u);
}

TEST_F(ScriptedProxy, ChallengeIsAnsweredOnTheSameConnection) {
    ScriptPeer peer(
        {{ScriptPeer::request(), ScriptPeer::send(challenge()), ScriptPeer::request(), ScriptPeer::send(established()),
          ScriptPeer::request(), ScriptPeer::send(reply("200 OK", "", "in")), ScriptPeer::silent()}});
    ClientRun<Http1> run;
    go(run, peer);
    ASSERT_EQ(run.completes.size(), 1u) << ::testing::PrintToString(run.notices);
    EXPECT_EQ(run.completes[0].body, "in");
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(headerOf(seen[1], "proxy-authorization"), std::string("Basic ") + PROXY_LOGIN);
    EXPECT_EQ(headerOf(seen[2], "proxy-authorization"), "");
    EXPECT_EQ(peer.connections(), 1u);
}

// An HTTP/1.0 407 without a length ends with the close; the credentials go on a new connection.
TEST_F(ScriptedProxy, ChallengeThatEndsWithTheCloseIsAnsweredOnANewConnection) {
    const std::string closing = "HTTP/1.0 407 Proxy Authentication Required\r\nConnection: close\r\n"
                                "Proxy-Authenticate: Basic realm=\"test\"\r\n\r\nlogin first";
    const struct {
        const char* name;
        bool redirects;
        size_t connections;
        uint32_t code; // of the one delivered answer
    } cases[] = {
        {"redirects on", true, 2, 200},
        {"redirects off", false, 1, 407},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun<Http1> fresh;
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(closing), ScriptPeer::close()},
                         {ScriptPeer::request(), ScriptPeer::send(established()), ScriptPeer::request(),
                          ScriptPeer::send(reply("200 OK", "", "in")), ScriptPeer::silent()}});
        go(fresh, peer, c.redirects ? std::set<flag_t>{flag_t::REDIRECTS} : std::set<flag_t>{});
        ASSERT_EQ(fresh.completes.size(), 1u) << ::testing::PrintToString(fresh.notices);
        EXPECT_EQ(fresh.completes[0].code, c.code);
        EXPECT_EQ(peer.connections(), c.connections);
        const auto seen = peer.requests();
        if (c.redirects) {
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(headerOf(seen[1], "proxy-authorization"), std::string("Basic ") + PROXY_LOGIN);
        } else {
            EXPECT_EQ(fresh.completes[0].body, "login first");
        }
    }
}

// Real peers: microsocks, tinyproxy and nghttpx as proxies in front of the shared targets.
class RealProxies : public ProxyTargets {
protected:
    // The facade as the currency road builds it, trusting the test CA, through `proxy`.
    struct Facade {
        explicit Facade(const std::string& proxy, std::set<flag_t> flags = {}, const std::string& trust = ca->file())
            : core(&fmk, &log), facade(&core, &fmk, &log), uri(&fmk, &log) {
            core.verbose(false);
            core.proto(qel::Engine::proto_t::HTTP1_1);
            qel::Node::SSL settings;
            settings.ca = trust;
            core.ssl(settings);
            flags.insert({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE});
            facade.mode(flags);
            facade.waitTimeDetect(5, 5, 5);
            facade.proxy(proxy, family_t::IPV4);
            facade.proxy(ClientScheme::work_t::ALLOW);
        }
        std::string get(const std::string& url) {
            const Watchdog dog(std::chrono::seconds(30), "a proxied request");
            return text(facade.GET(uri.parse(url), {}));
        }

        qel::Framework fmk;
        RecordingLog log;
        qel::client::Core core;
        QEL facade;
        qel::URI uri;
    };
};

TEST_F(RealProxies, MicrosocksCarriesHttpAndHttps) {
    TempDir own("socks");
    const struct {
        const char* name;
        std::string user;
        std::string password;
    } cases[] = {{"no login", "", ""}, {"user and password", "u", "p"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socks socks(own, Socks::MICROSOCKS, c.user, c.password);
        const std::string login = c.user.empty() ? "" : c.user + ":" + c.password + "@";
        const std::string proxy = "socks5://" + login + "127.0.0.1:" + std::to_string(socks.port());
        EXPECT_EQ(Facade(proxy).get(plainTarget()), "hello in clear\n");
        Facade secure(proxy);
        EXPECT_EQ(secure.get(tlsTarget()), "hello over tls\n") << ::testing::PrintToString(secure.log.texts());
    }
}

TEST_F(RealProxies, MicrosocksRefusesAWrongPassword) {
    TempDir own("socks");
    Socks socks(own, Socks::MICROSOCKS, "u", "p");
    ClientRun<Http1> run;
    std::vector<std::pair<uint32_t, std::string>> responses;
    run.client.events().on(Web::RESPONSE, [&](int32_t sid, uint64_t rid, uint32_t code, const std::string& message) {
        EXPECT_EQ(sid, 1);
        EXPECT_EQ(rid, 0u);
        responses.emplace_back(code, message);
    });
    run.client.proxy("socks5://u:wrong@127.0.0.1:" + std::to_string(socks.port()), family_t::IPV4);
    run.client.proxy(ClientScheme::work_t::ALLOW);
    run.requests.push_back(run.request(method_t::GET, plainTarget()));
    run.go(plainTarget());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].first, qel::Socks5::CODE_REFUSED_LOGIN);
    EXPECT_FALSE(responses[0].second.empty());
    // The refusal is said, then the connection goes.
    EXPECT_EQ(run.notices, (std::vector<std::string>{"error", "active DISCONNECT"}));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"SOCKS5 proxy: login or password is not correct"}));
    EXPECT_FALSE(run.log.holds("wrong")) << "no password in the log";
}

TEST_F(RealProxies, TinyproxyTunnelsToTheTlsTarget) {
    TempDir own("tinyproxy");
    HttpProxy proxy(own);
    EXPECT_EQ(Facade(proxy.url()).get(tlsTarget()), "hello over tls\n");
    EXPECT_NE(authLog("GET /tls HTTP/1.1 [-]").find("GET /tls HTTP/1.1 [-]"), std::string::npos) << authLog();

    // A target whose leaf comes from a CA the client does not trust.
    TempDir otherDir("other-ca");
    TestCA other(otherDir);
    Nginx stranger(otherDir, "  server {\n    listen 127.0.0.1:{PORT} ssl;\n    ssl_certificate " +
                                 other.loopback.cert + ";\n    ssl_certificate_key " + other.loopback.key +
                                 ";\n    location / { return 200 \"stranger\\n\"; }\n  }\n");
    Facade refused(proxy.url());
    ASSERT_EQ(refused.get("https://127.0.0.1:" + std::to_string(stranger.port()) + "/"), "");
    EXPECT_TRUE(refused.log.holds("handshake failed")) << ::testing::PrintToString(refused.log.texts());
}

TEST_F(RealProxies, TinyproxyAsksForItsLogin) {
    TempDir own("tinyproxy");
    HttpProxy proxy(own, "u", "p");
    const std::string login = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
    ClientRun<Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::CONNECT_METHOD_ENABLE, flag_t::REDIRECTS});
    run.client.proxy(login, family_t::IPV4);
    run.client.proxy(ClientScheme::work_t::ALLOW);
    run.requests.push_back(run.request(method_t::GET, plainTarget()));
    run.go(plainTarget());
    ASSERT_EQ(run.completes.size(), 1u) << ::testing::PrintToString(run.notices);
    EXPECT_EQ(run.completes[0].code, 200u);
    EXPECT_EQ(run.completes[0].body, "hello in clear\n");
    EXPECT_EQ(count(run.notices, "answer RETRY"), 1u) << "one 407 first";
    EXPECT_NE(authLog("GET /plain HTTP/1.1 [-]").find("GET /plain HTTP/1.1 [-]"), std::string::npos) << authLog();
}

TEST_F(RealProxies, WithoutConnectPlainRequestsGoToTheProxyItself) {
    TempDir own("tinyproxy");
    HttpProxy proxy(own, "u", "p");
    const std::string login = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
    for (const std::string& target : {plainTarget(), tlsTarget()}) {
        Facade direct(login);
        direct.facade.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
        EXPECT_NE(direct.get(target).find("hello"), std::string::npos) << ::testing::PrintToString(direct.log.texts());
    }
    const std::string output = proxy.peer().output();
    EXPECT_NE(output.find("GET " + plainTarget() + " HTTP/1.1"), std::string::npos) << output;
    EXPECT_NE(output.find("CONNECT 127.0.0.1:" + std::to_string(nginx->port())), std::string::npos) << output;
    EXPECT_EQ(output.find("GET /plain"), std::string::npos) << output;
}

// nghttpx over http/1.1 in front of tinyproxy: the target's TLS runs inside the proxy's TLS.
TEST_F(RealProxies, HttpsProxyCarriesTheTargetsTlsInsideItsOwn) {
    TempDir own("nghttpx");
    HttpProxy tiny(own);
    Nghttpx front(own, ca->loopback, tiny.port());
    {
        Facade secure(front.url());
        EXPECT_EQ(secure.get(tlsTarget()), "hello over tls\n") << ::testing::PrintToString(secure.log.texts());
    }
    {
        Facade plain(front.url());
        EXPECT_EQ(plain.get(plainTarget()), "hello in clear\n") << ::testing::PrintToString(plain.log.texts());
    }
    // A proxy whose certificate does not name it is never spoken to.
    Nghttpx impostor(own, ca->wrongName, tiny.port());
    Facade wrong(impostor.url());
    EXPECT_EQ(wrong.get(tlsTarget()), "");
    EXPECT_TRUE(wrong.log.holds("handshake failed")) << ::testing::PrintToString(wrong.log.texts());
}

} // namespace
