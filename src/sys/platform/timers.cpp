/*
 * Each timer is a timerfd whose expiry is a readable counter: arming sets the moment, and taking
 * reads the counter back to zero. Both ways of arming share one helper and differ only in a flag.
 */
#include "sys/platform/timers.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace qel::platform {

namespace {

constexpr uint64_t NO_TIMER = ~uint64_t{0};
constexpr uint64_t NANOS_PER_SECOND = 1'000'000'000;

// Relative, or absolute on the steady clock with TFD_TIMER_ABSTIME.
bool settle(uint64_t timer, uint64_t nanoseconds, int flags) noexcept {
    // The interval stays zero, which makes the timer fire once. The kernel wants nanoseconds below
    // one second, hence the split: 1500000000 becomes 1 s and 500000000 ns.
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(nanoseconds / NANOS_PER_SECOND);
    when.it_value.tv_nsec = static_cast<long>(nanoseconds % NANOS_PER_SECOND);
    return ::timerfd_settime(static_cast<int>(timer), flags, &when, nullptr) == 0;
}

} // namespace

uint64_t openTimer() noexcept {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return timer < 0 ? NO_TIMER : static_cast<uint64_t>(timer);
}

void closeTimer(uint64_t timer) noexcept {
    if (timer != NO_TIMER) ::close(static_cast<int>(timer));
}

bool armTimer(uint64_t timer, uint64_t nanoseconds) noexcept { return settle(timer, nanoseconds, 0); }

bool armTimerAt(uint64_t timer, uint64_t deadline) noexcept { return settle(timer, deadline, TFD_TIMER_ABSTIME); }

// The descriptor is non-blocking, so an unexpired timer fails with EAGAIN and gives false at once.
bool takeTimer(uint64_t timer) noexcept {
    uint64_t firings = 0;
    ssize_t got = 0;
    do {
        got = ::read(static_cast<int>(timer), &firings, sizeof(firings));
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof(firings)) && firings > 0;
}

uint64_t steadyNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * NANOS_PER_SECOND + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace qel::platform
