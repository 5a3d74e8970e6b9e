/*
 * Wraps the Linux socket calls so that a handle goes in and a plain result comes out, with errno
 * carrying the reason for a failed system call. The option, stream and loopback functions check
 * the handle's range first, while the endpoint functions further down hand the cast descriptor
 * straight to the kernel. Addresses move between functions as SocketAddress records: some
 * functions fill one, and the readers look at the family stored at its start to decide how to read
 * the rest. Error codes become connection decisions through one table. The functions at the end
 * deal with name lookup and with SIGPIPE, whose disposition is shared by the whole process.
 */
#include "sys/platform/sockets.hpp"

#include "sys/platform/files.hpp"
#include "sys/platform/posix.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qel::platform {

// The header repeats these system numbers as literals to stay free of socket headers, so a
// platform where they differ must fail to build here.
static_assert(SOCKET_STREAM == SOCK_STREAM && SOCKET_DATAGRAM == SOCK_DGRAM);
static_assert(ERROR_TIMED_OUT == ETIMEDOUT);
// Room for sockaddr_storage means that an address of any family the kernel returns fits without
// being cut.
static_assert(sizeof(SocketAddress) >= sizeof(sockaddr_storage));

namespace {

// Handles come from the kernel as small non-negative numbers; anything else is no socket.
bool valid(uint64_t socket) noexcept { return socket <= static_cast<uint64_t>(INT32_MAX); }

// INVALID_SOCKET becomes -1 in this cast, for which the kernel reports EBADF. Functions that skip
// valid() rely on that and need either a descriptor's handle or INVALID_SOCKET.
int fd(uint64_t socket) noexcept { return static_cast<int>(socket); }

// The kernel is told sizeof(T), so T must be exactly the type the option expects: int for most,
// timeval for the timeouts. That is why callers spell out int{...}.
template <typename T> bool setOption(uint64_t socket, int level, int name, const T& value) {
    if (!valid(socket)) {
        // Set by hand so that a refused handle looks the same to the caller as a descriptor the
        // kernel rejects.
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

uint64_t handleOf(int made) noexcept { return made < 0 ? INVALID_SOCKET : static_cast<uint64_t>(made); }

// The errno values a connection tells apart, with the kind each one reports.
constexpr std::array<std::pair<int, netError_t>, 25> kErrors{{
    {EAGAIN, netError_t::AGAIN},         {EINPROGRESS, netError_t::AGAIN},    {EINTR, netError_t::INTERRUPTED},
    {ENOBUFS, netError_t::NOBUFS},       {ECONNRESET, netError_t::RESET},     {ENOTSOCK, netError_t::GONE},
    {EDESTADDRREQ, netError_t::GONE},    {EPROTOTYPE, netError_t::GONE},      {ENOPROTOOPT, netError_t::GONE},
    {EPROTONOSUPPORT, netError_t::GONE}, {ESOCKTNOSUPPORT, netError_t::GONE}, {EOPNOTSUPP, netError_t::GONE},
    {EPFNOSUPPORT, netError_t::GONE},    {EAFNOSUPPORT, netError_t::GONE},    {ENETDOWN, netError_t::GONE},
    {ENETUNREACH, netError_t::GONE},     {ENETRESET, netError_t::GONE},       {ECONNABORTED, netError_t::GONE},
    {ENOTCONN, netError_t::GONE},        {ESHUTDOWN, netError_t::GONE},       {ETIMEDOUT, netError_t::GONE},
    {ECONNREFUSED, netError_t::GONE},    {EHOSTDOWN, netError_t::GONE},       {EHOSTUNREACH, netError_t::GONE},
    {EPIPE, netError_t::GONE},
}};
// If these names stood for different numbers, the missing ones would fall through to OTHER in
// classify().
static_assert(EWOULDBLOCK == EAGAIN && ENOTSUP == EOPNOTSUPP, "aliases the table lists once");

// The record's 8-byte alignment is what lets its bytes be viewed as any of the sockaddr types.
sockaddr* raw(SocketAddress& address) noexcept { return reinterpret_cast<sockaddr*>(address.bytes); }
const sockaddr* raw(const SocketAddress& address) noexcept { return reinterpret_cast<const sockaddr*>(address.bytes); }

} // namespace

uint64_t openSocket(int32_t family, int32_t type, int32_t protocol) {
    // Close-on-exec is set as the socket is made, because a separate fcntl would leave a gap in
    // which another thread could fork and exec with it open.
    return handleOf(::socket(family, type | SOCK_CLOEXEC, protocol));
}

bool socketPair(uint64_t& first, uint64_t& second) {
    int ends[2] = {-1, -1};
    // On failure neither output is written, so the caller's values stay as they were.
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
    // The count may be smaller than size, and the rest is the caller's to send. On a non-blocking
    // socket a full buffer gives -1 with EAGAIN.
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

bool portAtConnect(uint64_t socket) { return setOption(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, int{1}); }

bool closeOnExec(uint64_t socket) {
    if (!valid(socket)) return false;
    // The present flags are read first so that adding one keeps the others. This flag belongs to
    // the one descriptor, not to its duplicates.
    const int flags = ::fcntl(fd(socket), F_GETFD);
    return flags >= 0 && ::fcntl(fd(socket), F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool blocking(uint64_t socket, bool block) {
    if (!valid(socket)) return false;
    const int flags = ::fcntl(fd(socket), F_GETFL);
    if (flags < 0) return false;
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The second system call is skipped when the mode is already right. The mode belongs to the
    // open socket, so handles from duplicateSocket() change with it.
    return wanted == flags || ::fcntl(fd(socket), F_SETFL, wanted) == 0;
}

bool noDelay(uint64_t socket, bool on) { return setOption(socket, IPPROTO_TCP, TCP_NODELAY, int{on ? 1 : 0}); }

bool onlyIPv6(uint64_t socket, bool on) { return setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, int{on ? 1 : 0}); }

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A time
// of 0 means no limit to the kernel, so calls then wait without end.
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

// The options are set one after another and nothing is rolled back, so a false result can leave
// keep-alive on with only some of the values applied. With idle 0, interval 10 and count 0, the
// idle time becomes 1 second, the interval 10, and the probe count keeps its present value.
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
    // Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
    // This is how the outcome of a background connect is learned.
    return readOption(socket, SOL_SOCKET, SO_ERROR, code) ? code : -1;
}

int32_t listening(uint64_t socket) {
    int value = 0;
    if (!readOption(socket, SOL_SOCKET, SO_ACCEPTCONN, value)) return -1;
    return value > 0 ? 1 : 0;
}

// Port 0 lets the kernel choose a free port, which localAddress() and addressPort() then tell.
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

// ---- Connection endpoints ----

netError_t classify(int code) noexcept {
    // Answered before the table, since 0 is success and must not end up as OTHER.
    if (code == 0) return netError_t::NONE;
    for (const auto& [value, kind] : kErrors)
        if (value == code) return kind;
    return netError_t::OTHER;
}

bool disconnected(int code) noexcept {
    // OTHER does not count as lost: EACCES is not in the table, so it gives false, while EPIPE
    // maps to GONE and gives true.
    const netError_t kind = classify(code);
    return kind == netError_t::NOBUFS || kind == netError_t::RESET || kind == netError_t::GONE;
}

// Successful calls do not reset errno to 0, so an old code would otherwise still be there when a
// caller looks at it later.
void clearError() noexcept { errno = 0; }

// The size is set from the family alone, so it can be nonzero even when the text is refused; only
// the return value tells whether the address is usable.
bool makeAddress(int32_t family, const std::string& text, uint32_t port, SocketAddress& out, int32_t& size) noexcept {
    out = SocketAddress{};
    size = addressSize(family);
    if (size == 0 || text.find('\0') != std::string::npos) return false;
    bool parsed = false;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out.bytes);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        parsed = ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out.bytes);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        parsed = ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1;
    }
    if (!parsed) out = SocketAddress{};
    return parsed;
}

void familyAddress(int32_t family, SocketAddress& out) noexcept {
    out = SocketAddress{};
    raw(out)->sa_family = static_cast<sa_family_t>(family);
}

// A zeroed record gives 0 (AF_UNSPEC), for which addressPort() returns 0 and addressText() an
// empty string.
int32_t addressFamily(const SocketAddress& address) noexcept { return raw(address)->sa_family; }

uint32_t addressPort(const SocketAddress& address) noexcept {
    switch (addressFamily(address)) {
    case AF_INET:
        return ntohs(reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address.bytes)->sin6_port);
    default:
        return 0;
    }
}

std::string addressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN]{};
    const void* bytes = nullptr;
    const int family = addressFamily(address);
    if (family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_addr;
    else if (family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(address.bytes)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(family, bytes, text, sizeof(text)) == nullptr) return {};
    return text;
}

int32_t addressSize(int32_t family) noexcept {
    if (family == AF_INET) return sizeof(sockaddr_in);
    if (family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

size_t endpointBytes(const SocketAddress& address, unsigned char* out) noexcept {
    switch (addressFamily(address)) {
    case AF_INET: {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.bytes);
        std::memcpy(out, &v4->sin_port, 2);
        std::memcpy(out + 2, &v4->sin_addr, 4);
        return 6;
    }
    case AF_INET6: {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.bytes);
        std::memcpy(out, &v6->sin6_port, 2);
        std::memcpy(out + 2, &v6->sin6_addr, 16);
        return 18;
    }
    default:
        // The whole 128-byte record plus two zeros fills kEndpointBytes exactly, 130 bytes, so a
        // smaller buffer would be overrun here.
        std::memcpy(out, address.bytes, sizeof(address.bytes));
        out[sizeof(address.bytes)] = 0;
        out[sizeof(address.bytes) + 1] = 0;
        return kEndpointBytes;
    }
}

int numericAddress(const std::string& text, unsigned char* out) noexcept {
    if (text.find('\0') != std::string::npos) return 0;
    // The order does not matter for the result, since no text is valid as both; a dotted IPv4
    // address never parses as IPv6.
    if (::inet_pton(AF_INET, text.c_str(), out) == 1) return 4;
    if (::inet_pton(AF_INET6, text.c_str(), out) == 1) return 16;
    return 0;
}

bool bindSocket(uint64_t socket, const SocketAddress& address, int32_t size) noexcept {
    return ::bind(fd(socket), raw(address), static_cast<socklen_t>(size)) == 0;
}

bool connectSocket(uint64_t socket, const SocketAddress& address, int32_t size) noexcept {
    // A non-blocking socket normally gives false with EINPROGRESS here, which classify() reports
    // as AGAIN. Once the socket is writable, socketError() tells how the attempt ended.
    return ::connect(fd(socket), raw(address), static_cast<socklen_t>(size)) == 0;
}

bool listenSocket(uint64_t socket) noexcept { return ::listen(fd(socket), SOMAXCONN) == 0; }

uint64_t acceptSocket(uint64_t socket, SocketAddress& address) noexcept {
    socklen_t length = sizeof(address.bytes);
    // Linux does not pass the listener's non-blocking mode on to the accepted socket, so
    // blocking() must be called on the new handle where that matters.
    return handleOf(posix::retry([&] { return ::accept4(fd(socket), raw(address), &length, SOCK_CLOEXEC); }));
}

// A plain dup would clear close-on-exec on the copy; this form sets it in the same step.
uint64_t duplicateSocket(uint64_t socket) noexcept { return handleOf(::fcntl(fd(socket), F_DUPFD_CLOEXEC, 0)); }

bool localAddress(uint64_t socket, SocketAddress& address) noexcept {
    socklen_t length = sizeof(address.bytes);
    // Zeroed first so that a failed query leaves an address without a family rather than an older
    // one.
    address = SocketAddress{};
    return ::getsockname(fd(socket), raw(address), &length) == 0;
}

bool peerAddress(uint64_t socket, SocketAddress& address) noexcept {
    socklen_t length = sizeof(address.bytes);
    address = SocketAddress{};
    return ::getpeername(fd(socket), raw(address), &length) == 0;
}

// Neither datagram call retries after a signal: the caller sees -1 with EINTR, which classify()
// reports as INTERRUPTED.
int64_t sendDatagram(uint64_t socket, const void* data, size_t size, const SocketAddress* to, int32_t toSize) noexcept {
    return ::sendto(fd(socket), data, size, MSG_NOSIGNAL, to != nullptr ? raw(*to) : nullptr,
                    to != nullptr ? static_cast<socklen_t>(toSize) : 0);
}

// A datagram longer than size is cut and its rest is lost, so the buffer must hold the largest one
// expected.
int64_t receiveDatagram(uint64_t socket, void* data, size_t size, SocketAddress* from) noexcept {
    socklen_t length = sizeof(SocketAddress::bytes);
    return ::recvfrom(fd(socket), data, size, 0, from != nullptr ? raw(*from) : nullptr,
                      from != nullptr ? &length : nullptr);
}

void shutdownSocket(uint64_t socket) noexcept { ::shutdown(fd(socket), SHUT_RDWR); }

bool copyAddress(const void* address, int32_t family, SocketAddress& out) noexcept {
    const int32_t size = addressSize(family);
    if (address == nullptr || size == 0) return false;
    sa_family_t stored = 0;
    // Only the family is read at first, and by memcpy since the pointer may be unaligned. The full
    // length is copied only once the family matches, so a shorter record of another family is not
    // read past its end.
    std::memcpy(&stored, address, sizeof(stored));
    if (stored != family) return false;
    out = SocketAddress{};
    std::memcpy(out.bytes, address, static_cast<size_t>(size));
    return true;
}

// The family should be AF_INET or AF_INET6. With AF_UNSPEC copyAddress() refuses each entry, and
// the result is 0 with an empty list.
int lookupHost(const std::string& name, int32_t family, std::vector<std::string>& addresses) {
    addresses.clear();
    if (name.find('\0') != std::string::npos) return EAI_NONAME;
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type the resolver would list the same address once for each type it
    // supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (code != 0) return code;
    // Owns the resolver's list, so it is freed even when adding a text throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address;
        if (copyAddress(entry->ai_addr, family, address)) addresses.push_back(addressText(address));
    }
    return 0;
}

// Call it right after the failed lookup, on the same thread, before anything else can change
// errno.
std::string lookupError(int code) {
    // EAI_SYSTEM leaves the reason in errno.
    if (code == EAI_SYSTEM) return errorText(errno);
    const char* text = ::gai_strerror(code);
    return text != nullptr ? text : std::string();
}

void ignoreBrokenPipe() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // With a null new action this only asks for the present disposition.
        if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
        // The two handler fields can share storage, so SA_SIGINFO is tested before sa_handler is
        // trusted. SIG_IGN also differs from SIG_DFL, so a signal already ignored is left alone.
        const bool ownHandler = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
        if (ownHandler) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

bool readerGone(int descriptor) noexcept {
    // Relies on errno still being that of the failed write, so nothing that may change it can come
    // between.
    if (errno == EPIPE) return true;
    // The zero timeout makes this a look at the present state, not a wait. POLLERR is reported
    // without being asked for.
    pollfd probe{descriptor, POLLOUT, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLERR) != 0;
}

void endByBrokenPipe() noexcept {
    // The default action must be back before the signal is unblocked and raised: while SIGPIPE is
    // ignored, raising it would do nothing. The _exit at the end covers the case that the process
    // is still running, with the same status a shell shows, 128 + 13 = 141.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGPIPE, &standard, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

} // namespace qel::platform
