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
#include <string>
#include <vector>

namespace qel::platform {

inline constexpr uint64_t INVALID_SOCKET = ~uint64_t{0};
inline constexpr int32_t SOCKET_STREAM = 1;   // SOCK_STREAM
inline constexpr int32_t SOCKET_DATAGRAM = 2; // SOCK_DGRAM
// The error of a connection attempt that ran out of time.
inline constexpr int32_t ERROR_TIMED_OUT = 110; // ETIMEDOUT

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
// A later bind sets the local address alone; connect then picks a port that only the pair of
// ends must leave unused, where a bind searches for one no socket in use holds (thousands of
// closed connections waiting out their time make that search the most of a connect's cost).
bool portAtConnect(uint64_t socket);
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

// ---- Connection endpoints: the calls of a connection's life, for the TLS engine ----

// A socket address as the system lays it out (room for every family), held opaquely.
struct SocketAddress {
    alignas(8) unsigned char bytes[128]{};
};

// The kinds of socket error a connection tells apart.
enum class netError_t : uint8_t {
    NONE = 0,        // no error
    AGAIN = 1,       // would block, or a non-blocking connect under way
    INTERRUPTED = 2, // a signal interrupted the call
    NOBUFS = 3,      // no buffer space: a retry for datagrams, a lost connection for streams
    RESET = 4,       // the peer reset the connection
    GONE = 5,        // another error that means the connection is lost for good
    OTHER = 6
};
netError_t classify(int code) noexcept;
// NOBUFS, RESET and GONE: the connection cannot go on.
bool disconnected(int code) noexcept;

void clearError() noexcept;

// Fills an address of the family from numeric text and a port (host order); the length in use
// goes to `size`. False, with `out` zeroed, for text that is not an address of the family.
bool makeAddress(int32_t family, const std::string& text, uint32_t port, SocketAddress& out, int32_t& size) noexcept;
// An address holding only its family.
void familyAddress(int32_t family, SocketAddress& out) noexcept;
int32_t addressFamily(const SocketAddress& address) noexcept;
// The port in host order and the numeric text; 0 and "" for a family without them.
uint32_t addressPort(const SocketAddress& address) noexcept;
std::string addressText(const SocketAddress& address);
// The socket address length of a family: 16 for IPv4, 28 for IPv6, 0 otherwise.
int32_t addressSize(int32_t family) noexcept;
// The port (network order) followed by the address bytes: 6 bytes for IPv4, 18 for IPv6; any
// other family gives the whole record and two zero bytes. `out` holds kEndpointBytes.
inline constexpr size_t kEndpointBytes = sizeof(SocketAddress) + 2;
size_t endpointBytes(const SocketAddress& address, unsigned char* out) noexcept;
// 4 for an IPv4 literal, 16 for an IPv6 one, 0 for other text; the address in network order
// goes to `out`, which holds 16 bytes.
int numericAddress(const std::string& text, unsigned char* out) noexcept;

bool bindSocket(uint64_t socket, const SocketAddress& address, int32_t size) noexcept;
// Not retried after a signal: the connection then goes on in the background (EINTR).
bool connectSocket(uint64_t socket, const SocketAddress& address, int32_t size) noexcept;
bool listenSocket(uint64_t socket) noexcept;
// The connection's socket, or INVALID_SOCKET; `address` receives the peer.
uint64_t acceptSocket(uint64_t socket, SocketAddress& address) noexcept;
// A second handle of the same socket: closing one leaves the other open.
uint64_t duplicateSocket(uint64_t socket) noexcept;
// The bound address (getsockname) and the connected peer (getpeername); false when unknown.
bool localAddress(uint64_t socket, SocketAddress& address) noexcept;
bool peerAddress(uint64_t socket, SocketAddress& address) noexcept;
// A null address sends to, or receives from, whoever the socket is connected to.
int64_t sendDatagram(uint64_t socket, const void* data, size_t size, const SocketAddress* to, int32_t toSize) noexcept;
int64_t receiveDatagram(uint64_t socket, void* data, size_t size, SocketAddress* from) noexcept;
// Ends both directions of a stream before it is closed, for every handle of it.
void shutdownSocket(uint64_t socket) noexcept;

// Copies a socket address that the caller's socket calls filled (a sockaddr_in or
// sockaddr_in6); false for a null pointer or one of another family than `family`.
bool copyAddress(const void* address, int32_t family, SocketAddress& out) noexcept;

// ---- Names: the system resolver ----

// getaddrinfo for a stream socket of the family: the address texts of that family in the
// order it gives them. 0, or an error code that lookupError() names.
int lookupHost(const std::string& name, int32_t family, std::vector<std::string>& addresses);
std::string lookupError(int code);

// Ignores SIGPIPE for the whole process, once, unless the program installed its own handler:
// writes through TLS libraries cannot ask for MSG_NOSIGNAL.
void ignoreBrokenPipe() noexcept;
// Whether the write to the descriptor that just failed failed because nothing reads it any
// more: EPIPE, or a pipe or socket whose reading end has closed.
bool readerGone(int descriptor) noexcept;
// Ends the process as a SIGPIPE left to its default would: quietly, nothing flushed, the
// shell showing 141.
[[noreturn]] void endByBrokenPipe() noexcept;

} // namespace qel::platform
