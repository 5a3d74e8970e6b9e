// Buffer throughput: bytes pushed and consumed the way a protocol parser does.
#include "sys/buffer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Push chunks and consume each at once: the steady state of a connection.
void BM_BufferPushErase(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'x');
    qel::Buffer buffer(nullptr, nullptr);
    for (auto _ : state) {
        buffer.push(data.data(), data.size());
        buffer.erase(chunk);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// Consume slower than producing: half of each chunk stays, so pushes squeeze.
void BM_BufferPartialConsume(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'y');
    qel::Buffer buffer(nullptr, nullptr);
    for (auto _ : state) {
        buffer.push(data.data(), data.size());
        buffer.erase(chunk / 2 + (buffer.size() > 4 * chunk ? buffer.size() / 2 : 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// A parser reading fixed-width fields from the front.
void BM_BufferTypedPop(benchmark::State& state) {
    std::vector<uint32_t> words(4096, 0x01020304u);
    qel::Buffer buffer(nullptr, nullptr);
    uint64_t sum = 0;
    for (auto _ : state) {
        buffer.push(words.data(), words.size() * sizeof(uint32_t));
        while (!buffer.empty()) {
            sum += buffer.front<uint32_t>();
            buffer.pop<uint32_t>();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * sizeof(uint32_t)));
}

BENCHMARK(BM_BufferPushErase)->Arg(64)->Arg(1500)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_BufferPartialConsume)->Arg(1500)->Arg(16384);
BENCHMARK(BM_BufferTypedPop);

} // namespace

BENCHMARK_MAIN();
