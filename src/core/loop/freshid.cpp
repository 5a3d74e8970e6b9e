/*
 * Makes increasing ids from the clock and one atomic shared by all callers, without a lock.
 */
#include "core/loop/freshid.hpp"

#include <atomic>
#include <chrono>

namespace qel {

uint64_t freshId() noexcept {
    static std::atomic<uint64_t> last{0};
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t previous = last.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        // With 100 handed out last, a clock at 90 gives 101. A failed exchange reloads previous.
        next = now > previous ? now : previous + 1;
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_acq_rel));
    return next;
}

} // namespace qel
