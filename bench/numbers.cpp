// Number texts of the toolkit against the standard library's conversions.
// Each benchmark times both sides over the same batch of inputs in one run and
// reports ours_ns and std_ns per item and their ratio (ours / std).

#include "sys/framework.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Inputs per round. compare divides by this count, so each body given to it must walk exactly this
// many items.
constexpr size_t batch = 1024;

const qel::Framework& framework() {
    static const qel::Framework instance;
    return instance;
}

// Runs both sides in every round, so a slow spell of the machine tends to fall on both, and
// reports averages per input. Ten rounds make 10240 items: 204800 ns for ours and 409600 ns for
// the standard side give 20, 40 and a ratio of 0.5, so below 1 means ours is faster.
template <typename Ours, typename Standard> void compare(benchmark::State& state, Ours ours, Standard standard) {
    using clock = std::chrono::steady_clock;
    clock::duration oursTime{};
    clock::duration standardTime{};
    size_t rounds = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        ours();
        // This reading ends one span and starts the next, so three clock calls time both sides.
        const auto middle = clock::now();
        standard();
        const auto end = clock::now();
        oursTime += middle - start;
        standardTime += end - middle;
        ++rounds;
    }
    const double items = static_cast<double>(rounds * batch);
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count();
    const double standardNs = std::chrono::duration<double, std::nano>(standardTime).count();
    state.counters["ours_ns"] = oursNs / items;
    state.counters["std_ns"] = standardNs / items;
    // A standard time of zero gives a ratio of 0 instead of a division by zero.
    state.counters["ratio"] = standardNs > 0 ? oursNs / standardNs : 0;
}

std::vector<uint64_t> randomIntegers() {
    // The fixed seed repeats the same values in every run. The shifts below stay within 0 to 63,
    // as a 64-bit value requires; 63 leaves just 0 or 1.
    std::mt19937_64 random(11);
    std::vector<uint64_t> values(batch);
    for (uint64_t& value : values) value = random() >> (random() % 64); // every digit count alike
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
            // Keeps random sign and fraction bits and sets the exponent field to 900..1139, which
            // less the bias of 1023 means 2^-123 to 2^116. Zero, subnormals, infinity and NaN
            // cannot come up.
            const uint64_t bits = (random() & 0x800FFFFFFFFFFFFFull) | ((900 + random() % 240) << 52);
            std::memcpy(&value, &bits, sizeof(value));
        }
    }
    return values;
}

void noexp(benchmark::State& state) {
    const std::vector<double> values = randomDoubles(state.range(0) != 0);
    compare(
        state,
        [&] {
            for (double value : values) benchmark::DoNotOptimize(framework().noexp(value));
        },
        [&] {
            char area[1024];
            for (double value : values) {
                // to_chars writes no terminator, so the returned end pointer gives the string its
                // length.
                const auto end = std::to_chars(area, area + sizeof(area), value, std::chars_format::fixed).ptr;
                benchmark::DoNotOptimize(std::string(area, end));
            }
        });
}
BENCHMARK(noexp)->ArgName("amounts")->Arg(1)->Arg(0);

void itoa(benchmark::State& state) {
    const auto radix = static_cast<uint8_t>(state.range(0));
    const std::vector<uint64_t> values = randomIntegers();
    compare(
        state,
        [&] {
            for (uint64_t value : values) benchmark::DoNotOptimize(framework().itoa(value, radix));
        },
        [&] {
            // Base 2 is the longest case: a full 64-bit value takes 64 digits and just fills the
            // area.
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
        // Written before the timing starts. Each text comes from a uint64_t in the same radix, so
        // reading it back cannot overflow.
        texts.emplace_back(area, std::to_chars(area, area + sizeof(area), value, radix).ptr);
    }
    compare(
        state,
        [&] {
            for (const std::string& text : texts) benchmark::DoNotOptimize(framework().atoi<uint64_t>(text, radix));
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
