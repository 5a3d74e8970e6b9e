// The HTTP/2 client's connection handlers, sending, the rewrite of a request for a resend, the
// callback wiring and the setters. A connection without a session goes to the fallback.
#include "client/http2.hpp"

#include "sys/framework.hpp"

#include <functional>

namespace qel::client {

using namespace std::placeholders;
using h2flag_t = qel::Http2::flag_t;
using suite_t = qel::Http::suite_t;

namespace {

// The value of the map's entry for `key`: the one there, else a kept node under the new key,
// else a new one.
template <typename Map, typename Make>
typename Map::mapped_type& entry(Map& map, std::vector<typename Map::node_type>& kept, int32_t key, Make make) {
    if (const auto found = map.find(key); found != map.end()) return found->second;
    if (kept.empty()) return map.emplace(key, make()).first->second;
    auto node = std::move(kept.back());
    kept.pop_back();
    node.key() = key;
    return map.insert(std::move(node)).position->second;
}

// The names the fallback raises to the user itself; the others come back through this client.
constexpr const Callback::Name* FALLBACK_NAMES[] = {
    &Web::ERROR,    &Web::ENTITY,   &Web::STREAM,   &Web::CHUNKS,    &Web::HEADER,          &Web::HEADERS,
    &Web::RESPONSE, &Web::CHUNKING, &Web::COMPLETE, &Web::HANDSHAKE, &Web::ERROR_WEBSOCKET, &Web::MESSAGE_WEBSOCKET};

// The names this client raises itself beyond the shared ones.
constexpr const Callback::Name* OWN_NAMES[] = {&Web::REDIRECT, &Http2::PUSH, &Http2::REQUEST};

// Holds the session's writes back while it lives.
class Batch {
public:
    explicit Batch(qel::Http2& session) : session(session) { session.batch(true); }
    ~Batch() { session.batch(false); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

private:
    qel::Http2& session;
};

} // namespace

Http2::Http2(const Framework* fmk, const Log* log)
    : Web2(fmk, log), fallback(fmk, log), websocket(fmk, log), module(fmk, log) {
    embed(fallback);
    embed(websocket);
    // They serve this client's connections: the core's loop, the scheme and the retries stay
    // this client's. Their ends, verdicts, moves and retries keep this client's records in step.
    websocket.events().on(END, &Http2::ended, this, _1, _2, _3);
    websocket.events().on(ANSWER, &Http2::answer, this, _1, _2, _3);
    websocket.events().on(REDIRECT, &Http2::moved, this, _1, _2);
    fallback.events().on(RESULT, &Http2::result, this, _1, _2);
    fallback.events().on(ANSWER, &Http2::answer, this, _1, _2, _3);
    fallback.events().on(Http1::RETRY, &Http2::retried, this, _1, _2, _3);
    for (Callback* registry : {&module.events(), &module.parser().events()})
        registry->on(qel::Http::ERROR, &Http2::errors, this, _1, _2, _3, _4);
}

Http2::Http2(Core* core, const Framework* fmk, const Log* log) : Http2(fmk, log) { Http2::core(core); }

Http2::~Http2() {
    unshare();
    // The workers call back into this client: they end before its members do.
    websocket.leave(false);
}

void Http2::core(Core* core) {
    if (core == nullptr && clientCore != nullptr) {
        // The embedded clients were lent this core: their relays leave it, and without a
        // worker count for the next core their workers stop.
        const bool stream = websocket.leave(threads > 0);
        const bool lentOne = fallback.leave(threads > 0);
        if (stream || lentOne) clientCore->easily(false);
    }
    Web::core(core);
    if (core == nullptr) return;
    // Only an idle core switches: switching a running one restarts its loop inside the caller.
    if (threads > 0 && !core->working()) core->easily(true);
    Callback bound(log);
    bound.on(Core::WRITE, &Http2::writeEvent, this, _1, _2, _3, _4);
    bound.on(Node::AVAILABLE, &Http2::availableEvent, this, _1, _2);
    bound.on(Core::READ_END, &Http2::readEndEvent, this, _1, _2);
    core->callback(bound);
}

void Http2::connectEvent(uint64_t bid, uint16_t sid) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT))
        return;
    this->bid = bid;
    module.id(bid);
    Web2::connectEvent(bid, sid);
    if (offered != Engine::proto_t::NONE && clientCore != nullptr) {
        // The one connection that offered only HTTP/1.1 is made.
        clientCore->proto(offered);
        offered = Engine::proto_t::NONE;
    }
    settingsHeard = false;
    lent = !session.initialized();
    tunnelling = false;
    fallback.detach();
    if (lent) fallback.attach({bid, scheme.sid, clientCore, scheme.url, nullptr, nullptr});
    share(bid);
    // The requests the application sends from here leave together, in one write.
    const Batch batch(session);
    callbacks.call(ACTIVE, mode_t::CONNECT);
}

void Http2::tunnelConnected(uint64_t bid, uint16_t) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT))
        return;
    this->bid = bid;
    module.id(bid);
    tunnelling = true;
    // Its bytes travel as the stream's DATA; a close waits until the session's read is over.
    fallback.attach({bid, scheme.sid, clientCore, scheme.url,
                     [this](const char* data, uint64_t size) { return tunnelSend(data, size); },
                     [this] { close(this->bid); }});
    callbacks.call(ACTIVE, mode_t::CONNECT);
}

void Http2::tunnelRead(const char* data, uint64_t size) {
    if (tunnelling) fallback.received(data, size);
}

void Http2::readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (data == nullptr || size == 0 || bid == 0 || sid == 0) return;
    if (callbacks.is(RAW) && !callbacks.call(RAW, data, size)) return;
    // An HTTP/2 proxy's session carries the tunnel before the fallback is lent to it.
    if (lent && !session.initialized()) {
        fallback.received(data, size);
        return;
    }
    // What the handlers send during the pass (answers, the next requests) leaves at its end.
    hold();
    if (tunnelling || tunnelled(proxyStreamId)) {
        // The target's answer may stop the core from inside the session's read: the session
        // reads a copy, not the core's buffer.
        const std::vector<uint8_t> held(data, data + size);
        if (!session.frame(held.data(), held.size())) close(bid);
    } else if (!session.frame(reinterpret_cast<const uint8_t*>(data), size)) {
        close(bid);
    }
    afterRead(size);
    // A stream still waits for (the rest of) its answer: each silence is bounded by the read timeout.
    for (const auto& [stream, worker] : workers) {
        if (worker->agent != agent_t::HTTP) continue;
        if (clientCore != nullptr) clientCore->waitAnswer(bid);
        break;
    }
}

void Http2::writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    // On the session's own connection every stream is the session's: no worker to look for.
    if (bid == 0 || sid == 0 || (session.initialized() && !tunnelling)) return;
    for (const auto& [stream, worker] : workers) {
        if (worker->proto != Engine::proto_t::HTTP2) {
            fallback.written(data, size);
            return;
        }
    }
}

void Http2::disconnectEvent(uint64_t bid, uint16_t sid) {
    // Nothing held can be written any more; the ended session forgets it.
    holding = false;
    session.close();
    unshare();
    if (proxyDisconnect(bid, sid)) return;
    // The fallback judges a body that ran until the close, and asks for a retry when one needs
    // a new connection ("retry").
    retry.asked = false;
    if (lent || tunnelling) fallback.lost();
    tunnelling = false;
    fallback.detach();
    if (http1Only && clientCore != nullptr) {
        // Once: the WebSocket's stored request goes again on a connection without HTTP/2.
        http1Only = false;
        websocket.lost();
        offered = clientCore->proto();
        clientCore->proto(Engine::proto_t::HTTP1_1);
        ++attemptCount;
        open();
        return;
    }
    if (lent && retry.asked && !retry.request) {
        // The fallback's WebSocket follows a challenge or a move: this client holds the scheme.
        attemptCount = retry.attempts;
        scheme.url = retry.target;
        workers.clear();
        open();
        return;
    }
    if (config().redirects && !stopped && !requests.empty() && !workers.empty() && redirect(bid, sid)) return;
    if (!lent) websocket.lost();
    urlMap.clear();
    workers.clear();
    requests.clear();
    fallback.forget();
    retry.asked = false;
    if (!scheme.alive) {
        flush();
        this->bid = 0;
        scheme.url.clear();
        if (config().stopCore && clientCore != nullptr) clientCore->stop();
    }
    callbacks.call(ACTIVE, mode_t::DISCONNECT);
}

int32_t Http2::send(Request& request) {
    guard_t guard(&handlerStack);
    if (!guard.access(SENDING, event_t::SEND) || clientCore == nullptr || bid == 0) return -1;
    if (request.id == 0) request.id = fmk->timestamp<uint64_t>(Framework::chrono_t::NANOSECOND);
    switch (request.agent) {
    case agent_t::HTTP: {
        int32_t old = -1;
        const int32_t stream =
            session.initialized() && !tunnelling ? sendStream(request, old) : sendFallback(request, old);
        if (stream > 0) records(stream, request, old);
        return stream;
    }
    case agent_t::WEBSOCKET:
        return sendWebsocket(request);
    default:
        return -1;
    }
}

int32_t Http2::sendStream(Request& request, int32_t& old) {
    module.clear();
    module.reset();
    module.compressors(request.compressors.empty() ? config().compressors : request.compressors);
    old = update(request);
    if (!request.headers.empty()) module.headers(list(request.headers));
    if (!request.entity.empty()) module.body(request.entity);
    const qel::Web::Request& record = outgoing(request.method, request.url);
    proxyAuthorization(record);
    const Auth::Data held = module.authorization();
    const std::string none;
    if (originLeft) module.authorization(Auth::Data{held.scheme, held.digest, &none, &none});
    // Built in the list the last request left: its strings take this one's texts.
    requestFields = module.process2(qel::Http::process_t::REQUEST, record, std::move(requestFields));
    if (originLeft) module.authorization(Auth::Data{held.scheme, held.digest, &config().login, &config().password});
    if (requestFields.empty()) return -1;
    // send() holds the SEND guard: the base's own would only grant it again (and so no send
    // comes in between to rebuild the list the session is taking).
    const int32_t stream = submit(-1, requestFields, request.entity.empty() ? h2flag_t::END_STREAM : h2flag_t::NONE);
    if (stream < 0) return stream;
    if (old >= 0 && old != stream) callbacks.call(REDIRECT, old, stream);
    if (request.entity.empty()) return stream;
    // The session frames DATA itself: the coded body goes over to it whole, not copied piece by
    // piece, and leaves as the windows and the connection's queue take it.
    module.chunk(UINT64_MAX);
    Buffer body = module.payload();
    module.chunk(config().chunk != 0 ? config().chunk : qel::Http::DEFAULT_CHUNK);
    if (body.empty()) return stream;
    return submit(stream, std::move(body), h2flag_t::END_STREAM) ? stream : -1;
}

int32_t Http2::sendFallback(Request& request, int32_t& old) {
    old = update(request);
    if (attemptCount >= config().attempts) return -1;
    ++attemptCount;
    if (old > 0) forget(old);
    // Only a resend takes the place of the request on the wire; a new one waits its turn.
    return old >= 0 ? fallback.resend(request) : fallback.send(request);
}

const qel::Web::Request& Http2::outgoing(qel::Web::method_t method, const URI::URL& url) {
    uri.combine(scheme.url, url);
    module.request(2.0, method, scheme.url);
    return module.request();
}

void Http2::proxyAuthorization(const qel::Web::Request& record) {
    if (!proxyEnabled) return;
    module.precise(!config().connectMethod);
    // Inside a CONNECT tunnel the proxy never reads this request.
    if (config().connectMethod) return;
    const std::string answer = proxyHttp.auth(qel::Http::process_t::REQUEST, record);
    if (!answer.empty()) module.header("Proxy-Authorization", answer);
}

void Http2::records(int32_t stream, const Request& request, int32_t old) {
    auto& stored = entry(requests, spareRequests, stream, [this] { return std::make_unique<Request>(fmk, log); });
    stored->id = request.id;
    stored->url = request.url;
    stored->method = request.method;
    if (!request.headers.empty()) stored->headers = request.headers;
    if (!request.entity.empty()) stored->entity.push(request.entity.data(), request.entity.size());

    auto& worker = entry(workers, spare, stream, [this] { return std::make_unique<Worker>(fmk, log); });
    worker->id = request.id;
    worker->agent = request.agent;
    worker->resend = false;
    worker->interim = false;
    worker->interims = 0;
    worker->opened = false;
    worker->headed = false;
    worker->answer.clear();
    // Inside a tunnel the session is the proxy's: the fallback serves the stream.
    worker->proto = session.initialized() && !tunnelling ? Engine::proto_t::HTTP2 : Engine::proto_t::HTTP1_1;
    if (worker->proto == Engine::proto_t::HTTP2) {
        // What sendStream() just built in the module, which reads it no more: the record takes
        // it, and leaves its storage to the next one.
        module.swapRequest(worker->sent);
    } else {
        // Assigned member by member: the record keeps the storage of the worker's last stream.
        worker->sent.version = 2.0;
        worker->sent.method = request.method;
        worker->sent.url = scheme.url;
    }
    configure(worker->module);
    worker->module.compressors(request.compressors.empty() ? config().compressors : request.compressors);
    // The stream that asked for the resend (or the WebSocket that waited) has done its part.
    if (old >= 0 && old != stream) forget(old);
}

void Http2::configure(client::Http& target) {
    const Settings& held = config();
    target.clear();
    target.reset();
    target.id(bid);
    if (originLeft) {
        // A module kept from an earlier stream forgets what it held.
        const Auth::Data held = target.authorization();
        const std::string none;
        target.authorization(Auth::Data{held.scheme, held.digest, &none, &none});
    } else {
        if (held.authScheme != Authorization::type_t::NONE) {
            target.authType(held.authScheme, held.authHash);
            target.user(held.login, held.password);
        }
        if (!login.empty() && !password.empty()) target.user(login, password);
    }
    if (held.chunk != 0) target.chunk(held.chunk);
    if (!held.userAgent.empty()) target.userAgent(held.userAgent);
    target.ident(held.identId, held.identName, held.identVersion);
    target.encryption(held.encrypt);
    if (held.encrypt) target.encryption(held.cipherPassword, held.cipherSalt, held.cipher);
    if (callbacks.is(ERROR)) {
        for (Callback* registry : {&target.events(), &target.parser().events()})
            registry->on(qel::Http::ERROR, &Http2::errors, this, _1, _2, _3, _4);
    }
}

int32_t Http2::send(int32_t sid, const URI::URL& url, qel::Web::method_t method, const headers_t& headers, bool end) {
    guard_t guard(&handlerStack);
    if (!guard.access(SENDING, event_t::SEND) || headers.empty()) return -1;
    if (!session.initialized()) return fallback.send(url, method, headers, end);
    module.clear();
    module.reset();
    module.headers(list(headers));
    const qel::Web::Request& record = outgoing(method, url);
    proxyAuthorization(record);
    const qel::Http::list_t fields = module.process2(qel::Http::process_t::REQUEST, record);
    if (fields.empty()) return -1;
    return Web2::send(sid, fields, end ? h2flag_t::END_STREAM : h2flag_t::NONE);
}

bool Http2::send(int32_t sid, const char* data, uint64_t size, bool end) {
    guard_t guard(&handlerStack);
    if (!guard.access(SENDING, event_t::SEND) || data == nullptr || size == 0) return false;
    if (!session.initialized()) return fallback.send(data, size, end);
    module.clear(suite_t::BODY);
    module.body(data, size);
    bool sent = false;
    for (Buffer piece = module.payload(); !piece.empty(); piece = module.payload()) {
        const h2flag_t flag = end && module.empty(suite_t::BODY) ? h2flag_t::END_STREAM : h2flag_t::NONE;
        sent = Web2::send(sid, reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), flag);
    }
    return sent;
}

bool Http2::send(const char* data, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || data == nullptr || size == 0) return false;
    return clientCore->send(data, size, bid);
}

int32_t Http2::send2(int32_t sid, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag) {
    guard_t guard(&handlerStack);
    if (!guard.access(SENDING, event_t::SEND) || fields.empty() || !session.initialized()) return -1;
    return Web2::send(sid, fields, flag);
}

bool Http2::send2(int32_t sid, const char* data, uint64_t size, qel::Http2::flag_t flag) {
    guard_t guard(&handlerStack);
    if (!guard.access(SENDING, event_t::SEND) || data == nullptr || size == 0 || !session.initialized()) return false;
    return Web2::send(sid, reinterpret_cast<const uint8_t*>(data), size, flag);
}

int32_t Http2::update(Request& request) {
    if (workers.empty() || attemptCount == 0) return -1;
    for (const auto& [sid, worker] : workers) {
        if (!worker->resend) continue;
        const auto found = requests.find(sid);
        if (found == requests.end()) continue;
        Request& stored = *found->second;
        if (&stored != &request) {
            request.method = stored.method;
            request.headers = stored.headers;
            const std::string key = uri.url(stored.url);
            const auto mapped = urlMap.find(key);
            if (mapped == urlMap.end()) {
                urlMap.emplace(key, uri.url(request.url));
                request.url = stored.url;
            } else if (request.url.host.empty()) {
                uri.create(request.url, stored.url);
            } else if (fmk->compare(mapped->second, uri.url(request.url))) {
                request.url = stored.url;
            } else {
                const std::string before = uri.url(request.url);
                request.url.ip = stored.url.ip;
                request.url.port = stored.url.port;
                request.url.host = stored.url.host;
                request.url.scheme = stored.url.scheme;
                request.url.domain = stored.url.domain;
                urlMap.emplace(uri.url(request.url), before);
            }
            for (auto header = request.headers.begin(); header != request.headers.end(); ++header) {
                if (fmk->compare(header->first, "host")) {
                    request.headers.erase(header);
                    break;
                }
            }
            request.entity = std::move(stored.entity);
            stored.entity.clear();
        }
        worker->module.mapping(qel::Http::process_t::REQUEST, module);
        // The stream's module judged the challenge: its answer goes with the resend.
        module.authorization(worker->module.authorization());
        return sid;
    }
    return -1;
}

void Http2::callback(const Callback& from) {
    Web2::callback(from);
    for (const Callback::Name* event : OWN_NAMES) callbacks.set(*event, from);
}

void Http2::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&) {
    if (event == Callback::event_t::CALL) return;
    for (const Callback::Name* name : FALLBACK_NAMES) {
        if (callbacks.fid(*name) != fid) continue;
        if (event == Callback::event_t::SET) {
            fallback.events().set(*name, callbacks);
            websocket.events().set(*name, callbacks);
        } else {
            fallback.events().erase(*name);
            websocket.events().erase(*name);
        }
        return;
    }
}

void Http2::flush() {
    started = true;
    stopped = false;
}

void Http2::settingChanged(setting_t what) {
    Web2::settingChanged(what);
    apply(module, what);
}

} // namespace qel::client
