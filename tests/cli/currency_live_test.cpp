// ezo --currency with live rates: the whole road (rate cycle, facade, HTTP/1.1, TLS checked
// against --ca, DNS pinned by QEL_DNS_IPV4_API_COINGECKO_COM) against nginx playing the rate
// service on 127.0.0.1:443, inside a private network namespace of this program's own, so no
// byte can reach the real service.
#include "support/cases.hpp"
#include "support/netns.hpp"
#include "support/script_peer.hpp"
#include "support/tls_peers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

using ezo::test::Leaf;
using ezo::test::TempDir;
using ezo::test::TestCA;

constexpr const char* kHost = "api.coingecko.com";
constexpr const char* kRates = R"({"rates":{"usd":{"name":"US Dollar","unit":"USD","value":100000,"type":"fiat"},)"
                               R"("eur":{"name":"Euro","unit":"E","value":90000,"type":"fiat"}}})";
constexpr const char* kUnavailable = "Exchange rate service is unavailable";

// nginx as the rate service on 127.0.0.1:443 with the given leaf; every request is logged with
// the headers the road sends.
class RateService {
public:
    RateService(const TempDir& dir, const Leaf& leaf, const std::string& answer, const std::string& extra = "")
        : dir(dir), nginx(dir,
                          "  server {\n"
                          "    listen 127.0.0.1:{PORT} ssl;\n"
                          "    server_name " +
                              std::string(kHost) +
                              ";\n"
                              "    ssl_certificate " +
                              leaf.cert + ";\n    ssl_certificate_key " + leaf.key +
                              ";\n"
                              "    location /api/v3/exchange_rates { default_type application/json; " +
                              answer +
                              " }\n"
                              "  }\n",
                          "  log_format seen '$request|$http_accept|$http_x_cg_demo_api_key|$server_protocol';\n"
                          "  access_log " +
                              dir.file("seen.log") + " seen;\n" + extra,
                          443) {}

    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(dir.read("seen.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    const TempDir& dir;
    ezo::test::Nginx nginx;
};

class LiveCurrency : public testing::Test {
protected:
    LiveCurrency() : ca(dir), leaf(ca.issue("service", std::string("DNS:") + kHost)) {}

    // `echo 10 | ezo --currency --from=usd --to=eur --ca=ca.pem ...` with an empty cache.
    // Without `pinned` the name goes to the resolver, which has no server to reach here.
    ezo::test::Result convert(const std::vector<std::string>& extra = {}, bool pinned = true) {
        ezo::test::Run r;
        r.args = {"--currency", "--from=usd", "--to=eur", "--ca=" + ca.file()};
        r.args.insert(r.args.end(), extra.begin(), extra.end());
        r.input = "10";
        r.env = {{"TEMP", cache.path()}};
        if (pinned) r.env["QEL_DNS_IPV4_API_COINGECKO_COM"] = "127.0.0.1";
        return ezo::test::run(r);
    }

    TempDir dir{"live"};
    TempDir cache{"cache"};
    TestCA ca;
    Leaf leaf;
    ezo::test::Watchdog watchdog{std::chrono::seconds(90), "a live currency case"};
};

TEST_F(LiveCurrency, RatesFetchedOverTls) {
    const std::string answer = std::string("return 200 '") + kRates + "';";
    const struct {
        const char* name;
        std::string http;               // added to nginx's http block
        std::vector<std::string> extra; // options
        std::string key;                // the key nginx must see, "-" for none
    } cases[] = {
        {"plain", "", {}, "-"},
        {"with a key", "", {"--apiKey=K3Y-S3CR3T"}, "K3Y-S3CR3T"},
        {"gzip", "  gzip on; gzip_types application/json; gzip_min_length 1;\n", {}, "-"},
    };
    for (const auto& c : cases) {
        TempDir here("service");
        RateService service(here, leaf, answer, c.http);
        std::filesystem::remove_all(cache.path() + "/ezo-currency.json");
        const auto result = convert(c.extra);
        EXPECT_EQ(result.out, "9.00\n") << c.name << "\n" << result.err;
        EXPECT_EQ(result.code, 0) << c.name << "\n" << result.err;
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0], "GET /api/v3/exchange_rates HTTP/1.1|application/json|" + c.key + "|HTTP/1.1") << c.name;
        EXPECT_EQ(result.err.find("K3Y"), std::string::npos) << result.err;
    }
}

TEST_F(LiveCurrency, ServiceErrorIsReported) {
    RateService service(dir, leaf, R"(return 404 '{"error":"nope"}';)");
    const auto result = convert();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("Request failed: 404 Not Found"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Exchange rate service: nope"), std::string::npos) << result.err;
}

TEST_F(LiveCurrency, UnreachableOrUntrustedServiceIsUnavailable) {
    TempDir otherDir("other-ca");
    TestCA other(otherDir);
    const Leaf foreign = other.issue("foreign", std::string("DNS:") + kHost);
    const std::string answer = std::string("return 200 '") + kRates + "';";
    const struct {
        const char* name;
        const Leaf* leaf; // null: nothing listens
        bool pinned;      // the name leads to 127.0.0.1
    } cases[] = {
        {"no listener", nullptr, true},
        {"a name that does not resolve", &leaf, false},
        {"a leaf from another CA", &foreign, true},
        {"a leaf for another name", &ca.wrongName, true},
    };
    for (const auto& c : cases) {
        TempDir here("service");
        std::unique_ptr<RateService> service;
        if (c.leaf != nullptr) service = std::make_unique<RateService>(here, *c.leaf, answer);
        const auto result = convert({}, c.pinned);
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.code, 1) << c.name;
        EXPECT_NE(result.err.find(kUnavailable), std::string::npos) << c.name << "\n" << result.err;
        // Nothing was asked of a server the road could not trust.
        if (service) {
            EXPECT_TRUE(service->requests().empty()) << c.name;
        }
    }
}

TEST_F(LiveCurrency, SilentServiceIsUnavailable) {
    // Accepts (the kernel completes the handshake) and never says a word.
    ezo::test::ScriptPeer silent({{ezo::test::ScriptPeer::silent()}}, "127.0.0.1", 443);
    const auto result = convert();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find(kUnavailable), std::string::npos) << result.err;
}

} // namespace

int main(int argc, char** argv) {
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
