#pragma once
// Peers for the client transport tests, on top of peers.hpp, all on 127.0.0.1 with a port the
// kernel chose: socat echoes over TCP and UDP, the SOCKS5 proxies microsocks (with or without a
// login) and dante, the HTTP proxy tinyproxy, and an in-test listener that completes connections and then stays silent,
// or resets them at once.
//
//     ezo::test::TempDir dir("transport");
//     ezo::test::Echo echo(dir, ezo::test::Echo::TCP);   // accepting when built
//     ezo::test::Socks proxy(dir, ezo::test::Socks::MICROSOCKS, "user", "secret");
//     ezo::test::Silent silent;                           // listen()s, never answers
#include "support/peers.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ezo::test {

// socat echoing every byte back, one process per connection (TCP) or per sender (UDP).
class Echo {
public:
    enum kind_t { TCP, UDP };

    // With once, a TCP echo serves one connection in its own process, so stopping the peer
    // closes that connection.
    Echo(const TempDir& dir, kind_t kind, bool once = false)
        : port_(freePort("127.0.0.1", kind == TCP ? SOCK_STREAM : SOCK_DGRAM)) {
        const std::string where = std::to_string(port_) + ",bind=127.0.0.1";
        // Blocks of 64 KiB: a datagram up to that size comes back whole.
        std::vector<std::string> argv{"socat", "-b", "65536"};
        if (once) argv.insert(argv.end(), {"-d", "-d"});
        argv.push_back(kind == TCP ? "TCP4-LISTEN:" + where + ",reuseaddr" + (once ? "" : ",fork")
                                   : "UDP4-RECVFROM:" + where + ",fork");
        argv.push_back("PIPE");
        peer_ = std::make_unique<Peer>(argv, dir);
        if (once)
            peer_->waitOutput("listening on");
        else if (kind == TCP)
            peer_->waitAccepting("127.0.0.1", port_);
        else
            peer_->waitFor([this] { return echoes(); }, 10s, "echoing datagrams");
    }

    uint16_t port() const { return port_; }
    Peer& peer() { return *peer_; }

private:
    // One datagram goes and comes back within a short wait.
    bool echoes() const {
        sockaddr_storage address;
        socklen_t length;
        fillAddress("127.0.0.1", port_, address, length);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        timeval wait{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char reply[8] = {};
        const bool ok = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&address), length) == 5 &&
                        ::recv(fd, reply, sizeof reply, 0) == 5;
        ::close(fd);
        return ok;
    }

    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// A SOCKS5 proxy: microsocks (a login when user and password are given) or dante (no login:
// dante's logins are system accounts, which tests never make).
class Socks {
public:
    enum kind_t { MICROSOCKS, DANTE };

    Socks(const TempDir& dir, kind_t kind, const std::string& user = "", const std::string& password = "")
        : port_(freePort()) {
        std::vector<std::string> argv;
        if (kind == MICROSOCKS) {
            argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
            if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        } else {
            dir.write("danted.conf", "logoutput: stderr\n"
                                     "internal: 127.0.0.1 port = " +
                                         std::to_string(port_) +
                                         "\n"
                                         "external: 127.0.0.1\n"
                                         "socksmethod: none\nclientmethod: none\n"
                                         "user.privileged: root\nuser.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n");
            argv = {"danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid"), "-N", "1"};
        }
        peer_ = std::make_unique<Peer>(argv, dir);
        peer_->waitAccepting("127.0.0.1", port_);
    }

    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// tinyproxy, an HTTP proxy that tunnels CONNECT requests to any port (no ConnectPort line) and
// forwards requests in absolute form; with a user and password it asks for them (BasicAuth).
// Its log (each request line it read) is its output.
class HttpProxy {
public:
    explicit HttpProxy(const TempDir& dir, const std::string& user = "", const std::string& password = "")
        : port_(freePort()) {
        const std::string name = "tinyproxy-" + std::to_string(port_) + ".conf";
        dir.write(name, "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\n"
                            "Allow 127.0.0.1\nUser nobody\nGroup nogroup\nMaxClients 16\nLogLevel Info\n" +
                            (user.empty() ? "" : "BasicAuth " + user + " " + password + "\n"));
        peer_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir.file(name)}, dir);
        peer_->waitAccepting("127.0.0.1", port_);
    }

    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Peer& peer() { return *peer_; }

private:
    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// A listening socket on 127.0.0.1: the kernel completes the connections, and nobody answers.
// With reset, a thread accepts each connection, reads what comes first and resets it.
class Silent {
public:
    explicit Silent(bool reset = false) {
        fd_ = listenOn("127.0.0.1", 0, port_);
        if (reset) resetter_ = std::thread([this] { resetAll(); });
    }
    ~Silent() {
        done_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (resetter_.joinable()) resetter_.join();
        ::close(fd_);
    }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;

    uint16_t port() const { return port_; }

private:
    void resetAll() {
        while (!done_) {
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            char first[4096];
            (void)::recv(peer, first, sizeof first, 0);
            linger now{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(peer);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread resetter_;
};

} // namespace ezo::test
