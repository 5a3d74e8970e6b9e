#include "sys/platform/poll.hpp"

#include <cerrno>
#include <cstddef>

#include <poll.h>

namespace qel::platform {

static_assert(sizeof(PollEntry) == sizeof(pollfd));
static_assert(offsetof(PollEntry, socket) == offsetof(pollfd, fd));
static_assert(offsetof(PollEntry, events) == offsetof(pollfd, events));
static_assert(offsetof(PollEntry, returned) == offsetof(pollfd, revents));
static_assert(POLL_READ == POLLIN && POLL_WRITE == POLLOUT && POLL_HANGUP == (POLLERR | POLLHUP | POLLNVAL));

int poll(PollEntry* entries, size_t count, int32_t timeout) noexcept {
    const int ready = ::poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), timeout);
    // An interrupted wait is an empty one: the caller polls again.
    if (ready < 0 && errno == EINTR) return 0;
    return ready;
}

} // namespace qel::platform
