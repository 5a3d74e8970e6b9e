// The HTTP/2 client's connection handlers, sending, the rewrite of a request for a resend, the
// callback wiring and the setters. Without a session every connection goes to the fallback.
#include "client/http2.hpp"

#include "sys/framework.hpp"

#include <functional>

namespace qel::client {

using namespace std::placeholders;

namespace {

// The names the fallback raises to the user itself; the others come back through this client.
constexpr const char* FALLBACK_NAMES[] = {"error", "entity", "stream", "chunks", "header", "headers", "response",
    "chunking", "complete", "handshake"};

} // namespace

Http2::Http2(const Framework* fmk, const Log* log) : Web(fmk, log), fallback(fmk, log)
{
    fallback.callbacks.on<result_event_t>("result", &Http2::result, this, _1, _2);
    fallback.callbacks.on<answer_event_t>("answer", &Http2::answer, this, _1, _2, _3);
}

Http2::Http2(Core* core, const Framework* fmk, const Log* log) : Http2(fmk, log) { Http2::core(core); }

void Http2::core(Core* core)
{
    Web::core(core);
    if (core == nullptr) return;
    Callback bound(log);
    bound.on<void(const char*, uint64_t, uint64_t, uint16_t)>("write", &Http2::writeEvent, this, _1, _2, _3, _4);
    core->callback(bound);
}

void Http2::connectEvent(uint64_t bid, uint16_t)
{
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT))
        return;
    this->bid = bid;
    // No session: the fallback serves the connection, without a handler of its own running.
    fallback.bid = bid;
    fallback.clientCore = clientCore;
    fallback.module.id(bid);
    fallback.scheme.url = scheme.url;
    fallback.streamOpened = false;
    callbacks.call<active_event_t>("active", mode_t::CONNECT);
}

void Http2::readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid)
{
    if (data == nullptr || size == 0 || bid == 0 || sid == 0) return;
    if (callbacks.is("raw") && !callbacks.call<raw_event_t>("raw", data, size)) return;
    fallback.readEvent(data, size, bid, sid);
}

void Http2::writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid)
{
    if (bid == 0 || sid == 0) return;
    for (const auto& [stream, worker] : workers) {
        if (worker->agent == agent_t::HTTP && worker->proto != Engine::proto_t::HTTP2) {
            fallback.writeEvent(data, size, bid, sid);
            return;
        }
    }
}

void Http2::disconnectEvent(uint64_t bid, uint16_t sid)
{
    if (proxyDisconnect(bid, sid)) return;
    // The fallback judges a body that ran until the close, and keeps its queue when it follows
    // a retry.
    fallback.disconnectEvent(bid, sid);
    if (redirects && !stopped && !requests.empty() && !workers.empty() && redirect(bid, sid)) return;
    urlMap.clear();
    workers.clear();
    requests.clear();
    fallback.requests.clear();
    fallback.attemptCount = 0;
    if (!scheme.alive) {
        flush();
        this->bid = 0;
        scheme.url.clear();
        if (stopCore && clientCore != nullptr) clientCore->stop();
    }
    callbacks.call<active_event_t>("active", mode_t::DISCONNECT);
}

int32_t Http2::send(Request& request)
{
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND) || clientCore == nullptr || bid == 0) return -1;
    if (request.id == 0) request.id = fmk->timestamp<uint64_t>(Framework::chrono_t::NANOSECOND);
    if (request.agent == agent_t::WEBSOCKET) {
        log->print("%s", Log::flag_t::WARNING, Http1::WEBSOCKET_PROHIBITED);
        callbacks.call<error_event_t>("error", Log::flag_t::WARNING, http::error_t::SEND, Http1::WEBSOCKET_PROHIBITED);
        clientCore->close(bid);
        return -1;
    }
    if (request.agent != agent_t::HTTP) return -1;

    const int32_t old = update(request);
    if (attemptCount >= attemptLimit) return -1;
    ++attemptCount;
    if (fallback.requests.empty()) fallback.attemptCount = 0;
    if (old > 0) forget(old);
    fallback.defaultCompressors = request.compressors.empty() ? defaultCompressors : request.compressors;
    // Only a resend takes the place of the request on the wire; a new one waits its turn.
    if (old >= 0 && !fallback.requests.empty()) *fallback.requests.begin()->second = request;
    const int32_t stream = fallback.send(request);
    if (stream <= 0) return stream;

    auto& stored = requests[stream];
    if (!stored) stored = std::make_unique<Request>(fmk, log);
    stored->id = request.id;
    stored->url = request.url;
    stored->method = request.method;
    if (!request.headers.empty()) stored->headers = request.headers;
    if (!request.entity.empty()) stored->entity.push(request.entity.data(), request.entity.size());
    auto& worker = workers[stream];
    if (!worker) worker = std::make_unique<Worker>();
    worker->id = request.id;
    worker->agent = request.agent;
    worker->proto = Engine::proto_t::HTTP1_1;
    return stream;
}

int32_t Http2::send(int32_t, const URI::URL& url, qel::Web::method_t method, const headers_t& headers, bool end)
{
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND) || headers.empty()) return -1;
    return fallback.send(url, method, headers, end);
}

bool Http2::send(int32_t, const char* data, uint64_t size, bool end)
{
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND) || data == nullptr || size == 0) return false;
    return fallback.send(data, size, end);
}

bool Http2::send(const char* data, uint64_t size)
{
    if (clientCore == nullptr || !clientCore->working() || data == nullptr || size == 0) return false;
    return clientCore->send(data, size, bid);
}

int32_t Http2::update(Request& request)
{
    if (workers.empty() || attemptCount == 0) return -1;
    for (const auto& [sid, worker] : workers) {
        if (!worker->resend) continue;
        const auto found = requests.find(sid);
        if (found == requests.end()) continue;
        Request& stored = *found->second;
        if (&stored == &request) return sid;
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
        return sid;
    }
    return -1;
}

void Http2::callback(const Callback& from)
{
    Web::callback(from);
    callbacks.set("redirect", from);
}

void Http2::callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>&)
{
    if (event == Callback::event_t::CALL) return;
    for (const char* name : FALLBACK_NAMES) {
        if (callbacks.fid(name) != fid) continue;
        if (event == Callback::event_t::SET) fallback.callbacks._set(fid, callbacks);
        else fallback.callbacks._erase(fid);
        return;
    }
}

void Http2::flush()
{
    started = true;
    stopped = false;
}

void Http2::mode(const std::set<flag_t>& flags)
{
    fallback.mode(flags);
    modeBase(flags);
}

void Http2::chunk(uint64_t size) { fallback.chunk(size); }

void Http2::user(const std::string& login, const std::string& password) { fallback.user(login, password); }

void Http2::authType(Authorization::type_t type, Authorization::hash_t hash) { fallback.authType(type, hash); }

void Http2::userAgent(const std::string& text)
{
    if (text.empty()) return;
    Web::userAgent(text);
    fallback.userAgent(text);
}

void Http2::ident(const std::string& id, const std::string& name, const std::string& version)
{
    if (id.empty() || name.empty() || version.empty()) return;
    Web::ident(id, name, version);
    fallback.ident(id, name, version);
}

void Http2::authTypeProxy(Authorization::type_t type, Authorization::hash_t hash)
{
    Web::authTypeProxy(type, hash);
    fallback.authTypeProxy(type, hash);
}

void Http2::proxy(const std::string& uri, qel::Scheme::family_t family)
{
    Web::proxy(uri, family);
    fallback.proxy(uri, family);
}

void Http2::proxy(Scheme::work_t work)
{
    Web::proxy(work);
    fallback.proxy(work);
}

void Http2::encryption(bool mode)
{
    Web::encryption(mode);
    fallback.encryption(mode);
}

void Http2::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind)
{
    Web::encryption(password, salt, kind);
    fallback.encryption(password, salt, kind);
}

} // namespace qel::client
