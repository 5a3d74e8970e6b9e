// The request side of the HTTP/1.1 client: the queue, writing a request, the connection
// events, the reading loop, the streaming sends and the settings.
#include "client/http1.hpp"

#include "sys/framework.hpp"

#include <functional>

namespace qel::client {

using namespace std::placeholders;
using method_t = qel::Web::method_t;
using state_t = qel::Http::state_t;

Http1::Http1(const Framework* fmk, const Log* log)
    : Web(fmk, log), module(fmk, log), deferred(log), websocket(fmk, log) {
    // A GOOD handshake ends the exchange's attempts; a user "answer" takes this place.
    websocket.callbacks.on<answer_event_t>("answer", [this](int32_t sid, uint64_t rid, qel::Http::status_t status) {
        if (status == qel::Http::status_t::GOOD) {
            attemptCount = 0;
            websocketTarget.clear();
        }
        callbacks.call<answer_event_t>("answer", sid, rid, status);
    });
    auto& events = module.events();
    auto& parser = module.parser().events();
    for (Callback* registry : {&events, &parser}) {
        registry->on<qel::Web::header_event_t>("header",
                                               [this](uint64_t, const std::string& key, const std::string& value) {
                                                   if (requests.empty()) return;
                                                   const auto [sid, rid] = first();
                                                   callbacks.call<header_event_t>("header", sid, rid, key, value);
                                               });
        registry->on<qel::Web::response_event_t>(
            "response", [this](uint64_t, uint32_t code, const std::string& message) {
                if (requests.empty()) return;
                const auto [sid, rid] = first();
                callbacks.call<response_event_t>("response", sid, rid, code, message);
            });
        registry->on<qel::Web::headers_response_event_t>(
            "headersResponse",
            [this](uint64_t, uint32_t code, const std::string& message, const qel::Web::headers_t& headers) {
                if (requests.empty()) return;
                const auto [sid, rid] = first();
                callbacks.call<headers_event_t>("headers", sid, rid, code, message, map(headers));
            });
        registry->on<qel::Http::error_event_t>("error", &Http1::errors, this, _1, _2, _3, _4);
    }
    installChunking();
}

Http1::Http1(Core* core, const Framework* fmk, const Log* log) : Http1(fmk, log) { Http1::core(core); }

void Http1::core(Core* core) {
    if (core == nullptr && clientCore != nullptr && threads <= 0) {
        if (websocket.workersOn) websocket.release();
        clientCore->easily(false);
    }
    Web::core(core);
    if (core == nullptr) return;
    if (threads > 0) core->easily(true);
    Callback bound(log);
    bound.on<void(const char*, uint64_t, uint64_t, uint16_t)>("write", &Http1::writeEvent, this, _1, _2, _3, _4);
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
        callbacks.call<error_event_t>("error", Log::flag_t::WARNING, http::error_t::SEND, WEBSOCKET_ACTIVE);
        drop();
        return -1;
    }
    if (attemptCount != 0 && request.agent != agent_t::WEBSOCKET) {
        if (requests.empty()) {
            const char* text = "Number of redirect attempts has not been reset";
            log->print("%s", Log::flag_t::CRITICAL, text);
            callbacks.call<error_event_t>("error", Log::flag_t::CRITICAL, http::error_t::SEND, text);
            drop();
            return -1;
        }
        // The retry goes out as the queue holds it, under its own stream id.
        const int32_t retried = requests.begin()->first;
        submit(*requests.begin()->second);
        return requests.count(retried) != 0 ? retried : -1;
    }
    if (request.agent == agent_t::WEBSOCKET && websocketAllowed) return handOver(request);
    if (request.agent != agent_t::HTTP) {
        log->print("%s", Log::flag_t::WARNING, WEBSOCKET_PROHIBITED);
        callbacks.call<error_event_t>("error", Log::flag_t::WARNING, http::error_t::SEND, WEBSOCKET_PROHIBITED);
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
    module.compressors(request.compressors.empty() ? defaultCompressors : request.compressors);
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
    callbacks.call<end_event_t>("end", sid, rid, direct_t::SEND);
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
        if (guard.access({event_t::CONNECT}, event_t::READ)) websocket.readEvent(data, size, bid, sid);
        return;
    }
    if (callbacks.is("raw") && !callbacks.call<raw_event_t>("raw", data, size)) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT}, event_t::READ) || requests.empty()) return;
    const auto [stream, rid] = first();
    if (!streamOpened) {
        streamOpened = callbacks.is("stream");
        if (streamOpened) callbacks.call<stream_event_t>("stream", stream, rid, mode_t::OPEN);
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
    callbacks.call<handshake_event_t>("handshake", sid, rid, agent_t::HTTP);
    deferred.call<void()>("entity");
    deferred.call<void()>("complete");
    deferred.clear();
    callbacks.call<stream_event_t>("stream", sid, rid, mode_t::CLOSE);
    callbacks.call<end_event_t>("end", sid, rid, direct_t::RECV);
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
    callbacks.call<active_event_t>("active", mode_t::CONNECT);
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
    websocketRetry = false;
    if (agent == agent_t::WEBSOCKET) {
        if (redirects && redirectWebsocket(bid, sid)) return;
        websocket.disconnectEvent(bid, sid);
        websocketTarget.clear();
    } else if (redirects && redirect(bid, sid)) {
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
        if (stopCore && clientCore != nullptr) clientCore->stop();
    }
    callbacks.call<active_event_t>("active", mode_t::DISCONNECT);
}

void Http1::writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (bid == 0 || sid == 0) return;
    if (agent == agent_t::WEBSOCKET) {
        websocket.writeEvent(data, size, bid, sid);
        return;
    }
    if (stopped && !requests.empty() && callbacks.is("end")) {
        const auto [stream, rid] = first();
        callbacks.call<end_event_t>("end", stream, rid, direct_t::SEND);
    }
}

void Http1::chunking(uint64_t id, const std::vector<char>& chunk, const qel::Http* http) {
    // The proxy's reply keeps its body in the proxy's module.
    if (http == &proxyHttp) return Web::chunking(id, chunk, http);
    if (chunk.empty() || requests.empty()) return;
    const auto [sid, rid] = first();
    if (clientCore != nullptr) module.body(chunk);
    callbacks.call<chunks_event_t>("chunks", sid, rid, chunk);
}

void Http1::installChunking() {
    if (auto user = callbacks.get<chunking_event_t>("chunking")) {
        // The user takes the pieces: they are not collected into the body.
        chunkingOn(module, std::move(user));
        return;
    }
    chunkingOn(module, [this](uint64_t id, const std::vector<char>& chunk, const qel::Http* http) {
        chunking(id, chunk, http);
    });
}

void Http1::callback(const Callback& from) {
    Web::callback(from);
    installChunking();
}

void Http1::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&) {
    if (event == Callback::event_t::CALL) return;
    if (fid == callbacks.fid("chunking")) installChunking();
    // Every entry but "active" reaches the WebSocket client too: it never reports its own
    // connection state.
    if (event == Callback::event_t::SET && fid != callbacks.fid("active")) websocket.callbacks._set(fid, callbacks);
}

void Http1::flush() {
    started = true;
    stopped = false;
    buffer.clear();
}

void Http1::mode(const std::set<flag_t>& flags) {
    websocket.mode(flags);
    modeBase(flags);
    websocketAllowed = flags.count(flag_t::WEBSOCKET_ENABLE) != 0;
}

void Http1::chunk(uint64_t size) {
    websocket.chunk(size);
    module.chunk(size);
}

void Http1::user(const std::string& login, const std::string& password) {
    websocket.user(login, password);
    module.user(login, password);
    this->login = login;
    this->password = password;
    originCaptured = false;
    credentialsStashed = false;
    originUrl.clear();
    stashedUser.clear();
    stashedPassword.clear();
}

void Http1::authType(Authorization::type_t type, Authorization::hash_t hash) {
    websocket.authType(type, hash);
    module.authType(type, hash);
}

void Http1::authTypeProxy(Authorization::type_t type, Authorization::hash_t hash) {
    Web::authTypeProxy(type, hash);
    websocket.authTypeProxy(type, hash);
}

void Http1::userAgent(const std::string& text) {
    if (text.empty()) return;
    Web::userAgent(text);
    websocket.userAgent(text);
    module.userAgent(text);
}

void Http1::ident(const std::string& id, const std::string& name, const std::string& version) {
    if (id.empty() || name.empty() || version.empty()) return;
    Web::ident(id, name, version);
    websocket.ident(id, name, version);
    module.ident(id, name, version);
}

void Http1::encryption(bool mode) {
    Web::encryption(mode);
    websocket.encryption(mode);
    module.encryption(mode);
}

void Http1::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
    Web::encryption(password, salt, kind);
    websocket.encryption(password, salt, kind);
    module.encryption(password, salt, kind);
}

} // namespace qel::client
