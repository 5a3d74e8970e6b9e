// Tasks through a worker pool: push and wait for the result, against libuv's work queue and
// std::async. libuv sizes its pool once per process (UV_THREADPOOL_SIZE, 8 unless set), so it
// stands beside the 8-worker pool only.
#include "core/loop/threadpool.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <vector>

namespace {

constexpr int BATCH = 1000; // tasks in flight per iteration

// A little work, so the pool is not measured on empty calls alone.
uint64_t work(uint64_t seed) {
    uint64_t value = seed;
    for (int i = 0; i < 64; ++i) value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    return value;
}

void ours(benchmark::State& state) {
    qel::ThreadPool pool;
    pool.init(static_cast<uint16_t>(state.range(0)));
    std::vector<std::future<uint64_t>> results(BATCH);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) results[i] = pool.push(work, static_cast<uint64_t>(i));
        // The last first: one wait for the batch, as libuv's loop collects its completions.
        for (auto result = results.rbegin(); result != results.rend(); ++result) sum += result->get();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

void async(benchmark::State& state) {
    std::vector<std::future<uint64_t>> results(BATCH);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) results[i] = std::async(std::launch::async, work, static_cast<uint64_t>(i));
        for (auto& result : results) sum += result.get();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

struct Request {
    uv_work_t work;
    uint64_t seed = 0;
    uint64_t* total = nullptr;
};

void libuv(benchmark::State& state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<Request> requests(BATCH);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            requests[i].seed = static_cast<uint64_t>(i);
            requests[i].total = &sum;
            requests[i].work.data = &requests[i];
            uv_queue_work(
                &loop, &requests[i].work,
                [](uv_work_t* request) {
                    auto* mine = static_cast<Request*>(request->data);
                    mine->seed = work(mine->seed);
                },
                [](uv_work_t* request, int) {
                    auto* mine = static_cast<Request*>(request->data);
                    *mine->total += mine->seed;
                });
        }
        uv_run(&loop, UV_RUN_DEFAULT); // returns once every completion ran on this thread
    }
    uv_loop_close(&loop);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

BENCHMARK(ours)->Name("tasks_1/qel")->Arg(1)->UseRealTime();
BENCHMARK(async)->Name("tasks_1/std_async")->Arg(1)->UseRealTime();
BENCHMARK(ours)->Name("tasks_8/qel")->Arg(8)->UseRealTime();
BENCHMARK(libuv)->Name("tasks_8/libuv")->Arg(8)->UseRealTime();
BENCHMARK(async)->Name("tasks_8/std_async")->Arg(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    setenv("UV_THREADPOOL_SIZE", "8", 0);
    return bench::run(argc, argv);
}
