// Currency conversions per second from warm tables, and the cost of merging a full cache file
// (the work every `ezo --currency` run starts with). The references: a plain conversion (a
// hash map of coin prices, strtod, one multiplication, snprintf) and RapidJSON reading the
// same cache file into a document.
#include "app/currency.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using orvel::Currency;

// Feeds made-up service answers for 999 coins into a Currency object and measures it in two ways.
// The conversion pair works in memory on prices from the same formula. The cache pair shares one
// temporary file, which a fixture writes through the same class, and reads it back in every
// iteration. All Currency objects get the same fixed clock, so the writer and the readers see the
// same moment.
constexpr int coinCount = 999;
constexpr int64_t now = 1'700'000'000;

std::vector<char> body(const std::string& text) { return {text.begin(), text.end()}; }

// Rates for 60 fiat codes and a search plus a price for each coin.
void fill(Currency& currency) {
    // Opens the outer object and "rates" without closing them, so each code can be appended with a
    // leading comma; the "}}" passed on below closes both.
    std::string rates = R"({"rates":{"usd":{"value":40000})";
    for (int i = 0; i < 60; ++i) rates += ",\"f" + std::to_string(i) + "\":{\"value\":" + std::to_string(1.5 + i) + "}";
    currency.update(std::string(Currency::CURRENCY_RATES), body(rates + "}}"));
    for (int i = 0; i < coinCount; ++i) {
        const std::string code = "c" + std::to_string(i);
        // The search answer ties the symbol to an id, and the price is then given under that id:
        // symbol c7 has the id c7-id and a price of 0.008 dollars.
        currency.update(std::string(Currency::CURRENCY_SEARCH) + code,
                        body(R"({"coins":[{"id":")" + code + R"(-id","symbol":")" + code + "\"}]}"));
        currency.update(std::string(Currency::CURRENCY_PRICE) + code + "-id",
                        body("{\"" + code + "-id\":{\"usd\":" + std::to_string(0.001 * (i + 1)) + "}}"));
    }
}

void BM_Convert(benchmark::State& state) {
    qel::Framework fmk;
    qel::Log log(&fmk);
    Currency currency(&fmk, &log, [] { return now; });
    fill(currency);
    std::string result;
    int i = 0;
    for (auto _ : state) {
        // Walks through the coins in turn and starts again after c998. The plain version builds
        // the same string inside its loop, so both pay for it.
        const std::string coin = "c" + std::to_string(i++ % coinCount);
        benchmark::DoNotOptimize(currency.convert("12.5", "usd", coin, result));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Convert)->Name("convert/qel");

void BM_ConvertPlain(benchmark::State& state) {
    std::unordered_map<std::string, double> prices;
    for (int i = 0; i < coinCount; ++i) prices.emplace("c" + std::to_string(i), 0.001 * (i + 1));
    char result[64];
    int i = 0;
    for (auto _ : state) {
        const std::string coin = "c" + std::to_string(i++ % coinCount);
        const double amount = std::strtod("12.5", nullptr);
        // Dollars divided by the coin's dollar price: 12.5 of c0 at 0.001 gives 12500.00000000.
        // The remainder above keeps the coin within the map, so at() does not throw.
        std::snprintf(result, sizeof(result), "%.8f", amount / prices.at(coin));
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertPlain)->Name("convert/plain_map");

// A full cache file in a scratch directory, written once for the run and removed at exit.
struct CacheFile {
    qel::Framework fmk;
    qel::Log log{&fmk};
    std::string dir = "/tmp/ezo-bench-XXXXXX";
    std::string path;
    CacheFile() {
        // mkdtemp replaces the X characters in place, so it needs the string's own buffer. On
        // failure the path stays empty, which the benchmarks and the destructor test for.
        if (mkdtemp(dir.data()) == nullptr) return;
        path = dir + "/ezo-currency.json";
        Currency writer(&fmk, &log, [] { return now; });
        // The path has to be set before write() at the end, which takes no path itself.
        writer.cache(path);
        fill(writer);
        writer.write();
    }
    ~CacheFile() {
        if (path.empty()) return;
        // The file goes first, because a directory can be removed only when it is empty.
        std::remove(path.c_str());
        std::remove(dir.c_str());
    }
};

CacheFile& cacheFile() {
    static CacheFile file;
    return file;
}

void BM_MergeCacheFile(benchmark::State& state) {
    CacheFile& file = cacheFile();
    if (file.path.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    for (auto _ : state) {
        // A new object each time, so every iteration merges into empty tables; its construction is
        // part of the measured time.
        Currency reader(&file.fmk, &file.log, [] { return now; });
        reader.cache(file.path);
        reader.read();
        benchmark::DoNotOptimize(reader.coins().size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeCacheFile)->Name("merge_cache/qel");

void BM_ParseCacheFile(benchmark::State& state) {
    CacheFile& file = cacheFile();
    if (file.path.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    for (auto _ : state) {
        // Opens and reads the file again in each iteration, so disk access is counted on this side
        // and not only the parsing.
        std::ifstream in(file.path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.IsObject());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCacheFile)->Name("merge_cache/rapidjson");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
