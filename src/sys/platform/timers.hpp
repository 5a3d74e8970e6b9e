#pragma once
// One-shot kernel timers (timerfd on the steady clock): a descriptor that becomes readable
// when its time is up, so the loop waits on timers the way it waits on sockets. Timers travel
// as unsigned 64-bit handles with all bits set for none, like sockets. The steady clock is the
// one std::chrono::steady_clock reads.

#include <cstdint>

namespace qel::platform {

// A new disarmed timer, non-blocking and close-on-exec; all bits set when it cannot be made
// (errno tells why).
uint64_t openTimer() noexcept;
void closeTimer(uint64_t timer) noexcept;
// Arms the timer to go off once, nanoseconds from now (0: disarms it). Either way a firing not
// yet read is voided.
bool armTimer(uint64_t timer, uint64_t nanoseconds) noexcept;
// Arms the timer to go off once at a moment of the steady clock (0: disarms it), which may
// have passed already: then it goes off at once. A firing not yet read is voided.
bool armTimerAt(uint64_t timer, uint64_t deadline) noexcept;
// True when the timer went off since it was armed; reading takes the firing, so it reads
// false again until the next one.
bool takeTimer(uint64_t timer) noexcept;
// Nanoseconds of the steady clock.
uint64_t steadyNanoseconds() noexcept;

} // namespace qel::platform
