/*
 * Checks currency conversion, request planning, answer parsing, the cache file with its lock, and
 * the command built on them, using canned answers in place of the network. Most tests ask need()
 * for the next request path, give an answer to load() or update(), and read the result through
 * convert() or the tables. Time is a field of the fixture, so expiry is tested by moving a number.
 * Lock files carry real modification times, so tests of their age first set that clock to the
 * system's. Several tables run on one converter and build on the rows before, so their order
 * matters.
 */
#include "app/currency.hpp"
#include "app/env.hpp"
#include "app/ratefetcher.hpp"
#include "app/roads.hpp"

#include "sys/framework.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "time/chrono.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/run.hpp"

namespace {

namespace fsys = std::filesystem;
using orvel::Currency;

// Copied into strings so that the tests can join them with codes and ids by +.
const std::string kRates(Currency::CURRENCY_RATES);
const std::string kSearch(Currency::CURRENCY_SEARCH);
const std::string kPrice(Currency::CURRENCY_PRICE);
const std::string kParams(Currency::CURRENCY_PRICE_PARAMS);

// 1 unit of the base is 1 usd, 2 eur, 4 eth (crypto) and 1 xbt (crypto).
constexpr const char* kRateBody = R"({"rates":{"usd":{"value":1,"type":"fiat"},"EUR":{"value":2},)"
                                  R"("eth":{"value":4,"type":"crypto"},"xbt":{"value":1,"type":"crypto"}}})";

// Answers are handed over as raw bytes, so a test can also pass text that is not JSON.
std::vector<char> body(const std::string& text) { return {text.begin(), text.end()}; }

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content. The temporary stream closes at the end of the statement, so the
// text is written before the next line runs.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int64_t wallClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A converter on a clock the test moves, its log lines collected.
class CurrencyTest : public testing::Test {
protected:
    // The clock reads the fixture's field at each call, so changing now moves all converters made
    // here together. Apart from that they share the log and, when given the same path, the cache
    // file.
    std::unique_ptr<Currency> make() {
        return std::make_unique<Currency>(&fmk, &log, [this] { return now; });
    }

    // Rates loaded, then a search and a price query for each coin (id = code + "-id").
    void fill(Currency& c, const std::vector<std::pair<std::string, double>>& coins = {}) {
        // An ASSERT in a helper leaves the helper alone, not the test that called it; the checks
        // after the call still run.
        ASSERT_TRUE(c.load(kRates, body(kRateBody))) << c.error();
        for (const auto& [code, usd] : coins) {
            const std::string id = code + "-id";
            ASSERT_TRUE(c.load(kSearch + code, body(R"({"coins":[{"id":")" + id + R"(","symbol":")" + code + "\"}]}")));
            // std::to_string writes six decimals, so 0.5 goes into the answer as 0.500000.
            const std::string price = R"({")" + id + R"(":{"usd":)" + std::to_string(usd) + "}}";
            ASSERT_TRUE(c.load(kPrice + id + kParams, body(price))) << c.error();
        }
    }

    bool logged(const std::string& part) const { return log.holds(part); }

    // Declared before the log, which is built with its address.
    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    int64_t now = 1'700'000'000;
    ezo::test::TempDir dir;
};

// Expects a code to be trimmed and lowered, and an empty string for anything unusable: a blank
// inside, a dollar sign, a non-ASCII letter or more than 64 characters. The last two rows sit on
// both sides of that limit.
TEST_F(CurrencyTest, Symbols) {
    const auto c = make();
    const struct {
        std::string text, code;
    } cases[] = {
        {"  BTC ", "btc"},
        {"US$", ""},
        {"", ""},
        {"   ", ""},
        {"wrapped-eth.v2_x", "wrapped-eth.v2_x"},
        {"\xC3\xA9th", ""},
        {"a b", ""},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), ""},
    };
    for (const auto& t : cases) EXPECT_EQ(c->symbol(t.text), t.code) << t.text;
}

// The result is the amount times the target's rate over the source's: 617.25 usd give 617.25 * 2 /
// 1 = 1234.50 eur, and 12.5 eur give 12.5 * 1 / 2 = 6.25 usd. The coin abc costs 0.5 usd, so 1 usd
// buys 2. The amount 1e308 is a valid double, but doubling it for eur exceeds the largest one,
// hence the range error.
TEST_F(CurrencyTest, ConvertPrecisionAndErrors) {
    const auto c = make();
    fill(*c, {{"abc", 0.5}});
    const struct {
        std::string amount, from, to, result, error;
    } cases[] = {
        {"617.25", "usd", "eur", "1234.50", ""}, // fiat keeps two decimals
        {"0.025", "usd", "eur", "0.05", ""},     // small fiat result: more digits, stripped
        {"3.125", "usd", "eth", "12.5", ""},     // crypto: stripped
        {"0.00000000075", "usd", "eth", "0.000000003", ""},
        {"-1e-25", "usd", "xbt", "0", ""}, // "-0" after stripping
        {"1,5", "usd", "EUR", "3.00", ""}, // decimal comma
        {"+2", "usd", "eur", "4.00", ""},
        {"-2", "usd", "eur", "-4.00", ""},
        {"-0", "usd", "eur", "0.00", ""}, // a negative zero is no negative result
        {"-0,0", "usd", "eth", "0", ""},
        {"1", "usd", "abc", "2", ""}, // coin through the "usd" entry
        {"1", "abc", "usd", "0.5", ""},
        {"  12.5  ", "eur", "usd", "6.25", ""},
        {"abc", "usd", "eur", "", "Amount must be a number"},
        {"   ", "usd", "eur", "", "Amount must be a number"},
        {"", "usd", "eur", "", "Amount must be a number"},
        {"1e999", "usd", "eur", "", "Amount is out of range"},
        {"1e308", "usd", "eur", "", "Amount is out of range"},
        {"1", "Xyz", "eur", "", "Unknown currency: Xyz"},
        {"1", "usd", " Qq$ ", "", "Unknown currency:  Qq$ "},
    };
    for (const auto& t : cases) {
        // Starts with leftover text, to show that a failed conversion empties the result.
        std::string result = "stale";
        EXPECT_EQ(c->convert(t.amount, t.from, t.to, result), t.error.empty()) << t.amount << " " << t.to;
        EXPECT_EQ(result, t.result) << t.amount << " " << t.to;
        EXPECT_EQ(c->error(), t.error) << t.amount << " " << t.to;
    }
}

// The calls build on one converter, and each new key replaces the former: the expected headers
// hold one key header at most. Keys and addresses are trimmed, and an address set by url() also
// loses its trailing slashes and wins over the host of the paid plan.
TEST_F(CurrencyTest, HostAndHeaders) {
    const auto c = make();
    EXPECT_EQ(c->host(), Currency::PUBLIC_HOST);
    EXPECT_EQ(c->headers(), (Currency::headers_t{{"Accept", "application/json"}}));
    c->key("", true); // no key: the paid plan stays off
    EXPECT_EQ(c->host(), Currency::PUBLIC_HOST);
    c->key(" demo ", false);
    EXPECT_EQ(c->headers(), (Currency::headers_t{{"Accept", "application/json"}, {"x-cg-demo-api-key", "demo"}}));
    c->key("paid", true);
    EXPECT_EQ(c->host(), Currency::PRO_HOST);
    EXPECT_EQ(c->headers(), (Currency::headers_t{{"Accept", "application/json"}, {"x-cg-pro-api-key", "paid"}}));
    c->url("  https://rates.test//  ");
    EXPECT_EQ(c->host(), "https://rates.test");
}

// need() names the next request, or gives an empty path when the data at hand will do. Its last
// argument says whether expired data is acceptable; it does not help when there is none.
TEST_F(CurrencyTest, NeedPlansRatesSearchesAndPrices) {
    const auto c = make();
    EXPECT_EQ(c->need("usd", "eur", false), kRates);
    EXPECT_EQ(c->need("usd", "eur", true), kRates); // nothing to be stale about
    c->ttl(-5);                                     // back to the default of 600 seconds
    fill(*c, {{"abc", 0.5}});
    // Both coins are known by id but have no price yet, which makes them candidates for a price
    // request.
    for (const std::string code : {"def", "ghi"})
        ASSERT_TRUE(
            c->load(kSearch + code, body(R"({"coins":[{"id":")" + code + R"(-id","symbol":")" + code + "\"}]}")));

    const struct {
        int64_t later;
        std::string from, to;
        bool stale;
        std::string path;
    } cases[] = {
        {0, "usd", "EUR", false, ""},
        {0, "US$", "eur", false, ""}, // an invalid code is never asked for
        {599, "usd", "eur", false, ""},
        {600, "usd", "eur", false, kRates}, // the table expired
        {600, "usd", "eur", true, ""},
        {0, "zzz", "qqq", false, kSearch + "zzz"},             // the first unknown code wins
        {0, "def", "eur", false, kPrice + "def-id" + kParams}, // found, not priced
        {0, "usd", "abc", false, ""},                          // fresh price
        // Asked for a moment ago, abc joins the batch behind the codes asked for, source first.
        {0, "ghi", "def", false, kPrice + "ghi-id,def-id,abc-id" + kParams},
        {0, "def", "ghi", false, kPrice + "def-id,ghi-id,abc-id" + kParams},
        {0, "abc", "def", false, kPrice + "def-id,ghi-id,abc-id" + kParams},
    };
    // Each row counts from the same start, so the clock also moves back between rows. What earlier
    // rows asked for stays remembered, which is why abc turns up in the later batches.
    const int64_t start = now;
    for (const auto& t : cases) {
        now = start + t.later;
        EXPECT_EQ(c->need(t.from, t.to, t.stale), t.path) << t.from << " " << t.to << " +" << t.later;
    }
    // Once the rates are fresh again, an expired price is asked for, unless stale will do.
    now = start + 700;
    ASSERT_TRUE(c->load(kRates, body(kRateBody)));
    // The price of abc dates from the start and is 700 seconds old, past the limit of 600, but
    // expired data is allowed here.
    EXPECT_EQ(c->need("abc", "usd", true), "");
    // The coin asked for leads the batch; the two others asked for recently follow it.
    EXPECT_EQ(c->need("abc", "usd", false), kPrice + "abc-id,def-id,ghi-id" + kParams);
}

// A code the service did not find is remembered for an hour: at 3599 seconds nothing is requested
// for it, at 3600 the search is planned again.
TEST_F(CurrencyTest, NeedSkipsRecentMisses) {
    const auto c = make();
    // Longer than the hour the test moves through; otherwise the expired rates would be requested
    // first and hide the search.
    c->ttl(100'000);
    fill(*c);
    ASSERT_TRUE(c->load(kSearch + "nope", body(R"({"coins":[]})")));
    ASSERT_EQ(c->misses().count("nope"), 1u);
    now += 3599;
    // An empty path does not promise a conversion: the code is still unknown, as the next lines
    // show.
    EXPECT_EQ(c->need("nope", "usd", false), "");
    std::string result;
    EXPECT_FALSE(c->convert("1", "Nope", "usd", result));
    EXPECT_EQ(c->error(), "Unknown currency: Nope");
    now += 1;
    EXPECT_EQ(c->need("nope", "usd", false), kSearch + "nope");
    // Planning the new search has removed the recorded miss.
    EXPECT_EQ(c->misses().count("nope"), 0u);
}

// A price request names the coins asked for first and fills up with recently used ones to a limit
// of 100.
TEST_F(CurrencyTest, PriceBatchHoldsAtMostHundredIds) {
    const auto c = make();
    // Keeps the rates valid over the day the clock moves, so that need() plans prices and not
    // rates.
    c->ttl(1'000'000);
    fill(*c);
    // 99 coins asked for within the last day, one asked for too long ago, two without a price.
    auto found = [&](const std::string& code) {
        ASSERT_TRUE(c->load(kSearch + code, body(R"({"coins":[{"id":")" + code + R"(","symbol":")" + code + "\"}]}")));
        // The coin just asked for must come first, whatever else joins the batch.
        ASSERT_TRUE(c->need(code, "usd", false).starts_with(kPrice + code)); // marks it used
    };
    found("old");
    // Exactly one day later, old already counts as unused.
    now += 86400;
    for (int i = 0; i < 99; ++i) found("c" + std::to_string(i));
    found("a");
    found("b");
    // There are 99 + 2 = 101 recent coins for 100 places, so a and b are followed by 98 of the
    // others.
    const std::string path = c->need("a", "b", false);
    ASSERT_TRUE(path.starts_with(kPrice + "a,b,")) << path;
    ASSERT_TRUE(path.ends_with(kParams));
    const std::string ids = path.substr(kPrice.size(), path.size() - kPrice.size() - kParams.size());
    std::vector<std::string> list;
    fmk.split(ids, ",", list);
    EXPECT_EQ(list.size(), 100u);
    EXPECT_EQ(std::count(list.begin(), list.end(), "old"), 0);
    // A set as large as the list proves that no id is named twice, although a and b are also
    // recently used.
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());

    // With room in the batch, a coin not asked for within a day still stays out.
    const auto e = make();
    fill(*e, {{"old", 1}});
    EXPECT_EQ(e->need("old", "usd", false), "");
    now += 86400;
    // Besides pricing x, this loads the rates again, which the step of a day has let expire.
    fill(*e, {{"x", 1}});
    ASSERT_TRUE(e->load(kSearch + "y", body(R"({"coins":[{"id":"y-id","symbol":"y"}]})")));
    // The unpriced y comes before x although x is the source: x has a fresh price and merely
    // joins.
    EXPECT_EQ(e->need("x", "y", false), kPrice + "y-id,x-id" + kParams);
}

// Separates the kinds of failure by message: text that does not parse, JSON of the wrong shape, a
// table without a usable rate, and an error reported by the service itself.
TEST_F(CurrencyTest, RateAnswers) {
    const auto c = make();
    // The 200,000 nested arrays are balanced, so depth alone is the problem; they must end in an
    // ordinary error and not exhaust the stack.
    const struct {
        std::string body, error;
    } failures[] = {
        {"", "Exchange rate service is unavailable"},
        {"<html>", "Exchange rate service is unavailable"},
        {"{} {}", "Exchange rate service is unavailable"},
        {std::string(200000, '[') + std::string(200000, ']'), "Exchange rate service returned an invalid response"},
        {"[]", "Exchange rate service returned an invalid response"},
        {"{}", "Exchange rate service returned no rates"},
        {R"({"rates":{"usd":{"value":0},"eur":{"value":"2"},"x$":{"value":3},"eth":5}})",
         "Exchange rate service returned no rates"},
        {R"({"status":{"error_code":429,"error_message":"rate limited"}})", "Exchange rate service: rate limited"},
        {R"({"error":"coin not found"})", "Exchange rate service: coin not found"},
        {R"({"error":{"code":1}})", "Exchange rate service returned no rates"}, // not a service error
    };
    // Messages show 40 characters of the body, since one of them is 400,000 long.
    for (const auto& t : failures) {
        EXPECT_FALSE(c->update(kRates, body(t.body))) << t.body.substr(0, 40);
        EXPECT_EQ(c->error(), t.error) << t.body.substr(0, 40);
    }
    EXPECT_FALSE(c->update("/api/v3/ping", body("{}")));
    EXPECT_EQ(c->error(), "Unknown exchange rate request");

    // A byte order mark in front and a newline behind must not disturb the parser.
    ASSERT_TRUE(c->update(kRates, body("\xEF\xBB\xBF" + std::string(kRateBody) + "\n")));
    EXPECT_EQ(c->ratesTime(), now);
    // The four entries include EUR, which is filed under its lowered code.
    ASSERT_EQ(c->rates().size(), 4u);
    EXPECT_TRUE(c->rates().at("usd").fiat);
    EXPECT_TRUE(c->rates().at("eur").fiat); // no "type": fiat
    EXPECT_FALSE(c->rates().at("eth").fiat);
    // A later answer without a usable rate leaves the table as it was.
    now += 10;
    EXPECT_FALSE(c->update(kRates, body(R"({"rates":{"usd":{"value":-1}}})")));
    EXPECT_EQ(c->rates().size(), 4u);
    // The time must stay as well: were it set to now, the old rates would count as fresh.
    EXPECT_EQ(c->ratesTime(), now - 10);
}

// Fixes how one coin is chosen from a search answer. A matching symbol with the best market rank
// wins, any rank beats none, and ties go to the first listed. Without a matching symbol an equal
// id is preferred to an equal name. Ids with capitals, blanks or no characters are passed over, as
// is an entry that is no object.
TEST_F(CurrencyTest, SearchAnswers) {
    const struct {
        std::string query, coins, id; // id "" records a miss
    } cases[] = {
        {"abc", R"([{"id":"a10","symbol":"ABC","market_cap_rank":10},{"id":"a3","symbol":"abc","market_cap_rank":3}])",
         "a3"},
        {"abc", R"([{"id":"first","symbol":"abc"},{"id":"second","symbol":"abc"}])", "first"},
        {"abc",
         R"([{"id":"unranked","symbol":"abc","market_cap_rank":null},{"id":"ranked","symbol":"abc","market_cap_rank":900}])",
         "ranked"},
        {"abc", R"([{"id":"by-name","symbol":"x","name":"ABC"},{"id":"abc","symbol":"y"}])", "abc"},
        {"abc", R"([{"id":"zz","symbol":"q","name":"Abc"},{"id":"yy","name":"abc"}])", "zz"},
        {"abc", R"([{"id":"Upper","symbol":"abc"},{"id":"with blank","symbol":"abc"},{"id":"","symbol":"abc"},7])", ""},
        {"abc", R"([])", ""},
        {"abc", R"({})", ""},
    };
    // Each row gets a new converter, because the rows share one query and a coin found earlier
    // would blur the result.
    for (const auto& t : cases) {
        const auto c = make();
        ASSERT_TRUE(c->update(kSearch + t.query, body(R"({"coins":)" + t.coins + "}"))) << t.coins;
        if (t.id.empty()) {
            EXPECT_EQ(c->coins().count(t.query), 0u) << t.coins;
            // at() throws when the entry is lacking, so this checks both that the miss exists and
            // when it was recorded.
            EXPECT_EQ(c->misses().at(t.query), now) << t.coins;
        } else {
            EXPECT_EQ(c->coins().at(t.query).id, t.id) << t.coins;
        }
    }
    const auto c = make();
    // Finding nothing is a valid answer and therefore a success, unlike a body that cannot be
    // parsed.
    EXPECT_TRUE(c->update(kSearch + "abc", body("{}"))); // no "coins" at all
    EXPECT_EQ(c->misses().count("abc"), 1u);
}

// The request path tells which coins the answer should have covered. A coin named there without a
// usable price, here def with 0, is removed and recorded as a miss.
TEST_F(CurrencyTest, PriceAnswerDropsCoinsItLacks) {
    const auto c = make();
    fill(*c, {{"abc", 1}, {"def", 1}, {"ghi", 1}});
    // Sets the new dates apart from those written by fill().
    now += 50;
    ASSERT_TRUE(c->update(kPrice + "abc-id,def-id" + kParams, body(R"({"abc-id":{"usd":0.25},"def-id":{"usd":0}})")));
    EXPECT_EQ(c->coins().at("abc").usd, 0.25);
    EXPECT_EQ(c->coins().at("abc").date, now);
    EXPECT_EQ(c->coins().count("def"), 0u);
    EXPECT_EQ(c->misses().at("def"), now);
    EXPECT_EQ(c->coins().at("ghi").date, now - 50); // not asked for
}

// The service may repeat the key in its own message; the error text must then show asterisks in
// its place.
TEST_F(CurrencyTest, KeyNeverReachesErrors) {
    const auto c = make();
    c->key("s3cr3t-key", false);
    EXPECT_FALSE(c->update(kRates, body(R"({"error":"invalid key s3cr3t-key"})")));
    EXPECT_EQ(c->error(), "Exchange rate service: invalid key ***");
}

// TEMP comes before TMPDIR and the current directory is the last resort. An empty variable counts
// as unset, and a trailing slash is not doubled.
TEST_F(CurrencyTest, DefaultCachePath) {
    const auto c = make();
    const struct {
        const char *temp, *tmpdir;
        std::string path;
    } cases[] = {
        {nullptr, nullptr, "./ezo-currency.json"},     {"", "", "./ezo-currency.json"},
        {"/var/t/", "/x", "/var/t/ezo-currency.json"}, {"", "/x", "/x/ezo-currency.json"},
        {"/", nullptr, "/ezo-currency.json"},
    };
    for (const auto& t : cases) {
        for (const auto& [name, value] : {std::pair{"TEMP", t.temp}, std::pair{"TMPDIR", t.tmpdir}})
            value ? setenv(name, value, 1) : unsetenv(name);
        // The same converter is asked in each row, so the path has to be worked out at the call
        // and not once at construction.
        EXPECT_EQ(c->cache(), t.path);
    }
}

// Without a file there is nobody to exclude, so lease() grants the work without holding any lock.
TEST_F(CurrencyTest, BlankCachePathSwitchesFilesOff) {
    const auto c = make();
    c->cache("   ");
    EXPECT_TRUE(c->lease());
    EXPECT_FALSE(c->holdsLock());
    fill(*c);
    EXPECT_TRUE(c->cacheFile().empty());
}

// Follows the lock through one refresh: need() takes it together with the request it plans, and it
// is gone once the answers are loaded. A second converter then works from the file alone.
TEST_F(CurrencyTest, CacheRoundTripAndLock) {
    const std::string path = dir.file("rates.json");
    {
        const auto c = make();
        c->cache("  " + path + " ");
        EXPECT_EQ(c->need("usd", "eur", false), kRates);
        EXPECT_TRUE(c->holdsLock());
        EXPECT_TRUE(fsys::exists(path + ".lock"));
        fill(*c, {{"abc", 0.07}});
        EXPECT_FALSE(c->holdsLock());
        EXPECT_FALSE(fsys::exists(path + ".lock"));
    }
    // The owner may read and write the file, and nobody else has any access.
    EXPECT_EQ(fsys::status(path).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
    // One directory entry, the cache itself, also rules out a leftover lock.
    EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 1); // no temp left

    const auto d = make();
    d->cache(path);
    // An empty path means that rates, coin and price all came from the file, still fresh because
    // the clock has not moved.
    EXPECT_EQ(d->need("usd", "abc", false), "");
    std::string result;
    ASSERT_TRUE(d->convert("1", "abc", "usd", result));
    EXPECT_EQ(result, "0.07");
    EXPECT_EQ(d->rates().at("eth").value, 4);
    EXPECT_FALSE(d->rates().at("eth").fiat);
    EXPECT_EQ(d->ratesTime(), now);
}

// A lock left by someone else is respected while fresh, here at about 5 seconds, and taken over
// once stale, at about 25.
TEST_F(CurrencyTest, LockStaleness) {
    const std::string path = dir.file("c.json");
    put(path + ".lock", "");
    now = wallClock(); // the lock file's age is measured against its modification time
    const auto c = make();
    c->cache(path);
    now += 5;
    EXPECT_FALSE(c->lease());
    EXPECT_FALSE(c->holdsLock());
    now += 20;
    EXPECT_TRUE(c->lease());
    EXPECT_TRUE(c->holdsLock());
    // Giving the lock back removes its file, including one that was taken over.
    c->release();
    EXPECT_FALSE(fsys::exists(path + ".lock"));
}

// After a failed request the lock file stays although its maker no longer holds it. Others thereby
// wait 20 seconds before asking the same service again.
TEST_F(CurrencyTest, FailedLoadLeavesLockForOthers) {
    const std::string path = dir.file("c.json");
    now = wallClock();
    auto a = make();
    a->cache(path);
    ASSERT_EQ(a->need("usd", "eur", false), kRates);
    // An empty body stands for a request that got no answer.
    EXPECT_FALSE(a->load(kRates, {}));
    EXPECT_FALSE(a->holdsLock());
    a.reset(); // would remove a lock it still held
    EXPECT_TRUE(fsys::exists(path + ".lock"));
    // Ages count from the lock's own second, which the clock may have passed meanwhile.
    struct stat lock {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &lock), 0);
    now = lock.st_mtim.tv_sec;
    const auto b = make();
    b->cache(path);
    // At 19 seconds the lock still holds others off; at 20 it may be taken over.
    now += 19;
    EXPECT_FALSE(b->lease());
    now += 1;
    EXPECT_TRUE(b->lease());
}

// Old rates remain usable when the service fails, provided the caller accepts expired data.
TEST_F(CurrencyTest, ExpiredTableServesWhileRefreshFails) {
    const auto c = make();
    c->cache(dir.file("c.json"));
    fill(*c, {{"abc", 0.5}});
    now += 4000;
    // 4000 seconds exceed the default limit of 600, so the rates are due before anything else.
    EXPECT_EQ(c->need("usd", "abc", false), kRates);
    EXPECT_FALSE(c->load(kRates, body("oops")));
    EXPECT_EQ(c->need("usd", "abc", true), "");
    std::string result;
    EXPECT_TRUE(c->convert("2", "usd", "eur", result));
    EXPECT_EQ(result, "4.00");
    // Another process holds a fresh lock: the expired table is used without asking.
    now = wallClock();
    // The lock left by the failed load above plays the other process's part. At about 5 seconds of
    // age it is still fresh, while the rates in the file have long expired.
    const auto d = make();
    d->cache(dir.file("c.json"));
    now += 5;
    EXPECT_EQ(d->need("usd", "eur", false), "");
    EXPECT_FALSE(d->holdsLock());
}

// The rows run on one converter and add up: each expectation is the state after all files so far.
// The value t + 7, set by the third row, therefore stays to the end.
TEST_F(CurrencyTest, MergeRules) {
    const std::string path = dir.file("c.json");
    const auto c = make();
    c->cache(path);
    // fill() never calls need(), so abc starts with a last use of 0.
    fill(*c, {{"abc", 0.5}});
    // Both the table and the coin carry this date. A file dated t is not newer and changes
    // nothing, while t + 5 is new enough to replace the table.
    const int64_t t = now;
    const struct {
        std::string file;
        double eur, abcUsd;
        int64_t abcUsed;
        bool missZzz;
    } cases[] = {
        // Not newer: the table stays.
        {R"({"date":)" + std::to_string(t) + R"(,"rates":{"eur":{"value":9,"fiat":true}}})", 2, 0.5, 0, false},
        // Newer, but no valid rate.
        {R"({"date":)" + std::to_string(t + 5) + R"(,"rates":{"eur":{"value":9},"usd":{"value":0,"fiat":true}}})", 2,
         0.5, 0, false},
        // An older coin changes only "used", and only upwards.
        {R"({"coins":{"abc":{"id":"other","usd":9,"date":1,"used":)" + std::to_string(t + 7) + "}}}", 2, 0.5, t + 7,
         false},
        {R"({"coins":{"abc":{"id":"other","usd":9,"date":1,"used":3}}})", 2, 0.5, t + 7, false},
        // A newer coin replaces the price; a miss of a known coin is ignored.
        {R"({"coins":{"abc":{"id":"abc-id","usd":0.75,"date":)" + std::to_string(t + 9) +
             R"(}},"unknown":{"abc":5,"zzz":4}})",
         2, 0.75, t + 7, true},
        {R"({"date":)" + std::to_string(t + 5) + R"(,"rates":{"EUR":{"value":9,"fiat":true}}})", 9, 0.75, t + 7, true},
        {"[]", 9, 0.75, t + 7, true},
        {"", 9, 0.75, t + 7, true},
    };
    for (const auto& k : cases) {
        put(path, k.file);
        c->reread();
        EXPECT_EQ(c->rates().at("eur").value, k.eur) << k.file;
        EXPECT_EQ(c->coins().at("abc").usd, k.abcUsd) << k.file;
        EXPECT_EQ(c->coins().at("abc").used, k.abcUsed) << k.file;
        EXPECT_EQ(c->misses().count("zzz") == 1, k.missZzz) << k.file;
        EXPECT_EQ(c->misses().count("abc"), 0u) << k.file;
    }
    // Even the list and the empty file are passed over without a log line.
    EXPECT_TRUE(log.lines().empty());
}

// The cache is recognised as changed by its modification time, down to the nanosecond, even when
// its size is the same.
TEST_F(CurrencyTest, ChangedFileIsMergedOnceEvenAtTheSameSize) {
    const std::string path = dir.file("c.json");
    const auto a = make();
    a->cache(path);
    fill(*a, {{"abc", 0.5}});
    const std::string before = slurp(path);
    // Same size, other content: the modification time tells.
    std::string changed = before;
    // The first 0.5 in the file belongs to abc; none of the other rates contains it.
    const size_t at = changed.find("0.5");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 3, "0.6");
    // The price counts only with a newer date, so the coin's date goes up by one second. The
    // search starts behind its id to leave the date of the table alone.
    const size_t date = changed.find(std::to_string(now), changed.find("abc-id"));
    changed.replace(date, std::to_string(now).size(), std::to_string(now + 1));
    ASSERT_EQ(changed.size(), before.size());
    const auto seen = fsys::last_write_time(path);
    put(path, changed);
    // Moves the time on by the smallest step, so that a comparison in whole seconds would miss the
    // change.
    fsys::last_write_time(path, seen + std::chrono::nanoseconds(1));
    a->read();
    EXPECT_EQ(a->coins().at("abc").usd, 0.6);
}

// A converter that read the file before another process added a coin must keep that coin when it
// writes its own.
TEST_F(CurrencyTest, TwoProcessesMergeTheirCoins) {
    const std::string path = dir.file("c.json");
    {
        const auto seed = make();
        seed->cache(path);
        fill(*seed);
    }
    const auto parent = make();
    parent->cache(path);
    parent->read(); // both know the rates before either adds a coin
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Currency other(&fmk, nullptr, [this] { return now; });
        other.cache(path);
        other.read();
        const bool done = other.load(kSearch + "def", body(R"({"coins":[{"id":"def-id","symbol":"def"}]})"));
        // _Exit runs no destructors, so the child does not remove the temporary directory its
        // parent still uses.
        std::_Exit(done ? 0 : 1);
    }
    int status = 0;
    // Waiting here fixes the order: def is in the file before the parent, which has not seen it,
    // adds abc.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(parent->load(kSearch + "abc", body(R"({"coins":[{"id":"abc-id","symbol":"abc"}]})")));

    const auto reader = make();
    reader->cache(path);
    reader->read();
    EXPECT_EQ(reader->coins().at("abc").id, "abc-id");
    EXPECT_EQ(reader->coins().at("def").id, "def-id");
    EXPECT_EQ(reader->rates().size(), 4u);
}

// Eight processes write to one cache at nearly the same moment, and none may lose another's coin.
// Each child plans and loads a coin of its own; the parent checks the file afterwards.
TEST_F(CurrencyTest, EightProcessesAddingCoinsKeepEveryCoin) {
    const std::string path = dir.file("c.json");
    {
        const auto seed = make();
        seed->cache(path);
        fill(*seed);
    }
    constexpr int kProcesses = 8;
    // The pipe carries no data. Reading from it blocks until the last write end is closed, which
    // releases all children together.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60); // a watchdog: a child that hangs dies
            // The child inherits a write end too; kept open, it would make its own read wait
            // forever.
            close(gate[1]);
            char byte = 0;
            (void)!::read(gate[0], &byte, 1); // every child starts when the gate closes
            const std::string code = "coin" + std::to_string(i);
            Currency mine(&fmk, nullptr, [this] { return now; });
            mine.cache(path);
            // The rates come from the seeded file, so the search for the child's own coin must be
            // the next request.
            const std::string needed = mine.need("usd", code, false);
            const bool done =
                needed == kSearch + code &&
                mine.load(needed, body(R"({"coins":[{"id":")" + code + R"(-id","symbol":")" + code + "\"}]}"));
            std::_Exit(done ? 0 : 1);
        }
        children.push_back(child);
    }
    close(gate[0]);
    // Closes the parent's write end, the last one once each child has closed its own, and so
    // starts them all.
    close(gate[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // An EXPECT and not an ASSERT, so that the remaining children are still waited for after
        // one has failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto reader = make();
    reader->cache(path);
    reader->read();
    for (int i = 0; i < kProcesses; ++i) {
        const std::string code = "coin" + std::to_string(i);
        EXPECT_TRUE(reader->coins().contains(code)) << code << "\n" << slurp(path);
    }
    EXPECT_FALSE(fsys::exists(path + ".lock"));
}

// A lock held elsewhere does not stop a conversion. The answer is used in memory, while the cache
// and the foreign lock stay untouched.
TEST_F(CurrencyTest, BusyLockLeavesTheFileToItsHolder) {
    const std::string path = dir.file("c.json");
    {
        const auto seed = make();
        seed->cache(path);
        fill(*seed);
    }
    const std::string before = slurp(path);
    put(path + ".lock", ""); // another process is at work (the clock makes the lock fresh)
    const auto c = make();
    c->cache(path);
    // Unlike expired rates, an unknown coin has no older value to fall back on, so it is requested
    // in spite of the lock.
    EXPECT_EQ(c->need("usd", "abc", false), kSearch + "abc");
    EXPECT_FALSE(c->holdsLock());
    EXPECT_TRUE(c->load(kSearch + "abc", body(R"({"coins":[{"id":"abc-id","symbol":"abc"}]})")));
    EXPECT_EQ(c->coins().at("abc").id, "abc-id"); // the answer serves this run
    EXPECT_EQ(slurp(path), before);
    EXPECT_TRUE(fsys::exists(path + ".lock"));
    EXPECT_TRUE(logged("is busy"));
}

// An unusable cache path costs the caching but not the conversion; each case has to leave a line
// in the log.
TEST_F(CurrencyTest, UnusableCacheFiles) {
    // A link in place of the cache file is not followed.
    const std::string target = dir.file("target.json");
    const auto seed = make();
    seed->cache(target);
    fill(*seed, {{"abc", 0.5}});
    const std::string link = dir.file("link.json");
    fsys::create_symlink(target, link);
    const auto c = make();
    c->cache(link);
    c->read();
    // The target holds valid rates, so an empty table shows that the link itself was turned down.
    EXPECT_TRUE(c->rates().empty());
    EXPECT_TRUE(logged("is ignored"));

    // A directory that does not exist: no lock, no file, but the conversion still works.
    log.clear();
    const auto d = make();
    d->cache(dir.file("missing/c.json"));
    // The lock cannot be created here, yet the work is granted; otherwise a wrong path would block
    // all requests.
    EXPECT_TRUE(d->lease());
    EXPECT_FALSE(d->holdsLock());
    fill(*d);
    // The log was cleared after the link case, so this line comes from the missing directory.
    EXPECT_TRUE(logged("failed"));
    std::string result;
    EXPECT_TRUE(d->convert("1", "usd", "eur", result));
}

// Answers by request path, recording what was asked.
class CannedService : public orvel::RateFetcher {
public:
    explicit CannedService(std::map<std::string, std::string> answers) : answers(std::move(answers)) {}

    // Looks the answer up by the part from /api/ onwards, whatever the host. An unlisted path
    // gives an empty body, which the converter treats as an unavailable service.
    std::vector<char> get(const std::string& url, const Currency::headers_t& headers) override {
        urls.push_back(url);
        sent = headers;
        // When the address has no such part, find() gives npos; min() cuts that to the length, so
        // substr() returns an empty string and does not throw.
        const std::string path = url.substr(std::min(url.find("/api/"), url.size()));
        const auto found = answers.find(path);
        return found == answers.end() ? std::vector<char>() : body(found->second);
    }

    std::map<std::string, std::string> answers;
    std::vector<std::string> urls;
    // Holds the headers of the last request alone, while urls keeps the whole sequence.
    Currency::headers_t sent;
};

// The currency road over a canned service; stdout is captured.
class CurrencyRoadTest : public CurrencyTest {
protected:
    // `section` adds members to the configuration's "currency" section.
    int run(CannedService& service, const std::string& input, std::vector<std::string> args, std::string& out,
            const std::string& section = "") {
        // Configuration and cache keep their names within one test, so a second run starts with
        // what the first one cached.
        const std::string config = dir.file("config.json");
        // The extra members follow the cache entry directly, so a section has to begin with its
        // own comma.
        put(config, R"({"currency":{"cache":")" + dir.file("rates.json") + "\"" + section + "}}");
        // The program name, command and configuration go in front of the test's own options, as on
        // a real command line.
        args.insert(args.begin(), {"/usr/bin/ezo", "--currency", "--config=" + config});
        std::vector<const char*> argv;
        // The pointers refer to the strings in args, which must not change from here on.
        for (const auto& a : args) argv.push_back(a.c_str());
        orvel::Env env("EZO", "text", &fmk, &log);
        env.init(argv.data(), argv.size());
        env.filename(config);
        qel::FS files(&fmk, &log);
        qel::Chrono chrono(&fmk);
        orvel::Road road;
        road.fmk = &fmk;
        road.log = &log;
        road.fs = &files;
        road.chrono = &chrono;
        road.env = &env;
        road.input = input;
        // Capturing starts right before the command and ends right after it, so out holds nothing
        // but its output.
        testing::internal::CaptureStdout();
        const int code = orvel::roads::currency(road, service);
        out = testing::internal::GetCapturedStdout();
        return code;
    }
};

// An empty cache needs three requests in a fixed order: the rates, the search for the unknown
// code, then the price of the id it found. At 0.5 usd for one abc, 3 usd give 6.
TEST_F(CurrencyRoadTest, EmptyCacheFetchesRatesSearchAndPrice) {
    CannedService service({
        {kRates, kRateBody},
        {kSearch + "abc", R"({"coins":[{"id":"abc-id","symbol":"abc"}]})"},
        {kPrice + "abc-id" + kParams, R"({"abc-id":{"usd":0.5}})"},
    });
    std::string out;
    EXPECT_EQ(run(service, " 3 ", {"--from=usd", "--to=ABC", "--apiKey=k3y"}, out), 0);
    EXPECT_EQ(out, "6\n");
    const std::string host(Currency::PUBLIC_HOST);
    EXPECT_EQ(service.urls,
              (std::vector<std::string>{host + kRates, host + kSearch + "abc", host + kPrice + "abc-id" + kParams}));
    EXPECT_EQ(service.sent.count("x-cg-demo-api-key"), 1u);
    EXPECT_FALSE(logged("k3y"));
    EXPECT_FALSE(fsys::exists(dir.file("rates.json.lock")));

    // The next run answers from the cache alone.
    service.urls.clear();
    EXPECT_EQ(run(service, "1", {"--from=abc", "--to=eur"}, out), 0);
    // The cached values suffice: 1 abc is 0.5 usd, which is 1 eur, printed with two decimals as a
    // fiat amount.
    EXPECT_EQ(out, "1.00\n");
    EXPECT_TRUE(service.urls.empty());
}

// Key and plan belong together and come from the same source. A key given as an option is used
// with the option's plan, a configured key with the configured plan; the last row shows --apiPro
// having no effect on a configured key.
TEST_F(CurrencyRoadTest, KeyAndPlanFromOptionsOrConfiguration) {
    const struct {
        std::vector<std::string> args;
        std::string section;
        std::string host, header, key; // header "" when no key is sent
    } cases[] = {
        {{}, "", std::string(Currency::PUBLIC_HOST), "", ""},
        {{"--apiKey=opt"}, "", std::string(Currency::PUBLIC_HOST), "x-cg-demo-api-key", "opt"},
        {{"--apiKey=opt", "--apiPro=false"}, "", std::string(Currency::PUBLIC_HOST), "x-cg-demo-api-key", "opt"},
        {{"--apiKey=opt", "--apiPro"}, "", std::string(Currency::PRO_HOST), "x-cg-pro-api-key", "opt"},
        // The option's key wins, and the configured plan is not consulted for it.
        {{"--apiKey=opt"},
         R"(,"apiKey":"conf","apiPro":true)",
         std::string(Currency::PUBLIC_HOST),
         "x-cg-demo-api-key",
         "opt"},
        {{}, R"(,"apiKey":"conf","apiPro":true)", std::string(Currency::PRO_HOST), "x-cg-pro-api-key", "conf"},
        {{"--apiPro"}, R"(,"apiKey":"conf")", std::string(Currency::PUBLIC_HOST), "x-cg-demo-api-key", "conf"},
    };
    for (const auto& t : cases) {
        CannedService service({{kRates, kRateBody}});
        std::string out;
        std::vector<std::string> args = t.args;
        args.insert(args.end(), {"--from=usd", "--to=abc"});
        // The service knows the rates but not abc, so each run ends with exit code 1 after two
        // requests. That is enough to see the host and the headers.
        EXPECT_EQ(run(service, "1", args, out, t.section), 1) << t.section; // no answer for the search
        ASSERT_FALSE(service.urls.empty()) << t.section;
        EXPECT_EQ(service.urls.front(), t.host + kRates) << t.section;
        Currency::headers_t sent{{"Accept", "application/json"}};
        if (!t.header.empty()) sent.emplace(t.header, t.key);
        // Compares the complete headers, so a second key header or one of the wrong plan would
        // show.
        EXPECT_EQ(service.sent, sent) << t.section;
        // The failed search left its lock behind for others; the next case starts afresh.
        std::filesystem::remove(dir.file("rates.json"));
        std::filesystem::remove(dir.file("rates.json.lock"));
    }
}

// An error from the service ends the run at once: nothing on standard output, its message in the
// log and no further request.
TEST_F(CurrencyRoadTest, ServiceErrorEndsTheRun) {
    CannedService service({{kRates, R"({"status":{"error_message":"Throttled"}})"}});
    std::string out;
    EXPECT_EQ(run(service, "1", {"--from=usd", "--to=eur"}, out), 1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(logged("Exchange rate service: Throttled"));
    EXPECT_EQ(service.urls.size(), 1u);
}

} // namespace
