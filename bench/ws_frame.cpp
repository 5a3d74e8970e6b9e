// WebSocket framing: a masked frame built from a payload, and a masked frame decoded back to
// its payload, against memcpy of the same bytes, the floor any framing has to pay.
#include "ratio.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "ws/frame.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

qel::Framework& framework() {
    static qel::Framework fmk;
    return fmk;
}

qel::Log& logger() {
    static qel::Log log(&framework());
    return log;
}

std::vector<char> payload(uint64_t size) {
    std::vector<char> bytes(size);
    for (uint64_t at = 0; at < size; ++at) bytes[at] = static_cast<char>(at * 131 + 7);
    return bytes;
}

qel::ws::Frame::Header binary() {
    qel::ws::Frame::Header header;
    header.fin = 1;
    header.mask = 1;
    header.opcode = qel::ws::Frame::BINARY;
    return header;
}

void report(benchmark::State& state, uint64_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// What a client does to send: a fresh key, the header, the masked copy.
void encodeQel(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const auto bytes = payload(size);
    const qel::ws::Frame frame(&framework(), &logger());
    const auto header = binary();
    for (auto _ : state) {
        auto built = frame.set(header, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(built.data());
    }
    report(state, size);
}

// A copy of the payload into a fresh vector: the allocation and bytes framing cannot avoid.
void copyOut(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const auto bytes = payload(size);
    for (auto _ : state) {
        std::vector<char> copy(size);
        std::memcpy(copy.data(), bytes.data(), size);
        benchmark::DoNotOptimize(copy.data());
    }
    report(state, size);
}

// What a peer does on receipt: the header read, the payload copied out and unmasked.
void decodeQel(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const qel::ws::Frame frame(&framework(), &logger());
    const auto bytes = payload(size);
    const auto built = frame.set(binary(), bytes.data(), bytes.size());
    qel::ws::Frame::Header header;
    for (auto _ : state) {
        auto plain = frame.get(header, built.data(), built.size());
        benchmark::DoNotOptimize(plain.data());
    }
    if (header.state != qel::ws::Frame::Header::GOOD) state.SkipWithError("the frame did not decode");
    report(state, size);
}

BENCHMARK(encodeQel)->Name("encode/qel")->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(copyOut)->Name("encode/memcpy")->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(decodeQel)->Name("decode/qel")->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(copyOut)->Name("decode/memcpy")->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
