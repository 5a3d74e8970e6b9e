// Currency conversions per second from warm tables, and the cost of merging a full cache file
// (the work every `ezo --currency` run starts with).
#include "app/currency.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orvel::Currency;

constexpr int coinCount = 999;
constexpr int64_t now = 1'700'000'000;

std::vector<char> body(const std::string& text) { return {text.begin(), text.end()}; }

// Rates for 60 fiat codes and a search plus a price for each coin.
void fill(Currency& currency)
{
    std::string rates = R"({"rates":{"usd":{"value":40000})";
    for (int i = 0; i < 60; ++i) rates += ",\"f" + std::to_string(i) + "\":{\"value\":" + std::to_string(1.5 + i) + "}";
    currency.update(std::string(Currency::CURRENCY_RATES), body(rates + "}}"));
    for (int i = 0; i < coinCount; ++i) {
        const std::string code = "c" + std::to_string(i);
        currency.update(std::string(Currency::CURRENCY_SEARCH) + code,
                        body(R"({"coins":[{"id":")" + code + R"(-id","symbol":")" + code + "\"}]}"));
        currency.update(std::string(Currency::CURRENCY_PRICE) + code + "-id",
                        body("{\"" + code + "-id\":{\"usd\":" + std::to_string(0.001 * (i + 1)) + "}}"));
    }
}

void BM_Convert(benchmark::State& state)
{
    qel::Framework fmk;
    qel::Log log(&fmk);
    Currency currency(&fmk, &log, [] { return now; });
    fill(currency);
    std::string result;
    int i = 0;
    for (auto _ : state) {
        const std::string coin = "c" + std::to_string(i++ % coinCount);
        benchmark::DoNotOptimize(currency.convert("12.5", "usd", coin, result));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Convert);

void BM_MergeCacheFile(benchmark::State& state)
{
    qel::Framework fmk;
    qel::Log log(&fmk);
    char dir[] = "/tmp/ezo-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dir) + "/ezo-currency.json";
    {
        Currency writer(&fmk, &log, [] { return now; });
        writer.cache(path);
        fill(writer);
        writer.write();
    }
    for (auto _ : state) {
        Currency reader(&fmk, &log, [] { return now; });
        reader.cache(path);
        reader.read();
        benchmark::DoNotOptimize(reader.coins().size());
    }
    state.SetItemsProcessed(state.iterations());
    std::remove(path.c_str());
    std::remove(dir);
}
BENCHMARK(BM_MergeCacheFile);

} // namespace

BENCHMARK_MAIN();
