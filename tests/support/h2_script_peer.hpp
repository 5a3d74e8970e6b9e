#pragma once
// A scripted HTTP/2 server on 127.0.0.1 for the WebSocket client over HTTP/2: TLS with ALPN
// "h2" on a leaf of the test CA, a qel::Http2 session in the server role that announces
// ENABLE_CONNECT_PROTOCOL = 1 and answers the first extended CONNECT with 200 (the second,
// after a scripted challenge to the first, as a proxy or a server asks), then the
// script's WebSocket bytes as DATA of that stream: framed by the session in the 200's own
// write, or written after it in DATA frames of a chosen size, padded or not (those under the
// client's flow-control windows, which the peer follows itself). It keeps the CONNECT's
// fields, the client's DATA on the stream (with END_STREAM) and its RST_STREAM codes, sends
// what the script's reply makes of the client's bytes, once, with END_STREAM, or resets the
// stream after the frames. It may hold its SETTINGS back a while, counting the HEADERS the
// client sent before them, and tells how the client ended a challenged stream.
//
//     H2ScriptPeer peer(ca.loopback, {wsFrame(FIN | TEXT, "hi")});
//     ... a Websocket2 with the CA and proto HTTP2 connects to peer.url() ...
//     ASSERT_TRUE(peer.waitPlayed());
//     wsFrames(peer.received());                // the client's frames on the stream
//
// One connection is played, on a thread of its own; a later one is closed at once. Every wait
// is bounded. Destroying the peer ends the connection and joins the thread.
#include "support/log.hpp"
#include "support/peers.hpp"
#include "support/tls_peers.hpp"

#include "http/http2.hpp"
#include "sys/framework.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ezo::test {

class H2ScriptPeer {
public:
    using fields_t = qel::Http2::fields_t;

    // How the server's WebSocket bytes travel.
    struct Delivery {
        const char* name;
        bool withAnswer; // in the same write as the 200's HEADERS, else in writes after it
        uint8_t padding; // padding bytes of each DATA frame; 0: not padded
        size_t cut;      // bytes of WebSocket data per DATA frame; 0: as many as a frame takes
    };
    // The session frames the bytes itself, in the write of the answer.
    static constexpr Delivery WITH_ANSWER = {"in the 200's write", true, 0, 0};

    struct Script {
        std::string frames;   // the server's WebSocket bytes after its 200
        fields_t answer = {}; // more fields of the 200
        Delivery delivery = WITH_ANSWER;
        // A RST_STREAM right after the frames, when the session frames them; NONE: none.
        qel::Http2::error_t reset = qel::Http2::error_t::NONE;
        // What the server sends, with END_STREAM, once the client's WebSocket bytes so far
        // call for it; nullopt (or nothing) while they do not.
        std::function<std::optional<std::string>(const std::string&)> reply = {};
        // When given, the first CONNECT is answered with these fields (":status" first) and
        // END_STREAM; the 200 goes to the next one.
        fields_t challenge = {};
        // How long the server's SETTINGS wait after the TLS handshake; 0: not at all.
        std::chrono::milliseconds settingsDelay{0};
    };

    // One DATA frame of the client on the WebSocket stream, its padding taken off.
    struct Data {
        std::string bytes;
        bool last; // END_STREAM
    };

    // How long one read, write or silence may last before the peer gives the connection up.
    static constexpr std::chrono::milliseconds kWait{20000};
    // The client's WebSocket bytes kept at most: more is a broken test.
    static constexpr size_t kReceiveLimit = 16 << 20;

    H2ScriptPeer(const Leaf& leaf, Script script)
        : script_(std::move(script)), context_(tlsContext(leaf)),
          server_("127.0.0.1", 0, kWait, [this](int fd, size_t number) {
              if (number == 0) Connection(*this, fd).play();
          }) {}
    H2ScriptPeer(const H2ScriptPeer&) = delete;
    H2ScriptPeer& operator=(const H2ScriptPeer&) = delete;

    uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const {
        return "wss://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

    // Waits until the connection is over (the client closed it, or the peer gave up).
    bool waitPlayed(std::chrono::milliseconds limit = kWait) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (server_.finished() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_.finished() != 0;
    }
    // Why the peer gave the connection up; empty when it played until the client closed.
    std::string failure() const { return locked(failure_); }
    // The fields of the client's CONNECT (the one after the challenge, with one), and of the
    // CONNECT the challenge answered.
    fields_t request() const { return locked(request_); }
    fields_t challenged() const { return locked(challenged_); }
    std::vector<Data> data() const { return locked(data_); }
    // The client's WebSocket bytes: its DATA on the stream, joined.
    std::string received() const { return locked(received_); }
    // The error codes of the RST_STREAM frames the client sent.
    std::vector<uint32_t> resets() const { return locked(resets_); }
    // The HEADERS frames the client sent before the server's SETTINGS went out.
    size_t headersBeforeSettings() const { return locked(early_); }
    // How the client ended its side of the challenged stream: "END_STREAM" (DATA with the
    // flag) or "RST_STREAM <code>", in order.
    std::vector<std::string> challengedEnds() const { return locked(challengedEnds_); }

    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    using Context = std::unique_ptr<SSL_CTX, ContextFree>;

    // A server context for the leaf that agrees to h2 only (the raw-frame peer's too).
    static Context tlsContext(const Leaf& leaf) {
        Context context(SSL_CTX_new(TLS_server_method()));
        if (!context) throw PeerError("no TLS context for an HTTP/2 peer");
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_alpn_select_cb(context.get(), &H2ScriptPeer::selectH2, nullptr);
        if (SSL_CTX_use_certificate_chain_file(context.get(), leaf.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), leaf.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw PeerError("an HTTP/2 peer cannot load " + leaf.cert);
        return context;
    }

    static int selectH2(SSL*, const unsigned char** out, unsigned char* length, const unsigned char* offered,
                        unsigned int size, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, length, h2, sizeof h2, offered, size) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

private:
    // One connection's TLS, session and flow-control state.
    class Connection {
    public:
        Connection(H2ScriptPeer& peer, int fd)
            : peer(peer), script(peer.script_), fd(fd), log(&fmk), events(&log), session(&fmk, &log) {}
        ~Connection() {
            if (ssl != nullptr) SSL_free(ssl);
            ERR_clear_error();
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        void play() {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // The 200 and the frames after it are written apart: neither may wait for an ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ssl = SSL_new(peer.context_.get());
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || step([this] { return SSL_accept(ssl); }) <= 0)
                return peer.fail("the TLS handshake failed");
            const unsigned char* name = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(ssl, &name, &length);
            if (std::string_view(reinterpret_cast<const char*>(name), length) != "h2")
                return peer.fail("the client did not offer h2");
            listen();
            if (!session.init(qel::Http2::mode_t::SERVER,
                              {{qel::Http2::settings_t::STREAMS, 100}, {qel::Http2::settings_t::CONNECT, 1}}) ||
                !session.preface())
                return peer.fail("the server session did not start");
            if (script.settingsDelay.count() > 0) readEarly();
            settled = true;
            if (!flush()) return peer.fail("the server's SETTINGS could not be written");
            for (char block[16384];;) {
                const int n = step([&] { return SSL_read(ssl, block, sizeof block); });
                if (n == 0) return; // the client closed
                if (n < 0) return peer.fail("no byte from the client within the bound");
                const auto* bytes = reinterpret_cast<const uint8_t*>(block);
                if (live && !session.frame(bytes, static_cast<uint64_t>(n))) live = false;
                if (!scan(block, static_cast<size_t>(n))) return;
                if (stream > 0 && !answered && !answer()) return;
                replyOnce();
                release();
                if (!flush()) return; // the client closed while the peer wrote
            }
        }

    private:
        static constexpr size_t kPreface = 24;
        static constexpr uint8_t END_STREAM = 0x1, PADDED = 0x8;
        static constexpr uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, WINDOW_UPDATE = 0x8;

        // Waits with the SETTINGS held, then takes what the client sent meanwhile.
        void readEarly() {
            std::this_thread::sleep_for(script.settingsDelay);
            char block[16384];
            for (int n; (n = SSL_read(ssl, block, sizeof block)) > 0;) {
                if (live && !session.frame(reinterpret_cast<const uint8_t*>(block), static_cast<uint64_t>(n)))
                    live = false;
                if (!scan(block, static_cast<size_t>(n))) break;
            }
            ERR_clear_error();
        }
        static constexpr uint16_t INITIAL_WINDOW_SIZE = 0x4, MAX_FRAME_SIZE = 0x5;

        void listen() {
            using namespace qel;
            events.on(Http2::SEND, [this](const uint8_t* data, uint64_t size) {
                out.append(reinterpret_cast<const char*>(data), size);
                return true;
            });
            events.on(Http2::HEADER, [this](int32_t, const std::string& name, const std::string& value) {
                if (stream == 0) peer.keep([&] { peer.request_.emplace_back(name, value); });
                return 0;
            });
            events.on(Http2::FRAME, [this](int32_t id, Http2::direct_t direct, Http2::frame_t kind,
                                           const std::set<Http2::flag_t>& flags) {
                if (direct == Http2::direct_t::RECV && kind == Http2::frame_t::HEADERS && id > 0 && stream == 0 &&
                    flags.count(Http2::flag_t::END_HEADERS) != 0)
                    stream = id;
                return 0;
            });
            session.callback(events);
        }

        // Runs one TLS call until it stops asking to wait: its result, 0 when the connection
        // ended, -1 when the bound passed or the peer ends.
        template <class Call> int step(Call call) {
            for (;;) {
                const int r = call();
                if (r > 0) return r;
                const int why = SSL_get_error(ssl, r);
                const short wanted = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
                if (wanted == 0) {
                    ERR_clear_error();
                    return 0;
                }
                if (!peer.server_.ready(fd, wanted)) return -1;
            }
        }

        bool flush() {
            while (!out.empty()) {
                const int size = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
                const int n = step([&] { return SSL_write(ssl, out.data(), size); });
                if (n <= 0) return false;
                out.erase(0, static_cast<size_t>(n));
            }
            return true;
        }

        static uint32_t number(std::string_view bytes, size_t at, size_t width) {
            uint32_t value = 0;
            for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
            return value;
        }

        // Follows the client's frames: its DATA on the stream, resets and window credit. False
        // when the client sent more than a test ever should.
        bool scan(const char* data, size_t size) {
            incoming.append(data, size);
            size_t at = 0;
            if (!prefaced) {
                if (incoming.size() < kPreface) return true;
                at = kPreface;
                prefaced = true;
            }
            while (incoming.size() - at >= 9) {
                const uint32_t length = number(incoming, at, 3);
                if (incoming.size() - at - 9 < length) break;
                const std::string_view payload = std::string_view(incoming).substr(at + 9, length);
                const auto id = static_cast<int32_t>(number(incoming, at + 5, 4) & 0x7fffffff);
                if (!inspect(static_cast<uint8_t>(incoming[at + 3]), static_cast<uint8_t>(incoming[at + 4]), id,
                             payload))
                    return false;
                at += 9 + length;
            }
            incoming.erase(0, at);
            return true;
        }

        bool inspect(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
            if (id > 0 && id == challengedStream) {
                if (type == DATA && (flags & END_STREAM) != 0)
                    peer.keep([&] { peer.challengedEnds_.push_back("END_STREAM"); });
                if (type == RST_STREAM && payload.size() >= 4)
                    peer.keep(
                        [&] { peer.challengedEnds_.push_back("RST_STREAM " + std::to_string(number(payload, 0, 4))); });
            }
            switch (type) {
            case HEADERS:
                if (!settled) peer.keep([&] { ++peer.early_; });
                return true;
            case DATA: {
                if (id != stream || stream <= 0) return true;
                std::string_view bytes = payload;
                if ((flags & PADDED) != 0 && !bytes.empty()) {
                    const size_t pad = static_cast<uint8_t>(bytes[0]);
                    bytes = bytes.substr(1, bytes.size() - 1 >= pad ? bytes.size() - 1 - pad : 0);
                }
                bool kept = true;
                peer.keep([&] {
                    kept = peer.received_.size() + bytes.size() <= kReceiveLimit;
                    if (!kept) return;
                    peer.received_.append(bytes);
                    peer.data_.push_back({std::string(bytes), (flags & END_STREAM) != 0});
                });
                if (!kept) peer.fail("the client sent more than " + std::to_string(kReceiveLimit) + " bytes");
                return kept;
            }
            case RST_STREAM:
                if (payload.size() >= 4) peer.keep([&] { peer.resets_.push_back(number(payload, 0, 4)); });
                return true;
            case SETTINGS:
                for (size_t at = 0; (flags & 0x1) == 0 && at + 6 <= payload.size(); at += 6) {
                    const auto key = static_cast<uint16_t>(number(payload, at, 2));
                    const uint32_t value = number(payload, at + 2, 4);
                    if (key == INITIAL_WINDOW_SIZE) {
                        streamWindow += int64_t{value} - initialWindow;
                        initialWindow = value;
                    } else if (key == MAX_FRAME_SIZE) {
                        maxFrame = value;
                    }
                }
                return true;
            case WINDOW_UPDATE:
                if (payload.size() >= 4) {
                    const uint32_t credit = number(payload, 0, 4) & 0x7fffffff;
                    if (id == 0)
                        connectionWindow += credit;
                    else if (id == stream)
                        streamWindow += credit;
                }
                return true;
            default:
                return true;
            }
        }

        // The 200, and the script's bytes after it; or the challenge, once.
        bool answer() {
            if (!script.challenge.empty() && !challenged) {
                challenged = true;
                if (session.sendHeaders(stream, script.challenge, qel::Http2::flag_t::END_STREAM) < 0) {
                    peer.fail("the challenge could not be sent");
                    return false;
                }
                peer.keep([&] {
                    peer.challenged_ = std::move(peer.request_);
                    peer.request_.clear();
                });
                // The next CONNECT is the stream.
                challengedStream = stream;
                stream = 0;
                return true;
            }
            answered = true;
            streamWindow = initialWindow;
            fields_t fields = {{":status", "200"}};
            fields.insert(fields.end(), script.answer.begin(), script.answer.end());
            if (session.sendHeaders(stream, fields, qel::Http2::flag_t::NONE) < 0) {
                peer.fail("the 200 could not be sent");
                return false;
            }
            const Delivery& how = script.delivery;
            if (!how.withAnswer && !flush()) return false;
            if (script.frames.empty()) return true;
            if (how.padding == 0 && how.cut == 0) {
                session.sendData(stream, reinterpret_cast<const uint8_t*>(script.frames.data()), script.frames.size(),
                                 qel::Http2::flag_t::NONE);
                if (script.reset != qel::Http2::error_t::NONE) session.reject(stream, script.reset);
                return true;
            }
            // A padded frame spends a byte on the pad length.
            const size_t room = maxFrame - (how.padding > 0 ? 1 + how.padding : 0);
            const size_t piece = how.cut == 0 ? room : std::min(how.cut, room);
            for (size_t at = 0; at < script.frames.size(); at += piece)
                queued.push_back(dataFrame(std::string_view(script.frames).substr(at, piece), how.padding, false));
            return true;
        }

        void replyOnce() {
            if (replied || !answered || !script.reply) return;
            const std::optional<std::string> bytes = script.reply(peer.received());
            if (!bytes || bytes->empty()) return;
            replied = true;
            const Delivery& how = script.delivery;
            if (how.padding == 0 && how.cut == 0)
                session.sendData(stream, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                 qel::Http2::flag_t::END_STREAM);
            else
                queued.push_back(dataFrame(*bytes, how.padding, true));
        }

        std::string dataFrame(std::string_view bytes, uint8_t padding, bool last) const {
            const size_t length = bytes.size() + (padding > 0 ? 1 + padding : 0);
            const uint8_t flags = (last ? END_STREAM : 0) | (padding > 0 ? PADDED : 0);
            std::string frame = {
                static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                static_cast<char>(DATA),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
            if (padding > 0) frame += static_cast<char>(padding);
            frame += bytes;
            frame.append(padding, '\0');
            return frame;
        }

        // Moves the written DATA frames to the output while the client's windows take them.
        void release() {
            while (!queued.empty()) {
                const int64_t cost = number(queued.front(), 0, 3);
                if (cost > connectionWindow || cost > streamWindow) return;
                connectionWindow -= cost;
                streamWindow -= cost;
                out += queued.front();
                queued.pop_front();
            }
        }

        H2ScriptPeer& peer;
        const Script& script;
        const int fd;
        SSL* ssl = nullptr;
        qel::Framework fmk;
        RecordingLog log;
        qel::Callback events;
        qel::Http2 session;
        bool live = true;
        bool prefaced = false;
        bool answered = false;
        bool challenged = false;
        bool replied = false;
        bool settled = false; // the server's SETTINGS went out
        int32_t stream = 0;
        int32_t challengedStream = 0;
        std::string incoming;
        std::string out;
        std::deque<std::string> queued;
        // The client's windows as its SETTINGS and WINDOW_UPDATE frames left them.
        int64_t connectionWindow = 65'535;
        int64_t initialWindow = 65'535;
        int64_t streamWindow = 65'535;
        uint32_t maxFrame = 16'384;
    };

    template <class Change> void keep(Change change) {
        std::lock_guard lock(mutex_);
        change();
    }
    template <class T> T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }
    void fail(const std::string& why) {
        keep([&] { failure_ = why; });
    }

    const Script script_;
    const Context context_;
    mutable std::mutex mutex_;
    std::string failure_;
    fields_t request_;
    fields_t challenged_;
    std::vector<Data> data_;
    std::string received_;
    std::vector<uint32_t> resets_;
    size_t early_ = 0;
    std::vector<std::string> challengedEnds_;
    // Last: it stops the thread before the members the connection plays with go.
    LoopbackServer server_;
};

} // namespace ezo::test
