// The rate-service side of orvel::Currency: which request is still needed, where it goes, and
// how its answer reaches the tables.
#include "app/currency.hpp"
#include "app/currency/json.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_set>

namespace orvel {

namespace {

using currency::member;
using currency::text;

using transform_t = qel::Framework::transform_t;

// A code a search could not resolve is not searched again for this long (seconds).
constexpr int64_t kMissPeriod = 3600;
// A coin asked for within this many seconds joins later price batches.
constexpr int64_t kUsedPeriod = 86399;
// Most ids in one price query.
constexpr size_t kBatchLimit = 100;
// A search that would grow either table beyond this empties both first.
constexpr size_t kTableLimit = 999;
// Largest answer body that is parsed.
constexpr size_t kBodyLimit = size_t{32} * 1024 * 1024;
// Longest service error text that is repeated.
constexpr size_t kMessageLimit = 512;

// The added commas make only whole ids match: "coin" is not found in "bitcoin,ether", because
// ",coin," does not occur in ",bitcoin,ether,".
bool listed(const std::string& ids, const std::string& id) {
    return ("," + ids + ",").find("," + id + ",") != std::string::npos;
}

} // namespace

bool Currency::leaseIfNeeded() {
    if (cachePath.empty() || locked) return true;
    return lease();
}

// Names one request at a time, and the caller asks again after each `load`. Starting from empty
// tables, a coin takes three rounds: the rates, a search for its id, then its price, after which
// the answer is "". A lock taken on the way stays held with the returned path until `load` ends
// it.
std::string Currency::need(const std::string& from, const std::string& to, bool stale) {
    try {
        read();
        const int64_t time = now();
        if (rateTable.empty()) {
            // The outcome is ignored on purpose: with no rates at all nothing can be converted, so
            // the request is made even while another process holds the lock.
            if (!stale) leaseIfNeeded();
            return std::string(CURRENCY_RATES);
        }
        // With a lifetime of 600 seconds, rates fetched at 1000 serve through 1599 and are expired
        // at 1600.
        if (!stale && time - ratesDate >= ttlSeconds) {
            // Another process is refreshing: the expired table serves meanwhile.
            if (leaseIfNeeded()) {
                // Another process may have refreshed the file between the first read and this
                // lease. Looking again under the lock avoids a second fetch, and the lock is given
                // back if the rates turn out to be fresh.
                reread();
                if (time - ratesDate >= ttlSeconds) return std::string(CURRENCY_RATES);
                release();
            }
        }

        std::string ids;
        // An invalid code is skipped here without a request; `convert` later reports it as an
        // unknown currency.
        for (const std::string& code : {symbol(from), symbol(to)}) {
            if (code.empty() || rateTable.contains(code)) continue;
            // A miss 3599 seconds old still suppresses the search, so the code stays unknown; at
            // 3600 it is forgotten and searched again.
            if (const auto miss = missTable.find(code); miss != missTable.end()) {
                if (time - miss->second < kMissPeriod) continue;
                missTable.erase(miss);
            }
            auto coin = coinTable.find(code);
            if (coin == coinTable.end()) {
                if (!stale) leaseIfNeeded();
                return std::string(CURRENCY_SEARCH) + code;
            }
            // Set even when the cached price is still good, because this time decides whether the
            // coin joins later price batches.
            coin->second.used = time;
            if (coin->second.usd > 0) {
                // A coin with a price of 0 skips this block and goes straight into the query, as
                // it has no old price to fall back on.
                if (stale || time - coin->second.date < ttlSeconds) continue;
                if (!leaseIfNeeded()) continue; // the old price serves
                reread();
                coin = coinTable.find(code); // a merge never removes, but may rehash
                if (time - coin->second.date < ttlSeconds) {
                    release();
                    continue;
                }
            }
            // Two codes can resolve to the same id, which must be asked for only once.
            if (!listed(ids, coin->second.id)) ids += (ids.empty() ? "" : ",") + coin->second.id;
        }
        if (ids.empty()) return {};

        std::unordered_set<std::string> batch;
        // Splits the list at its commas. For "a,b" the starts are 0 and 2; after the last id the
        // start becomes 4, past the length of 3, which ends the loop.
        for (size_t start = 0; start <= ids.size();) {
            const size_t comma = std::min(ids.find(',', start), ids.size());
            batch.insert(ids.substr(start, comma - start));
            start = comma + 1;
        }
        for (const auto& [code, coin] : coinTable) {
            // Fills the query with other recently used coins, so that one request refreshes them
            // as well. The ids asked for are already in `batch` and count towards the limit of
            // 100.
            if (batch.size() >= kBatchLimit) break;
            if (coin.id.empty() || time - coin.used > kUsedPeriod || batch.contains(coin.id)) continue;
            batch.insert(coin.id);
            ids += "," + coin.id;
        }
        return std::string(CURRENCY_PRICE) + ids + std::string(CURRENCY_PRICE_PARAMS);
    } catch (const std::exception& e) {
        critical(e.what());
        // After a failure nothing is requested, and the caller converts with whatever the tables
        // hold.
        return {};
    }
}

std::string Currency::host() const {
    if (!baseUrl.empty()) return baseUrl;
    return std::string(pro ? PRO_HOST : PUBLIC_HOST);
}

Currency::headers_t Currency::headers() const {
    headers_t result{{"Accept", "application/json"}};
    // The header's name depends on the plan, just as `host` does; without a key no such header is
    // sent.
    if (!serviceKey.empty()) result.emplace(pro ? "x-cg-pro-api-key" : "x-cg-demo-api-key", serviceKey);
    return result;
}

// The tables take the answer before the lock is sought, so a busy or unwritable file costs only
// the sharing, not the conversion. When `need` already took the lock, `awaitLease` returns at
// once.
bool Currency::load(const std::string& path, const std::vector<char>& body) {
    if (update(path, body)) {
        // Only the holder of the lock rewrites the file, or two processes would each
        // replace it with their own tables; `need` may have found the lock taken.
        if (awaitLease()) {
            write();
        } else if (log != nullptr) {
            log->print("Currency cache \"%s\" is busy: the answer serves this run only", qel::Log::flag_t::WARNING,
                       cachePath.c_str());
        }
        release();
        return true;
    }
    // The lock file stays behind on purpose: others treat the cache as busy until it is
    // stale, which spaces out retries against a failing service.
    locked = false;
    return false;
}

// The path must be the one `need` returned: it selects the handler, and the searched code or the
// list of ids is read back out of it.
bool Currency::update(const std::string& path, const std::vector<char>& body) {
    lastError.clear();
    try {
        if (body.size() > kBodyLimit) {
            lastError = "Exchange rate service returned an invalid response";
            return false;
        }
        size_t skip = 0;
        if (body.size() >= 3 && body[0] == '\xEF' && body[1] == '\xBB' && body[2] == '\xBF') skip = 3;
        rapidjson::Document doc;
        // Iterative parsing: nesting depth costs heap, never the stack.
        if (body.size() == skip ||
            doc.Parse<rapidjson::kParseIterativeFlag>(body.data() + skip, body.size() - skip).HasParseError()) {
            lastError = "Exchange rate service is unavailable";
            return false;
        }
        // Must come before the handlers. An error answer holds no prices, so `updatePrices` would
        // take each requested coin for unresolvable and erase it.
        if (failed(doc)) return false;
        const int64_t time = now();
        if (path == CURRENCY_RATES) return updateRates(doc, time);
        if (path.starts_with(CURRENCY_SEARCH)) {
            updateSearch(doc, path.substr(CURRENCY_SEARCH.size()), time);
            // A search without a match is a success too: the miss it records is worth saving for
            // the other processes.
            return true;
        }
        if (path.starts_with(CURRENCY_PRICE)) {
            const std::string rest = path.substr(CURRENCY_PRICE.size());
            // Cuts the fixed parameters off again: "bitcoin,ether&vs_currencies=usd" gives
            // "bitcoin,ether".
            updatePrices(doc, rest.substr(0, rest.find('&')), time);
            return true;
        }
        lastError = "Unknown exchange rate request";
        return false;
    } catch (const std::exception& e) {
        lastError = e.what();
        return false;
    }
}

bool Currency::failed(const rapidjson::Document& doc) {
    if (!doc.IsObject()) {
        lastError = "Exchange rate service returned an invalid response";
        return true;
    }
    // The message may sit in "status" under "error_message" or directly in "error"; the first wins
    // when both are strings. An "error" that is no string does not count as a failure.
    const rapidjson::Value* message = nullptr;
    if (const auto* status = member(doc, "status"))
        if (const auto* found = member(*status, "error_message"); found && found->IsString()) message = found;
    if (message == nullptr) {
        const auto* error = member(doc, "error");
        if (error == nullptr || !error->IsString()) return false;
        message = error;
    }
    std::string reason = text(*message).substr(0, kMessageLimit);
    // A service that echoes the key must not carry it into the log.
    if (!serviceKey.empty()) fmk->replace(reason, serviceKey, "***");
    lastError = "Exchange rate service: " + reason;
    return true;
}

bool Currency::updateRates(const rapidjson::Document& doc, int64_t time) {
    // Built aside and moved in only when it holds something, so an answer without usable rates
    // leaves the old table and its date in force.
    std::unordered_map<std::string, Rate> table;
    if (const auto* entries = member(doc, "rates"); entries && entries->IsObject()) {
        for (const auto& entry : entries->GetObject()) {
            const auto* value = member(entry.value, "value");
            if (value == nullptr || !value->IsNumber() || !(value->GetDouble() > 0)) continue;
            // An entry without a type counts as fiat, which later decides how many decimals a
            // result shows.
            bool fiat = true;
            if (const auto* type = member(entry.value, "type"); type && type->IsString())
                fiat = text(*type) != "crypto";
            const std::string code = symbol(text(entry.name));
            if (!code.empty()) table.emplace(code, Rate{fiat, value->GetDouble()});
        }
    }
    if (table.empty()) {
        lastError = "Exchange rate service returned no rates";
        return false;
    }
    rateTable = std::move(table);
    ratesDate = time;
    return true;
}

// Picks one coin for the code: a ticker match with the best market rank, else a coin whose id
// equals the code, else the first whose name does.
void Currency::updateSearch(const rapidjson::Document& doc, const std::string& query, int64_t time) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    std::string chosen, exact, byName;
    uint64_t best = kNone;
    if (const auto* found = member(doc, "coins"); found && found->IsArray()) {
        for (const auto& coin : found->GetArray()) {
            if (!coin.IsObject()) continue;
            const auto* idValue = member(coin, "id");
            if (idValue == nullptr || !idValue->IsString()) continue;
            const std::string id = text(*idValue);
            // The same rule as in `merge`: an id with other characters could not be put into a
            // price query.
            if (id.empty() || symbol(id) != id) continue;
            if (const auto* ticker = member(coin, "symbol");
                ticker && ticker->IsString() && symbol(text(*ticker)) == query) {
                const auto* rank = member(coin, "market_cap_rank");
                // An unranked coin gets the value just below `kNone`, so it beats having no
                // candidate but loses to a ranked one. With ranks missing, 40 and 7, the last is
                // chosen; on a tie the earlier stays.
                const uint64_t place = rank && rank->IsUint64() ? rank->GetUint64() : kNone - 1;
                if (place < best) {
                    chosen = id;
                    best = place;
                }
                continue;
            }
            if (exact.empty() && id == query) {
                exact = id;
                continue;
            }
            if (const auto* name = member(coin, "name");
                byName.empty() && name && name->IsString() && fmk->transform(text(*name), transform_t::LOWER) == query)
                byName = id;
        }
    }
    if (chosen.empty()) chosen = exact.empty() ? byName : exact;
    if (coinTable.size() > kTableLimit || missTable.size() > kTableLimit) {
        coinTable.clear();
        missTable.clear();
    }
    // A new coin gets only its id here. Its price stays 0, which makes the next `need` ask for the
    // price.
    if (chosen.empty())
        missTable[query] = time;
    else
        coinTable[query].id = chosen;
}

void Currency::updatePrices(const rapidjson::Document& doc, const std::string& ids, int64_t time) {
    // Walks the table rather than the ids, since several codes may share an id and each of them
    // needs the price.
    for (auto coin = coinTable.begin(); coin != coinTable.end();) {
        if (coin->second.id.empty() || !listed(ids, coin->second.id)) {
            ++coin;
            continue;
        }
        // The expected shape is an object per id, such as {"bitcoin": {"usd": 64000.5}}.
        const auto* usd = member(doc, coin->second.id.c_str());
        usd = usd ? member(*usd, "usd") : nullptr;
        if (usd && usd->IsNumber() && usd->GetDouble() > 0) {
            coin->second.usd = usd->GetDouble();
            coin->second.date = time;
            ++coin;
        } else {
            // A requested coin that comes back without a price becomes a miss, so `need` passes it
            // over for an hour and does not ask on each call.
            missTable[coin->first] = time;
            // `erase` returns the next element, so this branch must not advance the iterator
            // itself.
            coin = coinTable.erase(coin);
        }
    }
}

} // namespace orvel
