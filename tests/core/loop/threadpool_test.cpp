/*
 * Exercises the thread pool through the futures that `push` returns: what runs, what is dropped at
 * a stop, and what survives a restart or a throwing task. Tasks and the test thread steer each
 * other through atomics, and waits on another thread are polled or timed against one bound, so a
 * stuck pool mostly shows up as a failed check.
 */
#include "core/loop/threadpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every wait in these tests ends by this bound.
constexpr auto WATCHDOG = 20s;

// The condition is tested before the clock, so it is tried at least once, and a true answer counts
// even when it comes late.
template <typename F> bool eventually(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + WATCHDOG;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// `get` uses the future up, so call this once per result. A delivered value gives false, and an
// exception other than `future_error` passes through to the caller.
bool broken(std::future<int>& result) {
    try {
        result.get();
    } catch (const std::future_error& error) {
        return error.code() == std::future_errc::broken_promise;
    }
    return false;
}

TEST(ThreadPool, StopRunsAtMostOneMoreTaskPerWorkerAndDropsTheRest) {
    qel::ThreadPool pool;
    pool.init(2);
    std::atomic<int> ran{0};
    std::atomic<bool> open{false};
    std::vector<std::future<int>> results;
    // Two workers take two of the five tasks and hold them until `open` is set, which leaves three
    // in the queue.
    for (int i = 0; i < 5; ++i) {
        results.push_back(pool.push(
            [&ran, &open](int value) {
                ran.fetch_add(1);
                eventually([&open] { return open.load(); });
                return value;
            },
            i));
    }
    ASSERT_TRUE(eventually([&ran] { return ran.load() == 2; })); // both workers hold a task

    // `stop` gets a thread of its own because the test must still open the gate while the stop is
    // under way.
    std::thread stopper([&pool] { pool.stop(); });
    // Once stop has begun, a push is refused at once: then let the two tasks finish.
    ASSERT_TRUE(eventually([&pool] {
        // As long as pushes are accepted, a probe only queues behind the two held workers and its
        // future stays unready. A ready future therefore means a refusal.
        std::future<int> probe = pool.push([] { return 0; });
        return probe.wait_for(0s) == std::future_status::ready;
    }));
    // Opening the gate any earlier could let a freed worker take a third task before the stop, and
    // the counts of 2 and 3 would no longer hold.
    open = true;
    stopper.join();

    int finished = 0;
    int dropped = 0;
    for (auto& result : results) {
        // An unsettled future counts on neither side, so the sums below also prove that all five
        // were settled.
        if (result.wait_for(0s) != std::future_status::ready) continue;
        if (broken(result))
            ++dropped;
        else
            ++finished;
    }
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadPool, TasksPushedBeforeInitWaitForTheWorkers) {
    qel::ThreadPool pool;
    std::future<int> early = pool.push([](int a, int b) { return a + b; }, 2, 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(early.wait_for(0s), std::future_status::timeout);
    pool.init(1);
    ASSERT_EQ(early.wait_for(WATCHDOG), std::future_status::ready);
    EXPECT_EQ(early.get(), 5);
}

TEST(ThreadPool, InitTwiceRestartsAndTheNewWorkersRun) {
    qel::ThreadPool pool;
    pool.init(2);
    pool.init(3);
    std::vector<std::future<std::thread::id>> results;
    for (int i = 0; i < 6; ++i) results.push_back(pool.push([] { return std::this_thread::get_id(); }));
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(WATCHDOG), std::future_status::ready);
        EXPECT_NE(result.get(), std::this_thread::get_id());
    }
    pool.stop();
    pool.stop(); // a stopped pool stops again quietly
}

TEST(ThreadPool, ExceptionsReachTheFuture) {
    qel::ThreadPool pool;
    pool.init(1);
    // The return type is spelled out because a body that only throws would be deduced as void and
    // not give a `future<int>`.
    std::future<int> failing = pool.push([]() -> int { throw std::runtime_error("task failed"); });
    // With a single worker, this task can run only if that worker outlives the exception before
    // it.
    std::future<int> next = pool.push([] { return 7; });
    ASSERT_EQ(failing.wait_for(WATCHDOG), std::future_status::ready);
    EXPECT_THROW(failing.get(), std::runtime_error);
    ASSERT_EQ(next.wait_for(WATCHDOG), std::future_status::ready);
    EXPECT_EQ(next.get(), 7); // the worker went on
}

TEST(ThreadPool, StopFromAWorkerReturns) {
    auto pool = std::make_unique<qel::ThreadPool>();
    pool->init(2);
    // A thread cannot join itself, so a stop called from a task must not wait for the very worker
    // that runs it.
    std::future<bool> stopped = pool->push([&pool] {
        pool->stop();
        return true;
    });
    ASSERT_EQ(stopped.wait_for(WATCHDOG), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    // The pool runs again after a restart, and can be destroyed.
    pool->init(1);
    std::future<int> after = pool->push([] { return 1; });
    ASSERT_EQ(after.wait_for(WATCHDOG), std::future_status::ready);
    pool.reset();
}

} // namespace
