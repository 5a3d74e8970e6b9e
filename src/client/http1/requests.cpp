// The request side of the HTTP/1.1 client: the queue, writing a request, the connection
// events, the reading loop, the streaming sends and the settings.
#include "client/http1.hpp"

#include "sys/framework.hpp"

#include <functional>

namespace qel::client {

using namespace std::placeholders;
using method_t = qel::Web::method_t;
using state_t = qel::Http::state_t;

namespace {

// What the WebSocket client raises of the user's names: all but "active".
constexpr const Callback::Name* WEBSOCKET_NAMES[] = {&Web::RAW,
                                                     &Web::END,
                                                     &Web::ERROR,
                                                     &Web::STATUS,
                                                     &Web::RESULT,
                                                     &Web::STREAM,
                                                     &Web::ORIGIN,
                                                     &Web::ALTSVC,
                                                     &Web::ANSWER,
                                                     &Web::CHUNKS,
                                                     &Web::HEADER,
                                                     &Web::ENTITY,
                                                     &Web::HEADERS,
                                                     &Web::RESPONSE,
                                                     &Web::CHUNKING,
                                                     &Web::COMPLETE,
                                                     &Web::HANDSHAKE,
                                                     &Web::ERROR_WEBSOCKET,
                                                     &Web::MESSAGE_WEBSOCKET,
                                                     &Web::REDIRECT};

} // namespace

Http1::Http1(const Framework* fmk, const Log* log)
    : Web(fmk, log), module(fmk, log), deferred(log), websocket(fmk, log) {
    embed(websocket);
    // A GOOD handshake ends the exchange's attempts; a user "answer" takes this place.
    websocket.events().on(ANSWER, [this](int32_t sid, uint64_t rid, qel::Http::status_t status) {
        if (status == qel::Http::status_t::GOOD) {
            attemptCount = 0;
            websocketTarget.clear();
        }
        callbacks.call(ANSWER, sid, rid, status);
    });
    auto& events = module.events();
    auto& parser = module.parser().events();
    for (Callback* registry : {&events, &parser}) {
        registry->on(qel::Web::HEADER, [this](uint64_t, const std::string& key, const std::string& value) {
            if (requests.empty()) return;
            const auto [sid, rid] = first();
            callbacks.call(HEADER, sid, rid, key, value);
        });
        registry->on(qel::Web::RESPONSE, [this](uint64_t, uint32_t code, const std::string& message) {
            if (requests.empty()) return;
            const auto [sid, rid] = first();
            callbacks.call(RESPONSE, sid, rid, code, message);
        });
        registry->on(qel::Web::HEADERS_RESPONSE,
                     [this](uint64_t, uint32_t code, const std::string& message, const qel::Web::headers_t& headers) {
                         if (requests.empty()) return;
                         const auto [sid, rid] = first();
                         callbacks.call(HEADERS, sid, rid, code, message, map(headers));
                     });
        registry->on(qel::Http::ERROR, &Http1::errors, this, _1, _2, _3, _4);
    }
    installChunking();
}

Http1::Http1(Core* core, const Framework* fmk, const Log* log) : Http1(fmk, log) { Http1::core(core); }

void Http1::core(Core* core) {
    if (core == nullptr && clientCore != nullptr && threads <= 0) {
        if (websocket.threaded()) websocket.release();
        clientCore->easily(false);
    }
    Web::core(core);
    if (core == nullptr) return;
    if (threads > 0) core->easily(true);
    Callback bound(log);
    bound.on(Core::WRITE, &Http1::writeEvent, this, _1, _2, _3, _4);
    core->callback(bound);
}

std::pair<int32_t, uint64_t> Http1::first() const {
    if (requests.empty()) return {-1, 0};
    const auto& [sid, request] = *requests.begin();
    return {sid, request->id};
}

int32_t Http1::send(Request& request) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND) || clientCore == nullptr) return -1;
    if (request.id == 0) request.id = fmk->timestamp<uint64_t>(Framework::chrono_t::NANOSECOND);
    if (agent == agent_t::WEBSOCKET) {
        log->print("%s", Log::flag_t::WARNING, WEBSOCKET_ACTIVE);
        callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::SEND, WEBSOCKET_ACTIVE);
        drop();
        return -1;
    }
    if (attemptCount != 0 && request.agent != agent_t::WEBSOCKET) {
        if (requests.empty()) {
            const char* text = "Number of redirect attempts has not been reset";
            log->print("%s", Log::flag_t::CRITICAL, text);
            callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::SEND, text);
            drop();
            return -1;
        }
        // The retry goes out as the queue holds it, under its own stream id.
        const int32_t retried = requests.begin()->first;
        submit(*requests.begin()->second);
        return requests.count(retried) != 0 ? retried : -1;
    }
    if (request.agent == agent_t::WEBSOCKET && config().websocket) return handOver(request);
    if (request.agent != agent_t::HTTP) {
        log->print("%s", Log::flag_t::WARNING, WEBSOCKET_PROHIBITED);
        callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::SEND, WEBSOCKET_PROHIBITED);
        drop();
        return -1;
    }
    agent = agent_t::HTTP;
    const int32_t sid = ++lastStream;
    requests.emplace(sid, std::make_unique<Request>(request));
    if (requests.size() == 1) submit(*requests.begin()->second);
    // A head the module refused is gone from the queue already.
    return requests.count(sid) != 0 ? sid : -1;
}

Web::headers_t Http1::outgoing(const headers_t& headers) const {
    // Proxy headers are for a proxy that reads this very request, never for the server.
    if (proxyDirect(scheme.url)) return headers;
    headers_t result;
    for (const auto& entry : headers)
        if (!fmk->compare(entry.first, "proxy-authorization") && !fmk->compare(entry.first, "proxy-connection"))
            result.insert(entry);
    return result;
}

void Http1::submit(const Request& request) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::SEND, event_t::CONNECT}, event_t::SUBMIT)) return;
    if (clientCore == nullptr || bid == 0) return;
    ++submitted;
    flush();
    module.clear();
    module.reset();
    deferred.clear();
    reading = false;
    module.compressors(request.compressors.empty() ? config().compressors : request.compressors);
    if (!request.headers.empty()) module.headers(list(outgoing(request.headers)));
    if (!request.entity.empty()) module.body(request.entity);
    uri.combine(scheme.url, request.url);
    credentials(scheme.url);
    const qel::Web::Request record(request.method, scheme.url);
    proxyHeaders(module, record);
    const Buffer head = module.process(qel::Http::process_t::REQUEST, record);
    const auto [sid, rid] = first();
    if (head.empty()) {
        // The module has said why; a request that cannot go out waits for no answer.
        result(sid);
        return;
    }
    if (transmit(head.data(), head.size())) {
        for (Buffer piece = module.payload(); !piece.empty(); piece = module.payload())
            if (!transmit(piece.data(), piece.size())) break;
    }
    callbacks.call(END, sid, rid, direct_t::SEND);
}

int32_t Http1::send(const URI::URL& url, method_t method, const headers_t& headers, bool end) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND)) return -1;
    if (clientCore == nullptr || headers.empty()) return -1;
    module.clear();
    module.reset();
    module.headers(list(outgoing(headers)));
    uri.combine(scheme.url, url);
    const qel::Web::Request record(method, scheme.url);
    proxyHeaders(module, record);
    const Buffer head = module.process(qel::Http::process_t::REQUEST, record);
    if (head.empty()) return -1;
    stopped = end;
    return transmit(head.data(), head.size()) ? 1 : -1;
}

bool Http1::send(const char* data, uint64_t size, bool end) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND)) return false;
    if (clientCore == nullptr || data == nullptr || size == 0) return false;
    module.clear(qel::Http::suite_t::BODY);
    module.body(data, size);
    bool sent = true;
    for (Buffer piece = module.payload(); !piece.empty(); piece = module.payload()) {
        // Set for the last piece, so that its write notice reports the end of the request.
        stopped = end && module.empty(qel::Http::suite_t::BODY);
        sent = transmit(piece.data(), piece.size()) && sent;
    }
    return sent;
}

bool Http1::send(const char* data, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || data == nullptr || size == 0) return false;
    return transmit(data, size);
}

bool Http1::transmit(const char* data, uint64_t size) {
    if (carrier) return carrier(data, size);
    return clientCore != nullptr && clientCore->send(data, size, bid);
}

void Http1::readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (data == nullptr || size == 0 || bid == 0 || sid == 0) return;
    // The WebSocket client asks "raw" itself, once.
    if (agent == agent_t::WEBSOCKET) {
        guard_t guard(&handlerStack);
        if (guard.access({event_t::CONNECT}, event_t::READ)) websocket.received(data, size, bid, sid);
        return;
    }
    if (callbacks.is(RAW) && !callbacks.call(RAW, data, size)) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT}, event_t::READ) || requests.empty()) return;
    const auto [stream, rid] = first();
    if (!streamOpened) {
        streamOpened = callbacks.is(STREAM);
        if (streamOpened) callbacks.call(STREAM, stream, rid, mode_t::OPEN);
    }
    if (!buffer.push(data, size)) {
        drop();
        return;
    }
    while (started && !buffer.empty()) {
        const uint64_t taken = module.parse(buffer.data(), buffer.size());
        // A head refused before it is complete has its verdict now, not at the timeout.
        if (taken == 0 && !module.is(state_t::END)) break;
        reading = true;
        if (module.is(state_t::END)) {
            const uint32_t code = module.response().code;
            const int verdict = prepare(stream, bid);
            if (verdict == 2) return;
            if (verdict == 1) buffer.erase(taken);
            completed(stream, rid, code);
            return;
        }
        buffer.erase(taken);
    }
    // The answer is not whole yet: each silence in it is bounded by the read timeout.
    if (started && clientCore != nullptr) clientCore->waitAnswer(bid);
}

void Http1::completed(int32_t sid, uint64_t rid, uint32_t code) {
    reading = false;
    const uint64_t before = submitted;
    callbacks.call(HANDSHAKE, sid, rid, agent_t::HTTP);
    deferred.call(DEFERRED_ENTITY);
    deferred.call(DEFERRED_COMPLETE);
    deferred.clear();
    callbacks.call(STREAM, sid, rid, mode_t::CLOSE);
    callbacks.call(END, sid, rid, direct_t::RECV);
    // A request the application sent from these notices is on the wire already, and the
    // module holds its state.
    if (submitted != before) return;
    module.clear();
    module.reset();
    // A queued request whose head is refused leaves the queue: the next one goes instead.
    for (size_t queued = requests.size(); code >= 200 && bid != 0 && queued != 0; queued = requests.size()) {
        submit(*requests.begin()->second);
        if (requests.size() == queued) break;
    }
}

void Http1::connectEvent(uint64_t bid, uint16_t) {
    guard_t guard(&handlerStack);
    // CONNECT_PROXY: a proxy that reads the requests itself hands the connection over at once.
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT))
        return;
    this->bid = bid;
    module.id(bid);
    streamOpened = false;
    lendWebsocket();
    callbacks.call(ACTIVE, mode_t::CONNECT);
}

void Http1::attach(const Link& link) {
    // Served without a handler of this client running.
    lentScheme = link.sid;
    bid = link.bid;
    clientCore = link.core;
    module.id(link.bid);
    scheme.url = link.target;
    streamOpened = false;
    carrier = link.carrier;
    closer = link.closer;
    // A new exchange counts its own attempts; a retry under way keeps its queue and its count.
    if (requests.empty()) attemptCount = 0;
    lendWebsocket();
}

void Http1::detach() {
    carrier = nullptr;
    closer = nullptr;
}

void Http1::forget() {
    requests.clear();
    attemptCount = 0;
}

bool Http1::leave(bool keepWorkers) { return websocket.leave(keepWorkers); }

int32_t Http1::resend(Request& request) {
    if (!requests.empty()) *requests.begin()->second = request;
    return send(request);
}

void Http1::reopen() {
    if (lentScheme == 0) return open();
    const Request* request = requests.empty() ? nullptr : requests.begin()->second.get();
    callbacks.call(RETRY, attemptCount, scheme.url, request);
}

void Http1::disconnectEvent(uint64_t bid, uint16_t sid) {
    if (proxyDisconnect(bid, sid)) return;
    // A body that ran until the close is whole now; a cut one fails.
    if (reading && !requests.empty() && !module.is(state_t::END)) {
        module.finish();
        if (module.is(state_t::END)) {
            const auto [stream, rid] = first();
            const uint32_t code = module.response().code;
            if (prepare(stream, bid) != 2) completed(stream, rid, code);
        }
    }
    reading = false;
    if (agent == agent_t::WEBSOCKET) {
        if (config().redirects && redirectWebsocket(bid, sid)) return;
        websocket.lost();
        websocketTarget.clear();
    } else if (config().redirects && redirect(bid, sid)) {
        return;
    }
    requests.clear();
    agent = agent_t::HTTP;
    if (scheme.alive) {
        buffer.clear();
    } else {
        flush();
        this->bid = 0;
        scheme.url.clear();
        if (config().stopCore && clientCore != nullptr) clientCore->stop();
    }
    callbacks.call(ACTIVE, mode_t::DISCONNECT);
}

void Http1::writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (bid == 0 || sid == 0) return;
    if (agent == agent_t::WEBSOCKET) {
        websocket.written(data, size, bid, sid);
        return;
    }
    if (stopped && !requests.empty() && callbacks.is(END)) {
        const auto [stream, rid] = first();
        callbacks.call(END, stream, rid, direct_t::SEND);
    }
}

void Http1::piece(std::span<const char> bytes) {
    if (bytes.empty() || requests.empty()) return;
    const auto [sid, rid] = first();
    if (clientCore != nullptr) {
        room(module, module.parser().length());
        module.body(bytes.data(), bytes.size());
    }
    if (callbacks.is(CHUNKS)) callbacks.call(CHUNKS, sid, rid, std::vector<char>(bytes.begin(), bytes.end()));
}

void Http1::installChunking() {
    if (auto user = callbacks.get(CHUNKING)) {
        // The user takes the pieces: they are not collected into the body.
        chunkingOn(module, std::move(user));
        return;
    }
    module.events().on(qel::Http::CHUNKING,
                       [this](uint64_t, std::span<const char> bytes, const qel::Http*) { piece(bytes); });
}

void Http1::callback(const Callback& from) {
    Web::callback(from);
    installChunking();
}

void Http1::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&) {
    if (event == Callback::event_t::CALL) return;
    if (fid == callbacks.fid(CHUNKING)) installChunking();
    // Every entry but "active" reaches the WebSocket client too: it never reports its own
    // connection state.
    if (event != Callback::event_t::SET) return;
    for (const Callback::Name* name : WEBSOCKET_NAMES)
        if (callbacks.fid(*name) == fid) websocket.events().set(*name, callbacks);
}

void Http1::flush() {
    started = true;
    stopped = false;
    buffer.clear();
}

void Http1::settingChanged(setting_t what) {
    Web::settingChanged(what);
    apply(module, what);
    if (what != setting_t::USER) return;
    originCaptured = false;
    credentialsStashed = false;
    originUrl.clear();
    stashedUser.clear();
    stashedPassword.clear();
}

} // namespace qel::client
