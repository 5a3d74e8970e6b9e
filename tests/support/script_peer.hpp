#pragma once
// A scripted HTTP peer on 127.0.0.1 for what a real server will not send: interim answers,
// bodies that run until the close, deflate bodies, oversize heads, silence, bytes one at a
// time. It listens on a port the kernel chose and plays one script per accepted connection, in
// order, on a thread of its own; a connection beyond the scripts is closed at once. Given a
// leaf of the test CA it speaks TLS first. Every wait is bounded.
//
//     ezo::test::ScriptPeer peer({{ezo::test::ScriptPeer::request(),
//                                  ezo::test::ScriptPeer::send("HTTP/1.1 200 OK\r\n...")}});
//     ... a client talks to peer.port() ...
//     EXPECT_EQ(peer.requests().size(), 1u);      // the request heads (and bodies) it read
//
// reply() computes its bytes from the last request read (a WebSocket accept value, say), and
// what the client sends during silent() is kept for received().
//
// Destroying the peer closes every socket and joins the thread.
#include "support/peers.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/time.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ezo::test {

class ScriptPeer {
public:
    struct Step {
        enum class kind_t : uint8_t {
            READ = 1,
            SEND = 2,
            CLOSE = 3,
            SILENT = 4,
            PAUSE = 5,
            REPLY = 6,
            DRIP = 7,
            TAKE = 8
        };
        kind_t kind;
        std::string bytes;
        std::function<std::string(const std::string&)> reply = {};
        std::chrono::milliseconds gap{0};
    };
    using Script = std::vector<Step>;

    // Reads one request: the head, then a Content-Length or chunked body.
    static Step request() { return {Step::kind_t::READ, {}}; }
    // Reads exactly `count` bytes of another protocol (a SOCKS5 message), kept as a request.
    static Step take(size_t count) { return {Step::kind_t::TAKE, std::string(count, '\0')}; }
    static Step send(std::string bytes) { return {Step::kind_t::SEND, std::move(bytes)}; }
    static Step close() { return {Step::kind_t::CLOSE, {}}; }
    // Holds the connection open without a byte until the client closes it or the peer ends.
    static Step silent() { return {Step::kind_t::SILENT, {}}; }
    // Waits before the next step, so that the sends around it arrive apart (at most kPause).
    static Step pause() { return {Step::kind_t::PAUSE, {}}; }
    static constexpr std::chrono::milliseconds kPause{150};
    // Sends what fn makes of the last request read on this connection.
    static Step reply(std::function<std::string(const std::string&)> fn) {
        return {Step::kind_t::REPLY, {}, std::move(fn)};
    }
    // Sends the bytes one at a time, `gap` apart, until the client closes.
    static Step drip(std::string bytes, std::chrono::milliseconds gap) {
        return {Step::kind_t::DRIP, std::move(bytes), {}, gap};
    }

    // How long one read or one silence may last before the peer gives the connection up.
    static constexpr std::chrono::milliseconds kWait{20000};
    // A request larger than this is a broken test, not a request.
    static constexpr size_t kRequestLimit = 1 << 20;

    // Port 0 takes one the kernel chose; a fixed one only in a network namespace of the test's own.
    // With a leaf, each connection begins with a TLS handshake (any ALPN offer is ignored).
    explicit ScriptPeer(std::vector<Script> scripts, const std::string& host = "127.0.0.1", uint16_t port = 0,
                        const Leaf* leaf = nullptr)
        : scripts_(std::move(scripts)), context_(leaf != nullptr ? tlsContext(*leaf) : nullptr),
          server_(host, port, kWait, [this](int fd, size_t number) {
              if (number >= scripts_.size()) return;
              Link link{*this, fd, nullptr};
              if (context_ && !link.secure(context_.get())) return;
              play(link, scripts_[number]);
          }) {}
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

    // Every request read so far, head and body as they came.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Connections accepted so far.
    size_t connections() const { return server_.accepted(); }
    // Connections played to their end and closed.
    size_t finished() const { return server_.finished(); }
    // The bytes the client sent while the peer was silent, every connection's in order.
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    // One accepted connection, plain or TLS.
    struct Link {
        const ScriptPeer& peer;
        int fd;
        std::unique_ptr<SSL, SslFree> ssl;

        // The handshake, its waits bounded by the socket's time-outs.
        bool secure(SSL_CTX* context) {
            const timeval bound{static_cast<time_t>(kWait.count() / 1000), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            ssl.reset(SSL_new(context));
            const bool done = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
            ERR_clear_error();
            return done;
        }
        bool readable() const { return (ssl && SSL_pending(ssl.get()) > 0) || peer.server_.ready(fd, POLLIN); }
        ssize_t recv(char* block, size_t size) const {
            if (!ssl) return ::recv(fd, block, size, 0);
            const int n = SSL_read(ssl.get(), block, static_cast<int>(size));
            ERR_clear_error();
            return n;
        }
        bool sendAll(const std::string& bytes) const {
            for (size_t sent = 0; sent < bytes.size();) {
                const ssize_t n = ssl ? SSL_write(ssl.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                      : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }
    };

    static std::unique_ptr<SSL_CTX, SslFree> tlsContext(const Leaf& leaf) {
        std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_server_method()));
        if (!context || SSL_CTX_use_certificate_chain_file(context.get(), leaf.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), leaf.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw PeerError("the scripted peer cannot load " + leaf.cert);
        return context;
    }

    void play(Link& link, const Script& script) {
        std::string held, last;
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::kind_t::READ: {
                std::string one;
                if (!readRequest(link, held, one)) return;
                last = one;
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(one));
                break;
            }
            case Step::kind_t::TAKE: {
                while (held.size() < step.bytes.size())
                    if (!more(link, held, step.bytes.size())) return;
                std::lock_guard lock(mutex_);
                requests_.push_back(held.substr(0, step.bytes.size()));
                held.erase(0, step.bytes.size());
                break;
            }
            case Step::kind_t::SEND:
                if (!link.sendAll(step.bytes)) return;
                break;
            case Step::kind_t::REPLY:
                if (!link.sendAll(step.reply(last))) return;
                break;
            case Step::kind_t::DRIP:
                for (const char byte : step.bytes) {
                    if (!link.sendAll(std::string(1, byte))) return;
                    // A close from the client ends the drip at once.
                    char probe;
                    if (::recv(link.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
                    std::this_thread::sleep_for(step.gap);
                }
                break;
            case Step::kind_t::CLOSE:
                return;
            case Step::kind_t::PAUSE:
                std::this_thread::sleep_for(kPause);
                break;
            case Step::kind_t::SILENT: {
                // Until the client closes (a read of 0) or the bound passes.
                std::lock_guard lock(mutex_);
                received_ += held;
            }
                while (link.readable()) {
                    char block[4096];
                    const ssize_t n = link.recv(block, sizeof block);
                    if (n <= 0) return;
                    std::lock_guard lock(mutex_);
                    received_.append(block, static_cast<size_t>(n));
                }
                return;
            }
        }
    }

    // Reads more bytes into held; false on a close, an error or the bound.
    // A take names its own count, which may pass the request limit.
    static bool more(const Link& link, std::string& held, size_t limit = kRequestLimit) {
        if (held.size() > limit || !link.readable()) return false;
        char block[16384];
        const ssize_t n = link.recv(block, sizeof block);
        if (n <= 0) return false;
        held.append(block, static_cast<size_t>(n));
        return true;
    }

    // One request out of held (reading as needed), removed from it.
    static bool readRequest(const Link& link, std::string& held, std::string& out) {
        size_t end;
        while ((end = held.find("\r\n\r\n")) == std::string::npos)
            if (!more(link, held)) return false;
        end += 4;
        std::string head = held.substr(0, end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            const size_t size = std::stoul(lower.substr(at + 17));
            while (held.size() < end + size)
                if (!more(link, held)) return false;
            end += size;
        } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            size_t last;
            while ((last = held.find("\r\n0\r\n\r\n", end - 2)) == std::string::npos)
                if (!more(link, held)) return false;
            end = last + 7;
        }
        out = held.substr(0, end);
        held.erase(0, end);
        return true;
    }

    const std::vector<Script> scripts_;
    const std::unique_ptr<SSL_CTX, SslFree> context_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string received_;
    // Last: it stops the thread before the members the scripts play with go.
    LoopbackServer server_;
};

} // namespace ezo::test
