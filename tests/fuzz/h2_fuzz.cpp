// Feeds a peer's bytes to an HTTP/2 session that answers as the clients and a server would.
// The server role answers every request with a body and reads the bytes in portions. The
// client role has a stream with a body larger than the first windows waiting to go, and reads
// through the client core: the bytes come over a loopback TCP connection into the core's own
// read buffer, which the "read" handler hands to the session as the HTTP/2 client does, and a
// frame handler stops the core from inside the session's read, as the facade's "complete" does.
//
// Byte 0: bit 0 the role reading the input (client or server), bit 1 a "chunk" handler that
// refuses the bytes (so no credit goes back for them). Byte 1: the seed of the portion sizes (1
// to 256 bytes) of the server role; for the client role the frame received at which the core
// stops (0: only when the peer closes). The rest: the peer's bytes (a server role expects the
// client preface first).
#include "quiet.hpp"

#include "core/transport/client_core.hpp"
#include "http/http2.hpp"
#include "sys/platform/inet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

using qel::Http2;

constexpr uint64_t LARGEST_PORTION = 256;
constexpr uint64_t BODY = 70000;         // past the 65535 bytes of the first windows
constexpr int32_t ANSWERED_STREAMS = 64; // answers queued per run at most

const std::map<Http2::settings_t, uint32_t> SETTINGS = {
    {Http2::settings_t::STREAMS, 100},        {Http2::settings_t::WINDOW_SIZE, 65535},
    {Http2::settings_t::PAYLOAD_SIZE, 65535}, {Http2::settings_t::HEADER_LIST_SIZE, 16384},
    {Http2::settings_t::ENABLE_ALTSVC, 1},    {Http2::settings_t::ENABLE_ORIGIN, 1}};

const std::string& body() {
    static const std::string bytes(BODY, 'b');
    return bytes;
}

// The loopback listener the core connects to, made once: its port.
uint16_t listener(int& fd) {
    static int listening = -1;
    static uint16_t port = 0;
    if (listening < 0) {
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening, 16) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            __builtin_trap();
        port = ntohs(address.sin_port);
    }
    fd = listening;
    return port;
}

// The peer's side of the connection: all its bytes at once, then its close.
void play(int listening, const uint8_t* data, size_t size, int& peer) {
    peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::send(peer, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
}

// The client role: the session reads what the core reads, and the core stops at the frame
// `stopAt` (counted from 1), from inside the session's read.
void throughTheCore(Http2& session, qel::Callback& events, uint32_t stopAt, const uint8_t* data, size_t size) {
    int listening = -1;
    const uint16_t port = listener(listening);
    // The scheme outlives the core, as a client's does.
    qel::client::Scheme scheme(&fuzz::framework(), &fuzz::log());
    qel::client::Core core(&fuzz::framework(), &fuzz::log());
    core.verbose(false);
    scheme.url.ip = "127.0.0.1";
    scheme.url.host = "127.0.0.1";
    scheme.url.port = port;
    scheme.url.family = qel::platform::FAMILY_IPV4;
    scheme.timeouts.read = 2;
    int peer = -1;
    uint32_t frames = 0;
    qel::Callback wiring(&fuzz::log());
    wiring.on(qel::client::Core::OPEN, [&](uint16_t sid) { core.open(sid); });
    wiring.on(qel::client::Core::CONNECT, [&](uint64_t, uint16_t) { play(listening, data, size, peer); });
    wiring.on(qel::client::Core::DISCONNECT, [&](uint64_t, uint16_t) { core.stop(); });
    wiring.on(qel::client::Core::READ, [&](const char* bytes, uint64_t count, uint64_t, uint16_t) {
        if (!session.frame(reinterpret_cast<const uint8_t*>(bytes), count)) core.stop();
    });
    core.callback(wiring);
    core.scheme(&scheme);
    events.on(Http2::FRAME, [&](int32_t, Http2::direct_t direct, Http2::frame_t, const std::set<Http2::flag_t>&) {
        if (direct == Http2::direct_t::RECV && ++frames == stopAt) core.stop();
        return 0;
    });
    session.callback(events);
    core.start();
    if (peer >= 0) ::close(peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool server = (data[0] & 1) != 0;
    const bool refuse = (data[0] & 2) != 0;
    uint32_t seed = data[1];
    data += 2;
    size -= 2;

    Http2 session(&fuzz::framework(), &fuzz::log());
    qel::Callback events(&fuzz::log());
    int32_t answered = 0;
    events.on(Http2::SEND, [](const uint8_t*, uint64_t) { return true; });
    events.on(Http2::FRAME, [](int32_t, Http2::direct_t, Http2::frame_t, const std::set<Http2::flag_t>&) { return 0; });
    events.on(Http2::HEADER, [](int32_t, const std::string&, const std::string&) { return 0; });
    events.on(Http2::CHUNK, [refuse](int32_t, const uint8_t*, uint64_t) { return refuse ? -521 : 0; });
    events.on(Http2::BEGIN, [&](int32_t stream) {
        if (!server || answered++ >= ANSWERED_STREAMS) return 0;
        session.sendHeaders(stream, {{":status", "200"}}, Http2::flag_t::NONE);
        session.sendData(stream, reinterpret_cast<const uint8_t*>(body().data()), body().size(),
                         Http2::flag_t::END_STREAM);
        return 0;
    });
    session.callback(events);
    if (!session.init(server ? Http2::mode_t::SERVER : Http2::mode_t::CLIENT, SETTINGS)) return 0;
    if (!server) {
        const int32_t stream = session.sendHeaders(
            -1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}},
            Http2::flag_t::NONE);
        if (stream > 0)
            session.sendData(stream, reinterpret_cast<const uint8_t*>(body().data()), body().size(),
                             Http2::flag_t::END_STREAM);
    }
    if (!server) {
        throughTheCore(session, events, seed % 8, data, size);
        session.close();
        return 0;
    }
    while (size > 0) {
        seed = seed * 1103515245 + 12345;
        const uint64_t portion = std::min<uint64_t>(size, 1 + (seed >> 16) % LARGEST_PORTION);
        if (!session.frame(data, portion)) break;
        data += portion;
        size -= portion;
    }
    session.ping();
    session.close();
    return 0;
}
