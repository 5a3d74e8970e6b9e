#pragma once
// Waiting for descriptors, two ways over one entry record laid out as the system's pollfd:
// poll(2) over a vector of entries handed to the kernel as it is, and a kernel interest set
// (epoll, level-triggered) whose waits cost what is ready, not what is watched. The bits are
// the system's values (checked in poll.cpp).

#include <cstddef>
#include <cstdint>

namespace qel::platform {

struct PollEntry {
    int32_t socket = -1;  // a negative socket is passed over by the kernel
    int16_t events = 0;   // wanted
    int16_t returned = 0; // reported
};

inline constexpr int16_t POLL_READ = 0x001;  // POLLIN
inline constexpr int16_t POLL_WRITE = 0x004; // POLLOUT
// Reported whether wanted or not: an error, a hang-up, or a descriptor that is not open.
inline constexpr int16_t POLL_HANGUP = 0x008 | 0x010 | 0x020; // POLLERR | POLLHUP | POLLNVAL
inline constexpr int16_t POLL_INVALID = 0x020;                // POLLNVAL: not an open descriptor

// Waits up to timeout milliseconds (-1: without limit) for any entry; the number of entries
// with reported bits, 0 on time-out or when a signal cut the wait short, -1 on failure.
int poll(PollEntry* entries, size_t count, int32_t timeout) noexcept;

// ---- The kernel's interest set ----

// What watchInSet made of a descriptor.
enum class setWatch_t : uint8_t {
    NONE = 0,    // the call failed otherwise (errno tells why)
    WATCHED = 1, // in the set with the wanted bits
    CLOSED = 2,  // not an open descriptor: poll would report POLL_INVALID
    ALWAYS = 3,  // a regular file or the like, which the set refuses and poll sees always ready
};

// A new interest set, or all bits set when it cannot be made (errno tells why).
uint64_t openSet() noexcept;
void closeSet(uint64_t set) noexcept;
// Watches socket for events (POLL_READ, POLL_WRITE; errors and hang-ups come unasked): adds
// it, or changes its bits when held says the set has it already. Either way falls back on the
// other when the kernel knows better (it drops a descriptor that closed).
setWatch_t watchInSet(uint64_t set, int32_t socket, int16_t events, bool held) noexcept;
// Takes socket out of the set; one already gone (closed) is no failure.
void leaveSet(uint64_t set, int32_t socket) noexcept;
// Waits up to timeout milliseconds (-1: without limit) and fills ready with at most capacity
// entries (socket and returned bits); their number, 0 on time-out or when a signal cut the
// wait short, -1 on failure. What does not fit is reported by the next wait.
int waitSet(uint64_t set, PollEntry* ready, size_t capacity, int32_t timeout) noexcept;

} // namespace qel::platform
