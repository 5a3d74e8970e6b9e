// ezo --currency against a rate service that misbehaves: a scripted TLS peer on
// 127.0.0.1:443 (DNS pinned by QEL_DNS_IPV4_API_COINGECKO_COM), inside a private network
// namespace of this program's own, so no byte can reach the real service. Each run ends within
// the road's read timeout (15 s) and a second, with exit code 1 and its line.
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/script_peer.hpp"
#include "support/tls_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using ezo::test::ScriptPeer;
using ezo::test::TempDir;

constexpr const char* kHost = "api.coingecko.com";

TEST(HostileCurrency, StalledAnswerEndsWithinTheReadTimeout) {
    TempDir dir("hostile-currency");
    TempDir cache("cache");
    const ezo::test::TestCA ca(dir);
    const ezo::test::Leaf leaf = ca.issue("service", std::string("DNS:") + kHost);
    const struct {
        const char* name;
        ScriptPeer::Step stall;
    } cases[] = {
        {"half a head", ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Ty")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ezo::test::Watchdog watchdog(60s, "a stalled currency case");
        ScriptPeer service({{ScriptPeer::request(), c.stall, ScriptPeer::silent()}}, "127.0.0.1", 443, &leaf);
        ezo::test::Run r;
        r.args = {"--currency", "--from=usd", "--to=eur", "--ca=" + ca.file()};
        r.input = "10";
        r.env = {{"TEMP", cache.path()}, {"QEL_DNS_IPV4_API_COINGECKO_COM", "127.0.0.1"}};
        const auto start = std::chrono::steady_clock::now();
        const ezo::test::Result result = ezo::test::run(r);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.code, 1) << result.err;
        EXPECT_LT(took, 16s);
        EXPECT_NE(result.err.find("Exchange rate service is unavailable"), std::string::npos) << result.err;
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

} // namespace

int main(int argc, char** argv) {
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
