#pragma once
// qel::TimerHeap: the timers of an event base, in one heap ordered by deadline (then by the
// order they were armed in), behind one kernel timer. Its descriptor, socket(), sits in the
// loop's set and becomes readable once the earliest deadline has come; the loop then takes
// every timer due with expire(), so all of them fire at one wake-up.
//
//   const uint64_t timer = heap.make();                    // a handle, disarmed
//   heap.arm(timer, platform::steadyNanoseconds() + 5'000'000);
//   heap.sync();                                           // before the loop waits
//   ...the socket is readable: heap.fired(), then
//   const uint64_t mark = heap.mark();
//   for (uint64_t due = heap.expire(now, mark); due != NONE; due = heap.expire(now, mark)) fire(due);
//
// The mark keeps a batch finite: a timer armed while it runs (an interval fired in it, say)
// waits for the next one, however soon it is due.
//
// A timer is known by a handle at or above FIRST, so it never clashes with a descriptor; a
// released handle may be handed out again. Deadlines are nanoseconds of the steady clock. The
// kernel timer is re-armed only when the earliest deadline moves earlier than it is set for
// (or after it went off, which the re-arming also takes), so arming and disarming cost no
// system call as a rule; a deadline disarmed meanwhile costs a wake-up that finds nothing due.
//
// Not thread-safe: the event base calls it with its table locked. A kernel timer that cannot
// be made or armed is logged as critical; then make() gives NONE.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel {

class Log;

class TimerHeap {
public:
    static constexpr uint64_t FIRST = uint64_t{1} << 40;
    static constexpr uint64_t NONE = ~uint64_t{0};

    explicit TimerHeap(const Log* log);
    ~TimerHeap();
    TimerHeap(const TimerHeap&) = delete;
    TimerHeap& operator=(const TimerHeap&) = delete;

    // The kernel timer's descriptor, all bits set when there is none.
    uint64_t socket() const noexcept { return kernel; }

    // A new disarmed timer, or NONE without a kernel timer.
    uint64_t make();
    // Disarms the timer and gives its handle back.
    void release(uint64_t timer) noexcept;
    bool holds(uint64_t timer) const noexcept;
    bool armed(uint64_t timer) const noexcept;
    // Sets the timer's deadline, replacing one it had; nothing for a handle not held.
    void arm(uint64_t timer, uint64_t deadline) noexcept;
    // The same, the deadline that many milliseconds from now.
    void armIn(uint64_t timer, uint32_t milliseconds) noexcept;
    void disarm(uint64_t timer) noexcept;
    size_t size() const noexcept { return heap.size(); }

    // Where a batch begins: what is armed from now on comes after it.
    uint64_t mark() const noexcept { return orders; }
    // The earliest timer whose deadline is not after `now`, taken out (disarmed), unless it
    // was armed after `mark`; NONE when there is none.
    uint64_t expire(uint64_t now, uint64_t mark) noexcept;
    // Arms the kernel timer for the earliest deadline if it is set later, or not at all; a
    // firing the loop saw and nothing re-armed is read, so it is not seen again.
    void sync() noexcept;
    // The loop saw the kernel timer readable: it is set for nothing now.
    void fired() noexcept;
    // A kernel timer of its own, for a forked process that shares its parent's.
    void reopen() noexcept;

private:
    static constexpr uint32_t IDLE = ~uint32_t{0}; // a slot not in the heap
    static constexpr uint64_t NEVER = ~uint64_t{0};

    struct Entry {
        uint64_t deadline;
        uint64_t order; // when equal deadlines are armed, the first comes first
        uint32_t slot;
    };
    struct Slot {
        uint32_t at = IDLE; // its place in the heap
        bool used = false;
    };

    // The slot of a handle held, or nullptr.
    Slot* find(uint64_t timer) noexcept;
    const Slot* find(uint64_t timer) const noexcept { return const_cast<TimerHeap*>(this)->find(timer); }
    static bool before(const Entry& a, const Entry& b) noexcept {
        return a.deadline < b.deadline || (a.deadline == b.deadline && a.order < b.order);
    }
    void place(size_t at, const Entry& entry) noexcept;
    // Puts the entry where another was and moves it up or down to its place.
    void replace(size_t at, const Entry& entry) noexcept;
    void up(size_t at) noexcept;
    void down(size_t at) noexcept;
    void remove(size_t at) noexcept;
    void open() noexcept;

    std::vector<Entry> heap;
    std::vector<Slot> slots; // by handle - FIRST
    std::vector<uint32_t> free;
    uint64_t orders = 0;
    uint64_t kernel = NONE;
    uint64_t armedAt = NEVER; // the deadline the kernel timer is set for
    bool unread = false;      // it went off, and was neither read nor set since
    const Log* log;
};

} // namespace qel
