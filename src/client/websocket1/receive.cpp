// The WebSocket client over HTTP/1.1, receiving: the answer to the upgrade request and its
// verdict, the frame loop with its limits and refusals, the decoding of a whole message
// (decipher, then inflate, then the UTF-8 check of text) and its delivery, on the loop thread
// or on the workers, and the report of close reasons.
#include "client/websocket1.hpp"

#include "sys/framework.hpp"

#include <algorithm>

namespace qel::client {

using compressor_t = qel::Http::compressor_t;
using state_t = qel::Http::state_t;
using status_t = qel::Http::status_t;
using Frame = ws::Frame;

namespace {

// The slot of the "stream" notice the answer's verdict defers.
constexpr Callback::Event<void()> DEFERRED_STREAM{"stream"};

// These texts travel as the reason in close frames. A control frame holds at most 125 payload
// bytes, two of them the code, so each text must stay within 123 bytes.
constexpr const char* TOO_LARGE = "Payload data is too large for system limitations to support";
constexpr const char* FRAGMENTS_TOO_LARGE = "Fragmented payload data is too large for system limitations to support";
constexpr const char* UNDECODABLE = "Received data decompression error";
constexpr const char* NOT_UTF8 = "Text message is not valid UTF-8";
constexpr const char* MASKED = "Masked frame from server";
constexpr const char* STRAY_CONTINUATION = "Fragmented Message Transfer Protocol Failure";
constexpr const char* NEW_OPCODE = "Opcode for subsequent fragmented messages should not be set";
constexpr const char* BAD_CLOSE = "Close frame with an invalid payload";
constexpr uint16_t PROTOCOL_ERROR = 1002;
constexpr uint16_t INCONSISTENT = 1007;
// Despite the name, 1009 is the protocol's "message too big" code, not the policy violation code,
// 1008.
constexpr uint16_t POLICY_TOO_BIG = 1009;

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8(const char* text, uint64_t size) noexcept {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const auto* end = at + size;
    while (at < end) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        int more = 0;
        // The bounds apply to the second byte alone, where the special cases show. E0 80 80 would
        // be an overlong form and fails low = A0; ED A0 80 would be the surrogate U+D800 and fails
        // high = 9F; F4 90 80 80 would lie past U+10FFFF and fails high = 8F. The leads C0, C1 and
        // F5 to FF, and a stray continuation byte, match no branch and are refused.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            more = 1;
        else if (lead == 0xE0)
            more = 2, low = 0xA0;
        else if (lead == 0xED)
            more = 2, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF)
            more = 2;
        else if (lead == 0xF0)
            more = 3, low = 0x90;
        else if (lead == 0xF4)
            more = 3, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3)
            more = 3;
        else
            return false;
        // Must come before at[1] is read. A text ending in E2 82 has 2 bytes left while more is 2,
        // so the cut character is refused without reading past the end.
        if (end - at <= more) return false;
        if (at[1] < low || at[1] > high) return false;
        for (int next = 2; next <= more; ++next)
            if ((at[next] & 0xC0) != 0x80) return false;
        at += more + 1;
    }
    return true;
}

// Codes a close frame may carry (RFC 6455, 7.4).
bool sendableCode(uint16_t code) noexcept {
    if (code >= 3000 && code <= 4999) return true;
    // 1004, 1005 and 1006 are reserved and must not appear in a frame; 1015 is kept out by the
    // upper bound.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

} // namespace

// Serves both phases of the connection with one buffer: until the handshake holds, the bytes are
// parsed as an HTTP answer, afterwards as frames. A read may carry both the end of the answer and
// the first frames, so the end of the method runs the frame loop again on what the parser left.
void Websocket1::readEvent(const char* data, uint64_t size, uint64_t id, uint16_t schemeId) {
    if (data == nullptr || size == 0 || id == 0 || schemeId == 0) return;
    // A RAW handler that returns false keeps the bytes to itself: they reach neither the parser
    // nor the frame loop.
    if (callbacks.is(RAW) && !callbacks.call(RAW, data, size)) return;
    if (close) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT}, event_t::READ)) return;
    shake = wsHttp.is(state_t::HANDSHAKE);
    if (shake) {
        // Once a close frame has been handled, allow.receive is false and further bytes are
        // dropped, though the END event is still called.
        if (allow.receive) {
            if (buffer.push(data, size)) {
                // Any bytes from the server count as a sign of life, not only a PONG. The marks
                // are set before frames(), so handlers run with fresh ones.
                lastHeard = pingPoint = now();
                frames(id);
            } else {
                fail(POLICY_TOO_BIG, TOO_LARGE);
            }
        }
        // The frame loop defers only the stream notice, so the entity and complete notices are not
        // asked for here.
        runDeferred(false);
        callbacks.call(END, sid, rid, direct_t::RECV);
        return;
    }
    if (!buffer.push(data, size)) {
        shut(id);
        return;
    }
    // The parser tells how many bytes it used, and just those go. What stays is an unfinished
    // piece of the answer or the first frames behind it.
    const uint64_t taken = wsHttp.parse(buffer.data(), buffer.size());
    buffer.erase(std::min(taken, buffer.size()));
    if (!wsHttp.is(state_t::END)) {
        // The handshake's answer is not whole: each silence in it is bounded by the read timeout.
        if (clientCore != nullptr) clientCore->waitAnswer(id);
        return;
    }
    const int result = verdict(sid, id);
    // Only a failed answer is ended and shut here. For a result of 2, verdict() has already
    // arranged the retry or the close, and a second shut could hit a connection that is being
    // reused.
    if (result == 0) {
        attemptCount = 0;
        callbacks.call(END, sid, rid, direct_t::RECV);
        shut(id);
    }
    // The open notice deferred by verdict() must run before the frames below, or a message could
    // be delivered before its stream is reported open.
    runDeferred(true);
    // Frames that came with the answer are read now, not at the next read.
    if (result == 1 && shake && !buffer.empty()) {
        frames(id);
        runDeferred(false);
    }
}

// With the handshake done, the 0 returned says only that the frame loop ran; it is not the
// verdict's "failed".
int Websocket1::prepare(int32_t streamId, uint64_t id) {
    if (!shake) return verdict(streamId, id);
    frames(id);
    return 0;
}

void Websocket1::defer(int32_t streamId, mode_t stream, bool answer) {
    const uint64_t request = rid;
    if (carrier != nullptr) {
        // On a stream the open is told at once, before the handshake; the session tells the close.
        if (stream == mode_t::OPEN) callbacks.call(STREAM, streamId, request, stream);
    } else if (auto fn = callbacks.get(STREAM)) {
        // The handler and the ids are captured now, because rid may already belong to another
        // request by the time the notice runs.
        deferred.on(DEFERRED_STREAM, [fn, streamId, request, stream] { fn(streamId, request, stream); });
    }
    if (answer) deferAnswer(deferred, streamId, request, wsHttp);
}

// Calls the notices in a fixed order: stream, entity, complete. The clear at the end keeps them
// from running again on the next read, and drops those not called because `all` is false.
void Websocket1::runDeferred(bool all) {
    deferred.call(DEFERRED_STREAM);
    if (all) {
        deferred.call(DEFERRED_ENTITY);
        deferred.call(DEFERRED_COMPLETE);
    }
    deferred.clear();
}

// Sorts the answer in two steps: auth() first tells whether it is accepted, to be retried or
// refused, then an accepted one must still pass the WebSocket handshake. Everything a handler
// should hear after the verdict is deferred, and readEvent() runs it.
int Websocket1::verdict(int32_t streamId, uint64_t id) {
    qel::Web::Response answer = wsHttp.parser().response();
    uint32_t code = answer.code;
    switch (wsHttp.auth()) {
    case status_t::GOOD: {
        callbacks.call(ANSWER, streamId, rid, status_t::GOOD);
        shake = wsHttp.handshake(qel::Http::process_t::RESPONSE);
        if (shake) {
            // A completed upgrade gives back the full number of attempts for later retries.
            attemptCount = 0;
            // A message cut off on an earlier connection must not be joined to the first fragments
            // of this one.
            fragments.clear();
            fragmented = false;
            crypt = wsHttp.crypted();
            compressor = wsHttp.compression();
            serverSide.wbit = wsHttp.wbit(qel::Web::hid_t::SERVER);
            clientSide.wbit = wsHttp.wbit(qel::Web::hid_t::CLIENT);
            lastHeard = pingPoint = now();
            if (config().encrypt && crypt) {
                messageCipher = config().cipher;
                hash.salt(config().cipherSalt);
                hash.password(config().cipherPassword);
            }
            if (compressor == compressor_t::DEFLATE) {
                // Each stream is made with its side's window; the codec inflates nothing below 9.
                if (wsHttp.takeover(qel::Web::hid_t::CLIENT) && clientSide.wbit >= Hash::MIN_WBITS) {
                    // One hash serves both directions and holds one window size at a time, so
                    // wbit() must come right before the takeover call it is meant for. With a
                    // client window of 10 and a server window of 15, the compressor is made with
                    // 10 and the decompressor with 15.
                    hash.wbit(clientSide.wbit);
                    hash.takeoverCompress(true);
                }
                if (wsHttp.takeover(qel::Web::hid_t::SERVER)) {
                    // A server window of 8 can be raised to 9, since a larger window still
                    // inflates what a smaller one produced. The client's cannot be raised, as the
                    // server may hold only the agreed window, so there the takeover is skipped.
                    hash.wbit(std::max<int16_t>(serverSide.wbit, Hash::MIN_WBITS));
                    hash.takeoverDecompress(true);
                }
            }
            if (config().verbose)
                log->print("%s", Log::flag_t::INFO, "Authorization on the Websocket-server was successful");
            defer(streamId, mode_t::OPEN, true);
            // Called at once, while the stream's open notice is deferred: without a carrier, the
            // HANDSHAKE handler runs before the STREAM one.
            callbacks.call(HANDSHAKE, streamId, rid, agent_t::WEBSOCKET);
            return 1;
        }
        if (!wsHttp.check(WebsocketCore::flag_t::EXTENSIONS)) {
            // The server speaks WebSocket now, with an extension this side never offered.
            defer(streamId, mode_t::CLOSE, true);
            fail(1010, "The server answered with an extension that was not offered");
            // Returning 2 keeps readEvent() from shutting the connection at once, which would cut
            // off the close frame that fail() has just issued.
            return 2;
        }
        // A failed handshake may come with a success code, such as 101 with a wrong accept key. It
        // is reported as 403, and the stored response is changed too, so the deferred notices
        // agree with the reason.
        if (code < 400) {
            code = 403;
            answer.code = code;
            wsHttp.parser().response(answer);
        }
        reason = ws::Message(static_cast<uint16_t>(code), wsHttp.message(code));
        error(reason);
        defer(streamId, mode_t::CLOSE, true);
        return 0;
    }
    case status_t::RETRY: {
        callbacks.call(ANSWER, streamId, rid, status_t::RETRY);
        // With attempts set to 3, counts 0, 1 and 2 lead to another try, and a count of 3 ends the
        // exchange with the server's own code as the reason.
        stopped = attemptCount >= config().attempts;
        if (stopped) {
            reason = ws::Message(static_cast<uint16_t>(code), wsHttp.message(code));
            error(reason);
            defer(streamId, mode_t::CLOSE, false);
            return 0;
        }
        const bool challenge = code == 401 || code == 407;
        if (challenge) {
            callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::RECV, "authorization failed");
            if (code == 407 && proxyEnabled) {
                // The proxy's challenge came through wsHttp, but the answer to it is computed by
                // proxyHttp. Its old state is cleared first, then it gets just the "proxy-"
                // headers and the response, as if it had read the 407 itself.
                proxyHttp.clear();
                for (const auto& [name, value] : wsHttp.headers())
                    if (fmk->exists("proxy-", name)) proxyHttp.header(name, value);
                proxyHttp.parser().response(answer);
                proxyHttp.commit();
            }
            // A connection the server keeps open carries the next request at once through
            // connectEvent(). Otherwise it is shut, and the retry follows on a new connection.
            if (wsHttp.is(state_t::ALIVE)) {
                flush();
                ++attemptCount;
                defer(streamId, mode_t::CLOSE, false);
                connectEvent(id, static_cast<uint16_t>(streamId));
            } else if (clientCore != nullptr) {
                shut(id);
            }
            return 2;
        }
        const URI::URL target = wsHttp.url();
        const bool secure = fmk->compare(scheme.url.scheme, "wss") || fmk->compare(scheme.url.scheme, "https");
        const bool plain = fmk->compare(target.scheme, "ws") || fmk->compare(target.scheme, "http");
        if (secure && plain) {
            // Never from an enciphered connection to a plain one.
            stopped = true;
            reason = ws::Message(static_cast<uint16_t>(code), "Redirect from wss to ws is refused");
            error(reason);
            callbacks.call(ANSWER, streamId, rid, status_t::FAULT);
            defer(streamId, mode_t::CLOSE, true);
            return 0;
        }
        // Another port is another server: only the very origin is asked again on this connection.
        URI::URL moved = scheme.url;
        uri.combine(moved, target);
        if (sameOrigin(moved, scheme.url) && wsHttp.is(state_t::ALIVE)) {
            flush();
            ++attemptCount;
            uri.combine(scheme.url, target);
            defer(streamId, mode_t::CLOSE, false);
            connectEvent(id, static_cast<uint16_t>(streamId));
        } else if (clientCore != nullptr) {
            // Followed, with the REDIRECTS switch, once the close has come back.
            shut(id);
        }
        return 2;
    }
    case status_t::FAULT:
        stopped = true;
        reason = ws::Message(static_cast<uint16_t>(code), answer.message);
        error(reason);
        callbacks.call(ANSWER, streamId, rid, status_t::FAULT);
        defer(streamId, mode_t::CLOSE, true);
        return 0;
    default:
        return 0;
    }
}

void Websocket1::tooLarge() { fail(POLICY_TOO_BIG, TOO_LARGE); }

// The reason is stored before the close, so closeReason() tells it afterwards. Passing false drops
// the messages still waiting to be sent. Callers return right after it.
void Websocket1::fail(uint16_t code, const char* text) {
    reason = ws::Message(code, text);
    closeWith(reason, false);
}

// Takes one frame at a time from the front of the buffer and erases it once handled; an incomplete
// frame stays for the next read. State that must outlive one call, such as the open message's
// fragments and opcode, is kept in members.
void Websocket1::frames(uint64_t id) {
    if (!allow.receive) {
        defer(sid, mode_t::CLOSE, false);
        return;
    }
    const bool compressed = compressor != compressor_t::NONE;
    while (!buffer.empty() && !close && allow.receive) {
        Frame::Header header;
        std::vector<char> payload = frame.get(header, buffer.data(), buffer.size());
        // A head size other than 0 means the announced length is known, even if the payload has
        // not arrived.
        if (header.headSize != 0) {
            // Judged on the announced length, before the payload is held.
            const uint64_t held = header.opcode == Frame::CONTINUATION ? fragments.size() : 0;
            // Written as subtractions because adding to a 64-bit length chosen by the server could
            // overflow and slip under the limit. With 60,000,000 bytes of fragments held,
            // 44,857,600 are left, so a continuation announcing 50,000,000 is refused. Fragments
            // pass this same test before they are stored, so MAX_MESSAGE - held does not wrap.
            if (header.payloadLength > MAX_MESSAGE - header.headSize - 4 || header.payloadLength > MAX_MESSAGE - held) {
                fail(POLICY_TOO_BIG, TOO_LARGE);
                defer(sid, mode_t::CLOSE, false);
                return;
            }
        }
        // Comes after the length test, so an oversized frame is refused on its head instead of
        // being collected first.
        if (header.state == Frame::Header::MORE) return;
        const ws::Message judged = frame.message(header, 0, compressed);
        if (header.state == Frame::Header::BAD || judged.code != 0) {
            reason = header.state == Frame::Header::BAD ? frame.message(header, PROTOCOL_ERROR, compressed) : judged;
            closeWith(reason, false);
            defer(sid, mode_t::CLOSE, false);
            return;
        }
        // In WebSocket only the client masks its frames; a client must fail the connection on a
        // masked one.
        if (header.mask != 0) {
            fail(PROTOCOL_ERROR, MASKED);
            defer(sid, mode_t::CLOSE, false);
            return;
        }
        const uint64_t length = header.length;
        switch (header.opcode) {
        case Frame::TEXT:
        case Frame::BINARY:
            // Only a new data frame is an error inside an open message. Control frames may come
            // between two fragments, so their cases leave fragmented, opcode and inflate alone.
            if (fragmented) {
                fragments.clear();
                fragmented = false;
                fail(PROTOCOL_ERROR, NEW_OPCODE);
                defer(sid, mode_t::CLOSE, false);
                return;
            }
            opcode = header.opcode;
            // The first frame decides for the whole message: continuation frames carry neither its
            // type nor the compression bit, so both are remembered for the last fragment.
            inflate = header.rsv1 != 0 && compressed;
            if (header.fin != 0) {
                extraction(payload.data(), payload.size(), opcode == Frame::TEXT);
            } else {
                fragmented = true;
                // An empty first fragment is legal: nothing is stored, but the message counts as
                // open.
                if (!payload.empty() && !fragments.push(payload.data(), payload.size())) {
                    fail(POLICY_TOO_BIG, FRAGMENTS_TOO_LARGE);
                    return;
                }
            }
            break;
        case Frame::CONTINUATION:
            if (!fragmented) {
                fail(PROTOCOL_ERROR, STRAY_CONTINUATION);
                defer(sid, mode_t::CLOSE, false);
                return;
            }
            if (!payload.empty() && !fragments.push(payload.data(), payload.size())) {
                fail(POLICY_TOO_BIG, FRAGMENTS_TOO_LARGE);
                return;
            }
            if (header.fin != 0) {
                // Copied out and reset before extraction(), because error() clears fragments and a
                // handler may run inside that call; the bytes being decoded must not vanish under
                // it.
                std::vector<char> whole(fragments.data(), fragments.data() + fragments.size());
                fragments.clear();
                fragmented = false;
                extraction(whole.data(), whole.size(), opcode == Frame::TEXT);
            }
            break;
        case Frame::CLOSE:
            closed(payload);
            defer(sid, mode_t::CLOSE, false);
            return;
        case Frame::PING:
            // A PING is answered with its own payload, as the protocol asks.
            pong(payload.data(), payload.size());
            break;
        case Frame::PONG:
            if (payload.empty()) {
                log->print("%s", Log::flag_t::WARNING, "Response to the PONG message is empty");
            } else if (payload.size() == 8) {
                // Reads the payload as a little-endian number: 05 00 00 00 00 00 00 00 gives 5. It
                // must equal this connection's id, so a PONG carrying another number only leaves a
                // warning.
                uint64_t echoed = 0;
                for (int at = 7; at >= 0; --at) echoed = (echoed << 8) | static_cast<uint8_t>(payload[at]);
                if (echoed == id)
                    lastHeard = now();
                else
                    log->print("%s", Log::flag_t::WARNING, "Response to the PONG message is not valid");
            }
            break;
        default:
            break;
        }
        // A handler that emptied the buffer ends the loop.
        if (buffer.size() < length) break;
        buffer.erase(length);
    }
}

void Websocket1::closed(const std::vector<char>& payload) {
    // The server's own reason goes back to it; a malformed one is answered as a protocol error.
    ws::Message got;
    // A close payload is either empty or starts with a two-byte code, so a single byte cannot be
    // valid. An empty one leaves `got` as constructed.
    if (payload.size() == 1) {
        got = ws::Message(PROTOCOL_ERROR, BAD_CLOSE);
    } else if (payload.size() >= 2) {
        got = frame.message(payload.data(), payload.size());
        // The code is big-endian: 03 E8 gives 1000. It is read from the raw bytes, so the check
        // judges what the server really sent.
        const auto code =
            static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
        if (!sendableCode(code))
            got = ws::Message(PROTOCOL_ERROR, BAD_CLOSE);
        else if (!utf8(payload.data() + 2, payload.size() - 2))
            got = ws::Message(INCONSISTENT, BAD_CLOSE);
    }
    reason = got;
    if (got.code != 0) error(got);
    if (clientCore == nullptr || bid == 0) return;
    // Nothing after a close frame counts; this ends the frame loop and makes readEvent() drop
    // later bytes.
    allow.receive = false;
    if (stopped) {
        // Our close frame went first: this is its answer.
        shut(bid);
        return;
    }
    std::vector<char> wire;
    if (got.code != 0) {
        wire = frame.message(ws::Message(got.code, got.text));
    } else {
        // A close without a code is answered by one without a code. The mask bit is set because
        // frames from a client must be masked.
        Frame::Header header;
        header.fin = 1;
        header.mask = 1;
        header.opcode = Frame::CLOSE;
        wire = frame.set(header, nullptr, 0);
    }
    // Marks that this side's close frame is on its way, so that a further close is not answered
    // again. If no frame could be built, there is nothing to wait for and the connection is shut
    // now.
    stopped = !wire.empty();
    if (!stopped) {
        shut(bid);
        return;
    }
    closing(wire);
}

// Works on the whole message, joined from its fragments if there were several. Size 0 skips the
// decoding and is delivered as an empty message.
void Websocket1::extraction(const char* data, uint64_t size, bool text) {
    std::vector<char> message;
    if (size != 0) {
        const char* bytes = data;
        uint64_t length = size;
        if (crypt) {
            hash.decode(data, size, messageCipher, decoded);
            // The input was not empty, so an empty result means the deciphering failed.
            if (decoded.empty()) {
                fail(INCONSISTENT, UNDECODABLE);
                return;
            }
            bytes = decoded.data();
            length = decoded.size();
        }
        // The same number is later cast to Hash::method_t, so the two enumerations must keep
        // matching values for codecs 1 to 7.
        const auto codec = static_cast<uint8_t>(compressor);
        const bool deflate = compressor == compressor_t::DEFLATE;
        // An empty message compressed by deflate is the single byte 00.
        const bool empty = deflate && length == 1 && bytes[0] == 0;
        if (inflate && !empty && codec >= 1 && codec <= 7) {
            if (deflate) {
                // Per-message deflate leaves out the closing bytes 00 00 FF FF, and the inflater
                // needs them back. They are appended to a copy, as the input may not be extended.
                // The window is set again because the same hash may hold the client's.
                std::vector<char> tailed(bytes, bytes + length);
                hash.setTail(tailed);
                hash.wbit(std::max<int16_t>(serverSide.wbit, Hash::MIN_WBITS));
                hash.decompress(tailed.data(), tailed.size(), Hash::method_t::DEFLATE, message);
            } else {
                hash.decompress(bytes, length, static_cast<Hash::method_t>(codec), message);
            }
            if (message.empty()) {
                // An empty result has two causes: output that would exceed the limit gives 1009,
                // damaged input gives 1007.
                if (hash.overLimit())
                    fail(POLICY_TOO_BIG, TOO_LARGE);
                else
                    fail(INCONSISTENT, UNDECODABLE);
                return;
            }
        } else if (!(inflate && empty)) {
            // Reached by messages sent without compression. A lone 00 byte is therefore delivered
            // as one byte when uncompressed, but stands for an empty message when the compression
            // bit was set.
            message.assign(bytes, bytes + length);
        }
        decoded.clear();
    }
    // Checked on the whole message, since a character may be split between two fragments.
    if (text && !utf8(message.data(), message.size())) {
        fail(INCONSISTENT, NOT_UTF8);
        return;
    }
    // Tested only after decoding: with context takeover, later messages depend on earlier ones
    // having been inflated, so a paused client must decode what it drops. Malformed messages are
    // still refused meanwhile.
    if (freeze || !callbacks.is(MESSAGE_WEBSOCKET)) return;
    delivery(std::move(message), text);
}

void Websocket1::delivery(std::vector<char>&& message, bool text) {
    if (!workersOn) {
        callbacks.call(MESSAGE_WEBSOCKET, message, text);
        return;
    }
    if (clientCore != nullptr) relay.activation(clientCore);
    // A task is started only when push() says one is needed; otherwise received() reaches the
    // message through its own chain.
    if (relay.push(0, std::move(message), text)) pool.push([this] { received(); });
}

void Websocket1::received() {
    std::vector<char> message;
    bool text = false;
    if (relay.pop(0, message, text)) callbacks.call(MESSAGE_WEBSOCKET, message, text);
    // Asked only after the handler has returned, so the next message is not started while this one
    // is being handled. Each message gets its own task, which lets the pool do other work in
    // between.
    if (relay.next(0)) pool.push([this] { received(); });
}

// Drops everything received and not yet delivered, even when there is nothing to report; the
// emptied buffer also ends a running frame loop. A reason without a code or a text goes no
// further. Others are logged and told twice: to ERROR_WEBSOCKET as code and text, and to ERROR as
// one formatted line.
void Websocket1::error(const ws::Message& reason) {
    buffer.clear();
    fragments.clear();
    decoded.clear();
    fragmented = false;
    if (reason.code == 0 || reason.text.empty()) return;
    if (!reason.name.empty())
        log->print("%s - %s [%u]", Log::flag_t::WARNING, reason.name.c_str(), reason.text.c_str(),
                   unsigned{reason.code});
    else
        log->print("%s [%u]", Log::flag_t::WARNING, reason.text.c_str(), unsigned{reason.code});
    callbacks.call(ERROR_WEBSOCKET, reason.code, reason.text);
    callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::WEBSOCKET,
                   fmk->format("%s [%u]", reason.text.c_str(), unsigned{reason.code}));
}

} // namespace qel::client
