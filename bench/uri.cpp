// The URL codec: reading texts into records, writing records back, and both in turn.

#include "net/uri.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// One text of each shape the reader tells apart.
const std::vector<std::string> texts = {
    "https://api.example.com/api/v3/simple/price?ids=bitcoin,ethereum&vs_currencies=usd,eur",
    "http://user:secret@Host.Example.TEST:8080/a/b/../c/?q=a%20b&flag#top",
    "http://[2001:db8::1]:8443/x/y",
    "localhost:8080/api/v1",
    "127.0.0.1:9000",
    "host.example.test/index.html",
    "name@mail.example.test",
    "unix:/tmp/app.sock",
};

// The framework and the logger live as long as the codec; the logger stays quiet.
struct Codec {
    qel::Framework fmk;
    qel::Log log{&fmk};
    qel::URI uri{&fmk, &log};
    Codec() { log.level(qel::Log::level_t::NONE); }
};

void Parse(benchmark::State& state) {
    const Codec codec;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.parse(texts[i]));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Parse);

void Write(benchmark::State& state) {
    const Codec codec;
    std::vector<qel::URI::URL> records;
    for (const auto& text : texts) records.push_back(codec.uri.parse(text));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.url(records[i]));
        i = (i + 1) % records.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Write);

void ParseWrite(benchmark::State& state) {
    const Codec codec;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.url(codec.uri.parse(texts[i])));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseWrite);

} // namespace

BENCHMARK_MAIN();
