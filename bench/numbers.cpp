// Number texts of the toolkit against the standard library's conversions (<charconv>), both
// sides over the same batch of inputs in one run (see compare.hpp for the counters).

#include "compare.hpp"

#include "sys/framework.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t batch = 1024;

const qel::Framework& framework() {
    static const qel::Framework instance;
    return instance;
}

std::vector<uint64_t> randomIntegers() {
    std::mt19937_64 random(11);
    std::vector<uint64_t> values(batch);
    for (uint64_t& value : values)
        value = random() >> (random() % 64); // every digit count alike
    return values;
}

// Amounts with a few decimals, as conversions print them, and raw doubles.
std::vector<double> randomDoubles(bool amounts) {
    std::mt19937_64 random(13);
    std::vector<double> values(batch);
    for (double& value : values) {
        if (amounts) {
            value = static_cast<double>(random() % 100000000) / 100.0;
        } else {
            const uint64_t bits = (random() & 0x800FFFFFFFFFFFFFull) | ((900 + random() % 240) << 52);
            std::memcpy(&value, &bits, sizeof(value));
        }
    }
    return values;
}

void noexp(benchmark::State& state) {
    const std::vector<double> values = randomDoubles(state.range(0) != 0);
    bench::compare(
        state, batch,
        [&] {
            for (double value : values)
                benchmark::DoNotOptimize(framework().noexp(value));
        },
        [&] {
            char area[1024];
            for (double value : values) {
                const auto end = std::to_chars(area, area + sizeof(area), value, std::chars_format::fixed).ptr;
                benchmark::DoNotOptimize(std::string(area, end));
            }
        });
}
BENCHMARK(noexp)->ArgName("amounts")->Arg(1)->Arg(0);

void itoa(benchmark::State& state) {
    const auto radix = static_cast<uint8_t>(state.range(0));
    const std::vector<uint64_t> values = randomIntegers();
    bench::compare(
        state, batch,
        [&] {
            for (uint64_t value : values)
                benchmark::DoNotOptimize(framework().itoa(value, radix));
        },
        [&] {
            char area[64];
            for (uint64_t value : values) {
                const auto end = std::to_chars(area, area + sizeof(area), value, radix).ptr;
                benchmark::DoNotOptimize(std::string(area, end));
            }
        });
}
BENCHMARK(itoa)->ArgName("radix")->Arg(2)->Arg(10)->Arg(16)->Arg(36);

void atoi(benchmark::State& state) {
    const auto radix = static_cast<uint8_t>(state.range(0));
    std::vector<std::string> texts;
    for (uint64_t value : randomIntegers()) {
        char area[64];
        texts.emplace_back(area, std::to_chars(area, area + sizeof(area), value, radix).ptr);
    }
    bench::compare(
        state, batch,
        [&] {
            for (const std::string& text : texts)
                benchmark::DoNotOptimize(framework().atoi<uint64_t>(text, radix));
        },
        [&] {
            for (const std::string& text : texts) {
                uint64_t value = 0;
                std::from_chars(text.data(), text.data() + text.size(), value, radix);
                benchmark::DoNotOptimize(value);
            }
        });
}
BENCHMARK(atoi)->ArgName("radix")->Arg(2)->Arg(10)->Arg(16)->Arg(36);

} // namespace

BENCHMARK_MAIN();
