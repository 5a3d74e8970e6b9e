/*
 * Turns the mode and size arguments of each call into the flags and values the platform socket
 * functions take, and their results into a bool, a count or a text. Nothing is kept between calls,
 * so the option calls have no order among themselves. Only isBind goes further: it opens a socket
 * of its own, tries the port on it and closes it again.
 */
#include "net/engine/socket.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/sockets.hpp"

namespace qel {

namespace {

// What a size of 0 or less asks for.
constexpr int32_t DEFAULT_BUFFER = 32768;
// What a ttl of 0 or less asks for.
constexpr int32_t DEFAULT_TTL = 128;

} // namespace

bool Socket::closeOnExec(uint64_t sock) const noexcept { return platform::closeOnExec(sock); }

bool Socket::reuseable(uint64_t sock) const noexcept { return platform::reuseAddress(sock); }

bool Socket::blocking(uint64_t sock, mode_t mode) const noexcept {
    // Without this check READ or NONE would pass on as false and switch blocking off.
    if (mode != mode_t::ENABLE && mode != mode_t::DISABLE) return false;
    return platform::blocking(sock, mode == mode_t::ENABLE);
}

bool Socket::nodelay(uint64_t sock, mode_t mode) const noexcept {
    if (mode != mode_t::ENABLE && mode != mode_t::DISABLE) return false;
    return platform::noDelay(sock, mode == mode_t::ENABLE);
}

bool Socket::onlyIPv6(uint64_t sock, mode_t mode) const noexcept {
    return platform::onlyIPv6(sock, mode == mode_t::ENABLE);
}

bool Socket::timeout(uint64_t sock, uint32_t milliseconds, mode_t mode) const noexcept {
    // The platform call takes one flag, true for receive, so ENABLE would otherwise set the send
    // side.
    if (mode != mode_t::READ && mode != mode_t::WRITE) return false;
    return platform::timeout(sock, milliseconds, mode == mode_t::READ);
}

bool Socket::timeToLive(int32_t family, uint64_t sock, int32_t ttl) const noexcept {
    return platform::hops(family, sock, ttl <= 0 ? DEFAULT_TTL : ttl);
}

bool Socket::keepAlive(uint64_t sock, int32_t cnt, int32_t idle, int32_t intvl) const noexcept {
    return platform::keepAlive(sock, cnt, idle, intvl);
}

bool Socket::bufferSize(uint64_t sock, int32_t size, mode_t mode) const noexcept {
    if (mode != mode_t::READ && mode != mode_t::WRITE) return false;
    const bool receive = mode == mode_t::READ;
    // The read-back asks only for a non-negative size, not the requested one, since the kernel may
    // adjust it.
    return platform::bufferSize(sock, size <= 0 ? DEFAULT_BUFFER : size, receive) &&
           platform::bufferSize(sock, receive) >= 0;
}

uint64_t Socket::bufferSize(uint64_t sock, mode_t mode) const noexcept {
    if (mode != mode_t::READ && mode != mode_t::WRITE) return 0;
    const int64_t size = platform::bufferSize(sock, mode == mode_t::READ);
    // A negative result must not reach the cast: -1 would become 18446744073709551615.
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

uint64_t Socket::availability(uint64_t sock, mode_t mode) const noexcept {
    if (mode != mode_t::READ) return 0;
    const int64_t count = platform::pending(sock);
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

int32_t Socket::error(uint64_t sock) const noexcept { return platform::socketError(sock); }

bool Socket::listen(uint64_t sock) const noexcept { return platform::listening(sock) > 0; }

bool Socket::isBind(int32_t family, int32_t type, uint32_t port) const noexcept {
    // Port 0 lets the system pick a port and would prove nothing; 65616 would be cut to 80 by the
    // cast below.
    if (port == 0 || port > 65535) return false;
    const uint64_t probe = platform::openSocket(family, type);
    if (probe == platform::INVALID_SOCKET) {
        // Taken before logging, which could replace the last error.
        const std::string text = message();
        if (log != nullptr) log->print("PIPE: %s", Log::flag_t::CRITICAL, text.c_str());
        return false;
    }
    const bool bound = platform::bindLoopback(probe, family, static_cast<uint16_t>(port));
    // Closed whether or not the bind worked, so the probe does not hold the port itself.
    platform::closeSocket(probe);
    return bound;
}

std::string Socket::message(int32_t code) const noexcept {
    // Read at once, before anything else can change it.
    if (code == 0) code = platform::error();
    // Building the string can throw, which would end the process in a noexcept method; the caller
    // gets an empty text instead.
    try {
        return platform::errorText(code);
    } catch (...) {
        return {};
    }
}

} // namespace qel
