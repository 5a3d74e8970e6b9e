/*
 * Keeps the deadlines in a binary min-heap and a table of slots that says where in the heap each
 * timer sits. A handle leads to its slot by subtraction and the slot to its entry, so a timer is
 * re-armed or disarmed without a search. Arming and disarming touch memory only; sync() alone
 * carries the earliest deadline to the kernel timer, so it has to run after such changes and
 * before the loop waits.
 */
#include "core/loop/timer_heap.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/timers.hpp"

#include <algorithm>
#include <string>

namespace qel {

namespace {

constexpr uint64_t NANOS_PER_MS = 1'000'000;

} // namespace

TimerHeap::TimerHeap(const Log* log) : log(log) { open(); }

TimerHeap::~TimerHeap() { platform::closeTimer(kernel); }

void TimerHeap::open() noexcept {
    kernel = platform::openTimer();
    armedAt = NEVER;
    unread = false;
    if (kernel != NONE || log == nullptr) return;
    try {
        log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
    } catch (...) {
        // Timers cannot be made either way.
    }
}

// Handles and deadlines stay as they are. open() resets armedAt to NEVER, so the next sync() sets
// the new kernel timer for the earliest of them.
void TimerHeap::reopen() noexcept {
    platform::closeTimer(kernel);
    open();
}

TimerHeap::Slot* TimerHeap::find(uint64_t timer) noexcept {
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // value.
    if (timer < FIRST || timer - FIRST >= slots.size()) return nullptr;
    Slot& slot = slots[timer - FIRST];
    return slot.used ? &slot : nullptr;
}

uint64_t TimerHeap::make() {
    if (kernel == NONE) return NONE;
    uint32_t slot = 0;
    if (free.empty()) {
        slots.emplace_back();
        slot = static_cast<uint32_t>(slots.size() - 1);
        // Room for every slot in the heap and among the free ones: arming and releasing
        // never allocate.
        heap.reserve(slots.capacity());
        free.reserve(slots.capacity());
    } else {
        slot = free.back();
        free.pop_back();
    }
    slots[slot] = Slot{IDLE, true};
    return FIRST + slot;
}

void TimerHeap::release(uint64_t timer) noexcept {
    Slot* slot = find(timer);
    if (slot == nullptr) return;
    if (slot->at != IDLE) remove(slot->at);
    slot->used = false;
    free.push_back(static_cast<uint32_t>(timer - FIRST));
}

bool TimerHeap::holds(uint64_t timer) const noexcept { return find(timer) != nullptr; }

bool TimerHeap::armed(uint64_t timer) const noexcept {
    const Slot* slot = find(timer);
    return slot != nullptr && slot->at != IDLE;
}

void TimerHeap::arm(uint64_t timer, uint64_t deadline) noexcept {
    Slot* slot = find(timer);
    if (slot == nullptr) return;
    // Each arming takes a fresh order, so a timer re-armed for the same deadline goes behind those
    // already waiting for it.
    const Entry entry{deadline, ++orders, static_cast<uint32_t>(timer - FIRST)};
    if (slot->at == IDLE) {
        heap.push_back(entry);
        place(heap.size() - 1, entry);
        up(heap.size() - 1);
        return;
    }
    replace(slot->at, entry);
}

void TimerHeap::armIn(uint64_t timer, uint32_t milliseconds) noexcept {
    // The product is taken in 64 bits: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    arm(timer, platform::steadyNanoseconds() + uint64_t{milliseconds} * NANOS_PER_MS);
}

void TimerHeap::disarm(uint64_t timer) noexcept {
    Slot* slot = find(timer);
    if (slot != nullptr && slot->at != IDLE) remove(slot->at);
}

uint64_t TimerHeap::expire(uint64_t now, uint64_t mark) noexcept {
    // A top entry armed after the mark ends the batch even if older due ones lie beneath it; they
    // stay in the heap for the next wake-up.
    if (heap.empty() || heap.front().deadline > now || heap.front().order > mark) return NONE;
    const uint32_t slot = heap.front().slot;
    remove(0);
    return FIRST + slot;
}

void TimerHeap::sync() noexcept {
    // With the kernel set for 9 and the earliest deadline now 12, nothing is done: the wake-up at
    // 9 resets armedAt through fired(), and the next sync() sets 12.
    if (!heap.empty() && heap.front().deadline < armedAt) {
        // 0 would disarm: a deadline of 0 has passed long ago, as 1 has.
        const uint64_t deadline = std::max<uint64_t>(heap.front().deadline, 1);
        // Setting the kernel timer also voids a firing not read.
        if (platform::armTimerAt(kernel, deadline)) {
            armedAt = deadline;
            unread = false;
            return;
        }
        if (log != nullptr) {
            try {
                log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
            } catch (...) {
                // The timers wait for the next change either way.
            }
        }
    }
    // Reached with a firing pending when the heap is empty or arming failed. Left unread, it would
    // keep the descriptor readable and wake the loop again at once.
    if (unread) {
        platform::takeTimer(kernel);
        unread = false;
    }
}

void TimerHeap::fired() noexcept {
    armedAt = NEVER;
    unread = true;
}

// Writes entry and slot together, keeping the rule that slots[s].at is the index of the entry
// whose slot is s.
void TimerHeap::place(size_t at, const Entry& entry) noexcept {
    heap[at] = entry;
    slots[entry.slot].at = static_cast<uint32_t>(at);
}

void TimerHeap::up(size_t at) noexcept {
    // The entry is held aside while later parents slide down, then written once. From index 5 the
    // path is 2, then 0.
    const Entry entry = heap[at];
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!before(entry, heap[parent])) break;
        place(at, heap[parent]);
        at = parent;
    }
    place(at, entry);
}

void TimerHeap::down(size_t at) noexcept {
    const Entry entry = heap[at];
    const size_t count = heap.size();
    while (true) {
        size_t child = 2 * at + 1;
        if (child >= count) break;
        // The earlier child moves up, so it also precedes its sibling.
        if (child + 1 < count && before(heap[child + 1], heap[child])) ++child;
        if (!before(heap[child], entry)) break;
        place(at, heap[child]);
        at = child;
    }
    place(at, entry);
}

void TimerHeap::replace(size_t at, const Entry& entry) noexcept {
    // Compared before place() overwrites the old entry.
    const bool earlier = before(entry, heap[at]);
    place(at, entry);
    if (earlier)
        up(at);
    else
        down(at);
}

void TimerHeap::remove(size_t at) noexcept {
    // Marked first, while heap[at] still names the slot being removed.
    slots[heap[at].slot].at = IDLE;
    const size_t last = heap.size() - 1;
    if (at != last) {
        const Entry moved = heap[last];
        heap.pop_back();
        // The last entry may have to rise, coming from another branch: in 1, 10, 2, 11, 12, 3,
        // removing 11 puts 3 under 10, and it moves up.
        replace(at, moved);
    } else {
        heap.pop_back();
    }
}

} // namespace qel
