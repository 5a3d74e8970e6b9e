#include "sys/platform/sockets.hpp"

#include "sys/platform/posix.hpp"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qel::platform {

namespace {

// Handles come from the kernel as small non-negative numbers; anything else is no socket.
bool valid(uint64_t socket) noexcept { return socket <= static_cast<uint64_t>(INT32_MAX); }

int fd(uint64_t socket) noexcept { return static_cast<int>(socket); }

template <typename T> bool setOption(uint64_t socket, int level, int name, const T& value) {
    if (!valid(socket)) {
        errno = EBADF;
        return false;
    }
    return ::setsockopt(fd(socket), level, name, &value, sizeof(value)) == 0;
}

bool readOption(uint64_t socket, int level, int name, int& value) {
    if (!valid(socket)) {
        errno = EBADF;
        return false;
    }
    socklen_t size = sizeof(value);
    return ::getsockopt(fd(socket), level, name, &value, &size) == 0;
}

} // namespace

uint64_t openSocket(int32_t family, int32_t type, int32_t protocol) {
    const int made = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return made < 0 ? INVALID_SOCKET : static_cast<uint64_t>(made);
}

bool socketPair(uint64_t& first, uint64_t& second) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    first = static_cast<uint64_t>(ends[0]);
    second = static_cast<uint64_t>(ends[1]);
    return true;
}

void closeSocket(uint64_t socket) {
    // A close cut short by a signal has still released the descriptor on Linux: never retry.
    if (valid(socket)) ::close(fd(socket));
}

int64_t sendBytes(uint64_t socket, const void* data, size_t size) {
    if (!valid(socket)) {
        errno = EBADF;
        return -1;
    }
    return posix::retry([&] { return ::send(fd(socket), data, size, MSG_NOSIGNAL); });
}

int64_t receiveBytes(uint64_t socket, void* data, size_t size) {
    if (!valid(socket)) {
        errno = EBADF;
        return -1;
    }
    return posix::retry([&] { return ::recv(fd(socket), data, size, 0); });
}

bool reuseAddress(uint64_t socket) { return setOption(socket, SOL_SOCKET, SO_REUSEADDR, int{1}); }

bool closeOnExec(uint64_t socket) {
    if (!valid(socket)) return false;
    const int flags = ::fcntl(fd(socket), F_GETFD);
    return flags >= 0 && ::fcntl(fd(socket), F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool blocking(uint64_t socket, bool block) {
    if (!valid(socket)) return false;
    const int flags = ::fcntl(fd(socket), F_GETFL);
    if (flags < 0) return false;
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(fd(socket), F_SETFL, wanted) == 0;
}

bool noDelay(uint64_t socket, bool on) { return setOption(socket, IPPROTO_TCP, TCP_NODELAY, int{on ? 1 : 0}); }

bool onlyIPv6(uint64_t socket, bool on) { return setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, int{on ? 1 : 0}); }

bool timeout(uint64_t socket, uint32_t milliseconds, bool receive) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setOption(socket, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, value);
}

bool hops(int32_t family, uint64_t socket, int32_t count) {
    if (family == AF_INET) return setOption(socket, IPPROTO_IP, IP_TTL, int{count});
    if (family == AF_INET6) return setOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, int{count});
    return false;
}

bool keepAlive(uint64_t socket, int32_t count, int32_t idle, int32_t interval) {
    int on = 0;
    if (!setOption(socket, SOL_SOCKET, SO_KEEPALIVE, int{1}) || !readOption(socket, SOL_SOCKET, SO_KEEPALIVE, on))
        return false;
    // Linux refuses 0 seconds for either time.
    if (!setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, int{idle < 1 ? 1 : idle}) ||
        !setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, int{interval < 1 ? 1 : interval}))
        return false;
    return count <= 0 || setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, int{count});
}

bool bufferSize(uint64_t socket, int32_t size, bool receive) {
    return setOption(socket, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, int{size});
}

int64_t bufferSize(uint64_t socket, bool receive) {
    int size = 0;
    return readOption(socket, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, size) ? size : -1;
}

int64_t pending(uint64_t socket) {
    int count = 0;
    if (!valid(socket) || ::ioctl(fd(socket), FIONREAD, &count) != 0) return -1;
    return count;
}

int32_t socketError(uint64_t socket) {
    int code = 0;
    return readOption(socket, SOL_SOCKET, SO_ERROR, code) ? code : -1;
}

int32_t listening(uint64_t socket) {
    int value = 0;
    if (!readOption(socket, SOL_SOCKET, SO_ACCEPTCONN, value)) return -1;
    return value > 0 ? 1 : 0;
}

bool bindLoopback(uint64_t socket, int32_t family, uint16_t port) {
    if (!valid(socket)) {
        errno = EBADF;
        return false;
    }
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        return ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(family);
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

} // namespace qel::platform
