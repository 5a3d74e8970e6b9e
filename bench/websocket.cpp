// WebSocket client speed against a local echo server (bench/compare-websocket starts
// tests/client/data/ws_echo.py, sets the variables below and sets the figures beside the
// python3-websockets client doing the same):
//   echo/qel/{1024,1048576}/{plain,deflate}   N messages of that size, each sent when the
//                                             echo of the one before came back, on one connection
//
//   WS_BENCH_PLAIN    ws:// URL of the server without compression
//   WS_BENCH_DEFLATE  ws:// URL of the server with permessage-deflate
//   WS_BENCH_COUNT    messages of 1 KiB per iteration (2000); those of 1 MiB are a hundredth
#include "client/websocket1.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using Web = qel::client::Web;
using Websocket1 = qel::client::Websocket1;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

size_t messages(size_t size) {
    const std::string text = setting("WS_BENCH_COUNT");
    const size_t small = text.empty() ? 2000 : std::stoul(text);
    return size >= (1 << 20) ? std::max<size_t>(small / 100, 1) : small;
}

void echo(benchmark::State& state, const char* variable, bool deflate) {
    const std::string target = setting(variable);
    if (target.empty()) {
        state.SkipWithError("run through bench/compare-websocket");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const size_t n = messages(size);
    std::string message(size, 'x');
    for (size_t at = 0; at < size; ++at) message[at] = static_cast<char>('a' + at * 7 % 26);
    qel::Framework fmk;
    qel::Log log(&fmk);
    log.level(qel::Log::level_t::CRITICAL);
    size_t echoed = 0;
    for (auto _ : state) {
        qel::client::Core core(&fmk, &log);
        core.verbose(false);
        Websocket1 client(&core, &fmk, &log);
        client.mode({Web::flag_t::NOT_INFO, Web::flag_t::NOT_PING});
        size_t back = 0;
        client.events().on(Web::HANDSHAKE, [&](int32_t, uint64_t, Web::agent_t) {
            client.sendMessage(message.data(), message.size(), false);
        });
        client.events().on(Websocket1::MESSAGE_WEBSOCKET, [&](const std::vector<char>& bytes, bool) {
            if (bytes.size() != message.size()) state.SkipWithError("an echo of another size");
            if (++back < n)
                client.sendMessage(message.data(), message.size(), false);
            else
                client.sendError(qel::ws::Message(1000));
        });
        client.init(target,
                    deflate ? std::vector{qel::Http::compressor_t::DEFLATE} : std::vector<qel::Http::compressor_t>{});
        client.start();
        if (back != n) state.SkipWithError("the echo server did not answer every message");
        echoed += back;
    }
    state.SetItemsProcessed(static_cast<int64_t>(echoed));
    state.counters["messages_per_second"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
}

void plain(benchmark::State& state) { echo(state, "WS_BENCH_PLAIN", false); }
void deflated(benchmark::State& state) { echo(state, "WS_BENCH_DEFLATE", true); }

BENCHMARK(plain)
    ->Name("echo/qel/plain")
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(deflated)
    ->Name("echo/qel/deflate")
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
