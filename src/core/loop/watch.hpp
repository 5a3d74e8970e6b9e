#pragma once
// qel::Watch: timers that are descriptors of their own, for a caller that waits on each itself.
// Each timer is a kernel timer whose descriptor (the timer socket) becomes readable at its
// deadline; reading it gives the whole milliseconds elapsed since it was armed (at least 1).
// (The event base keeps its timers in one heap behind one kernel timer: qel::TimerHeap.)
//
// create() makes a timer, wait() (re)arms it from the moment of the call, cancel() disarms it
// and away() destroys it; a newer wait() replaces the older one, and wait(), cancel() and
// away() also void a firing not yet read, so a reused descriptor number never inherits a stale
// deadline. Deadlines run on the steady clock and are kept by the kernel, so they need no
// thread of their own: start() and stop() change nothing, and deadlines survive a stop.
//
// Every call may come from any thread; the timers are guarded by one mutex.

#include <cstdint>
#include <map>
#include <mutex>

namespace qel {

class Framework;
class Log;

class Watch {
public:
    Watch(const Framework* fmk, const Log* log);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The new timer socket, or all bits set when it cannot be made.
    uint64_t create() noexcept;
    void wait(uint64_t socket, uint32_t milliseconds) noexcept;
    void cancel(uint64_t socket) noexcept;
    void away(uint64_t socket) noexcept;
    // The value waiting on the timer socket; 0 (false) for no such timer or no firing.
    uint64_t event(uint64_t socket) const noexcept;
    bool event(uint64_t socket, uint64_t& value) const noexcept;
    // The socket is a timer of this watch.
    bool holds(uint64_t socket) const noexcept;

    void start() noexcept {}
    void stop() noexcept {}

private:
    mutable std::mutex mutex;
    std::map<uint64_t, uint64_t> armed; // timer socket -> steady-clock nanoseconds of its last wait()
    const Log* log;
};

} // namespace qel
