// Feeds a peer's bytes to an HTTP/2 session that answers as the clients and a server would:
// the server role answers every request with a body, the client role has a stream with a body
// larger than the first windows waiting to go.
//
// Byte 0: bit 0 the role reading the input (client or server), bit 1 a "chunk" handler that
// refuses the bytes (so no credit goes back for them). Byte 1: the seed of the portion sizes (1 to 256
// bytes). The rest: the peer's bytes (a server role expects the client preface first).
#include "quiet.hpp"

#include "http/http2.hpp"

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
    events.on(Http2::SEND, [](const uint8_t*, uint64_t) {});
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
