// The WebSocket client over HTTP/1.1: construction, the connection's life, the upgrade
// request, everything sent (messages, pings, the close handshake), the send path towards the
// node, ping supervision, the worker threads and the settings.
#include "client/websocket1.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

namespace qel::client {

using namespace std::placeholders;
using compressor_t = qel::Http::compressor_t;
using state_t = qel::Http::state_t;
using Frame = ws::Frame;

namespace {

// Handed to the ERROR callback from both failing ends of sendMessage; the log line printed beside
// it also carries the byte count.
constexpr const char* QUEUE_FULL = "Message was not sent: the send buffer of the connection is full";

} // namespace

// Answers reach the owner through this object's callbacks: what wsHttp and its parser report is
// raised again with sid and rid in place of the id they supply, so the owner sees the same pair
// for the whole exchange.
Websocket1::Websocket1(const Framework* fmk, const Log* log)
    : Web(fmk, log), relay(log), wsHttp(fmk, log), hash(log), frame(fmk, log), fragments(fmk, log), deferred(log) {
    for (Callback* registry : {&wsHttp.events(), &wsHttp.parser().events()}) {
        registry->on(qel::Web::HEADER, [this](uint64_t, const std::string& key, const std::string& value) {
            callbacks.call(HEADER, sid, rid, key, value);
        });
        registry->on(qel::Web::RESPONSE, [this](uint64_t, uint32_t code, const std::string& text) {
            callbacks.call(RESPONSE, sid, rid, code, text);
        });
        // The headers given to the owner are read back from wsHttp and converted by map; the
        // argument of the event is ignored.
        registry->on(qel::Web::HEADERS_RESPONSE,
                     [this](uint64_t, uint32_t code, const std::string& text, const qel::Web::headers_t&) {
                         callbacks.call(HEADERS, sid, rid, code, text, map(wsHttp.headers()));
                     });
        registry->on(qel::Http::ERROR, &Websocket1::errors, this, _1, _2, _3, _4);
    }
    installChunking();
    // Nothing inflates past what a frame may carry.
    hash.limitDecompress(MAX_MESSAGE);
    fragments.setMaxMemory(MAX_MESSAGE);
    buffer.setMaxMemory(MAX_MESSAGE + RECEIVE_SLACK);
}

// Delegates first, so the HTTP subscriptions and memory limits are in place before the core can
// deliver an event.
Websocket1::Websocket1(Core* core, const Framework* fmk, const Log* log) : Websocket1(fmk, log) {
    Websocket1::core(core);
}

// Worker threads are stopped here, while the members their tasks may reach through `this` still
// exist.
Websocket1::~Websocket1() {
    if (workersOn) release();
}

// Milliseconds of the steady clock. Changes of the system time do not disturb it, but a value has
// meaning only when compared with another one from this function, as pinging does.
uint64_t Websocket1::now() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Binds the client to a core, or unbinds it on null. When unbinding, the workers stop first and
// the relay is deactivated while clientCore still names the old core; Web::core(nullptr) comes
// last. Null without a bound core does nothing.
void Websocket1::core(Core* core) {
    if (core == nullptr) {
        if (clientCore == nullptr) return;
        if (workersOn) {
            release();
            clientCore->easily(false);
        }
        relay.deactivation(clientCore);
        Web::core(nullptr);
        return;
    }
    Web::core(core);
    if (workersOn) core->easily(true);
    Callback bound(log);
    // Two notices drive the send path: a finished write goes to writeEvent, and freed room goes to
    // pump. The second is filtered by bid, and a zero id is refused because bid is also zero when
    // there is no connection.
    bound.on(Core::WRITE, &Websocket1::writeEvent, this, _1, _2, _3, _4);
    bound.on(Node::AVAILABLE, [this](uint64_t id, uint64_t) {
        if (id == bid && id != 0) pump();
    });
    core->callback(bound);
}

// Passes a call made on another thread to the core. True means the relay took the task and the
// caller must return at once; false means the caller goes on and does the work in place, which is
// also what happens when forwarding fails.
bool Websocket1::handedOver(std::function<void()> task, bool nonEmpty) {
    if (clientCore == nullptr || !nonEmpty || !relay.remote()) return false;
    return relay.forward(clientCore, std::move(task));
}

// Sets login, password and extra headers for the next request. The origin is recorded on the first
// attempt and kept while attemptCount grows, so a redirect to another origin goes without
// credentials and one that leads back gets them again.
void Websocket1::credentials() {
    // A fresh exchange begins at its origin; a redirect elsewhere carries no credentials there.
    if (attemptCount == 0 || !originKnown) {
        originUrl = scheme.url;
        originKnown = true;
    }
    const bool home = sameOrigin(scheme.url, originUrl);
    client::Auth& auth = wsHttp.clientAuthorization();
    // Empty strings are set on purpose when away from the origin: they replace the values left in
    // wsHttp by the previous attempt.
    auth.user(home ? config().login : std::string());
    auth.pass(home ? config().password : std::string());
    // Works on a copy, so headers dropped for a foreign origin are still in extraHeaders for a
    // later request to the original one.
    headers_t outgoing = extraHeaders;
    if (!home) dropCredentials(outgoing);
    if (!outgoing.empty()) wsHttp.headers(list(outgoing));
}

// Starts one upgrade exchange on a fresh connection: clears the state of the previous one, sets
// credentials and codecs, then sends the request through the carrier, the writer or the core. It
// runs as the core's event and is also called directly by upgrade.
void Websocket1::connectEvent(uint64_t id, uint16_t) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY}, event_t::CONNECT)) return;
    if (workersOn && clientCore != nullptr) relay.activation(clientCore);
    // Must come before the request is built: it lifts `stopped` and `close` from the previous
    // connection and empties its queues, so no old bytes can follow the new handshake.
    flush();
    bid = id;
    shake = false;
    wsHttp.clear();
    wsHttp.reset();
    wsHttp.id(id);
    deferred.clear();
    credentials();
    // Codecs given with the request to upgrade take precedence over the configured list.
    wsHttp.compressors(exchangeCodecs.empty() ? config().compressors : exchangeCodecs);
    // Context-takeover streams belong to one connection: they are made at the handshake.
    hash.takeoverCompress(false);
    hash.takeoverDecompress(false);
    wsHttp.takeover(qel::Web::hid_t::CLIENT, config().takeoverClient);
    wsHttp.takeover(qel::Web::hid_t::SERVER, config().takeoverServer);
    // On a stream the session gives the id, and the request id is the owner's (0 without one).
    if (carrier == nullptr) {
        // disconnectEvent resets sid to -1 and rid to 0 when an exchange is over. A followed
        // redirect returns before that reset, so the repeated request keeps the rid of the first.
        if (sid == -1) sid = 1;
        if (rid == 0) rid = fmk->timestamp<uint64_t>(Framework::chrono_t::NANOSECOND);
    }

    // Over HTTP/2 a WebSocket is opened with CONNECT on a stream; over HTTP/1.1 it is a GET with
    // an upgrade.
    const qel::Web::Request record = carrier != nullptr
                                         ? qel::Web::Request(2.0, qel::Web::method_t::CONNECT, scheme.url)
                                         : qel::Web::Request(qel::Web::method_t::GET, scheme.url);
    if (proxyEnabled) {
        wsHttp.precise(!config().connectMethod);
        // Inside a CONNECT tunnel the proxy never reads the upgrade request.
        if (!config().connectMethod) {
            const std::string authorization = proxyHttp.auth(qel::Http::process_t::REQUEST, record);
            if (!authorization.empty()) wsHttp.header("Proxy-Authorization", authorization);
            // A header of the connection, which HTTP/2 forbids on a stream.
            if (carrier == nullptr)
                wsHttp.header("Proxy-Connection", proxyHttp.is(state_t::ALIVE) ? "keep-alive" : "close");
        }
    }
    if (carrier != nullptr) {
        // The extended CONNECT opens a stream of its own; a retry takes a new one.
        const int32_t previous = sid;
        sid = carrier->connectStream(wsHttp.process2(qel::Http::process_t::REQUEST, record));
        if (sid < 0) {
            shut(id);
        } else if (previous > 0 && previous != sid) {
            // The answer asked again has ended the server's side: the old stream ends as a
            // finished request's does, instead of staying half-open until the connection ends.
            carrier->endStream(previous);
            callbacks.call(REDIRECT, previous, sid);
        }
        return;
    }
    // The request is sent directly rather than through put: flush has just emptied the queues, so
    // there is nothing it could overtake.
    const Buffer head = wsHttp.process(qel::Http::process_t::REQUEST, record);
    if (!head.empty() && clientCore != nullptr) {
        if (writer)
            writer(head.data(), head.size());
        else
            clientCore->send(head.data(), head.size(), id);
    }
    callbacks.call(ACTIVE, mode_t::CONNECT);
    callbacks.call(END, sid, rid, direct_t::SEND);
}

// Ends the connection through whoever holds it: the session behind a carrier, the closer given to
// upgrade, or the core itself. Callers need not know which of the three applies.
void Websocket1::shut(uint64_t id) {
    if (carrier != nullptr)
        carrier->shut(id);
    else if (closer)
        closer();
    else if (clientCore != nullptr)
        clientCore->close(id);
}

// Closes only when a close frame has already gone out (`stopped`), and the `close` flag keeps that
// to one time. The END callback is raised in either case.
void Websocket1::streamEnded() {
    if (!close && stopped) {
        close = true;
        shut(bid);
    }
    callbacks.call(END, sid, rid, direct_t::SEND);
}

// Drops what was waiting to be sent, then tries to follow a redirect or challenge; if one is
// followed, the ids stay and no DISCONNECT is reported.
void Websocket1::disconnectEvent(uint64_t, uint16_t) {
    pending.reset();
    outbox.clear();
    outboxBytes = 0;
    // Tells a put or pump still running further up the stack that its queues are gone. They
    // compare this counter after each send and leave without touching the old entries.
    ++dropped;
    if (config().redirects && !stopped && redirect()) return;
    rid = 0;
    sid = -1;
    shake = false;
    // With `alive` set, bid and the URL are kept and just the received data is cleared; otherwise
    // the whole connection state goes, and the core may be stopped unless it is lent.
    if (scheme.alive) {
        buffer.clear();
        fragments.clear();
        decoded.clear();
        fragmented = false;
    } else {
        flush();
        bid = 0;
        scheme.url.clear();
        if (config().stopCore && clientCore != nullptr && !lent) clientCore->stop();
    }
    callbacks.call(ACTIVE, mode_t::DISCONNECT);
}

// Takes a connection that belongs to someone else. `lent` later keeps redirect and the stopCore
// setting away from it. The core is assigned before multiThreads, which looks at it; a negative
// thread count leaves the workers as they are.
void Websocket1::attach(const Link& link) {
    wsHttp.id(link.bid);
    clientCore = link.core;
    lent = true;
    if (link.threads >= 0) multiThreads(link.threads, true);
}

// Runs the upgrade on the connection given to attach. The writer and closer have to be stored
// before connectEvent, because the request already goes out through them. A null proxyCredentials
// means no proxy; a non-null one enables it even if its contents are blank.
void Websocket1::upgrade(int32_t stream, const Request& request, const URI::URL& target,
                         const Auth::Data* proxyCredentials, std::function<bool(const char*, uint64_t)> through,
                         std::function<void()> closing) {
    sid = stream;
    rid = request.id;
    if (!request.headers.empty()) setHeaders(request.headers);
    exchangeCodecs = request.compressors;
    scheme.url = target;
    proxyEnabled = proxyCredentials != nullptr;
    if (proxyCredentials != nullptr) proxyHttp.authorization(*proxyCredentials);
    writer = std::move(through);
    closer = std::move(closing);
    connectEvent(wsHttp.id(), scheme.sid);
}

// For the owner of a lent connection, who follows the answer itself: the same decision as below,
// with the number of attempts so far returned beside it.
Websocket1::follow_t Websocket1::followUp(uint32_t proxyAnswer, URI::URL& url, uint8_t& attempts) {
    const follow_t follow = followUp(proxyAnswer, url);
    attempts = attemptCount;
    return follow;
}

// Lets go of the core without closing the connection. Returns true when workers were running and
// have been stopped here, false when there were none or they were kept.
bool Websocket1::leave(bool keepWorkers) {
    const bool stopping = !keepWorkers && workersOn;
    if (stopping) release();
    relay.deactivation(clientCore);
    clientCore = nullptr;
    return stopping;
}

// The plain checks stand before followUp because that call has effects: it clears the buffer,
// counts an attempt and may rewrite scheme.url.
bool Websocket1::redirect() {
    // A lent connection is followed by its owner.
    if (!config().redirects || lent || followUp(proxyAnswer, scheme.url) == follow_t::NONE) return false;
    open();
    return true;
}

// Decides what the last answer asks for. A 407 from the proxy or a challenge code repeats the same
// URL with authorization; 301 and 308 with a Location header move to a new one. A 302, for
// example, gives NONE and the exchange ends there.
Websocket1::follow_t Websocket1::followUp(uint32_t proxyAnswer, URI::URL& url) {
    if (stopped) return follow_t::NONE;
    const uint32_t code = wsHttp.parser().response().code;
    const bool challenge = proxyAnswer == 407 || isChallenge(code);
    if (!challenge && ((code != 301 && code != 308) || !wsHttp.is(qel::Http::suite_t::HEADER, "location")))
        return follow_t::NONE;
    // Leftover bytes of the refused answer must not be read as the start of the next one.
    buffer.clear();
    if (challenge) {
        ++attemptCount;
        return follow_t::CHALLENGE;
    }
    const URI::URL target = wsHttp.url();
    if (target.empty()) return follow_t::NONE;
    ++attemptCount;
    // Combines the target into the caller's url in place, so for redirect the next open() already
    // uses the new address.
    uri.combine(url, target);
    return follow_t::MOVE;
}

// Returns the connection state to its beginning: nothing queued, nothing half received, sending
// and receiving at their defaults. The change of `dropped` also ends any send loop still on the
// stack.
void Websocket1::flush() {
    // A new connection begins with nothing to write.
    pending.reset();
    outbox.clear();
    outboxBytes = 0;
    closeQueued = false;
    ++dropped;
    close = false;
    allow = allow_t{};
    stopped = false;
    buffer.clear();
    fragments.clear();
    decoded.clear();
    fragmented = false;
}

void Websocket1::start() {
    started = true;
    buffer.clear();
    // A frozen client just thaws here; no new connection is opened.
    if (freeze) {
        freeze = false;
        return;
    }
    if (!scheme.url.empty()) {
        // Without a core, or with one already running, the connection is opened directly; an idle
        // core is started instead.
        if (clientCore == nullptr || clientCore->working())
            open();
        else
            clientCore->start();
    }
    freeze = false;
}

// On another thread the call is forwarded, and the base class stops the client when the task runs
// there.
void Websocket1::stop() {
    if (handedOver([this] { stop(); })) return;
    Web::stop();
}

// Sends raw bytes with no framing. From another thread the data is copied, since the caller's
// memory may be gone when the task runs; true then means the task was accepted, not that the bytes
// were sent.
bool Websocket1::send(const char* data, uint64_t size) {
    const bool some = data != nullptr && size != 0;
    if (some && relay.remote()) {
        std::vector<char> copy(data, data + size);
        if (handedOver([this, copy = std::move(copy)] { send(copy.data(), copy.size()); })) return true;
    }
    return some && transmit(data, size);
}

// Sends one message: compresses it if large enough, encrypts it if set, then frames it. On a
// connection of its own the payload is queued and cut into frames by pump; with a carrier or
// writer the frames are made here. As in send, true after a hand-over tells nothing about the
// later result.
bool Websocket1::sendMessage(const char* data, uint64_t size, bool text) {
    if (data != nullptr && size != 0 && relay.remote()) {
        std::vector<char> copy(data, data + size);
        if (handedOver([this, copy = std::move(copy), text] { sendMessage(copy.data(), copy.size(), text); }))
            return true;
    }
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ}, event_t::SEND)) return false;
    if (clientCore == nullptr || !clientCore->working() || !allow.send || stopped) return false;
    // While this is false, a nested sendMessage, ping, pong or closeWith started from a callback
    // returns early. Reopen sets it back on each way out, including the failing ones.
    allow.send = false;
    struct Reopen {
        bool& flag;
        ~Reopen() { flag = true; }
    } reopen{allow.send};
    if (data == nullptr || size == 0 || !wsHttp.is(state_t::HANDSHAKE) || bid == 0) return false;

    Frame::Header header;
    header.fin = 1;
    // The protocol requires a client to mask its frames.
    header.mask = 1;
    header.opcode = text ? Frame::TEXT : Frame::BINARY;
    std::vector<char> packed;
    const auto codec = static_cast<uint8_t>(compressor);
    // Short messages go plain. Codecs 1 to 6 map directly to a Hash method; DEFLATE has its own
    // branch because it uses the negotiated window and must lose its tail, which the receiver adds
    // back.
    if (size >= COMPRESS_FROM) {
        if (codec >= 1 && codec <= 6) {
            hash.compress(data, size, static_cast<Hash::method_t>(codec), packed);
        } else if (compressor == compressor_t::DEFLATE && clientSide.wbit >= Hash::MIN_WBITS) {
            // A window of 8 bits is more than the codec can honour: such messages go plain.
            hash.wbit(clientSide.wbit);
            hash.compress(data, size, Hash::method_t::DEFLATE, packed);
            hash.rmTail(packed);
        }
    }
    // An empty result means that compression was skipped or gave nothing, and the original goes
    // out unmarked. This has to be settled before encryption, which fills `packed` as well.
    header.rsv1 = packed.empty() ? 0 : 1;
    const char* body = packed.empty() ? data : packed.data();
    uint64_t length = packed.empty() ? size : packed.size();
    // Encryption follows compression, as encrypted bytes hardly shrink. `body` may point into
    // `packed`, so the result is built in a separate vector and moved in afterwards.
    if (crypt) {
        std::vector<char> sealed = hash.encode<std::vector<char>>(body, length, messageCipher);
        if (sealed.empty()) return false;
        packed = std::move(sealed);
        body = packed.data();
        length = packed.size();
    }

    if (carrier == nullptr && !writer) {
        // Cut into frames as the connection's queue drains.
        std::vector<char> payload = packed.empty() ? std::vector<char>(data, data + size) : std::move(packed);
        if (enqueue(std::move(payload), header.opcode, header.rsv1 != 0, false)) return true;
        log->print("Websocket message of %zu bytes was not sent: the send buffer of the connection is full",
                   Log::flag_t::WARNING, static_cast<size_t>(length));
        callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::WEBSOCKET, QUEUE_FULL);
        return false;
    }
    std::vector<char> wire;
    if (frameSize >= length) {
        wire = frame.set(header, body, length);
    } else {
        // Reserves 14 bytes of header per frame, the most a masked frame needs: 2 fixed, 8 of
        // length, 4 of mask. With length 10 and frameSize 4 the pieces are 4, 4 and 2, and 10 + 3
        // * 14 = 52 bytes are reserved.
        wire.reserve(length + (length / frameSize + 1) * 14);
        for (uint64_t at = 0; at < length;) {
            const uint64_t piece = std::min(frameSize, length - at);
            // Only the last piece is final. In the example above fin runs 0, 0, 1, and after the
            // first frame the opcode becomes CONTINUATION and rsv1 is cleared, since both describe
            // the whole message.
            header.fin = at + piece == length ? 1 : 0;
            const std::vector<char> one = frame.set(header, body + at, piece);
            if (one.empty()) return false;
            if (carrier != nullptr && !carrier->carry(one.data(), one.size(), false)) return false;
            if (carrier == nullptr) wire.insert(wire.end(), one.begin(), one.end());
            header.opcode = Frame::CONTINUATION;
            header.rsv1 = 0;
            at += piece;
        }
    }
    // The loop has already passed each frame to the carrier, so `wire` is empty here and that is
    // no failure.
    if (carrier != nullptr && frameSize < length) return true;
    if (wire.empty()) return false;
    if (transmit(wire.data(), wire.size())) return true;
    log->print("Websocket message of %zu bytes was not sent: the send buffer of the connection is full",
               Log::flag_t::WARNING, wire.size());
    callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::WEBSOCKET, QUEUE_FULL);
    return false;
}

uint64_t Websocket1::available() const { return clientCore != nullptr ? clientCore->brokerRoom(bid) : 0; }

// Common way out for bytes that are already framed. They go at once when nothing waits; otherwise
// they join the outbox as a framed entry, so they cannot overtake messages accepted earlier.
bool Websocket1::transmit(const char* data, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || bid == 0 || data == nullptr || size == 0) return false;
    // Flow control on a stream is the session's.
    if (carrier != nullptr) return carrier->carry(data, size, false);
    if (writer) return writer(data, size);
    if (!pending && outbox.empty()) return put(data, size, 0);
    return enqueue(std::vector<char>(data, data + size), 0, false, true);
}

// Sends a control frame ahead of the messages in the outbox, which the protocol allows even
// between the fragments of one message. It may not cut into a frame, so when `pending` holds the
// rest of one, the control frame is added behind it.
bool Websocket1::control(const std::vector<char>& wire) {
    if (clientCore == nullptr || !clientCore->working() || bid == 0 || wire.empty()) return false;
    if (carrier != nullptr) return carrier->carry(wire.data(), wire.size(), false);
    if (writer) return writer(wire.data(), wire.size());
    if (!pending) return put(wire.data(), wire.size(), 0);
    return pending->push(wire.data(), wire.size());
}

// Sends as much as the connection has room for and keeps the rest in `pending`. With 100 bytes and
// room for 60, 60 are sent and 40 stored, and the result is still true. Callers must have found
// `pending` empty, or these bytes would overtake older ones.
bool Websocket1::put(const char* data, uint64_t size, uint64_t written) {
    const uint64_t epoch = dropped;
    uint64_t sent = 0;
    while (sent < size && clientCore != nullptr) {
        const uint64_t piece = std::min(sendRoom(*clientCore, bid, written), size - sent);
        if (piece == 0) break;
        if (!clientCore->send(data + sent, piece, bid)) {
            // Half a frame stream cannot be taken back.
            if (sent != 0 && epoch == dropped) clientCore->close(bid);
            return false;
        }
        // The send itself may have led to a disconnect; the rest then belongs to a connection that
        // is gone and must not be stored for the next one.
        if (epoch != dropped) return false;
        sent += piece;
    }
    if (sent == size) return true;
    if (!pending) {
        pending = std::make_unique<Buffer>(fmk, log);
        pending->setMaxMemory(QUEUE_LIMIT);
    }
    return pending->push(data + sent, size - sent);
}

// Accepts a whole payload or refuses it with no change. outboxBytes counts the full payload until
// its last frame is handed over. True means queued: a later failure in pump shows as a closed
// connection, not as a result here.
bool Websocket1::enqueue(std::vector<char>&& payload, uint8_t opcode, bool rsv1, bool framed) {
    if (payload.empty() || outboxBytes + payload.size() > QUEUE_LIMIT) return false;
    outboxBytes += payload.size();
    outbox.push_back({std::move(payload), 0, opcode, rsv1, framed});
    pump();
    return true;
}

// Moves queued data to the connection while there is room: first the rest of a started frame, then
// the outbox, one frame per round. It stops when room runs out and is called again on a write or
// AVAILABLE notice. `written` is the size from a write notice, passed on to sendRoom.
void Websocket1::pump(uint64_t written) {
    // Sending can raise events that call pump again; the flag makes the inner call return, so two
    // loops never work on the same front entry.
    if (pumping || clientCore == nullptr || carrier != nullptr || writer || bid == 0) return;
    pumping = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{pumping};
    const uint64_t epoch = dropped;
    while (epoch == dropped) {
        if (pending) {
            const uint64_t piece = std::min(pending->size(), sendRoom(*clientCore, bid, written));
            if (piece == 0) return;
            if (!clientCore->send(pending->data(), piece, bid)) {
                // The rest of a frame that cannot go breaks the stream.
                if (epoch == dropped) clientCore->close(bid);
                return;
            }
            // After a disconnect `pending` has been reset, so it may not be touched before this
            // check.
            if (epoch != dropped) return;
            pending->erase(piece);
            if (pending->empty()) pending.reset();
            continue;
        }
        if (outbox.empty() || sendRoom(*clientCore, bid, written) == 0) break;
        Outgoing& next = outbox.front();
        const uint64_t total = next.payload.size();
        std::vector<char> wire;
        const char* bytes = next.payload.data() + next.at;
        uint64_t count = total - next.at;
        if (!next.framed) {
            const uint64_t piece = std::min(frameSize, total - next.at);
            Frame::Header header;
            // Flags are derived from the position in the payload, so a message can be resumed over
            // many calls: offset 0 carries the real opcode and rsv1, and the piece that reaches
            // the end carries fin.
            header.fin = next.at + piece == total ? 1 : 0;
            header.mask = 1;
            header.opcode = next.at == 0 ? next.opcode : Frame::CONTINUATION;
            header.rsv1 = next.at == 0 && next.rsv1 ? 1 : 0;
            wire = frame.set(header, bytes, piece);
            if (wire.empty()) {
                clientCore->close(bid);
                return;
            }
            count = piece;
            bytes = wire.data();
        }
        next.at += count;
        const bool last = next.at == total;
        // Framed bytes are read from the entry itself: it goes once they are handed over.
        const bool sent = put(bytes, next.framed ? count : wire.size(), written);
        // `next` refers into the outbox, which a disconnect inside put has cleared; neither it nor
        // the byte count may be used past this point then.
        if (epoch != dropped) return;
        // The entry can go even if part of its frame did not fit: put has stored the remainder in
        // `pending`.
        if (last) {
            outboxBytes -= total;
            outbox.pop_front();
        }
        if (!sent) {
            clientCore->close(bid);
            return;
        }
    }
    if (epoch == dropped) settle();
}

// Completes a close that waited for the queues. It acts when a close frame was queued and neither
// `pending`, the outbox nor the core holds anything more for this connection.
void Websocket1::settle() {
    if (close || !closeQueued || pending || !outbox.empty() || clientCore == nullptr || bid == 0) return;
    // Still queued: the write notice of its last bytes closes.
    if (clientCore->brokerQueuedSize(bid) != 0) return;
    // Set before the callback and the shutdown, so that a write notice or another settle raised by
    // them does not close a second time.
    close = true;
    callbacks.call(END, sid, rid, direct_t::SEND);
    shut(bid);
}

// Runs after `size` bytes were written: refills the connection, then closes it if the close frame
// was the last thing to go.
void Websocket1::writeEvent(const char*, uint64_t size, uint64_t id, uint16_t schemeId) {
    if (id == 0 || schemeId == 0 || clientCore == nullptr || carrier != nullptr || writer) return;
    if (pending || !outbox.empty()) pump(size);
    // The queued size still includes the bytes being reported. With 120 written and 120 queued
    // nothing else is left and the connection closes; with 300 queued it waits for the next
    // notice.
    if (!close && stopped && !pending && outbox.empty() && clientCore->brokerQueuedSize(id) == size) {
        close = true;
        clientCore->close(id);
        callbacks.call(END, sid, rid, direct_t::SEND);
    }
}

// Sends the close frame and arranges the end of the connection for each route. With
// `afterMessages` it waits behind the accepted messages; otherwise those are discarded.
void Websocket1::closing(const std::vector<char>& wire, bool afterMessages) {
    if (carrier != nullptr) {
        // The close frame ends this side of the stream; the close waits for its END_STREAM.
        if (!carrier->carry(wire.data(), wire.size(), true)) shut(bid);
        return;
    }
    if (writer) {
        // Inside a tunnel the write is the session's: the server's answering close ends it.
        if (!writer(wire.data(), wire.size())) shut(bid);
        return;
    }
    closeQueued = true;
    if (afterMessages && !outbox.empty()) {
        // Behind the messages accepted before it; nothing joins after it (`stopped`).
        outbox.push_back({wire, 0, Frame::CLOSE, false, true});
        outboxBytes += wire.size();
        pump();
        return;
    }
    // Messages not yet started are dropped, but `pending` stays: the server must receive the rest
    // of a started frame before it can read the close frame.
    outbox.clear();
    outboxBytes = 0;
    if (!control(wire)) {
        shut(bid);
        return;
    }
    // Written at once: nothing waits for a write notice.
    settle();
}

// Close asked for by the owner: messages accepted earlier still go out first, unlike the ping
// timeout, which discards them.
void Websocket1::sendError(const ws::Message& reason) {
    if (handedOver([this, reason] { sendError(reason); })) return;
    closeWith(reason, true);
}

// Stops receiving and begins the close handshake. A code below 1000, a second call after
// `stopped`, or a frame that could not be built ends the connection directly, without a close
// frame.
void Websocket1::closeWith(const ws::Message& reason, bool afterMessages) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT, event_t::READ}, event_t::SEND)) return;
    if (clientCore == nullptr || !clientCore->working() || !allow.send || bid == 0) return;
    allow.receive = false;
    // A stream or a tunnel shares the connection: it stays read.
    if (carrier == nullptr && !writer) clientCore->events(bid, qel::Scheme::mode_t::DISABLED, Engine::method_t::READ);
    if (reason.code >= 1000 && !stopped) {
        const std::vector<char> wire = frame.message(reason);
        // Set before error() and closing(), so a callback that tries to send another message is
        // refused and nothing can follow the close frame.
        stopped = !wire.empty();
        if (stopped) {
            error(reason);
            closing(wire, afterMessages);
            return;
        }
    }
    shut(bid);
}

void Websocket1::ping(const char* payload, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || !allow.send || stopped || !wsHttp.is(state_t::HANDSHAKE) ||
        bid == 0)
        return;
    const std::vector<char> wire = frame.ping(payload, size, true);
    // The time moves only if the ping was accepted, so a refused one is tried again at the next
    // timer tick.
    if (control(wire)) pingPoint = now();
}

void Websocket1::pong(const char* payload, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || !allow.send || stopped || !wsHttp.is(state_t::HANDSHAKE) ||
        bid == 0)
        return;
    const std::vector<char> wire = frame.pong(payload, size, true);
    control(wire);
}

// Timer handler that supervises the connection. Silence of waitPong milliseconds or more since
// lastHeard closes it; otherwise a ping goes out if the last one is old enough.
void Websocket1::pinging(uint16_t timerId) {
    const uint32_t waitTime = config().waitPong;
    if (timerId == 0 || clientCore == nullptr || !config().pingEnabled || !shake || close || waitTime == 0) return;
    const uint64_t at = now();
    if (at - lastHeard >= waitTime) {
        // The server is gone quiet: an internal fault as far as this side can tell.
        reason = ws::Message(1011, "PING response not received");
        closeWith(reason, false);
        return;
    }
    const uint32_t pingPeriod = config().pingPeriod;
    // Half the period is the threshold, so a tick that comes a little early still pings. With a
    // period of 10000 ms, a ping sent 4000 ms ago suppresses this one and one sent 9900 ms ago
    // does not.
    if (pingPeriod == 0 || at - pingPoint <= pingPeriod / 2) return;
    char payload[8];
    // The payload is bid with its lowest byte first: 0x0102 becomes 02 01 followed by six zero
    // bytes.
    for (int at8 = 0; at8 < 8; ++at8) payload[at8] = static_cast<char>((bid >> (8 * at8)) & 0xFF);
    ping(payload, sizeof payload);
}

// Running workers are stopped before anything changes, so a call with `on` set restarts the pool.
// A count of zero or less keeps the previous workerCount.
void Websocket1::multiThreads(int16_t count, bool on) {
    if (workersOn) release();
    if (!on) return;
    if (count > 0) workerCount = static_cast<uint16_t>(count);
    pool.init(workerCount);
    workersOn = true;
    // Switching a running core restarts its loop inside the caller: only an idle one switches.
    if (clientCore != nullptr && !clientCore->working()) clientCore->easily(true);
}

// The pool stops before the relay is cleared; in the other order a worker still running could
// forward a task after the clearing.
void Websocket1::release() {
    pool.stop();
    relay.clear();
    workersOn = false;
}

// Chooses who receives body chunks. A CHUNKING handler of the owner replaces the default one
// entirely, and then chunks are neither added to the wsHttp body nor reported through CHUNKS from
// here.
void Websocket1::installChunking() {
    if (auto user = callbacks.get(CHUNKING)) {
        chunkingOn(wsHttp, std::move(user));
        return;
    }
    chunkingOn(wsHttp, [this](uint64_t, const std::vector<char>& chunk, const qel::Http*) {
        if (chunk.empty() || clientCore == nullptr) return;
        wsHttp.body(chunk);
        callbacks.call(CHUNKS, sid, rid, chunk);
    });
}

// The new set may bring or lack a CHUNKING handler, so the choice is made again.
void Websocket1::callback(const Callback& from) {
    Web::callback(from);
    installChunking();
}

// Follows later changes to the CHUNKING handler. Plain calls are skipped, as they do not change
// which handler is registered.
void Websocket1::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&) {
    if (event != Callback::event_t::CALL && fid == callbacks.fid(CHUNKING)) installChunking();
}

// wsHttp holds its own copy of the settings it needs, so each change is applied there too.
void Websocket1::settingChanged(setting_t what) {
    Web::settingChanged(what);
    apply(wsHttp, what);
}

void Websocket1::subprotocol(const std::string& name) {
    if (!name.empty()) wsHttp.subprotocol(name);
}

void Websocket1::subprotocols(const std::vector<std::string>& names) {
    if (!names.empty()) wsHttp.subprotocols(names);
}

} // namespace qel::client
