// ezo --currency as a process: conversions answered from a filled cache file, and what happens
// when the rate service cannot be reached. The program runs in a private network namespace of
// its own, so a fetch never leaves this machine.
#include "support/cases.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using ezo::test::put;
using ezo::test::slurp;

// Nothing listens where the service's name leads.
const std::map<std::string, std::string> kNoService = {{"QEL_DNS_IPV4_API_COINGECKO_COM", "127.0.0.1"}};

// A cache whose tables were fetched `age` seconds ago: 1 unit of the base is 40000 usd,
// 36000.5 eur and 20 eth; the coin "abc" costs 0.07 usd; "xyz" was searched for in vain.
std::string cacheText(int64_t age) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string t = std::to_string(now - age);
    return R"({"date":)" + t +
           R"(,"rates":{"usd":{"value":40000,"fiat":true},"eur":{"value":36000.5,"fiat":true},)"
           R"("eth":{"value":20,"fiat":false}},"coins":{"abc":{"id":"abc-token","usd":0.07,"date":)" +
           t + R"(,"used":)" + t + R"(}},"unknown":{"xyz":)" + std::to_string(now - 10) + "}}";
}

struct Case {
    std::string input, from, to;
    std::string out; // exact standard output
    std::string err; // a text standard error holds; "" when it must stay empty
    int code;
};

class CurrencyCli : public testing::Test {
protected:
    // Runs each case with the cache in the temporary directory named through `env`.
    void check(const std::vector<Case>& cases, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& extra = {}, const std::vector<std::string>& unset = {}) {
        for (const Case& c : cases) {
            ezo::test::Run r;
            r.args = {"--currency", "--from=" + c.from, "--to=" + c.to};
            r.args.insert(r.args.end(), extra.begin(), extra.end());
            r.input = c.input;
            r.env = env;
            r.env.insert(kNoService.begin(), kNoService.end());
            r.unset = unset;
            const std::string label = c.input + " " + c.from + " -> " + c.to;
            ezo::test::expect(ezo::test::run(r), c.out, c.code, c.err, ezo::test::blank_t::EMPTY, label);
        }
    }

    ezo::test::TempDir dir;
};

TEST_F(CurrencyCli, FilledCacheConvertsOfflineAndStaysUntouched) {
    const std::string cache = dir.file("ezo-currency.json");
    const std::string text = cacheText(5);
    put(cache, text);
    check(
        {
            {"12.5", "usd", "eur", "11.25\n", "", 0},
            {"  12.5  ", "USD", "eth", "0.00625\n", "", 0},
            {"12,5", "abc", "usd", "0.875\n", "", 0},
            {"-2", "eur", "abc", "-31.74559084\n", "", 0},
            {"1", "Xyz", "usd", "", "Unknown currency: Xyz", 1}, // searched in vain a moment ago
            {"ten", "usd", "eur", "", "Amount must be a number", 1},
            {"", "usd", "eur", "", "No value specified for conversion", 1},
        },
        {{"TEMP", dir.path()}});
    EXPECT_EQ(slurp(cache), text);
    EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 1);
}

TEST_F(CurrencyCli, CachePathSources) {
    ezo::test::TempDir other;
    put(dir.file("ezo-currency.json"), cacheText(0));
    const std::vector<Case> converts = {{"4", "eur", "usd", "4.44\n", "", 0}};
    check(converts, {{"TMPDIR", dir.path()}}, {}, {"TEMP"});
    check(converts, {{"TEMP", ""}, {"TMPDIR", dir.path()}});
    // The configuration's key wins over the environment.
    const std::string config = other.file("config.json");
    const std::string mine = cacheText(0);
    put(other.file("mine.json"), mine);
    put(config, R"({"currency":{"cache":")" + other.file("mine.json") + R"("}})");
    check(converts, {{"TEMP", other.file("nowhere")}}, {"--config=" + config});
    EXPECT_EQ(slurp(other.file("mine.json")), mine);
}

TEST_F(CurrencyCli, ExpiredCacheServesWhenTheServiceCannotBeReached) {
    const std::string cache = dir.file("ezo-currency.json");
    const std::string text = cacheText(4000);
    put(cache, text);
    check({{"12.5", "usd", "eur", "11.25\n", "the cached rates are used", 0}}, {{"TEMP", dir.path()}});
    EXPECT_EQ(slurp(cache), text);
}

TEST_F(CurrencyCli, MissingRatesFailWithoutLeakingTheKey) {
    for (const std::string key : {"--apiKey=S3CR3T-KEY", "--apiPro"}) {
        ezo::test::Run r;
        r.args = {"--currency", "--from=usd", "--to=eur", key};
        if (key == "--apiPro") r.env["EZO_APIKEY"] = "S3CR3T-KEY";
        r.env = kNoService;
        r.env["TEMP"] = dir.path();
        r.input = "1";
        const auto result = ezo::test::run(r);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.code, 1);
        EXPECT_NE(result.err.find("Exchange rate service is unavailable"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("S3CR3T"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fsys::exists(dir.file("ezo-currency.json")));
}

} // namespace

int main(int argc, char** argv) {
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
