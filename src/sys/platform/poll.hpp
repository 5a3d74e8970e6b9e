#pragma once
// poll(2) over our own entry record, laid out as the system's pollfd so a vector of entries
// goes to the kernel as it is. The bits are the system's values (checked in poll.cpp).

#include <cstddef>
#include <cstdint>

namespace qel::platform {

struct PollEntry {
    int32_t socket = -1;  // a negative socket is passed over by the kernel
    int16_t events = 0;   // wanted
    int16_t returned = 0; // reported
};

inline constexpr int16_t POLL_READ = 0x001;   // POLLIN
inline constexpr int16_t POLL_WRITE = 0x004;  // POLLOUT
// Reported whether wanted or not: an error, a hang-up, or a descriptor that is not open.
inline constexpr int16_t POLL_HANGUP = 0x008 | 0x010 | 0x020; // POLLERR | POLLHUP | POLLNVAL

// Waits up to timeout milliseconds (-1: without limit) for any entry; the number of entries
// with reported bits, 0 on time-out or when a signal cut the wait short, -1 on failure.
int poll(PollEntry* entries, size_t count, int32_t timeout) noexcept;

} // namespace qel::platform
