// The HTTP/2 client's response side: the session's signals, the verdict on a complete
// response, redirects and retries on a new stream or through a reconnect, the end of a stream
// and the ping tick.
#include "client/http2.hpp"

#include "http/web/text.hpp"
#include "sys/framework.hpp"

#include <chrono>

namespace qel::client {

using h2flag_t = qel::Http2::flag_t;
using frame_t = qel::Http2::frame_t;
using status_t = qel::Http::status_t;
using state_t = qel::Http::state_t;
using suite_t = qel::Http::suite_t;
using method_t = qel::Web::method_t;

namespace {

bool has(const std::set<h2flag_t>& flags, h2flag_t flag) { return flags.count(flag) != 0; }

// The length a stream's answer announced, -1 without one.
int64_t announcedLength(const qel::Http& module) {
    int64_t length = -1;
    const std::string& value = module.parser().header("content-length");
    if (value.empty() || !web::contentLength(value, length)) return -1;
    return length;
}

// Milliseconds of the steady clock: the ping tick measures quiet time, not the calendar.
uint64_t steadyNow() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

int Http2::frameSignal(int32_t sid, qel::Http2::direct_t direct, frame_t frame, const std::set<h2flag_t>& flags) {
    const bool sent = direct == qel::Http2::direct_t::SEND;
    // Looked up once: nothing below changes the workers before the frame is handed on.
    const auto found = workers.find(sid);
    // The close frame's END_STREAM may follow the server's, which took the stream's records.
    const bool websocketSide =
        (found != workers.end() && websocketOn(sid, *found->second)) || (sent && ownWebsocketStream(sid));
    if (websocketSide && (sent || frame == frame_t::DATA || frame == frame_t::HEADERS))
        return websocket.streamFrame(sid, direct, frame, flags);
    if (sent) {
        if (!has(flags, h2flag_t::END_STREAM)) return 0;
        if (found != workers.end()) callbacks.call(END, sid, found->second->id, direct_t::SEND);
        return 0;
    }
    if (clientCore == nullptr) return 0;
    if (scheme.isProxy()) return frameProxySignal(sid, direct, frame, flags);
    // The first SETTINGS of the server (not an acknowledgement of ours).
    if (frame == frame_t::SETTINGS && sid == 0 && !has(flags, h2flag_t::END_STREAM) && !settingsHeard && !tunnelling) {
        settingsHeard = true;
        websocketSettled();
        return 0;
    }
    if (found == workers.end()) return 0;
    return received(sid, *found->second, frame, flags);
}

int Http2::received(int32_t sid, Worker& worker, frame_t frame, const std::set<h2flag_t>& flags) {
    if (worker.agent != agent_t::HTTP) return 0;
    switch (frame) {
    case frame_t::DATA:
        if (!has(flags, h2flag_t::END_STREAM) || missing(sid, worker, true)) return 0;
        worker.module.commit();
        if (prepare(sid, bid) == 2) return 0;
        completion(sid, true);
        return 0;
    case frame_t::HEADERS:
        return headersReceived(sid, worker, flags);
    case frame_t::RST_STREAM:
        log->print("%s", Log::flag_t::WARNING, "Connection was reset by the server");
        return 0;
    case frame_t::PUSH_PROMISE: {
        if (!has(flags, h2flag_t::END_HEADERS)) return 0;
        const qel::Web::Request promised = worker.module.request();
        const std::string url = uri.url(promised.url);
        callbacks.call(REQUEST, sid, worker.id, promised.method, url);
        callbacks.call(PUSH, sid, worker.id, promised.method, url, map(worker.module.headers()));
        return 0;
    }
    default:
        return 0;
    }
}

int Http2::headersReceived(int32_t sid, Worker& worker, const std::set<h2flag_t>& flags) {
    const bool ends = has(flags, h2flag_t::END_STREAM);
    if (worker.interim) {
        // An interim answer: the block that follows is the response. As many as an HTTP/1.1
        // head has lines, no more.
        worker.interim = false;
        worker.module.clear();
        if (++worker.interims <= qel::Web::CLIENT_HEAD_LINES) return 0;
        const std::string text = fmk->format("Stream %d: more than %u interim answers", sid,
                                             static_cast<unsigned>(qel::Web::CLIENT_HEAD_LINES));
        log->print("%s", Log::flag_t::WARNING, text.c_str());
        callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::HTTP2_RECV, text);
        stopped = true;
        close(bid);
        return 0;
    }
    if (ends) callbacks.call(HANDSHAKE, sid, worker.id, worker.agent);
    if (!has(flags, h2flag_t::END_HEADERS)) {
        if (ends) {
            const uint64_t rid = worker.id;
            result(sid, rid);
            callbacks.call(END, sid, rid, direct_t::RECV);
        }
        return 0;
    }
    // A block after the response's head is its trailers.
    if (worker.headed) return ends ? frameSignal(sid, qel::Http2::direct_t::RECV, frame_t::DATA, flags) : 0;
    client::Http& response = worker.module;
    const bool trailers = response.is(suite_t::HEADER, "trailer");
    if (trailers && missing(sid, worker, ends)) return 0;
    if (proxyEnabled && !config().connectMethod) {
        // A proxy's challenge is answered on the next request.
        proxyHttp.clear();
        for (const auto& [name, value] : response.headers())
            if (fmk->exists("proxy-", name)) proxyHttp.header(name, value);
        proxyHttp.response(response.response());
        proxyHttp.commit();
    }
    const qel::Web::Response& record = response.response();
    callbacks.call(RESPONSE, sid, worker.id, record.code, record.message);
    if (callbacks.is(HEADERS))
        callbacks.call(HEADERS, sid, worker.id, record.code, record.message, map(response.headers()));
    worker.headed = true;
    if (trailers) return frameSignal(sid, qel::Http2::direct_t::RECV, frame_t::DATA, flags);
    if (!ends) return 0;
    // Judged before it is delivered: a retried answer is not the application's.
    response.commit();
    if (prepare(sid, bid) == 2) return 0;
    completion(sid, false);
    return 0;
}

bool Http2::missing(int32_t sid, Worker& worker, bool ends) {
    client::Http& response = worker.module;
    if (!response.is(suite_t::HEADER, "trailer")) return false;
    for (const auto& [name, value] : response.headers()) {
        if (!fmk->compare(name, "trailer")) continue;
        std::vector<std::string> names;
        fmk->split(value, ",", names);
        for (const std::string& field : names) {
            if (field.empty() || response.is(suite_t::HEADER, field)) continue;
            if (ends) {
                const std::string text = fmk->format("Trailer \"%s\" does not exist", field.c_str());
                log->print("%s", Log::flag_t::WARNING, text.c_str());
                callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::HTTP2_RECV, text);
                const uint64_t rid = worker.id;
                result(sid, rid);
                callbacks.call(END, sid, rid, direct_t::RECV);
            }
            return true;
        }
    }
    response.rm(suite_t::HEADER, "trailer");
    return false;
}

void Http2::completion(int32_t sid, bool handshake) {
    const auto found = workers.find(sid);
    if (found == workers.end()) return;
    // Out of the map first: the notices may stop the client, which forgets every stream.
    auto node = workers.extract(found);
    Worker* worker = node.mapped().get();
    module.clear();
    module.reset();
    const uint64_t rid = worker->id;
    if (handshake) callbacks.call(HANDSHAKE, sid, rid, worker->agent);
    worker->deferred.call(DEFERRED_ENTITY);
    worker->deferred.call(DEFERRED_COMPLETE);
    retire(std::move(node));
    result(sid, rid);
    callbacks.call(END, sid, rid, direct_t::RECV);
}

void Http2::defer(int32_t sid, Worker& worker) { holdAnswer(worker.answer, sid, worker.id, worker.module); }

int Http2::beginSignal(int32_t sid) {
    if (scheme.isProxy()) return beginProxySignal(sid);
    const auto found = workers.find(sid);
    if (found == workers.end()) return 0;
    Worker& worker = *found->second;
    if (websocketOn(sid, worker)) return websocket.streamBegin(sid);
    if (worker.agent != agent_t::HTTP) return 0;
    // A promise may arrive while the response runs: what arrived of that stays.
    if (worker.opened) return 0;
    // A promise's fields make a request record of their own.
    worker.module.clear();
    return 0;
}

int Http2::headerSignal(int32_t sid, const std::string& name, const std::string& value) {
    if (scheme.isProxy()) return headerProxySignal(sid, name, value);
    const auto found = workers.find(sid);
    if (found == workers.end()) return 0;
    Worker& worker = *found->second;
    if (websocketOn(sid, worker)) return websocket.streamHeader(sid, name, value);
    if (worker.agent != agent_t::HTTP) return 0;
    if (name == ":status") {
        worker.interim = value.size() == 3 && value[0] == '1';
        if (worker.interim) return 0;
        // The final head comes once a stream (the session refuses a second one): the record
        // the request went with goes into the module, whose blank one keeps its storage for
        // the worker's next request.
        worker.module.swapRequest(worker.sent);
        if (!worker.opened) {
            worker.opened = true;
            callbacks.call(STREAM, sid, worker.id, mode_t::OPEN);
        }
    } else if (worker.interim) {
        return 0;
    }
    worker.module.header2(name, value);
    callbacks.call(HEADER, sid, worker.id, name, value);
    return 0;
}

int Http2::chunkSignal(int32_t sid, const uint8_t* data, uint64_t size) {
    if (scheme.isProxy()) return chunkProxySignal(sid, data, size);
    if (tunnelled(sid)) return tunnelSignal(sid, data, size);
    // Pushed streams have no worker: the session consumes their bytes and they go.
    const auto found = workers.find(sid);
    if (found == workers.end()) return 0;
    Worker& worker = *found->second;
    if (websocketOn(sid, worker) && !callbacks.is(CHUNKING)) return websocket.streamData(sid, data, size);
    const char* bytes = reinterpret_cast<const char*>(data);
    if (auto chunking = callbacks.get(CHUNKING)) {
        chunking(worker.id, std::vector<char>(bytes, bytes + size), &worker.module);
        return 0;
    }
    if (worker.agent != agent_t::HTTP) return 0;
    const qel::Web& parser = worker.module.parser();
    if (parser.body().size() + size > parser.limit()) {
        overflow(sid, worker);
        return 0;
    }
    Buffer& body = worker.module.parser().body();
    if (body.capacity() == 0 && worker.kept.capacity() != 0) body.swap(worker.kept);
    room(worker.module, announcedLength(worker.module));
    worker.module.payload(bytes, size);
    pingPoint = steadyNow();
    if (callbacks.is(CHUNKS)) callbacks.call(CHUNKS, sid, worker.id, std::vector<char>(bytes, bytes + size));
    return 0;
}

void Http2::overflow(int32_t sid, Worker& worker) {
    const std::string text = fmk->format("Stream %d body exceeds the limit of %llu bytes", sid,
                                         static_cast<unsigned long long>(worker.module.parser().limit()));
    log->print("%s", Log::flag_t::WARNING, text.c_str());
    callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::HTTP2_RECV, text);
    const uint64_t rid = worker.id;
    callbacks.call(ANSWER, sid, rid, status_t::FAULT);
    stopped = true;
    result(sid, rid);
    close(bid);
}

int Http2::closedSignal(int32_t sid, qel::Http2::error_t error) {
    if (scheme.isProxy()) return 0;
    if (tunnelled(sid)) {
        // The tunnel's stream ended: so did the target's connection.
        close(bid);
        return 0;
    }
    const auto found = workers.find(sid);
    const bool own = ownWebsocketStream(sid);
    if (found == workers.end() && !own) {
        callbacks.call(STREAM, sid, uint64_t{0}, mode_t::CLOSE);
        return 0;
    }
    const uint64_t rid = found != workers.end() ? found->second->id : websocket.requestId();
    if (clientCore != nullptr && error != qel::Http2::error_t::NONE && session.initialized()) close(bid);
    callbacks.call(STREAM, sid, rid, mode_t::CLOSE);
    return 0;
}

int Http2::prepare(int32_t sid, uint64_t bid) {
    const auto found = workers.find(sid);
    if (found == workers.end()) return 0;
    Worker& worker = *found->second;
    if (websocketOn(sid, worker)) return websocket.streamAnswer(sid, bid);
    // Decoded before it is judged: a body that cannot be is refused, and nothing delivered.
    if (worker.module.body(); worker.module.fault() != 0) {
        callbacks.call(ANSWER, sid, worker.id, status_t::FAULT);
        stopped = true;
        close(bid);
        return 0;
    }
    const uint32_t code = worker.module.response().code;
    status_t verdict = worker.module.auth();
    if (!config().redirects && verdict == status_t::RETRY && isRedirect(code)) verdict = status_t::GOOD;
    callbacks.call(ANSWER, sid, worker.id, verdict);

    const bool alive = worker.module.is(state_t::ALIVE);
    switch (verdict) {
    case status_t::GOOD:
        attemptCount = 0;
        defer(sid, worker);
        if (alive) return 1;
        close(bid);
        return 0;
    case status_t::FAULT:
        stopped = true;
        callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::HTTP2_RECV, module.message(code));
        defer(sid, worker);
        return 1;
    case status_t::RETRY: {
        if (code == 401)
            callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::HTTP2_RECV, "authorization failed");
        stopped = attemptCount >= config().attempts;
        if (stopped) break;
        const auto stored = requests.find(sid);
        if (stored == requests.end()) {
            worker.resend = false;
            break;
        }
        worker.resend = true;
        Request& request = *stored->second;
        if (isChallenge(code)) {
            if (!alive) {
                close(bid);
                return 2;
            }
            ++attemptCount;
            send(request);
            return 2;
        }
        const URI::URL location = worker.module.url();
        // Another port is another server, as another host is.
        if (!alive || location.host.empty() || !sameOrigin(location, scheme.url)) {
            // Followed on a new connection once the close has come back.
            close(bid);
            return 2;
        }
        ++attemptCount;
        following = {code, worker.module.response().message};
        follow(request, location);
        following = {};
        toGet(request, code);
        send(request);
        return 2;
    }
    default:
        break;
    }
    // No verdict, or the attempts are used up: the response is the answer.
    defer(sid, worker);
    close(bid);
    return 0;
}

bool Http2::redirect(uint64_t, uint16_t) {
    for (const auto& [stream, worker] : workers) {
        if (worker->agent == agent_t::WEBSOCKET && worker->proto == Engine::proto_t::HTTP2) {
            if (redirectWebsocket(*worker, stream)) return true;
            continue;
        }
        if (worker->agent != agent_t::HTTP) continue;
        if (worker->proto == Engine::proto_t::HTTP2) {
            if (!worker->resend || stopped) continue;
            const uint32_t code = worker->module.response().code;
            if (proxyAnswer == 407 || isChallenge(code)) {
                ++attemptCount;
                open();
                return true;
            }
            if (!isRedirect(code)) return false;
            const URI::URL location = worker->module.url();
            if (!worker->module.is(suite_t::HEADER, "location") || location.empty()) continue;
            ++attemptCount;
            const URI::URL from = scheme.url;
            uri.combine(scheme.url, location);
            const auto stored = requests.find(stream);
            const bool kept = stored != requests.end();
            following = {code, worker->module.response().message};
            if (kept) retarget(*stored->second, from, code);
            following = {};
            open();
            return kept;
        }
        if (redirectFallback(*worker, stream)) return true;
    }
    return false;
}

bool Http2::redirectFallback(Worker& worker, int32_t stream) {
    if (!retry.asked || !retry.request) return false;
    const auto stored = requests.find(stream);
    if (stored == requests.end()) return false;
    const Request& queued = *retry.request;
    // The fallback has rewritten its request for the retry: the stored copy follows it.
    worker.resend = true;
    attemptCount = retry.attempts;
    scheme.url = retry.target;
    Request& request = *stored->second;
    request.url = queued.url;
    request.method = queued.method;
    request.headers = queued.headers;
    request.entity = queued.entity;
    open();
    return true;
}

void Http2::retried(uint8_t attempts, const URI::URL& target, const Request* request) {
    retry.asked = true;
    retry.attempts = attempts;
    retry.target = target;
    if (request == nullptr)
        retry.request.reset();
    else if (retry.request)
        *retry.request = *request;
    else
        retry.request = std::make_unique<Request>(*request);
}

void Http2::forget(int32_t sid) {
    if (auto node = workers.extract(sid)) retire(std::move(node));
    if (workers.empty() && bodiesKept) {
        for (auto& node : spare) node.mapped()->kept.reset();
        bodiesKept = false;
    }
    // The stored request's record and map entry serve the next stream, as a fresh one would.
    auto stored = requests.extract(sid);
    if (stored.empty() || spareRequests.size() >= SPARE_RECORDS) return;
    // As a fresh record, but for the URL, which records() always assigns.
    Request& request = *stored.mapped();
    request.id = 0;
    request.agent = agent_t::HTTP;
    request.method = method_t::NONE;
    request.entity.reset();
    request.entity.setMaxMemory(Buffer::DEFAULT_MAX_MEMORY);
    request.compressors.clear();
    request.headers.clear();
    spareRequests.push_back(std::move(stored));
}

void Http2::retire(decltype(workers)::node_type node) {
    if (!node.mapped() || spare.size() >= SPARE_RECORDS) return;
    Worker& worker = *node.mapped();
    Buffer& body = worker.answer.body;
    if (body.capacity() >= KEPT_FROM && body.capacity() <= KEPT_MOST && worker.kept.capacity() == 0) {
        // Consumed rather than cleared: a clear would zero-fill what the next body overwrites.
        body.erase(body.size());
        worker.kept.swap(body);
        bodiesKept = true;
    }
    worker.answer.clear();
    spare.push_back(std::move(node));
}

void Http2::result(int32_t sid, uint64_t rid) {
    forget(sid);
    // The exchange is over, whatever its verdict: the next request counts afresh, and its
    // credentials go to its own origin.
    attemptCount = 0;
    originCaptured = false;
    originLeft = false;
    callbacks.call(RESULT, sid, rid);
}

void Http2::answer(int32_t sid, uint64_t rid, qel::Http::status_t status) {
    if (status == qel::Http::status_t::GOOD) attemptCount = 0;
    callbacks.call(ANSWER, sid, rid, status);
}

void Http2::pinging(uint16_t timerId) {
    const uint32_t pingPeriod = config().pingPeriod;
    if (timerId == 0 || clientCore == nullptr || !config().pingEnabled || pingPeriod == 0) return;
    if (lent) {
        fallback.tick(timerId);
        return;
    }
    if (overStream()) websocket.tick(timerId);
    bool streaming = false;
    for (const auto& [stream, worker] : workers) streaming = streaming || worker->agent == agent_t::HTTP;
    if (!streaming) return;
    const uint64_t now = steadyNow();
    if (now - pingPoint <= pingPeriod / 2) return;
    if (ping())
        pingPoint = now;
    else
        close(bid);
}

} // namespace qel::client
