// Log lines per second written to a file, on the caller's thread and through the worker,
// beside a plain line written with snprintf and fwrite to an open file, flushed each time.
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qel-log-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Lines written on the caller's thread.
void BM_LogFileSync(benchmark::State& state) {
    Scratch scratch;
    if (scratch.dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    qel::Log log(nullptr, (scratch.dir / "bench.log").string());
    log.mode({qel::Log::mode_t::FILE});
    log.maxSize(4e9f); // rotation is measured on its own below
    int64_t line = 0;
    for (auto _ : state)
        log.print("request %lld served in %d ms from %s", qel::Log::flag_t::INFO, static_cast<long long>(line++), 42,
                  "127.0.0.1");
    state.SetItemsProcessed(state.iterations());
}

// The plain way: the same line with a time stamp, formatted and written by the C library.
void BM_FwriteLine(benchmark::State& state) {
    Scratch scratch;
    std::FILE* file = scratch.dir.empty() ? nullptr : std::fopen((scratch.dir / "plain.log").c_str(), "ab");
    if (file == nullptr) {
        state.SkipWithError("no temporary file");
        return;
    }
    int64_t line = 0;
    char stamp[32];
    char text[256];
    for (auto _ : state) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof(stamp), "%m/%d/%Y %H:%M:%S", &local);
        const int size = std::snprintf(text, sizeof(text), "Info %s EZO : request %lld served in %d ms from %s\r\n\r\n",
                                       stamp, static_cast<long long>(line++), 42, "127.0.0.1");
        std::fwrite(text, 1, static_cast<size_t>(size), file);
        std::fflush(file);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations());
}

// Lines through the worker, counted once delivered: each iteration queues a batch
// and waits until the worker has taken all of it.
void BM_LogFileAsync(benchmark::State& state) {
    constexpr int64_t BATCH = 1000;
    Scratch scratch;
    if (scratch.dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::atomic<int64_t> delivered{0};
    qel::Log log(nullptr, (scratch.dir / "bench.log").string());
    log.mode({qel::Log::mode_t::FILE, qel::Log::mode_t::SUBSCRIBER});
    log.subscribe([&delivered](qel::Log::flag_t, const std::string&) { ++delivered; });
    log.maxSize(4e9f);
    log.async(true);
    int64_t line = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < BATCH; ++i)
            log.print("request %lld served in %d ms from %s", qel::Log::flag_t::INFO, static_cast<long long>(line++),
                      42, "127.0.0.1");
        while (delivered.load() < line) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// What an asynchronous caller pays per line: formatting and the queue append. A fixed
// count keeps the backlog small enough to be written out at destruction.
void BM_LogAsyncCaller(benchmark::State& state) {
    Scratch scratch;
    if (scratch.dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    qel::Log log(nullptr, (scratch.dir / "bench.log").string());
    log.mode({qel::Log::mode_t::FILE});
    log.maxSize(4e9f);
    log.async(true);
    int64_t line = 0;
    for (auto _ : state)
        log.print("request %lld served in %d ms from %s", qel::Log::flag_t::INFO, static_cast<long long>(line++), 42,
                  "127.0.0.1");
    state.SetItemsProcessed(state.iterations());
}

// Lines per second while the file is archived every ~1 MB.
void BM_LogFileRotating(benchmark::State& state) {
    Scratch scratch;
    if (scratch.dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    qel::Log log(nullptr, (scratch.dir / "bench.log").string());
    log.mode({qel::Log::mode_t::FILE});
    const std::string text(200, 'r');
    for (auto _ : state) log.print("%s", qel::Log::flag_t::WARNING, text.c_str());
    state.SetItemsProcessed(state.iterations());
}

// The price of a filtered message: the level test alone.
void BM_LogFiltered(benchmark::State& state) {
    qel::Log log(nullptr);
    log.level(qel::Log::level_t::CRITICAL);
    for (auto _ : state) log.print("dropped %d", qel::Log::flag_t::INFO, 1);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogFileSync)->Name("file_line/qel");
BENCHMARK(BM_FwriteLine)->Name("file_line/fwrite");
BENCHMARK(BM_LogFileAsync)->UseRealTime();
BENCHMARK(BM_LogAsyncCaller)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_LogFileRotating);
BENCHMARK(BM_LogFiltered);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
