#pragma once
// qel::Screen<T>: a first-in-first-out queue drained by one worker thread.
//
// Items pushed from any thread reach the subscriber hook one at a time, in push order,
// on the worker thread. Between items the worker sleeps on a condition variable; with
// an empty queue it still wakes once per wait period and runs the wake hook, so an
// owner can use it as a periodic tick. Hooks run with no lock held: they may push and
// may change the wait period. A hook that throws goes to the report sink; an item
// whose subscriber threw is dropped, so one bad item never stalls the queue.
//
// Created stopped. Items pushed while stopped wait for a later start(); destruction
// frees what is still queued without delivering it.

#include "sys/platform/report.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace qel {

template <typename T> class Screen {
public:
    enum class status_t : uint8_t {
        NONE = 0,
        PUSH = 1, // an item was queued; the length counts it
        POP = 2   // an item was handled and removed; the length is what remains
    };

    using wake_t = std::function<void()>;
    using subscriber_t = std::function<void(const T&)>;
    using status_hook_t = std::function<void(status_t, uint64_t)>;

    // Both owners sleep at most 100 ms between passes.
    static constexpr int64_t DEFAULT_WAIT = 100'000'000;

    explicit Screen(int64_t waitNs = DEFAULT_WAIT) noexcept : period(waitNs) {}
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    ~Screen() {
        stop();
        // A worker that stopped itself from a hook was detached and may still be
        // finishing its pass over this object.
        if (!onWorker()) {
            while (alive.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        }
    }

    // Starts the worker unless it runs already. Calls must not overlap.
    void start() {
        if (!halted.load(std::memory_order_acquire)) return;
        // A worker left over from an earlier run ends at its next check, and the pass
        // lock keeps it from working beside the new one meanwhile.
        const uint64_t mine = generation.fetch_add(1, std::memory_order_acq_rel) + 1;
        alive.fetch_add(1, std::memory_order_acq_rel);
        try {
            // The handle is stored before a hook of the new worker can call stop(), which
            // takes the same lock to find it. The flag is cleared under that lock too, so a
            // stop() from another thread that sees it clear always finds the handle.
            std::lock_guard<std::mutex> lock(control);
            halted.store(false, std::memory_order_release);
            if (worker.joinable()) worker.detach(); // an earlier worker that is ending on its own
            worker = std::thread(&Screen::receiving, this, mine);
        } catch (...) {
            alive.fetch_sub(1, std::memory_order_acq_rel);
            halted.store(true, std::memory_order_release);
            throw;
        }
    }

    // Stops and joins the worker; on the worker itself it detaches instead.
    void stop() {
        if (halted.load(std::memory_order_acquire)) return;
        std::thread last;
        {
            // The flag and the handle change together: a start() that sees the flag set
            // cannot slip a new worker in between, whose handle this stop would take and join
            // (from a hook, while holding the pass the new worker waits for).
            std::lock_guard<std::mutex> hold(control);
            {
                std::lock_guard<std::mutex> lock(waitMutex);
                // Only the caller that flips the flag goes on to join.
                if (halted.exchange(true, std::memory_order_acq_rel)) return;
            }
            last = std::move(worker);
        }
        signal.notify_all();
        if (last.joinable()) {
            if (last.get_id() == std::this_thread::get_id())
                last.detach();
            else
                last.join();
        }
    }

    // For a forked child: the worker thread exists only in the parent, so the handle
    // is dropped without joining or detaching, the locks that thread may have held are
    // made anew, and the parent's queued items are discarded. Only the thread that
    // survived the fork may call this.
    void abandon() noexcept {
        // The thread object names a thread this process does not have; reusing its
        // storage ends it without the join its destructor would demand.
        new (&worker) std::thread();
        new (&control) std::mutex();
        new (&queueMutex) std::mutex();
        new (&waitMutex) std::mutex();
        new (&passMutex) std::mutex();
        new (&signal) std::condition_variable();
        generation.fetch_add(1, std::memory_order_acq_rel);
        alive.store(0, std::memory_order_release);
        halted.store(true, std::memory_order_release);
        std::deque<T>().swap(queue);
        length.store(0, std::memory_order_release);
    }

    bool running() const noexcept { return !halted.load(std::memory_order_acquire); }
    uint64_t size() const noexcept { return length.load(std::memory_order_acquire); }

    void push(T item) {
        uint64_t count = 0;
        std::shared_ptr<const status_hook_t> report;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(std::move(item));
            count = queue.size();
            length.store(count, std::memory_order_release);
            report = statusHook;
        }
        if (report) (*report)(status_t::PUSH, count);
        // The empty lock makes a worker about to sleep either see the item or get the signal.
        { std::lock_guard<std::mutex> lock(waitMutex); }
        signal.notify_one();
    }

    void on(wake_t hook) { store(wakeHook, std::move(hook)); }
    void on(subscriber_t hook) { store(subscriberHook, std::move(hook)); }
    void on(status_hook_t hook) { store(statusHook, std::move(hook)); }

    // Longest sleep between passes; read at the start of each wait.
    void wait(int64_t ns) noexcept { period.store(ns, std::memory_order_release); }
    int64_t wait() const noexcept { return period.load(std::memory_order_acquire); }

    // Blocks until the queue is empty (every item delivered), the worker stops or the
    // bound passes; true when the queue emptied.
    bool drain(std::chrono::nanoseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (length.load(std::memory_order_acquire) != 0) {
            if (halted.load(std::memory_order_acquire) || onWorker() || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    template <typename H> void store(std::shared_ptr<const H>& slot, H hook) {
        std::shared_ptr<const H> next;
        if (hook) next = std::make_shared<const H>(std::move(hook));
        std::shared_ptr<const H> old;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            old = std::exchange(slot, std::move(next));
        }
        // old dies here, outside the lock, in case its captures do real work.
    }

    template <typename H> std::shared_ptr<const H> load(const std::shared_ptr<const H>& slot) const {
        std::lock_guard<std::mutex> lock(queueMutex);
        return slot;
    }

    bool onWorker() const noexcept { return screenWorkedHere() == this; }

    // The worker's wake-up condition.
    bool check(uint64_t mine) const noexcept {
        return halted.load(std::memory_order_acquire) || length.load(std::memory_order_acquire) != 0 ||
               generation.load(std::memory_order_acquire) != mine;
    }

    bool current(uint64_t mine) const noexcept {
        return !halted.load(std::memory_order_acquire) && generation.load(std::memory_order_acquire) == mine;
    }

    template <typename F> static bool guarded(F&& call) noexcept {
        try {
            call();
            return true;
        } catch (const std::exception& error) {
            platform::report(error.what());
        } catch (...) {
            platform::report("unknown exception in a queue hook");
        }
        return false;
    }

    // One pass: the wake hook, then at most one item. Passes never overlap, so the
    // front item stays put from hand-over to removal.
    void process(uint64_t mine) {
        std::lock_guard<std::mutex> pass(passMutex);
        if (!current(mine)) return;
        if (auto wake = load(wakeHook)) {
            if (!guarded([&] { (*wake)(); })) return;
        }
        if (length.load(std::memory_order_acquire) == 0) return;
        if (auto subscriber = load(subscriberHook)) {
            // The moved-from shell keeps the length honest until delivery ends.
            std::optional<T> item;
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                item.emplace(std::move(queue.front()));
            }
            guarded([&] { (*subscriber)(*item); });
        }
        uint64_t remain = 0;
        std::shared_ptr<const status_hook_t> status;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.pop_front();
            remain = queue.size();
            length.store(remain, std::memory_order_release);
            status = statusHook;
        }
        if (status) guarded([&] { (*status)(status_t::POP, remain); });
    }

    void receiving(uint64_t mine) {
        screenWorkedHere() = this;
        while (current(mine)) {
            try {
                std::unique_lock<std::mutex> lock(waitMutex);
                signal.wait_for(lock, std::chrono::nanoseconds(period.load(std::memory_order_acquire)),
                                [this, mine] { return check(mine); });
            } catch (const std::exception&) {
                // Skip the sleep and work at once.
            }
            if (!current(mine)) break;
            process(mine);
        }
        screenWorkedHere() = nullptr;
        // The last touch of this object: after it the owner may destroy the queue.
        alive.fetch_sub(1, std::memory_order_acq_rel);
    }

    // The queue whose worker the calling thread is, if any.
    static const void*& screenWorkedHere() noexcept {
        thread_local const void* screen = nullptr;
        return screen;
    }

    std::atomic<bool> halted{true};      // true while no worker runs
    std::atomic<uint64_t> generation{0}; // which start() the running worker belongs to
    std::atomic<uint32_t> alive{0};      // worker threads still inside receiving()
    mutable std::mutex queueMutex;       // the queue and the hooks
    std::mutex waitMutex;                // the condition's mutex; orders the stop flag
    std::mutex passMutex;                // one pass at a time, even across restarts
    std::mutex control;                  // the worker handle
    std::thread worker;
    std::condition_variable signal;
    std::deque<T> queue;
    std::atomic<uint64_t> length{0}; // queue size, readable without the queue mutex
    std::atomic<int64_t> period;     // nanoseconds
    std::shared_ptr<const wake_t> wakeHook;
    std::shared_ptr<const subscriber_t> subscriberHook;
    std::shared_ptr<const status_hook_t> statusHook;
};

} // namespace qel
