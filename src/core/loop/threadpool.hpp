#pragma once
// qel::ThreadPool: a fixed set of worker threads running tasks pushed from any thread.
//
// push() queues a call and answers its future; an exception leaving the call reaches that
// future. init(n) starts n workers (0 keeps the count, which starts as the hardware's), and
// restarts a running pool. stop() lets each worker finish the task in hand and take at most
// one more, joins them, and drops what is still queued: those futures report a broken
// promise, as do tasks pushed while stop() runs. Tasks pushed before init() wait for it.
// stop() on one of the pool's own workers detaches that worker instead of joining itself.
//
// init() and stop() belong to the owner; push() may come from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel {

class ThreadPool {
public:
    ThreadPool() noexcept;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void init(uint16_t count = 0);
    void stop();
    // True when the pool is stopping or a task waits: what a waiting worker wakes for.
    bool check() const noexcept;

    template <typename F, typename... A> auto push(F&& fn, A&&... args) {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<A>...>;
        auto task = std::make_unique<Packaged<R>>(std::bind(std::forward<F>(fn), std::forward<A>(args)...));
        std::future<R> result = task->task.get_future();
        bool sleeper = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A task refused here dies with it: its future reports a broken promise.
            if (!stopping.load(std::memory_order_acquire)) {
                tasks.push(std::move(task));
                pending.store(tasks.size(), std::memory_order_release);
            }
            sleeper = idle != 0 && looking == 0;
        }
        // A worker between two tasks takes it anyway: only when none is, a sleeper is woken.
        if (sleeper) wake.notify_one();
        return result;
    }

private:
    // One queued call; a move-only queue entry costs one allocation beside the future's state.
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <typename R> struct Packaged final : Task {
        template <typename B> explicit Packaged(B&& bound) : task(std::forward<B>(bound)) {}
        void run() override { task(); }
        std::packaged_task<R()> task;
    };

    void work(uint64_t generation);
    bool ready() const noexcept; // check() with the mutex held

    std::queue<std::unique_ptr<Task>> tasks;
    uint16_t count;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> generation{0}; // which init() the running workers belong to
    std::atomic<uint32_t> alive{0};      // worker threads still inside work()
    uint32_t idle = 0;                   // workers asleep; under the mutex
    uint32_t looking = 0;                // workers awake between two tasks; under the mutex
    std::atomic<size_t> pending{0};      // the queue's length, for a look without the mutex
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::thread> workers;
};

} // namespace qel
