#pragma once
// A raw-frame HTTP/2 server on 127.0.0.1 for what no real server and no session of ours will
// write: TLS with ALPN "h2" on a leaf of the test CA, its own empty SETTINGS, then a script of
// bytes written as they stand (each send is one TLS write, so the client reads it at once),
// pauses, and waits for the client's next HEADERS frame. No HPACK state is kept: header blocks
// are built from the static table and literals (status(), field()).
//
//     H2RawPeer peer(ca.loopback, {H2RawPeer::request(),
//                                  H2RawPeer::send(H2RawPeer::settingsAck() +
//                                                  H2RawPeer::headers(1, H2RawPeer::status(200)) +
//                                                  H2RawPeer::data(1, "hi", true) + H2RawPeer::ping()),
//                                  H2RawPeer::hold()});
//     ... a client with the CA and proto HTTP2 asks peer.url() ...
//     peer.frames();                             // the client's frames, in order
//
// One connection is played, on a thread of its own; a later one is closed at once. Every wait
// is bounded. Destroying the peer ends the connection and joins the thread.
#include "support/h2_script_peer.hpp"
#include "support/peers.hpp"
#include "support/tls_peers.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ezo::test {

class H2RawPeer {
public:
    enum : uint8_t {
        DATA = 0x0,
        HEADERS = 0x1,
        RST_STREAM = 0x3,
        SETTINGS = 0x4,
        PUSH_PROMISE = 0x5,
        PING = 0x6,
        GOAWAY = 0x7,
        WINDOW_UPDATE = 0x8
    };
    enum : uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4 };

    struct Step {
        enum class kind_t : uint8_t { REQUEST = 1, SEND = 2, PAUSE = 3, HOLD = 4 };
        kind_t kind;
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    using Script = std::vector<Step>;

    // Waits for the client's next HEADERS frame.
    static Step request() { return {Step::kind_t::REQUEST, {}}; }
    static Step send(std::string bytes) { return {Step::kind_t::SEND, std::move(bytes)}; }
    static Step pause(std::chrono::milliseconds how) { return {Step::kind_t::PAUSE, {}, how}; }
    // Reads what the client sends until it closes or the peer's bound passes.
    static Step hold() { return {Step::kind_t::HOLD, {}}; }

    static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
        const size_t n = payload.size();
        std::string out = {
            static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
            static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24 & 0x7f),
            static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
        return out.append(payload);
    }
    static std::string number(uint32_t value) {
        return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                static_cast<char>(value)};
    }
    static std::string settingsAck() { return frame(SETTINGS, ACK, 0, ""); }
    // A header block of one :status field: indexed for 200, else a literal of the indexed name.
    static std::string status(unsigned code) {
        if (code == 200) return "\x88";
        const std::string digits = std::to_string(code);
        return std::string("\x08") + static_cast<char>(digits.size()) + digits;
    }
    // A literal field of a new name, not indexed (name and value under 128 bytes).
    static std::string field(const std::string& name, const std::string& value) {
        return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    }
    static std::string headers(uint32_t stream, const std::string& block, bool end = false) {
        return frame(HEADERS, static_cast<uint8_t>(END_HEADERS | (end ? END_STREAM : 0)), stream, block);
    }
    static std::string data(uint32_t stream, std::string_view bytes, bool end) {
        return frame(DATA, end ? END_STREAM : 0, stream, bytes);
    }
    static std::string ping() { return frame(PING, 0, 0, std::string(8, '\x01')); }
    static std::string goaway(uint32_t last, uint32_t code) { return frame(GOAWAY, 0, 0, number(last) + number(code)); }
    static std::string windowUpdate(uint32_t stream, uint32_t credit) {
        return frame(WINDOW_UPDATE, 0, stream, number(credit));
    }

    // One frame the client sent.
    struct Frame {
        uint8_t type;
        uint8_t flags;
        uint32_t stream;
        std::string payload;
    };

    // How long one read, write or hold may last before the peer gives the connection up.
    static constexpr std::chrono::milliseconds kWait{20000};
    // The client's bytes kept at most: more is a broken test.
    static constexpr size_t kReceiveLimit = 1 << 20;

    H2RawPeer(const Leaf& leaf, Script script)
        : script_(std::move(script)), context_(H2ScriptPeer::tlsContext(leaf)),
          server_("127.0.0.1", 0, kWait, [this](int fd, size_t number) {
              if (number == 0) play(fd);
          }) {}
    H2RawPeer(const H2RawPeer&) = delete;
    H2RawPeer& operator=(const H2RawPeer&) = delete;

    uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    // Waits until the connection is over (the client closed it, or the peer gave up).
    bool waitPlayed(std::chrono::milliseconds limit = kWait) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (server_.finished() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_.finished() != 0;
    }
    // The client's frames after its preface.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Why the peer gave the connection up; empty when it played to the end.
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    static constexpr size_t kPreface = 24;

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    void play(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::unique_ptr<SSL, SslFree> owned(SSL_new(context_.get()));
        SSL* ssl = owned.get();
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || step(ssl, fd, [&] { return SSL_accept(ssl); }) <= 0)
            return fail("the TLS handshake failed");
        if (!write(ssl, fd, frame(SETTINGS, 0, 0, ""))) return fail("the SETTINGS could not be written");
        size_t heard = 0; // HEADERS frames of the client taken by REQUEST steps
        for (const Step& one : script_) {
            switch (one.kind) {
            case Step::kind_t::REQUEST:
                while (headersSeen() <= heard)
                    if (!read(ssl, fd)) return fail("no request from the client");
                ++heard;
                break;
            case Step::kind_t::SEND:
                if (!write(ssl, fd, one.bytes)) return; // the client closed
                break;
            case Step::kind_t::PAUSE:
                std::this_thread::sleep_for(one.pause);
                break;
            case Step::kind_t::HOLD:
                while (read(ssl, fd)) {}
                break;
            }
        }
        ERR_clear_error();
    }

    // Runs one TLS call until it stops asking to wait: its result, 0 or less when it ended.
    template <class Call> int step(SSL* ssl, int fd, Call call) const {
        for (;;) {
            const int r = call();
            if (r > 0) return r;
            const int why = SSL_get_error(ssl, r);
            const short wanted = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (wanted == 0 || !server_.ready(fd, wanted)) {
                ERR_clear_error();
                return 0;
            }
        }
    }

    bool write(SSL* ssl, int fd, const std::string& bytes) const {
        for (size_t at = 0; at < bytes.size();) {
            const int n = step(ssl, fd, [&] { return SSL_write(ssl, bytes.data() + at, int(bytes.size() - at)); });
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads once and takes the whole frames; false when the client closed or sent too much.
    bool read(SSL* ssl, int fd) {
        char block[16384];
        const int n = step(ssl, fd, [&] { return SSL_read(ssl, block, sizeof block); });
        if (n <= 0 || incoming_.size() + static_cast<size_t>(n) > kReceiveLimit) return false;
        incoming_.append(block, static_cast<size_t>(n));
        size_t at = prefaced_ ? 0 : kPreface;
        if (incoming_.size() < at) return true;
        prefaced_ = true;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(incoming_[i]); };
        while (incoming_.size() - at >= 9) {
            const size_t length = size_t{byte(at)} << 16 | size_t{byte(at + 1)} << 8 | byte(at + 2);
            if (incoming_.size() - at - 9 < length) break;
            const uint32_t stream = (uint32_t{byte(at + 5)} << 24 | uint32_t{byte(at + 6)} << 16 |
                                     uint32_t{byte(at + 7)} << 8 | byte(at + 8)) &
                                    0x7fffffff;
            std::lock_guard lock(mutex_);
            frames_.push_back({byte(at + 3), byte(at + 4), stream, incoming_.substr(at + 9, length)});
            at += 9 + length;
        }
        incoming_.erase(0, at);
        return true;
    }

    size_t headersSeen() const {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const Frame& one : frames_) count += one.type == HEADERS ? 1 : 0;
        return count;
    }

    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        failure_ = why;
    }

    const Script script_;
    const H2ScriptPeer::Context context_;
    mutable std::mutex mutex_;
    std::string failure_;
    std::vector<Frame> frames_;
    std::string incoming_; // played on the peer's thread only
    bool prefaced_ = false;
    // Last: it stops the thread before the members the connection plays with go.
    LoopbackServer server_;
};

} // namespace ezo::test
