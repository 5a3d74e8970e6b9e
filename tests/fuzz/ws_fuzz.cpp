// WebSocket input from a peer: a stream of frames decoded the way the clients read them,
// a close payload, a Sec-WebSocket-Extensions answer and a snapshot of the handshake layer.
//
// Byte 0 picks what the rest is: 0 a frame stream (byte 1 seeds the portion sizes), 1 a close
// payload, 2 an extensions header value, 3 a snapshot. Findings beyond crashes abort: a decoded
// frame longer than its input, a close reason that does not read back from its own frame,
// extensions that do not read back from what they write, window bits outside their range.
#include "quiet.hpp"

#include "net/uri.hpp"
#include "sys/hash.hpp"
#include "ws/extensions.hpp"
#include "ws/frame.hpp"
#include "ws/client_ws.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The clients' bounds: a message, and what its decompression may give, stay within 100 MiB.
constexpr uint64_t MESSAGE_LIMIT = 104'857'600;
constexpr uint64_t LARGEST_PORTION = 256;

using qel::ws::Frame;
using Header = Frame::Header;

const Frame& codec() {
    static const Frame frame(&fuzz::framework(), &fuzz::log());
    return frame;
}

qel::Hash& inflater() {
    static qel::Hash hash(&fuzz::log());
    static const bool set = [] {
        hash.limitDecompress(MESSAGE_LIMIT);
        return true;
    }();
    (void)set;
    return hash;
}

void check(bool holds) {
    if (!holds) std::abort();
}

// Frames arrive in portions; every complete one is judged, close payloads read, fragments
// joined and compressed messages inflated, as a client does until the first fault.
void stream(const std::string& bytes, uint32_t seed) {
    const Frame& frame = codec();
    std::string held;
    std::vector<char> message;
    bool compressed = false;
    for (size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t portion = std::min<size_t>(1 + (seed >> 16) % LARGEST_PORTION, bytes.size() - at);
        held.append(bytes, at, portion);
        at += portion;
        for (;;) {
            Header header;
            const auto payload = frame.get(header, held.data(), held.size());
            if (header.state == Header::MORE) {
                if (header.headSize != 0 && header.payloadLength > MESSAGE_LIMIT) return;
                break;
            }
            const auto reason = frame.message(header, 0, true);
            if (header.state == Header::BAD || reason.code != 0) {
                check(reason.code != 0);
                return;
            }
            check(header.length <= held.size() && payload.size() == header.payloadLength);
            held.erase(0, header.length);
            if (header.opcode == Frame::CLOSE) {
                frame.message(frame.message(payload.data(), payload.size()));
                return;
            }
            if (header.opcode >= Frame::CLOSE) continue;
            if (header.opcode != Frame::CONTINUATION) {
                message.clear();
                compressed = header.rsv1 != 0;
            }
            if (message.size() + payload.size() > MESSAGE_LIMIT) return;
            message.insert(message.end(), payload.begin(), payload.end());
            if (header.fin == 0) continue;
            if (compressed) {
                inflater().setTail(message);
                const auto plain = inflater().decompress<std::vector<char>>(message.data(), message.size(),
                                                                            qel::Hash::method_t::DEFLATE);
                check(plain.size() <= MESSAGE_LIMIT);
            }
            message.clear();
        }
    }
}

// A received close payload, answered with a frame of its own reason, which reads back.
void close(const std::string& bytes) {
    const Frame& frame = codec();
    const auto reason = frame.message(bytes.data(), bytes.size());
    const auto built = frame.message(reason);
    if (built.empty()) {
        check(reason.code == 0 || !qel::ws::Message::sendable(reason.code));
        return;
    }
    Header header;
    const auto payload = frame.get(header, built.data(), built.size());
    check(header.state == Header::GOOD && header.length == built.size() && payload.size() <= Frame::MAX_CONTROL);
    const auto back = frame.message(payload.data(), payload.size());
    check(back.code == reason.code && reason.text.compare(0, back.text.size(), back.text) == 0);
}

// The deflate streams are made from the window bits: whatever came in, they stay in range.
void inRange(const qel::client::WS& layer) {
    for (const auto side : {qel::Web::hid_t::CLIENT, qel::Web::hid_t::SERVER})
        check(layer.wbit(side) >= qel::WebsocketCore::MIN_WBIT && layer.wbit(side) <= qel::WebsocketCore::MAX_WBIT);
}

// The value read as grammar, written back, and as the answer to an offer of everything.
void extensions(const std::string& bytes) {
    qel::ws::Extensions::list_t groups;
    qel::ws::Extensions::read(bytes, groups);
    qel::ws::Extensions::list_t back;
    check(qel::ws::Extensions::read(qel::ws::Extensions::write(groups), back) && back == groups);

    qel::client::WS layer(&fuzz::framework(), &fuzz::log());
    layer.compressors({qel::Http::compressor_t::DEFLATE});
    layer.encryption("password", "salt", qel::Hash::cipher_t::AES256);
    layer.encryption(true);
    layer.process(qel::Http::process_t::REQUEST,
                  qel::Web::Request(2.0, qel::Web::method_t::CONNECT,
                                    qel::URI(&fuzz::framework(), &fuzz::log()).parse("wss://example.org/")));
    layer.response(qel::Web::Response(2.0, 200));
    layer.header("sec-websocket-extensions", bytes);
    layer.commit();
    layer.handshake(qel::Http::process_t::RESPONSE);
    inRange(layer);
    layer.clean();
    layer.extensions(qel::Http::process_t::REQUEST);
}

void snapshot(const std::string& bytes) {
    qel::client::WS layer(&fuzz::framework(), &fuzz::log());
    layer.dump(bytes.data(), bytes.size());
    inRange(layer);
    const qel::Buffer again = layer.dump();
    qel::client::WS copy(&fuzz::framework(), &fuzz::log());
    copy.dump(again);
    inRange(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string bytes = fuzz::text(data + 2, size - 2);
    switch (data[0] % 4) {
    case 0:
        stream(bytes, data[1]);
        break;
    case 1:
        close(fuzz::text(data + 1, size - 1));
        break;
    case 2:
        extensions(fuzz::text(data + 1, size - 1));
        break;
    default:
        snapshot(fuzz::text(data + 1, size - 1));
        break;
    }
    return 0;
}
