#pragma once
// What the WebSocket client tests share: server frames and the 101 answer for the scripted
// peer (its accept value computed from the request's key), a reader of the masked frames the
// client sent, the real servers (python3-websockets through data/ws_echo.py, node-ws through
// data/ws_node.js, websocketd) on 127.0.0.1 with kernel-chosen ports, and a bounded run of a
// Websocket1 on its own core that records what the client reported.
//
//     ScriptPeer peer({{ScriptPeer::request(), wsUpgrade("", wsFrame(FIN | 1, "hi")), ScriptPeer::silent()}});
//     WsRun run;
//     run.wanted = 1;                 // closes with 1000 after one message
//     run.go(peer.url());
//     EXPECT_EQ(run.texts(), (std::vector<std::string>{"hi"}));
#include "client/client_fixture.hpp"
#include "support/script_peer.hpp"
#include "support/tls_peers.hpp"

#include "client/websocket1.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ezo::test {

using Websocket1 = qel::client::Websocket1;

constexpr uint8_t FIN = 0x80;
constexpr uint8_t RSV1 = 0x40;
constexpr uint8_t RSV2 = 0x20;
constexpr uint8_t RSV3 = 0x10;
constexpr uint8_t TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10;

inline std::string wsAccept(const std::string& request) {
    const std::string keyed = headerOf(request, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char text[64];
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length));
}

// The 101 answer to the request just read, with extra header lines and the bytes after it
// in the same send.
inline ScriptPeer::Step wsUpgrade(const std::string& extra = "", const std::string& tail = "") {
    return ScriptPeer::reply([extra, tail](const std::string& request) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               wsAccept(request) + "\r\n" + extra + "\r\n" + tail;
    });
}

// A frame head: the first byte as given (FIN, RSV bits, opcode) and the announced length.
inline std::string wsHead(uint8_t first, uint64_t length, bool masked = false) {
    std::string head(1, static_cast<char>(first));
    const char mask = masked ? static_cast<char>(0x80) : 0;
    if (length < 126) {
        head += static_cast<char>(mask | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        head += static_cast<char>(mask | 126);
        head += static_cast<char>(length >> 8);
        head += static_cast<char>(length & 0xFF);
    } else {
        head += static_cast<char>(mask | 127);
        for (int at = 7; at >= 0; --at) head += static_cast<char>((length >> (8 * at)) & 0xFF);
    }
    return head;
}

// A whole frame, masked with a fixed key when asked.
inline std::string wsFrame(uint8_t first, const std::string& payload, bool masked = false) {
    std::string frame = wsHead(first, payload.size(), masked);
    if (!masked) return frame + payload;
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (size_t at = 0; at < payload.size(); ++at) frame += static_cast<char>(payload[at] ^ key[at % 4]);
    return frame;
}

inline std::string wsClose(uint16_t code, const std::string& text = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + text;
}

// One frame the client sent, unmasked.
struct SentFrame {
    uint8_t first = 0;
    bool masked = false;
    std::string payload;

    uint8_t opcode() const { return first & 0x0F; }
    bool fin() const { return (first & FIN) != 0; }
    uint16_t code() const {
        return payload.size() < 2
                   ? 0
                   : static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
    }
};

// The whole frames at the front of the bytes.
inline std::vector<SentFrame> wsFrames(const std::string& bytes) {
    std::vector<SentFrame> frames;
    for (size_t at = 0; at + 2 <= bytes.size();) {
        SentFrame one;
        one.first = static_cast<uint8_t>(bytes[at]);
        one.masked = (bytes[at + 1] & 0x80) != 0;
        uint64_t length = bytes[at + 1] & 0x7F;
        size_t head = 2;
        if (length == 126 || length == 127) {
            const size_t digits = length == 126 ? 2 : 8;
            if (at + 2 + digits > bytes.size()) break;
            length = 0;
            for (size_t d = 0; d < digits; ++d) length = length << 8 | static_cast<uint8_t>(bytes[at + 2 + d]);
            head += digits;
        }
        const size_t key = one.masked ? 4 : 0;
        if (at + head + key + length > bytes.size()) break;
        one.payload = bytes.substr(at + head + key, length);
        for (size_t i = 0; one.masked && i < one.payload.size(); ++i) one.payload[i] ^= bytes[at + head + i % 4];
        frames.push_back(std::move(one));
        at += head + key + length;
    }
    return frames;
}

// The opcodes of the client's frames, with the close frame's code: "1", "10", "8:1000".
inline std::vector<std::string> shapes(const std::vector<SentFrame>& frames) {
    std::vector<std::string> all;
    for (const SentFrame& one : frames)
        all.push_back(one.opcode() == CLOSE ? "8:" + std::to_string(one.code()) : std::to_string(one.opcode()));
    return all;
}

// A real WebSocket server process printing "PORT=<n>" when it listens.
class WsServer {
public:
    WsServer(std::vector<std::string> argv, const std::string& tag, Peer::Options options = {})
        : dir(tag), peer(std::move(argv), dir, options) {
        port = static_cast<uint16_t>(std::stoi(peer.waitOutput("PORT=(\\d+)")[1].str()));
    }
    // python3-websockets with the switches of data/ws_echo.py.
    static std::vector<std::string> python(const std::vector<std::string>& switches) {
        std::vector<std::string> argv = {"/usr/bin/python3", TEST_DATA_DIR "/ws_echo.py"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        return argv;
    }
    static Peer::Options nodePath() { return {{{"NODE_PATH", "/usr/share/nodejs"}}, "", false}; }

    std::string url(const std::string& path = "/", const std::string& scheme = "ws") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

    TempDir dir;
    Peer peer;
    uint16_t port = 0;
};

// A bounded run of a WebSocket client on its own core; it records what the client reported
// and, after `wanted` messages, closes with 1000.
template <class Client> class WsRunOf {
public:
    static constexpr std::chrono::seconds kRunLimit{40};

    WsRunOf() : core(&fmk, &log), client(&core, &fmk, &log) {
        client.mode({flag_t::NOT_INFO});
        client.waitTimeDetect(5, 5, 5);
        watch();
    }

    void go(const std::string& url, const std::vector<qel::Http::compressor_t>& codecs = {}) {
        client.init(url, codecs);
        const Watchdog dog(kRunLimit, "a WebSocket run");
        client.start();
    }

    std::vector<std::string> texts() const {
        std::lock_guard hold(mutex);
        std::vector<std::string> all;
        for (const auto& [bytes, text] : messages) all.push_back(bytes);
        return all;
    }
    // The close codes reported through "errorWebsocket".
    std::vector<uint16_t> codes() const {
        std::vector<uint16_t> all;
        for (const auto& [code, text] : closes) all.push_back(code);
        return all;
    }

    std::function<void()> opened;
    std::function<void(const std::string&, bool)> received;
    size_t wanted = 0;
    std::vector<std::pair<std::string, bool>> messages;
    std::vector<std::pair<uint16_t, std::string>> closes;
    std::vector<std::string> errors;
    std::vector<std::string> notices;
    // The streams a retry left for a new one; the request id the handshake was told with.
    std::vector<std::pair<int32_t, int32_t>> moves;
    uint64_t handshakeRid = 0;
    mutable std::mutex mutex;

    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core;
    Client client;

private:
    void watch() {
        qel::Callback& events = client.events();
        events.on(Web::HANDSHAKE, [this](int32_t, uint64_t rid, Web::agent_t) {
            notices.push_back("handshake");
            handshakeRid = rid;
            if (opened) opened();
        });
        events.on(Web::STREAM, [this](int32_t, uint64_t, mode_t mode) {
            notices.push_back(mode == mode_t::OPEN ? "stream OPEN" : "stream CLOSE");
        });
        events.on(Web::REDIRECT, [this](int32_t from, int32_t to) { moves.emplace_back(from, to); });
        events.on(Websocket1::MESSAGE_WEBSOCKET, [this](const std::vector<char>& bytes, bool text) {
            size_t count = 0;
            {
                std::lock_guard hold(mutex);
                messages.emplace_back(std::string(bytes.begin(), bytes.end()), text);
                count = messages.size();
            }
            if (received) received(std::string(bytes.begin(), bytes.end()), text);
            if (wanted != 0 && count == wanted) client.sendError(qel::ws::Message(1000));
        });
        events.on(Websocket1::ERROR_WEBSOCKET,
                  [this](uint16_t code, const std::string& text) { closes.emplace_back(code, text); });
        events.on(Web::ERROR,
                  [this](qel::Log::flag_t, qel::http::error_t, const std::string& text) { errors.push_back(text); });
        events.on(Web::ACTIVE, [this](mode_t mode) {
            notices.push_back(mode == mode_t::CONNECT ? "active CONNECT" : "active DISCONNECT");
        });
        events.on(Web::ANSWER, [this](int32_t, uint64_t, status_t status) {
            notices.push_back(status == status_t::GOOD    ? "answer GOOD"
                              : status == status_t::RETRY ? "answer RETRY"
                                                          : "answer FAULT");
        });
    }
};

using WsRun = WsRunOf<Websocket1>;

inline size_t countOf(const std::vector<std::string>& all, const std::string& one) {
    return static_cast<size_t>(std::count(all.begin(), all.end(), one));
}

// Answers of ws_echo.py that the client asks again on new streams of one HTTP/2 connection,
// with the attempt limit at kRetryAttempts and credentials user:`password`.
struct WsRetryCase {
    const char* name;
    std::vector<std::string> switches;
    const char* path;
    const char* password;
    size_t retries;   // new streams the retries took
    const char* last; // the last answer
};
constexpr uint8_t kRetryAttempts = 2;
inline std::vector<WsRetryCase> wsRetryCases() {
    return {
        {"a Basic 401 is answered", {"--basic", "user:pass"}, "/", "pass", 1, "answer GOOD"},
        {"a 301 within the origin", {"--move", "/old=/new"}, "/old", "pass", 1, "answer GOOD"},
        // One answer more than the limit allows: then the 401 is the end.
        {"a 401 for ever is bounded", {"--basic", "user:pass"}, "/", "wrong", kRetryAttempts, "answer RETRY"},
        {"a move from wss to ws is refused", {"--move", "/old=ws://127.0.0.1:1/x"}, "/old", "pass", 0, "answer FAULT"},
    };
}

// nginx's server block for h2 in front of the WebSocket server on `backend`, which it reaches
// with an HTTP/1.1 upgrade: it does not enable the extended CONNECT.
inline std::string wsNginxServer(const Leaf& leaf, uint16_t backend) {
    return "  server {\n    listen 127.0.0.1:{PORT} ssl http2;\n    ssl_certificate " + leaf.cert +
           ";\n    ssl_certificate_key " + leaf.key +
           ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(backend) +
           ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
           "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
}

// Two ws_echo.py origins, each behind nghttpx on h2: "here" moves /old to "there"'s /new. Both
// print the given headers of each request they get (--show).
struct WsMovedOrigins {
    WsMovedOrigins(const TempDir& dir, const Leaf& leaf, const std::vector<std::string>& shown)
        : there(WsServer::python(shown), "ws-there"), thereFront(dir, leaf, there.port, Nghttpx::role_t::REVERSE),
          here(WsServer::python(moving(shown, thereFront.port())), "ws-here"),
          hereFront(dir, leaf, here.port, Nghttpx::role_t::REVERSE) {}
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(hereFront.port()) + "/old"; }

    static std::vector<std::string> moving(std::vector<std::string> switches, uint16_t to) {
        switches.insert(switches.end(), {"--move", "/old=wss://127.0.0.1:" + std::to_string(to) + "/new"});
        return switches;
    }

    WsServer there;
    Nghttpx thereFront;
    WsServer here;
    Nghttpx hereFront;
};

// The streams a run of retries leaves, each for the next odd one.
inline std::vector<std::pair<int32_t, int32_t>> wsMoves(int32_t first, size_t retries) {
    std::vector<std::pair<int32_t, int32_t>> moves;
    for (int32_t from = first; moves.size() < retries; from += 2) moves.emplace_back(from, from + 2);
    return moves;
}

// The last "answer ..." notice, or "".
inline std::string lastAnswer(const std::vector<std::string>& notices) {
    const auto last = std::find_if(notices.rbegin(), notices.rend(),
                                   [](const std::string& one) { return one.rfind("answer ", 0) == 0; });
    return last == notices.rend() ? std::string() : *last;
}

} // namespace ezo::test
