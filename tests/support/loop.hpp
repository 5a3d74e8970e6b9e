#pragma once
// What the event-loop tests share: a bounded wait for a condition, and a loop runner whose
// watchdog stops a loop that outlives its bound instead of letting ctest hang.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ezo::test {

// Generous: the machine is shared and the tests may run under sanitizers.
inline constexpr std::chrono::seconds LOOP_BOUND{20};

// Polls until the condition holds or the bound passes.
template <typename F> bool eventually(F&& condition, std::chrono::milliseconds bound = LOOP_BOUND) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a blocking loop on this thread; should it outlive the bound, stop() ends it from a
// watchdog thread and run() answers false.
inline bool runBounded(const std::function<void()>& run, const std::function<void()>& stop,
                       std::chrono::milliseconds bound = LOOP_BOUND) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> fired{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, bound, [&] { return finished; })) {
            fired = true;
            lock.unlock();
            stop();
        }
    });
    run();
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    watchdog.join();
    return !fired.load();
}

} // namespace ezo::test
