#pragma once
// qel::Watch: the timer thread of an event base. Each timer is a qel::Notifier whose read end
// (the timer socket) sits in the poll set; at a deadline the thread sends the elapsed whole
// milliseconds (at least 1) into it, which makes the timer socket readable.
//
// create() makes a timer, wait() (re)arms it from the moment of the call (a busy timer thread
// does not push deadlines back), cancel() disarms it and away() destroys it; a
// newer request for a socket replaces the older one, and cancel() and away() also void the
// requests still queued for it, so a reused descriptor number never inherits a stale deadline.
// Deadlines run on the steady clock. The thread sleeps until the earliest deadline, at most
// 100 ms, and wakes at once for a new request.
//
// create, wait, cancel, away and event belong to the loop thread; the timer thread only sends.

#include "core/notifier.hpp"
#include "sys/screen.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qel {

class Framework;
class Log;

class Watch {
public:
    // A queued request: arm the timer socket for delay nanoseconds.
    struct Unit {
        uint64_t socket = 0;
        uint64_t delay = 0;
        uint64_t ticket = 0;    // the request's number; a newer one voids it
        uint64_t requested = 0; // steady-clock nanoseconds of the wait() call
    };
    // A pending deadline, ordered by time, then start.
    struct Deadline {
        uint64_t deadline = 0; // steady-clock nanoseconds
        uint64_t start = 0;    // when the timer was asked for
        uint64_t socket = 0;
        uint64_t ticket = 0;
        bool operator<(const Deadline& other) const noexcept {
            return deadline != other.deadline ? deadline < other.deadline : start < other.start;
        }
    };

    Watch(const Framework* fmk, const Log* log);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The new timer socket, or all bits set when its pair cannot be made.
    uint64_t create() noexcept;
    void wait(uint64_t socket, uint32_t milliseconds) noexcept;
    void cancel(uint64_t socket) noexcept;
    void away(uint64_t socket) noexcept;
    // The value waiting on the timer socket; 0 (false) for no such timer or no value.
    uint64_t event(uint64_t socket) const noexcept;
    bool event(uint64_t socket, uint64_t& value) const noexcept;

    void start();
    void stop() noexcept;

    // The thread's hooks: fire what is due; take up one request.
    void trigger() noexcept;
    void process(const Unit& unit) noexcept;

private:
    // Fires every deadline due at now and sets the sleep until the next; mutex held.
    void fire(uint64_t now) noexcept;
    const Notifier* find(uint64_t socket) const noexcept;

    mutable std::mutex mutex; // the maps and the deadlines
    std::map<uint64_t, std::unique_ptr<Notifier>> notifiers;
    std::map<uint64_t, uint64_t> tickets; // socket -> its latest request
    std::multiset<Deadline> deadlines;
    uint64_t lastTicket = 0;
    const Framework* fmk;
    const Log* log;
    Screen<Unit> screen; // last: its thread is stopped before anything above goes
};

} // namespace qel
