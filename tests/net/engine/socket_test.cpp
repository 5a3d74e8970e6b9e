/*
 * Drives qel::Socket against live kernel sockets and checks the outcome with getsockopt and fcntl,
 * so a call that reports success without changing the descriptor is caught. Descriptors come from
 * qel::platform, the option calls go through the fixture's Socket, and its log is a recorder that
 * the bind test inspects. Calls within a test leave their state on the descriptor, so later
 * expectations can depend on earlier rows and the order matters. Tests that bind pass port 0 and
 * learn the kernel's choice from getsockname, which avoids clashes with ports already in use.
 */
#include "net/engine/socket.hpp"

#include "support/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The test reads the options back with the system's own calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using mode_t = qel::Socket::mode_t;
constexpr int32_t V4 = qel::platform::FAMILY_IPV4;
constexpr int32_t V6 = qel::platform::FAMILY_IPV6;

// A failed getsockopt marks the test as failed but does not stop it; value then stays -1, which no
// caller here expects.
int option(uint64_t sock, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    EXPECT_EQ(::getsockopt(static_cast<int>(sock), level, name, &value, &size), 0);
    return value;
}

// A socket opened for one test and closed after it.
struct Owned {
    explicit Owned(int32_t family, int32_t type = qel::platform::SOCKET_STREAM)
        : sock(qel::platform::openSocket(family, type)) {}
    // Runs on early return too, so a failing ASSERT does not leak the descriptor.
    ~Owned() { qel::platform::closeSocket(sock); }
    uint64_t sock;
};

class SocketTest : public testing::Test {
protected:
    SocketTest() { socket.log = &log; }

    // Declared before socket, so it is destroyed after it and the pointer stored in socket.log
    // stays valid for the socket's whole life.
    ezo::test::RecordingLog log;
    qel::Socket socket;
};

TEST_F(SocketTest, SocketsAreCloseOnExec) {
    Owned tcp(V4);
    ASSERT_NE(tcp.sock, qel::platform::INVALID_SOCKET);
    EXPECT_NE(::fcntl(static_cast<int>(tcp.sock), F_GETFD) & FD_CLOEXEC, 0);
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(qel::platform::socketPair(a, b));
    EXPECT_NE(::fcntl(static_cast<int>(a), F_GETFD) & FD_CLOEXEC, 0);
    // Closing one end first is what leaves b without a peer for the send below.
    qel::platform::closeSocket(a);
    // A send to a closed peer reports EPIPE instead of raising SIGPIPE.
    EXPECT_EQ(qel::platform::sendBytes(b, "x", 1), -1);
    // Read before b is closed, since a further system call could replace the error code.
    EXPECT_EQ(qel::platform::error(), EPIPE);
    qel::platform::closeSocket(b);
}

TEST_F(SocketTest, SwitchesAndModes) {
    Owned tcp(V4);
    const int fd = static_cast<int>(tcp.sock);
    // The calls run while the table is built, in row order and on one descriptor; the loop
    // afterwards only compares. So the option checks below see the state left by the whole table,
    // not by a single row.
    const struct {
        const char* what;
        bool result;
        bool expected;
    } cases[] = {
        {"blocking READ", socket.blocking(tcp.sock, mode_t::READ), false},
        {"blocking DISABLE", socket.blocking(tcp.sock, mode_t::DISABLE), true},
        {"nodelay READ", socket.nodelay(tcp.sock, mode_t::READ), false},
        {"nodelay ENABLE", socket.nodelay(tcp.sock, mode_t::ENABLE), true},
        {"timeout WRITE", socket.timeout(tcp.sock, 1500, mode_t::WRITE), true},
        {"timeout ENABLE", socket.timeout(tcp.sock, 1500, mode_t::ENABLE), false},
        {"reuseable", socket.reuseable(tcp.sock), true},
        {"closeOnExec", socket.closeOnExec(tcp.sock), true},
        {"ttl family 1", socket.timeToLive(1, tcp.sock, 64), false},
        {"buffer size NONE", socket.bufferSize(tcp.sock, 100, mode_t::NONE), false},
        {"noSigILL", socket.noSigILL(), false},
        {"events", socket.events(tcp.sock), false},
        {"noSigPIPE", socket.noSigPIPE(tcp.sock), false},
        {"blocking(sock)", socket.blocking(tcp.sock), false},
        {"cork", socket.cork(tcp.sock, mode_t::ENABLE), false},
        {"closed socket", socket.reuseable(qel::platform::INVALID_SOCKET), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // DISABLE made it non-blocking, READ kept it
    EXPECT_EQ(option(tcp.sock, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(tcp.sock, SOL_SOCKET, SO_REUSEADDR), 1);
    // The 1500 ms set with WRITE must arrive in the send timeout split in two: 1 s, and the
    // remaining 500 ms as 500000 µs.
    timeval sent{};
    socklen_t size = sizeof(sent);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sent, &size), 0);
    EXPECT_EQ(sent.tv_sec, 1);
    EXPECT_EQ(sent.tv_usec, 500000);
    EXPECT_TRUE(socket.blocking(tcp.sock, mode_t::ENABLE));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Nothing has called ::listen on this descriptor, so the answer is false; the bind test
    // expects true once ::listen has succeeded.
    EXPECT_FALSE(socket.listen(tcp.sock));
    EXPECT_EQ(socket.error(tcp.sock), 0);
    // -1 sets a descriptor that cannot be queried apart from 0, a valid socket with no pending
    // error.
    EXPECT_EQ(socket.error(qel::platform::INVALID_SOCKET), -1);
    EXPECT_EQ(socket.availability(tcp.sock, mode_t::WRITE), 0u);
}

TEST_F(SocketTest, NumbersReadBack) {
    Owned tcp6(V6);
    // A negative hop limit is not an error: -5 is accepted and reads back as 128, while the 9
    // further down is kept as given.
    ASSERT_TRUE(socket.timeToLive(V6, tcp6.sock, -5));
    EXPECT_EQ(option(tcp6.sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 128);
    ASSERT_TRUE(socket.onlyIPv6(tcp6.sock, mode_t::ENABLE));
    EXPECT_EQ(option(tcp6.sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    // READ is accepted here and clears the option set just before, unlike in blocking and nodelay,
    // which return false for it.
    ASSERT_TRUE(socket.onlyIPv6(tcp6.sock, mode_t::READ));
    EXPECT_EQ(option(tcp6.sock, IPPROTO_IPV6, IPV6_V6ONLY), 0);

    Owned tcp(V4);
    ASSERT_TRUE(socket.timeToLive(V4, tcp.sock, 9));
    EXPECT_EQ(option(tcp.sock, IPPROTO_IP, IP_TTL), 9);
    // Size 0 is accepted too. Linux adjusts the buffer sizes it is given, so the test asks for a
    // lower bound and then for agreement with getsockopt, not for an exact number.
    ASSERT_TRUE(socket.bufferSize(tcp.sock, 0, mode_t::WRITE));
    EXPECT_GE(socket.bufferSize(tcp.sock, mode_t::WRITE), 32768u);
    EXPECT_EQ(socket.bufferSize(tcp.sock, mode_t::WRITE),
              static_cast<uint64_t>(option(tcp.sock, SOL_SOCKET, SO_SNDBUF)));

    const struct {
        int32_t cnt, idle, intvl;
        int wantCnt, wantIdle, wantIntvl;
    } keep[] = {
        {3, -1, 2, 3, 1, 2},  // Linux refuses 0 s: at least 1
        {0, 30, 5, 3, 30, 5}, // no count: the earlier one stays
        {7, 0, 0, 7, 1, 1},
    };
    // The rows share one socket and must keep their order: the second passes count 0 and expects 3
    // only because the first row set it.
    for (const auto& k : keep) {
        ASSERT_TRUE(socket.keepAlive(tcp.sock, k.cnt, k.idle, k.intvl));
        EXPECT_EQ(option(tcp.sock, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(tcp.sock, IPPROTO_TCP, TCP_KEEPCNT), k.wantCnt);
        EXPECT_EQ(option(tcp.sock, IPPROTO_TCP, TCP_KEEPIDLE), k.wantIdle);
        EXPECT_EQ(option(tcp.sock, IPPROTO_TCP, TCP_KEEPINTVL), k.wantIntvl);
    }
}

TEST_F(SocketTest, AvailabilityCountsWaitingBytes) {
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(qel::platform::socketPair(a, b));
    ASSERT_EQ(qel::platform::sendBytes(a, "hello", 5), 5);
    // Nothing has read from b, so the five bytes sent from a are still queued there.
    EXPECT_EQ(socket.availability(b, mode_t::READ), 5u);
    qel::platform::closeSocket(a);
    qel::platform::closeSocket(b);
}

TEST_F(SocketTest, IsBindOnHeldFreeAndZeroPorts) {
    for (const int32_t family : {V4, V6}) {
        Owned held(family);
        // The listener stays open until the end of the loop body, which keeps its port taken
        // during the isBind checks.
        ASSERT_TRUE(qel::platform::bindLoopback(held.sock, family, 0));
        ASSERT_EQ(::listen(static_cast<int>(held.sock), 1), 0);
        EXPECT_TRUE(socket.listen(held.sock));
        sockaddr_storage address{};
        socklen_t size = sizeof(address);
        ASSERT_EQ(::getsockname(static_cast<int>(held.sock), reinterpret_cast<sockaddr*>(&address), &size), 0);
        const uint16_t port = ntohs(family == V4 ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        EXPECT_FALSE(socket.isBind(family, qel::platform::SOCKET_STREAM, port)) << family;
        // Port 0 would let the kernel pick any free port, so a bind to it says nothing about a
        // particular one; the expected answer is false.
        EXPECT_FALSE(socket.isBind(family, qel::platform::SOCKET_STREAM, 0)) << family;

        // A port the kernel just handed out and released is free again.
        uint16_t freePort = 0;
        {
            // The inner scope closes probe before isBind runs. It never listened or connected, so
            // no connection state lingers on the port.
            Owned probe(family);
            ASSERT_TRUE(qel::platform::bindLoopback(probe.sock, family, 0));
            // getsockname overwrites size with the length it wrote, so the full capacity is
            // restored before the next call.
            size = sizeof(address);
            ASSERT_EQ(::getsockname(static_cast<int>(probe.sock), reinterpret_cast<sockaddr*>(&address), &size), 0);
            freePort = ntohs(family == V4 ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        }
        EXPECT_TRUE(socket.isBind(family, qel::platform::SOCKET_STREAM, freePort)) << family;
    }
    // A taken port and port 0 answer false without logging. This must be checked before the next
    // call, which is expected to add exactly one line.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(socket.isBind(12345, qel::platform::SOCKET_STREAM, 80)); // no such family
    ASSERT_EQ(log.texts().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.texts()[0].rfind("PIPE: ", 0), 0u);
}

TEST_F(SocketTest, MessageOfTheLastFailure) {
    Owned first(V4), second(V4);
    ASSERT_TRUE(qel::platform::bindLoopback(first.sock, V4, 0));
    ASSERT_EQ(::listen(static_cast<int>(first.sock), 1), 0);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(static_cast<int>(first.sock), reinterpret_cast<sockaddr*>(&address), &size), 0);
    // This failed bind supplies the error that message(0) reports, so no system call that could
    // change errno belongs between the two.
    ASSERT_FALSE(qel::platform::bindLoopback(second.sock, V4, ntohs(address.sin_port)));
    EXPECT_EQ(socket.message(0), std::strerror(EADDRINUSE));
    // A non-zero code is described as given, even though the last failure was a different one.
    EXPECT_EQ(socket.message(ECONNREFUSED), std::strerror(ECONNREFUSED));
}

} // namespace
