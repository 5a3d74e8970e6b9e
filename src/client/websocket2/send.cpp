// The WebSocket client over HTTP/2: construction, the settings it shares with its engine, the
// connection's life, the extended CONNECT and the frames it carries as DATA of its stream.
#include "client/websocket2.hpp"

#include <algorithm>
#include <functional>

namespace qel::client {

using namespace std::placeholders;

namespace {

// The names the engine raises to the user itself.
constexpr const Callback::Name* ENGINE_NAMES[] = {
    &Web::ERROR,    &Web::ENTITY,   &Web::STREAM,   &Web::CHUNKS,    &Web::HEADER,          &Web::HEADERS,
    &Web::RESPONSE, &Web::CHUNKING, &Web::COMPLETE, &Web::HANDSHAKE, &Web::ERROR_WEBSOCKET, &Web::MESSAGE_WEBSOCKET,
    &Web::ANSWER,   &Web::END,      &Web::REDIRECT};

} // namespace

Websocket2::Websocket2(const Framework* fmk, const Log* log) : Web2(fmk, log), engine(fmk, log) {
    embed(engine);
    engine.segmentSize(MIN_FRAME);
    sessionSettings[qel::Http2::settings_t::FRAME_SIZE] = static_cast<uint32_t>(MIN_FRAME);
}

Websocket2::Websocket2(Core* core, const Framework* fmk, const Log* log) : Websocket2(fmk, log) {
    Websocket2::core(core);
}

Websocket2::~Websocket2() {
    engine.carrier = nullptr;
    // The engine was lent the core, never attached to it.
    engine.clientCore = nullptr;
}

void Websocket2::core(Core* core) {
    if (core == nullptr) {
        engine.release();
        engine.clientCore = nullptr;
        Web::core(nullptr);
        return;
    }
    Web::core(core);
    Callback bound(log);
    bound.on(Core::WRITE, &Websocket2::writeEvent, this, _1, _2, _3, _4);
    bound.on(Node::AVAILABLE, &Websocket2::availableEvent, this, _1, _2);
    core->callback(bound);
}

void Websocket2::callback(const Callback& from) {
    Web2::callback(from);
    for (const Callback::Name* event : ENGINE_NAMES) callbacks.set(*event, from);
}

void Websocket2::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&) {
    if (event == Callback::event_t::CALL) return;
    for (const Callback::Name* name : ENGINE_NAMES) {
        if (callbacks.fid(*name) != fid) continue;
        if (event == Callback::event_t::SET)
            engine.callbacks.set(*name, callbacks);
        else
            engine.callbacks.erase(*name);
        return;
    }
}

void Websocket2::segmentSize(uint64_t size) {
    if (size == 0) return;
    const uint64_t clamped = std::clamp(size, MIN_FRAME, MAX_FRAME);
    engine.segmentSize(clamped);
    // A frame of the WebSocket fits one DATA frame of the session.
    sessionSettings[qel::Http2::settings_t::FRAME_SIZE] = static_cast<uint32_t>(clamped);
}

void Websocket2::start() {
    started = true;
    if (engine.paused()) {
        engine.start();
        return;
    }
    if (clientCore != nullptr && !scheme.url.empty()) {
        if (clientCore->working())
            open();
        else
            clientCore->start();
    }
}

void Websocket2::flush() {
    engine.flush();
    stopped = false;
}

void Websocket2::connectEvent(uint64_t bid, uint16_t sid) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT))
        return;
    this->bid = bid;
    Web2::connectEvent(bid, sid);
    if (offered != Engine::proto_t::NONE && clientCore != nullptr) {
        // The one connection that offered only HTTP/1.1 is made: later ones offer what they did.
        clientCore->proto(offered);
        offered = Engine::proto_t::NONE;
    }
    lend(bid);
    if (session.initialized()) {
        protocol = Engine::proto_t::HTTP2;
        // The extended CONNECT needs the server's word that it takes it.
        awaitingSettings = true;
        if (!session.preface()) {
            close(bid);
            return;
        }
        awaitSettings(bid, [this] { return awaitingSettings; });
    } else {
        engine.connectEvent(bid, sid);
    }
    callbacks.call(ACTIVE, mode_t::CONNECT);
}

void Websocket2::lend(uint64_t bid) {
    engine.bid = bid;
    engine.clientCore = clientCore;
    engine.scheme.url = scheme.url;
    engine.exchangeCodecs.clear();
    engine.proxyEnabled = proxyEnabled;
    // A proxy that reads the CONNECT itself is answered with this client's proxy credentials.
    if (proxyEnabled) engine.proxyHttp.authorization(proxyHttp.authorization());
    // This client follows the connection's end; the engine only speaks on it.
    engine.lent = true;
    engine.carrier = session.initialized() ? static_cast<Websocket1::Carrier*>(this) : nullptr;
    engine.sid = -1;
}

bool Websocket2::settled() {
    awaitingSettings = false;
    if (session.remote(qel::Http2::settings_t::CONNECT) == 1) {
        engine.connectEvent(bid, scheme.sid);
        return true;
    }
    log->print("%s", Log::flag_t::WARNING, NOT_ENABLED);
    callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::WEBSOCKET, NOT_ENABLED);
    return false;
}

int32_t Websocket2::connectStream(const std::vector<std::pair<std::string, std::string>>& fields) {
    return Web2::send(-1, fields, qel::Http2::flag_t::NONE);
}

bool Websocket2::carry(const char* data, uint64_t size, bool last) {
    return Web2::send(engine.sid, reinterpret_cast<const uint8_t*>(data), size,
                      last ? qel::Http2::flag_t::END_STREAM : qel::Http2::flag_t::NONE);
}

bool Websocket2::endStream(int32_t stream) { return session.endStream(stream); }

void Websocket2::shut(uint64_t bid) { close(bid); }

void Websocket2::writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (bid == 0 || sid == 0) return;
    if (protocol != Engine::proto_t::HTTP2) engine.writeEvent(data, size, bid, sid);
}

void Websocket2::pinging(uint16_t timerId) {
    if (timerId == 0 || clientCore == nullptr || !config().pingEnabled) return;
    if (protocol == Engine::proto_t::HTTP2 && !engine.shake) {
        // Before the answer the session itself is kept alive.
        if (!Web2::ping()) engine.shut(bid);
        return;
    }
    engine.pinging(timerId);
}

void Websocket2::disconnectEvent(uint64_t bid, uint16_t sid) {
    session.close();
    protocol = Engine::proto_t::HTTP1_1;
    awaitingSettings = false;
    if (http1Only && clientCore != nullptr) {
        // Once: the next connection offers only HTTP/1.1 and is served by the engine.
        http1Only = false;
        offered = clientCore->proto();
        clientCore->proto(Engine::proto_t::HTTP1_1);
        engine.carrier = nullptr;
        engine.flush();
        open();
        return;
    }
    engine.carrier = nullptr;
    if (!lent && redirect()) return;
    engine.disconnectEvent(bid, sid);
    if (lent) return;
    if (!scheme.alive && config().stopCore && clientCore != nullptr) clientCore->stop();
    callbacks.call(ACTIVE, mode_t::DISCONNECT);
}

void Websocket2::attach(const Link& link) {
    lent = true;
    bid = link.bid;
    clientCore = link.core;
    if (link.session != nullptr) session.follow(*link.session);
    scheme.url = link.target;
    scheme.sid = link.sid;
    // Whether the connection talks to a proxy is the owner's scheme's to say.
    scheme.peer = link.peer;
    engine.wsHttp.id(link.bid);
    awaitingSettings = false;
    if (link.threads >= 0) multiThreads(link.threads, true);
}

void Websocket2::detach() { session = nullptr; }

bool Websocket2::leave(bool keepWorkers) {
    const bool stopping = engine.leave(keepWorkers);
    clientCore = nullptr;
    return stopping;
}

void Websocket2::request(const Request& request, const URI::URL& target,
                         const std::vector<qel::Http::compressor_t>& codecs, Websocket1::Carrier* through,
                         const Auth::Data* proxyCredentials) {
    engine.rid = request.id;
    scheme.url = target;
    lend(bid);
    if (proxyCredentials != nullptr) engine.proxyHttp.authorization(*proxyCredentials);
    engine.carrier = through;
    protocol = Engine::proto_t::HTTP2;
    setHeaders(request.headers);
    engine.exchangeCodecs = codecs;
    awaitingSettings = true;
}

bool Websocket2::settle() { return !awaitingSettings || settled(); }

Websocket1::follow_t Websocket2::followUp(uint32_t proxyAnswer, URI::URL& url, uint8_t& attempts) {
    const Websocket1::follow_t follow = engine.followUp(proxyAnswer, url);
    attempts = engine.attemptCount;
    return follow;
}

bool Websocket2::retrying() const noexcept {
    return engine.wsHttp.auth() == qel::Http::status_t::RETRY && !engine.stopped;
}

bool Websocket2::redirect() {
    if (!config().redirects || engine.followUp(proxyAnswer, scheme.url) == Websocket1::follow_t::NONE) return false;
    // The engine forgets this connection; its attempt count goes on with the exchange.
    engine.disconnectEvent(bid, scheme.sid);
    open();
    return true;
}

} // namespace qel::client
