// CEF lines to JSON: a generated 100,000-line input read one line at a time through the
// converter, under each mode, reported as lines per second.
#include "app/formats/parser.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t lineCount = 100'000;

// Firewall-style events: addresses, ports, counters, a time stamp and free text.
std::vector<std::string> lines() {
    std::vector<std::string> result;
    result.reserve(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        const std::string n = std::to_string(i);
        const char* verdict = i % 2 ? "blocked" : "allowed";
        std::string line = "Dec 21 07:00:00 fw";
        line.append(std::to_string(i % 16)).append(" CEF:0|Security|Firewall|2.1|");
        line.append(std::to_string(100 + i % 50)).append("|Connection ").append(verdict).append("|");
        line.append(std::to_string(i % 11)).append("|src=10.").append(std::to_string(i % 256)).append(".");
        line.append(std::to_string(i / 256 % 256)).append(".1 dst=192.168.0.").append(std::to_string(i % 254 + 1));
        line.append(" spt=").append(std::to_string(1024 + i % 60000)).append(" dpt=443 proto=TCP cnt=").append(n);
        line.append(" rt=").append(std::to_string(1700000000000 + i * 1000)).append(" act=").append(verdict);
        line.append(" request=https://example.com/a\\=b?id=").append(n);
        line.append(" msg=event number ").append(n).append(" from the generated input");
        result.push_back(std::move(line));
    }
    return result;
}

struct Bench {
    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Parser parser{&framework, &log};
    std::vector<std::string> input = lines();
    Bench() { log.mode({}); }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void toJson(benchmark::State& state, orvel::Cef::mode_t mode) {
    auto& b = bench();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& line : b.input) {
            benchmark::DoNotOptimize(b.parser.cef(line, mode));
            bytes += line.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.input.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(toJson, strong, orvel::Cef::mode_t::STRONG)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, medium, orvel::Cef::mode_t::MEDIUM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, low, orvel::Cef::mode_t::LOW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, none, orvel::Cef::mode_t::NONE)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
