// The date writer against the C runtime: one ISO 8601 text per iteration, at offset 0 and in the
// system zone, beside gmtime_r/localtime_r + strftime producing the same text.
#include "time/chrono.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr const char* ISO = "%Y-%m-%dT%H:%M:%S.%s%i";
constexpr const char* ISO_ZONE = "%Y-%m-%dT%H:%M:%S.%s%z";
constexpr uint64_t START = 1704164645007ULL; // 2024-01-02 03:04:05.007 UTC
constexpr uint64_t STEP = 3600001ULL;        // a new hour and millisecond every time

// A zone with daylight time, so the runtime has real work to do.
void useZone() { ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }

void ChronoOffsetZero(benchmark::State& state) {
    qel::Chrono chrono(nullptr);
    uint64_t stamp = START;
    for (auto _ : state) {
        std::string text = chrono.format(stamp, 0, ISO);
        benchmark::DoNotOptimize(text);
        stamp += STEP;
    }
}
BENCHMARK(ChronoOffsetZero);

void StrftimeGmtime(benchmark::State& state) {
    uint64_t stamp = START;
    for (auto _ : state) {
        const std::time_t seconds = static_cast<std::time_t>(stamp / 1000);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char buffer[64];
        const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(buffer + length, sizeof buffer - length, ".%03uZ", static_cast<unsigned>(stamp % 1000));
        std::string text(buffer);
        benchmark::DoNotOptimize(text);
        stamp += STEP;
    }
}
BENCHMARK(StrftimeGmtime);

void ChronoSystemZone(benchmark::State& state) {
    useZone();
    qel::Chrono chrono(nullptr);
    uint64_t stamp = START;
    for (auto _ : state) {
        std::string text = chrono.format(stamp, ISO_ZONE);
        benchmark::DoNotOptimize(text);
        stamp += STEP;
    }
}
BENCHMARK(ChronoSystemZone);

void StrftimeLocaltime(benchmark::State& state) {
    useZone();
    ::tzset();
    uint64_t stamp = START;
    for (auto _ : state) {
        const std::time_t seconds = static_cast<std::time_t>(stamp / 1000);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        char buffer[64];
        size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
        length += std::snprintf(buffer + length, sizeof buffer - length, ".%03u", static_cast<unsigned>(stamp % 1000));
        std::strftime(buffer + length, sizeof buffer - length, "%z", &local);
        std::string text(buffer);
        benchmark::DoNotOptimize(text);
        stamp += STEP;
    }
}
BENCHMARK(StrftimeLocaltime);

// The logger's road: the present moment in the system zone, default log format.
void ChronoPresentMoment(benchmark::State& state) {
    useZone();
    qel::Chrono chrono(nullptr);
    for (auto _ : state) {
        std::string text = chrono.format("%m/%d/%Y %H:%M:%S", qel::Chrono::storage_t::SYSTEM);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(ChronoPresentMoment);

} // namespace

BENCHMARK_MAIN();
