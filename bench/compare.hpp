#pragma once
// Our code against a reference in one benchmark: each iteration times one round of ours, then
// one round of the reference doing the same job on the same input, so both meet the same
// machine state. Reports per item: ours_ns, ref_ns and ratio = ref / ours (above 1: ours is
// faster), beside Google Benchmark's own time of the pair.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace bench {

template <typename Ours, typename Reference>
void compare(benchmark::State& state, std::size_t items, Ours ours, Reference reference) {
    using clock = std::chrono::steady_clock;
    clock::duration oursTime{};
    clock::duration referenceTime{};
    std::size_t rounds = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        ours();
        const auto middle = clock::now();
        reference();
        const auto end = clock::now();
        oursTime += middle - start;
        referenceTime += end - middle;
        ++rounds;
    }
    const double count = static_cast<double>(rounds * items);
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count();
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count();
    state.counters["ours_ns"] = count > 0 ? oursNs / count : 0;
    state.counters["ref_ns"] = count > 0 ? referenceNs / count : 0;
    state.counters["ratio"] = oursNs > 0 ? referenceNs / oursNs : 0;
    state.SetItemsProcessed(static_cast<int64_t>(count));
}

} // namespace bench
