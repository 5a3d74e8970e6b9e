#pragma once
// A scripted HTTP peer on 127.0.0.1 for what a real server will not send: interim answers,
// bodies that run until the close, deflate bodies, oversize heads, silence. It listens on a
// port the kernel chose and plays one script per accepted connection, in order, on a thread
// of its own; a connection beyond the scripts is closed at once. Every wait is bounded.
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

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ezo::test {

class ScriptPeer {
public:
    struct Step {
        enum class kind_t : uint8_t { READ = 1, SEND = 2, CLOSE = 3, SILENT = 4, PAUSE = 5, REPLY = 6 };
        kind_t kind;
        std::string bytes;
        std::function<std::string(const std::string&)> reply = {};
    };
    using Script = std::vector<Step>;

    // Reads one request: the head, then a Content-Length or chunked body.
    static Step request() { return {Step::kind_t::READ, {}}; }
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

    // How long one read or one silence may last before the peer gives the connection up.
    static constexpr std::chrono::milliseconds kWait{20000};
    // A request larger than this is a broken test, not a request.
    static constexpr size_t kRequestLimit = 1 << 20;

    // Port 0 takes one the kernel chose; a fixed one only in a network namespace of the test's own.
    explicit ScriptPeer(std::vector<Script> scripts, const std::string& host = "127.0.0.1", uint16_t port = 0)
        : scripts_(std::move(scripts)), server_(host, port, kWait, [this](int fd, size_t number) {
              if (number < scripts_.size()) play(fd, scripts_[number]);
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
    bool readable(int fd) const { return server_.ready(fd, POLLIN); }

    static bool sendAll(int fd, const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void play(int fd, const Script& script) {
        std::string held, last;
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::kind_t::READ: {
                std::string one;
                if (!readRequest(fd, held, one)) return;
                last = one;
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(one));
                break;
            }
            case Step::kind_t::SEND:
                if (!sendAll(fd, step.bytes)) return;
                break;
            case Step::kind_t::REPLY:
                if (!sendAll(fd, step.reply(last))) return;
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
                while (readable(fd)) {
                    char block[4096];
                    const ssize_t n = ::recv(fd, block, sizeof block, 0);
                    if (n <= 0) return;
                    std::lock_guard lock(mutex_);
                    received_.append(block, static_cast<size_t>(n));
                }
                return;
            }
        }
    }

    // Reads more bytes into held; false on a close, an error or the bound.
    bool more(int fd, std::string& held) const {
        if (held.size() > kRequestLimit || !readable(fd)) return false;
        char block[16384];
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        held.append(block, static_cast<size_t>(n));
        return true;
    }

    // One request out of held (reading as needed), removed from it.
    bool readRequest(int fd, std::string& held, std::string& out) const {
        size_t end;
        while ((end = held.find("\r\n\r\n")) == std::string::npos)
            if (!more(fd, held)) return false;
        end += 4;
        std::string head = held.substr(0, end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            const size_t size = std::stoul(lower.substr(at + 17));
            while (held.size() < end + size)
                if (!more(fd, held)) return false;
            end += size;
        } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            size_t last;
            while ((last = held.find("\r\n0\r\n\r\n", end - 2)) == std::string::npos)
                if (!more(fd, held)) return false;
            end = last + 7;
        }
        out = held.substr(0, end);
        held.erase(0, end);
        return true;
    }

    const std::vector<Script> scripts_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string received_;
    // Last: it stops the thread before the members the scripts play with go.
    LoopbackServer server_;
};

} // namespace ezo::test
