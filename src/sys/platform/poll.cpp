/*
 * Waits for descriptors either with poll, over an array the caller keeps, or with an epoll set the
 * kernel keeps. The asserts on layout and bit values are what allow entries to be cast to pollfd
 * and epoll's events to be copied without translation. A set runs from openSet through watchInSet
 * and waitSet to closeSet.
 */
#include "sys/platform/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace qel::platform {

static_assert(sizeof(PollEntry) == sizeof(pollfd));
static_assert(offsetof(PollEntry, socket) == offsetof(pollfd, fd));
static_assert(offsetof(PollEntry, events) == offsetof(pollfd, events));
static_assert(offsetof(PollEntry, returned) == offsetof(pollfd, revents));
static_assert(POLL_READ == POLLIN && POLL_WRITE == POLLOUT && POLL_HANGUP == (POLLERR | POLLHUP | POLLNVAL));
static_assert(POLL_INVALID == POLLNVAL);
// The set reports in poll's bits, so its events pass through unchanged.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);

namespace {

constexpr uint64_t NO_SET = ~uint64_t{0};
// Ready entries taken from the kernel per call; the rest wait for the next call.
constexpr size_t WAIT_BATCH = 256;

constexpr uint32_t WANTED = POLLIN | POLLOUT;

// Makes one epoll_ctl call and sorts its outcome. errno is left as the call set it, which
// watchInSet relies on to choose its second attempt.
setWatch_t control(uint64_t set, int operation, int32_t socket, int16_t events) noexcept {
    epoll_event event{};
    // Widening a negative int16_t sets the high bits, where epoll keeps its mode flags; the mask
    // drops them.
    event.events = static_cast<uint32_t>(events) & WANTED;
    event.data.fd = socket;
    if (::epoll_ctl(static_cast<int>(set), operation, socket, &event) == 0) return setWatch_t::WATCHED;
    if (errno == EBADF) return setWatch_t::CLOSED;
    if (errno == EPERM) return setWatch_t::ALWAYS;
    return setWatch_t::NONE;
}

} // namespace

int poll(PollEntry* entries, size_t count, int32_t timeout) noexcept {
    const int ready = ::poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), timeout);
    // An interrupted wait is an empty one: the caller polls again.
    if (ready < 0 && errno == EINTR) return 0;
    return ready;
}

uint64_t openSet() noexcept {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    return set < 0 ? NO_SET : static_cast<uint64_t>(set);
}

void closeSet(uint64_t set) noexcept {
    if (set != NO_SET) ::close(static_cast<int>(set));
}

setWatch_t watchInSet(uint64_t set, int32_t socket, int16_t events, bool held) noexcept {
    if (socket < 0) return setWatch_t::CLOSED;
    const int first = held ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    const setWatch_t done = control(set, first, socket, events);
    // If held is true but the descriptor was closed and its number reused, MOD fails with ENOENT
    // and the ADD below puts the new one in. The other way round, EEXIST turns an ADD into a MOD.
    // Other outcomes are final.
    if (done != setWatch_t::NONE || errno != (held ? ENOENT : EEXIST)) return done;
    return control(set, held ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, events);
}

void leaveSet(uint64_t set, int32_t socket) noexcept {
    if (socket >= 0) ::epoll_ctl(static_cast<int>(set), EPOLL_CTL_DEL, socket, nullptr);
}

int waitSet(uint64_t set, PollEntry* ready, size_t capacity, int32_t timeout) noexcept {
    epoll_event events[WAIT_BATCH];
    // A capacity of 1000 still yields at most 256 entries per call. epoll_wait refuses a maximum
    // of 0, so a capacity of 0 returns -1.
    const int wanted = static_cast<int>(std::min(capacity, WAIT_BATCH));
    const int count = ::epoll_wait(static_cast<int>(set), events, wanted, timeout);
    if (count < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < count; ++i) {
        ready[i].socket = events[i].data.fd;
        ready[i].events = 0;
        ready[i].returned = static_cast<int16_t>(events[i].events & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    }
    return count;
}

} // namespace qel::platform
