#pragma once
// orvel::Currency: converts an amount between fiat currencies and coins at the rate service's
// rates. Every value is held against the base of the service's exchange-rate table: a rate is
// how many units of a currency one unit of the base is worth; a coin found by search carries a
// US-dollar price and reaches the base through the table's "usd" entry.
//
// The three tables (rates, coins, codes a search could not resolve) are mirrored in a JSON cache
// file that every process of the program shares: a lock file beside it lets one process at a
// time fetch and rewrite, and each rewrite merges what others wrote first. `need` names the
// service request still missing; the caller performs it and hands the answer to `load`.
// Nothing here touches the network. One thread per object; nothing is raised to the caller.

#include "sys/fs.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {
class Framework;
class Log;
} // namespace qel

namespace orvel {

class Currency {
public:
    struct Rate {
        bool fiat = true; // false for entries the service marks as crypto
        double value = 0; // units of this currency per unit of the base, > 0
    };
    struct Coin {
        std::string id;   // the service's id, used in price queries
        double usd = 0;   // price of one coin in US dollars; 0 while unknown
        int64_t date = 0; // when the price was fetched; 0 never
        int64_t used = 0; // when the coin was last asked for
    };

    using headers_t = std::multimap<std::string, std::string>;
    // The present time in whole seconds since 1970-01-01 UTC.
    using clock_t = std::function<int64_t()>;

    // Request paths of the rate service.
    static constexpr std::string_view CURRENCY_RATES = "/api/v3/exchange_rates";
    static constexpr std::string_view CURRENCY_SEARCH = "/api/v3/search?query=";
    static constexpr std::string_view CURRENCY_PRICE = "/api/v3/simple/price?ids=";
    static constexpr std::string_view CURRENCY_PRICE_PARAMS = "&vs_currencies=usd&precision=full";
    // Base addresses of the free and the paid plan.
    static constexpr std::string_view PUBLIC_HOST = "https://api.coingecko.com";
    static constexpr std::string_view PRO_HOST = "https://pro-api.coingecko.com";

    // Without a clock the system clock is used.
    Currency(const qel::Framework* fmk, const qel::Log* log, clock_t clock = {});
    ~Currency();
    Currency(const Currency&) = delete;
    Currency& operator=(const Currency&) = delete;

    // Settings and conversion.
    // The normalised code (trimmed, lower case, at most 64 of a-z 0-9 - . _), or "".
    std::string symbol(const std::string& text) const;
    // The value of a normalised code against the base, 0 when unknown.
    double rate(const std::string& code, bool& fiat) const;
    // True with the formatted amount in result, else false with the reason in error().
    bool convert(const std::string& amount, const std::string& from, const std::string& to, std::string& result);
    void ttl(int64_t seconds);
    void url(const std::string& text);
    void key(const std::string& text, bool pro);
    const std::string& error() const noexcept { return lastError; }

    // The cache file and its lock. An empty path switches both off.
    void cache(const std::string& path);
    // "TEMP", else "TMPDIR", else ".", followed by "/ezo-currency.json".
    std::string cache() const;
    // True when this object may go on as the writer; false while another holds a fresh lock.
    bool lease();
    // `lease`, trying again for a short while when another process holds the lock.
    bool awaitLease();
    void release();
    // Merges the file when it changed since this object last saw it; reread() merges anyway.
    void read();
    void reread();
    // Merges the file, then replaces it with the tables. The caller holds the lease.
    void write();

    // The rate service.
    // The request path still needed, or "" when the tables can answer. With stale set, an
    // expired table or price counts as an answer and no lock is taken.
    std::string need(const std::string& from, const std::string& to, bool stale);
    std::string host() const;
    headers_t headers() const;
    // Applies an answer and persists it; false with the reason in error().
    bool load(const std::string& path, const std::vector<char>& body);
    bool update(const std::string& path, const std::vector<char>& body);
    // True when the parsed answer is an error answer of the service (reason in error()).
    bool failed(const rapidjson::Document& doc);

    // Read-only views.
    const std::unordered_map<std::string, Rate>& rates() const noexcept { return rateTable; }
    const std::unordered_map<std::string, Coin>& coins() const noexcept { return coinTable; }
    const std::unordered_map<std::string, int64_t>& misses() const noexcept { return missTable; }
    int64_t ratesTime() const noexcept { return ratesDate; }
    bool holdsLock() const noexcept { return locked; }
    const std::string& cacheFile() const noexcept { return cachePath; }

private:
    int64_t now() const;
    // Forgets the file's known state so that the next read merges it.
    void forget() noexcept { fileTime = fileSize = 0; }
    // `lease` when a file is configured and this object holds no lock; true otherwise.
    bool leaseIfNeeded();
    bool updateRates(const rapidjson::Document& doc, int64_t time);
    void updateSearch(const rapidjson::Document& doc, const std::string& query, int64_t time);
    void updatePrices(const rapidjson::Document& doc, const std::string& ids, int64_t time);
    // The tables as the cache file's compact JSON text.
    std::string serialise() const;
    void merge(const rapidjson::Document& doc);
    void critical(const char* text) const;

    bool pro = false;
    std::string serviceKey;
    std::string baseUrl;
    std::string lastError;
    std::string cachePath;
    bool locked = false;
    int64_t fileTime = 0; // modification time (nanoseconds) of the file as last read or written
    int64_t fileSize = 0;
    int64_t ttlSeconds = 600;
    int64_t ratesDate = 0;
    std::unordered_map<std::string, Rate> rateTable;
    std::unordered_map<std::string, Coin> coinTable;
    std::unordered_map<std::string, int64_t> missTable;
    qel::FS fs;
    clock_t clock;
    const qel::Framework* fmk;
    const qel::Log* log;
};

} // namespace orvel
