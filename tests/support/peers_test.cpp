// The loopback peer fixture itself: a real echo peer, a peer that dies, one that says its port.
#include "peers.hpp"
#include "script_peer.hpp"
#include "web_peers.hpp"

#include <gtest/gtest.h>

namespace ezo::test {
namespace {

// Exercises the test peers over real loopback sockets. Child-process peers run with a TempDir that
// is declared first and so outlives them, and are checked through their port, output and pid. The
// scripted peer runs inside the test process, so its counters and recorded requests are compared
// directly with what the client sent.
TEST(Peers, EchoPeerAcceptsAndStopsByPid) {
    TempDir dir("echo");
    const uint16_t port = freePort();
    Peer socat({"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}, dir);
    socat.waitAccepting("127.0.0.1", port);

    sockaddr_storage ss;
    socklen_t len;
    ASSERT_TRUE(fillAddress("127.0.0.1", port, ss, len));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buf[4] = {};
    // MSG_WAITALL keeps an echo that arrives in pieces from ending the read short of 4 bytes.
    ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ::close(fd);

    const pid_t pid = socat.pid();
    socat.stop();
    EXPECT_FALSE(socat.running());
    // Signal 0 delivers nothing and only probes the pid. An unreaped zombie would still answer 0,
    // so this also needs the child to have been waited for.
    EXPECT_NE(::kill(pid, 0), 0); // gone, not merely orphaned
}

TEST(Peers, PeerThatCannotStartFailsLoudly) {
    TempDir dir("missing");
    Peer ghost({"/nonexistent/peer-binary"}, dir);
    EXPECT_THROW(ghost.waitAccepting("127.0.0.1", freePort(), 2s), PeerError);
}

TEST(Peers, PortReadFromOutputAndFilesInOwnDirectory) {
    TempDir dir("says");
    // exec puts sleep in the shell's place under the same pid, so no separate child is left when
    // that pid is stopped.
    const std::string script = dir.write("say.sh", "echo \"ACCEPT 0.0.0.0:4242\"; exec sleep 30\n");
    Peer says({"sh", script}, dir);
    const auto m = says.waitOutput(R"(ACCEPT .*:(\d+))");
    EXPECT_EQ(m[1].str(), "4242");
    EXPECT_EQ(dir.read("say.sh").rfind("echo", 0), 0u);
}

TEST(Peers, FreePortsOnBothFamilies) {
    EXPECT_GT(freePort("127.0.0.1"), 0);
    EXPECT_GT(freePort("::1"), 0);
    EXPECT_GT(freePort("127.0.0.1", SOCK_DGRAM), 0);
}

TEST(Peers, ScriptedPeerPlaysOneScriptPerConnection) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
                      ScriptPeer::close()},
                     {ScriptPeer::close()}});
    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(exchange(peer.port(), post), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(accepts("127.0.0.1", peer.port()));
    EXPECT_TRUE(accepts("127.0.0.1", peer.port())); // beyond the scripts: closed at once
    // A connect can succeed while the connection still waits in the kernel's backlog, so the count
    // may reach 3 a little later.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (peer.connections() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.connections(), 3u);
    // Only the first script has a read step, so the two later connections add nothing here.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{post});
}

} // namespace
} // namespace ezo::test
