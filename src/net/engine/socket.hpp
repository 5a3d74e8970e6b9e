#pragma once
// qel::Socket: the socket option calls of the transport, each a small wrapper with a true or
// numeric answer. It holds the framework and logger pointers only (not owned), keeps no
// state and takes no lock; every operation is const and never throws. Platform failures come
// back as false, 0 or -1; only isBind logs, when it cannot make its probe socket.
//
// Families and types are the system's numbers (AF_INET, AF_INET6; SOCK_STREAM, SOCK_DGRAM).
// noSigILL, events, noSigPIPE, blocking(sock) and cork belong to other platforms: here they
// do nothing and answer false (sends already pass MSG_NOSIGNAL).

#include <cstdint>
#include <string>

namespace qel {

class Framework;
class Log;

class Socket {
public:
    enum class mode_t : uint8_t {
        NONE = 0,
        READ = 1,   // receive side
        WRITE = 2,  // send side
        ENABLE = 3, // switch on
        DISABLE = 4 // switch off
    };

    bool noSigILL() const noexcept { return false; }
    bool events(uint64_t) const noexcept { return false; }
    bool noSigPIPE(uint64_t) const noexcept { return false; }
    bool blocking(uint64_t) const noexcept { return false; }
    bool cork(uint64_t, mode_t) const noexcept { return false; }
    // FD_CLOEXEC, so the socket never leaks into a command the program starts.
    bool closeOnExec(uint64_t sock) const noexcept;

    bool reuseable(uint64_t sock) const noexcept;
    // ENABLE blocks, DISABLE makes the socket non-blocking; other modes answer false.
    bool blocking(uint64_t sock, mode_t mode) const noexcept;
    // ENABLE or DISABLE; other modes answer false without a call.
    bool nodelay(uint64_t sock, mode_t mode) const noexcept;
    // ENABLE switches dual-stack off; every other mode switches it on.
    bool onlyIPv6(uint64_t sock, mode_t mode) const noexcept;
    // READ or WRITE time-out in milliseconds.
    bool timeout(uint64_t sock, uint32_t milliseconds, mode_t mode) const noexcept;
    // A ttl of 0 or less means 128; families other than IPv4 and IPv6 answer false.
    bool timeToLive(int32_t family, uint64_t sock, int32_t ttl) const noexcept;
    // Idle time and probe interval in whole seconds (at least 1); the count when above 0.
    bool keepAlive(uint64_t sock, int32_t cnt, int32_t idle, int32_t intvl) const noexcept;
    // A size of 0 or less means 32768; true when it was set and could be read back.
    bool bufferSize(uint64_t sock, int32_t size, mode_t mode) const noexcept;
    // The size the kernel reports (it doubles a request); 0 when unreadable.
    uint64_t bufferSize(uint64_t sock, mode_t mode) const noexcept;
    // READ: bytes waiting to be read; 0 otherwise or on failure.
    uint64_t availability(uint64_t sock, mode_t mode) const noexcept;
    // The pending error code of the socket; -1 when it cannot be read.
    int32_t error(uint64_t sock) const noexcept;
    bool listen(uint64_t sock) const noexcept;
    // Whether the loopback address of the family (127.0.0.1 or ::1) can take the port now.
    bool isBind(int32_t family, int32_t type, uint32_t port) const noexcept;
    // The system text of an error code; 0 means the error of the last failed call.
    std::string message(int32_t code = 0) const noexcept;

    const Framework* fmk = nullptr;
    const Log* log = nullptr;
};

} // namespace qel
