#pragma once
// Socket life and options over the POSIX socket calls, so code above the platform layer
// never includes the socket headers. Sockets travel as unsigned 64-bit handles with
// INVALID_SOCKET (all bits set) for none; families and types are the system's numbers.
//
// Every socket made here carries close-on-exec (none leaks into a command pipe), and every
// send passes MSG_NOSIGNAL (a closed peer gives EPIPE, never SIGPIPE). Calls that fail
// leave errno set; error() and errorText() of sys/platform/files.hpp read and name it.

#include <cstddef>
#include <cstdint>

namespace qel::platform {

inline constexpr uint64_t INVALID_SOCKET = ~uint64_t{0};
inline constexpr int32_t SOCKET_STREAM = 1;   // SOCK_STREAM
inline constexpr int32_t SOCKET_DATAGRAM = 2; // SOCK_DGRAM

// A new socket, or INVALID_SOCKET.
uint64_t openSocket(int32_t family, int32_t type, int32_t protocol = 0);
// A connected pair of local stream sockets (first, second); false when it cannot be made.
bool socketPair(uint64_t& first, uint64_t& second);
// Closes a valid socket; INVALID_SOCKET does nothing.
void closeSocket(uint64_t socket);

// Bytes sent or received, or -1 (errno tells why); 0 from receive means the peer closed.
// Both retry a call cut short by a signal.
int64_t sendBytes(uint64_t socket, const void* data, size_t size);
int64_t receiveBytes(uint64_t socket, void* data, size_t size);

// Options: true when the system call succeeded.
bool reuseAddress(uint64_t socket);
bool closeOnExec(uint64_t socket);
bool blocking(uint64_t socket, bool block);
bool noDelay(uint64_t socket, bool on);
bool onlyIPv6(uint64_t socket, bool on);
bool timeout(uint64_t socket, uint32_t milliseconds, bool receive);
// IP_TTL for the IPv4 family, IPV6_UNICAST_HOPS for IPv6; false for other families.
bool hops(int32_t family, uint64_t socket, int32_t count);
// Keep-alive with the idle time and probe interval in whole seconds; the probe count is set
// only when above 0.
bool keepAlive(uint64_t socket, int32_t count, int32_t idle, int32_t interval);
bool bufferSize(uint64_t socket, int32_t size, bool receive);
// What the kernel reports (it doubles a request); -1 when it cannot be read.
int64_t bufferSize(uint64_t socket, bool receive);
// Bytes waiting to be read; -1 when it cannot be asked.
int64_t pending(uint64_t socket);
// The socket's pending error code; -1 when it cannot be read.
int32_t socketError(uint64_t socket);
// 1 for a listening socket, 0 for another one, -1 when it cannot be read.
int32_t listening(uint64_t socket);

// Binds the socket to the loopback address of its family (127.0.0.1 or ::1) and the port.
bool bindLoopback(uint64_t socket, int32_t family, uint16_t port);

} // namespace qel::platform
