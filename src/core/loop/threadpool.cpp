#include "core/loop/threadpool.hpp"

#include <chrono>

namespace qel {

namespace {

// An idle worker looks at the pool at least this often.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// How long a worker out of tasks keeps looking before it sleeps.
constexpr auto LOOK_AROUND = std::chrono::microseconds(50);

// The pool whose worker the calling thread is, if any.
const ThreadPool*& workedHere() noexcept {
    thread_local const ThreadPool* pool = nullptr;
    return pool;
}

} // namespace

ThreadPool::ThreadPool() noexcept : count(static_cast<uint16_t>(std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() {
    stop();
    // A worker that stopped the pool from its own task was detached and may still be
    // leaving work(); this object must outlive that.
    if (workedHere() != this) {
        while (alive.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
}

void ThreadPool::init(uint16_t wanted) {
    if (!workers.empty()) stop();
    if (wanted != 0) count = wanted;
    const uint64_t mine = generation.load(std::memory_order_acquire);
    for (uint16_t i = 0; i < count; ++i) {
        alive.fetch_add(1, std::memory_order_acq_rel);
        try {
            workers.emplace_back(&ThreadPool::work, this, mine);
        } catch (...) {
            alive.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
    }
}

bool ThreadPool::check() const noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    return ready();
}

bool ThreadPool::ready() const noexcept { return stopping.load(std::memory_order_acquire) || !tasks.empty(); }

void ThreadPool::work(uint64_t mine) {
    workedHere() = this;
    std::unique_lock<std::mutex> lock(mutex);
    ++looking;
    // A worker detached by a stop() from its own task leaves once that stop is over.
    while (!stopping.load(std::memory_order_acquire) && generation.load(std::memory_order_acquire) == mine) {
        if (tasks.empty()) {
            // Still looking for a while: a task pushed meanwhile needs no wake-up.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + LOOK_AROUND;
            while (pending.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            if (!tasks.empty() || stopping.load(std::memory_order_acquire)) continue;
            --looking;
            ++idle;
            wake.wait_for(lock, IDLE_WAIT, [this] { return ready(); });
            --idle;
            ++looking;
            continue;
        }
        std::unique_ptr<Task> task = std::move(tasks.front());
        tasks.pop();
        pending.store(tasks.size(), std::memory_order_release);
        --looking;
        // A backlog wakes the next sleeper; a single task wakes nobody else.
        if (!tasks.empty() && idle != 0 && looking == 0) wake.notify_one();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
        ++looking;
    }
    --looking;
    lock.unlock();
    workedHere() = nullptr;
    // The last touch of the pool: after it the owner may destroy it.
    alive.fetch_sub(1, std::memory_order_acq_rel);
}

void ThreadPool::stop() {
    {
        // The empty lock orders the flag with a worker about to wait.
        std::lock_guard<std::mutex> lock(mutex);
        stopping.store(true, std::memory_order_release);
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else if (worker.joinable())
            worker.join();
    }
    workers.clear();
    std::queue<std::unique_ptr<Task>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(tasks);
        pending.store(0, std::memory_order_release);
        generation.fetch_add(1, std::memory_order_acq_rel);
        stopping.store(false, std::memory_order_release);
    }
    // Dropped outside the lock: each breaks its future's promise.
}

} // namespace qel
