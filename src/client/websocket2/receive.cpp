// The WebSocket client over HTTP/2: what the session reports of the stream. The answer's head
// is judged by the engine's handshake layer; afterwards every DATA piece of the stream is a
// part of the frame stream, decoded once its DATA frame has been read whole.
#include "client/websocket2.hpp"

namespace qel::client {

using h2flag_t = qel::Http2::flag_t;
using h2frame_t = qel::Http2::frame_t;

void Websocket2::readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (data == nullptr || size == 0 || bid == 0 || sid == 0) return;
    if (protocol != Engine::proto_t::HTTP2) {
        engine.readEvent(data, size, bid, sid);
        return;
    }
    if (callbacks.is(RAW) && !callbacks.call(RAW, data, size)) return;
    if (engine.close) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT}, event_t::READ)) return;
    if (!session.frame(reinterpret_cast<const uint8_t*>(data), size)) close(bid);
}

int Websocket2::prepare(int32_t stream, uint64_t bid) { return engine.prepare(stream, bid); }

int Websocket2::beginSignal(int32_t stream) {
    if (scheme.isProxy()) return beginProxySignal(stream);
    if (stream != engine.sid) return 0;
    engine.shake = false;
    // The module still holds the CONNECT's own fields: its extension offer read as the
    // answer's would agree to a codec the server never named.
    engine.wsHttp.clear(qel::Http::suite_t::HEADER);
    engine.wsHttp.clear(qel::Http::suite_t::BODY);
    engine.wsHttp.reset();
    engine.buffer.clear();
    engine.fragments.clear();
    engine.fragmented = false;
    engine.decoded.clear();
    return 0;
}

int Websocket2::headerSignal(int32_t stream, const std::string& name, const std::string& value) {
    if (scheme.isProxy()) return headerProxySignal(stream, name, value);
    if (stream != engine.sid || engine.shake) return 0;
    engine.wsHttp.header2(name, value);
    callbacks.call(HEADER, stream, engine.rid, name, value);
    return 0;
}

int Websocket2::chunkSignal(int32_t stream, const uint8_t* data, uint64_t size) {
    if (scheme.isProxy()) return chunkProxySignal(stream, data, size);
    if (stream != engine.sid || clientCore == nullptr || engine.close) return 0;
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (!engine.shake) {
        // The body of a refusal, within the module's bound.
        const qel::Web& parser = engine.wsHttp.parser();
        if (parser.body().size() + size > parser.limit()) {
            engine.shut(bid);
            return 0;
        }
        engine.wsHttp.payload(bytes, size);
    } else if (engine.allow.receive) {
        if (!engine.buffer.push(bytes, size)) {
            engine.tooLarge();
            return 0;
        }
        engine.lastHeard = pingPoint = Websocket1::now();
    }
    callbacks.call(CHUNKS, stream, engine.rid, std::vector<char>(bytes, bytes + size));
    return 0;
}

int Websocket2::frameSignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                            const std::set<qel::Http2::flag_t>& flags) {
    const bool ended = flags.count(h2flag_t::END_STREAM) != 0;
    if (direct == qel::Http2::direct_t::SEND) {
        if (stream == engine.sid && ended) engine.streamEnded();
        return 0;
    }
    if (scheme.isProxy()) return frameProxySignal(stream, direct, frame, flags);
    if (clientCore == nullptr) return 0;
    // The first SETTINGS of the server (not an acknowledgement of ours).
    if (frame == h2frame_t::SETTINGS && stream == 0 && !ended && awaitingSettings) {
        if (!settled()) {
            http1Only = true;
            close(bid);
        }
        return 0;
    }
    if (stream != engine.sid || stream <= 0) return 0;
    if (frame == h2frame_t::HEADERS && flags.count(h2flag_t::END_HEADERS) != 0 && !engine.shake) {
        engine.wsHttp.commit();
        if (engine.wsHttp.parser().response().code == 200 || ended) answered(stream, bid, ended);
        return 0;
    }
    if (frame != h2frame_t::DATA) return 0;
    if (!engine.shake) {
        if (ended) {
            engine.wsHttp.commit();
            answered(stream, bid, true);
        }
        return 0;
    }
    // Every DATA frame is decoded as it is read whole, padded or not.
    if (engine.allow.receive) {
        engine.frames(bid);
        engine.runDeferred(false);
    }
    if (ended) callbacks.call(END, stream, engine.rid, direct_t::RECV);
    return 0;
}

void Websocket2::answered(int32_t stream, uint64_t bid, bool ended) {
    const int result = engine.verdict(stream, bid);
    if (result == 0) {
        attemptCount = 0;
        engine.attemptCount = 0;
        engine.shut(bid);
    }
    engine.runDeferred(true);
    // Frames that came in the answer's DATA are read now.
    if (result == 1 && engine.shake && !engine.buffer.empty()) {
        engine.frames(bid);
        engine.runDeferred(false);
    }
    // The answer ended its stream (a refusal, or a retry that goes on another).
    if (ended) callbacks.call(END, stream, engine.rid, direct_t::RECV);
}

int Websocket2::closedSignal(int32_t stream, qel::Http2::error_t error) {
    if (stream != engine.sid) return 0;
    callbacks.call(STREAM, stream, engine.rid, mode_t::CLOSE);
    if (error != qel::Http2::error_t::NONE) close(bid);
    return 0;
}

} // namespace qel::client
