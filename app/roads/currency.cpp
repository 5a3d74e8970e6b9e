// The currency road: converts the piped amount between two currencies, asking the rate
// service (at most a few requests) for what the cache cannot answer.
#include "app/currency.hpp"
#include "app/env.hpp"
#include "app/livefetcher.hpp"
#include "app/ratefetcher.hpp"
#include "app/roads.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <optional>
#include <string>

namespace orvel::roads {

namespace {

using flag_t = qel::Log::flag_t;
using type_t = Env::type_t;

// Most rate-service requests that serve one conversion.
constexpr int kRequestLimit = 5;

// The option's text, else the configuration section's.
std::optional<std::string> setting(const Env& env, const char* option, const char* section, const char* key) {
    if (auto value = env.text(false, option)) return value;
    return env.text(true, section, key);
}

RateFetcher::Trust trust(const Env& env) {
    RateFetcher::Trust result;
    const auto file = setting(env, "ca", "ssl", "ca");
    if (!file) return result;
    result.caFile = *file;
    // A directory alone is never applied.
    if (!result.caFile.empty()) result.caPath = setting(env, "capath", "ssl", "capath").value_or(std::string());
    return result;
}

void applyKey(const Env& env, Currency& currency) {
    if (const auto key = env.text(false, "apiKey")) {
        currency.key(*key, env.isType(false, type_t::BOOL, "apiPro") && env.get<bool>(false, "apiPro"));
    } else if (const auto configured = env.text(true, "currency", "apiKey")) {
        currency.key(*configured,
                     env.isType(true, type_t::BOOL, "currency", "apiPro") && env.get<bool>(true, "currency", "apiPro"));
    }
}

int fail(const Road& road, const std::string& message) {
    road.log->print("%s", flag_t::CRITICAL, message.c_str());
    return 1;
}

} // namespace

int currency(Road& road, RateFetcher& fetcher) {
    const Env& env = *road.env;
    const std::string from = env.text(false, "from").value_or(std::string());
    const std::string to = env.text(false, "to").value_or(std::string());
    const std::string amount = road.fmk->transform(road.input, qel::Framework::transform_t::TRIM);
    if (amount.empty() || from.empty() || to.empty()) return fail(road, "No value specified for conversion");

    Currency currency(road.fmk, road.log);
    const auto path = env.text(true, "currency", "cache");
    currency.cache(path ? *path : currency.cache());
    applyKey(env, currency);

    for (int request = 0; request < kRequestLimit; ++request) {
        const std::string needed = currency.need(from, to, false);
        if (needed.empty()) break;
        if (currency.load(needed, fetcher.get(currency.host() + needed, currency.headers()))) continue;
        // A failed refresh stops the road only when the tables cannot answer without it.
        if (!currency.need(from, to, true).empty()) return fail(road, currency.error());
        road.log->print("%s; the cached rates are used", flag_t::WARNING, currency.error().c_str());
        break;
    }

    std::string result;
    if (!currency.convert(amount, from, to, result)) return fail(road, currency.error());
    return print(road, result) ? 0 : 1;
}

int currency(Road& road) {
    LiveFetcher fetcher(road.fmk, road.log, trust(*road.env));
    return currency(road, fetcher);
}

} // namespace orvel::roads
