// Buffer throughput: bytes pushed and consumed the way a protocol parser does, beside a plain
// std::string doing the same with append and erase.
#include "sys/buffer.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Push chunks and consume each at once: the steady state of a connection.
void pushErase(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'x');
    qel::Buffer buffer(nullptr, nullptr);
    for (auto _ : state) {
        buffer.push(data.data(), data.size());
        buffer.erase(chunk);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

void pushEraseString(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'x');
    std::string buffer;
    for (auto _ : state) {
        buffer.append(data.data(), data.size());
        buffer.erase(0, chunk);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// Consume slower than producing: half of each chunk stays, so pushes squeeze.
size_t consumed(size_t chunk, size_t held) { return chunk / 2 + (held > 4 * chunk ? held / 2 : 0); }

void partialConsume(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'y');
    qel::Buffer buffer(nullptr, nullptr);
    for (auto _ : state) {
        buffer.push(data.data(), data.size());
        buffer.erase(consumed(chunk, buffer.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

void partialConsumeString(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::vector<char> data(chunk, 'y');
    std::string buffer;
    for (auto _ : state) {
        buffer.append(data.data(), data.size());
        buffer.erase(0, consumed(chunk, buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// A parser reading fixed-width fields from the front.
const std::vector<uint32_t> words(4096, 0x01020304u);

void typedPop(benchmark::State& state) {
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

// The plain way: read at an offset, erase what was read once the batch is done.
void typedPopString(benchmark::State& state) {
    std::string buffer;
    uint64_t sum = 0;
    for (auto _ : state) {
        buffer.append(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
        size_t at = 0;
        for (; at + sizeof(uint32_t) <= buffer.size(); at += sizeof(uint32_t)) {
            uint32_t word = 0;
            std::memcpy(&word, buffer.data() + at, sizeof(word));
            sum += word;
        }
        buffer.erase(0, at);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * sizeof(uint32_t)));
}

BENCHMARK(pushErase)->Name("push_erase/qel")->Arg(64)->Arg(1500)->Arg(16384)->Arg(1 << 20);
BENCHMARK(pushEraseString)->Name("push_erase/std_string")->Arg(64)->Arg(1500)->Arg(16384)->Arg(1 << 20);
BENCHMARK(partialConsume)->Name("partial_consume/qel")->Arg(1500)->Arg(16384);
BENCHMARK(partialConsumeString)->Name("partial_consume/std_string")->Arg(1500)->Arg(16384);
BENCHMARK(typedPop)->Name("typed_pop/qel");
BENCHMARK(typedPopString)->Name("typed_pop/std_string");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
