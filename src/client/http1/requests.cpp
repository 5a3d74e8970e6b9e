// The request side of the HTTP/1.1 client: the queue, writing a request, the connection
// events, the reading loop, the streaming sends and the settings.
#include "client/http1.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace qel::client {

using namespace std::placeholders;
using method_t = qel::Web::method_t;
using state_t = qel::Http::state_t;
using compressor_t = qel::Http::compressor_t;
using suite_t = qel::Http::suite_t;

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
    bound.on(Node::AVAILABLE, [this](uint64_t id, uint64_t) {
        if (id == bid && id != 0 && agent == agent_t::HTTP && !runs.empty()) pump();
    });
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
    requests.emplace(sid, std::make_shared<Request>(request));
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
    // A plain body goes from the queued request itself, announced by its length; only a coded
    // one passes through the module.
    const bool body = !request.entity.empty() && qel::Http::carries(request.method);
    const bool coded = module.enciphering() || module.compression() != compressor_t::NONE;
    if (body && coded) {
        module.body(request.entity);
    } else if (body) {
        module.rm(suite_t::HEADER, "content-length");
        module.header("Content-Length", std::to_string(request.entity.size()));
    }
    uri.combine(scheme.url, request.url);
    credentials(scheme.url);
    const qel::Web::Request record(request.method, scheme.url);
    proxyHeaders(module, record);
    Buffer head = module.process(qel::Http::process_t::REQUEST, record);
    const auto [sid, rid] = first();
    if (head.empty()) {
        // The module has said why; a request that cannot go out waits for no answer.
        result(sid);
        return;
    }
    hold(std::move(head));
    if (body && coded) {
        for (Buffer piece = module.payload(); !piece.empty(); piece = module.payload()) hold(std::move(piece));
        module.clear(suite_t::BODY);
    } else if (body) {
        std::shared_ptr<const Request> owner;
        for (const auto& [stream, queued] : requests)
            if (queued.get() == &request) owner = queued;
        view(request.entity.data(), request.entity.size(), std::move(owner));
    }
    ending(sid, rid);
    pump();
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
    Buffer head = module.process(qel::Http::process_t::REQUEST, record);
    if (head.empty()) return -1;
    stopped = end;
    hold(std::move(head));
    return pump() ? 1 : -1;
}

bool Http1::send(const char* data, uint64_t size, bool end) {
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::READ, event_t::CONNECT}, event_t::SEND)) return false;
    if (clientCore == nullptr || data == nullptr || size == 0) return false;
    stopped = false;
    if (module.enciphering() || module.compression() != compressor_t::NONE || module.isChunked()) {
        module.clear(suite_t::BODY);
        module.body(data, size);
        for (Buffer piece = module.payload(); !piece.empty(); piece = module.payload()) hold(std::move(piece));
        module.clear(suite_t::BODY);
    } else {
        view(data, size, nullptr);
    }
    // The write of the last byte sets `stopped`, so that its write notice reports the end.
    if (end) ending(-1, 0);
    return pump();
}

bool Http1::send(const char* data, uint64_t size) {
    if (clientCore == nullptr || !clientCore->working() || data == nullptr || size == 0) return false;
    // What the queue takes at once goes as it is; more would be cut by the queue.
    if (runs.empty() && size <= space(0)) return transmit(data, size);
    return hold(data, size) && pump();
}

bool Http1::transmit(const char* data, uint64_t size) {
    if (carrier) return carrier(data, size);
    return clientCore != nullptr && clientCore->send(data, size, bid);
}

uint64_t Http1::unsent() const noexcept {
    uint64_t total = 0;
    for (const Run& run : runs) total += run.size - run.at;
    return total;
}

bool Http1::hold(const char* data, uint64_t size) {
    auto bytes = std::make_unique<Buffer>(fmk, log);
    if (!bytes->push(data, size)) return false;
    Run& run = runs.emplace_back();
    run.data = bytes->data();
    run.size = size;
    run.held = std::move(bytes);
    return true;
}

void Http1::hold(Buffer&& bytes) {
    if (bytes.empty()) return;
    Run& run = runs.emplace_back();
    run.held = std::make_unique<Buffer>(std::move(bytes));
    run.data = run.held->data();
    run.size = run.held->size();
}

void Http1::view(const char* data, uint64_t size, std::shared_ptr<const Request> owner) {
    Run& run = runs.emplace_back();
    run.data = data;
    run.size = size;
    run.owner = std::move(owner);
}

void Http1::ending(int32_t sid, uint64_t rid) {
    if (runs.empty()) {
        // Nothing to write (a coded body that came out empty): the request is written now.
        if (sid < 0)
            stopped = true;
        else
            callbacks.call(END, sid, rid, direct_t::SEND);
        return;
    }
    Run& last = runs.back();
    last.ends = true;
    last.sid = sid;
    last.rid = rid;
}

uint64_t Http1::space(uint64_t written) const {
    // A tunnel's stream has its flow control of its own.
    if (carrier) return UNQUEUED_PIECE;
    if (clientCore == nullptr || bid == 0) return 0;
    return sendRoom(*clientCore, bid, written);
}

bool Http1::pump(uint64_t written) {
    // A write notice raised by one of these writes finds the loop below running.
    if (pumping) return true;
    pumping = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{pumping};
    while (!runs.empty()) {
        Run* run = &runs.front();
        if (run->at < run->size) {
            const uint64_t piece = std::min(space(written), run->size - run->at);
            if (piece == 0) return true;
            const uint64_t epoch = dropped;
            if (!transmit(run->data + run->at, piece)) {
                if (epoch == dropped) failed(run->at, run->size);
                return false;
            }
            // A write may end the connection, and its runs with it.
            if (epoch != dropped) return true;
            run->at += piece;
            continue;
        }
        const Run taken = std::move(runs.front());
        runs.pop_front();
        if (!taken.ends) continue;
        if (taken.sid < 0)
            stopped = true;
        else
            callbacks.call(END, taken.sid, taken.rid, direct_t::SEND);
    }
    return true;
}

void Http1::keep(const Request& request) {
    for (Run& run : runs) {
        if (run.owner.get() != &request) continue;
        auto rest = std::make_unique<Buffer>(fmk, log);
        if (run.at < run.size) rest->push(run.data + run.at, run.size - run.at);
        run.size -= run.at;
        run.at = 0;
        run.held = std::move(rest);
        run.data = run.held->data();
        run.owner.reset();
    }
}

void Http1::dropRuns() {
    runs.clear();
    ++dropped;
}

void Http1::failed(uint64_t taken, uint64_t size) {
    dropRuns();
    const std::string text = fmk->format("The request was not sent whole: the connection took %llu of %llu bytes of it",
                                         static_cast<unsigned long long>(taken), static_cast<unsigned long long>(size));
    log->print("%s", Log::flag_t::WARNING, text.c_str());
    callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::SEND, text);
    drop();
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
    // With nothing kept from before, the parser reads the core's bytes in place: only what it
    // leaves (a head cut in two, the start of the next answer) is copied, to wait for more.
    const bool inPlace = buffer.empty();
    if (!inPlace && !buffer.push(data, size)) {
        drop();
        return;
    }
    Unparsed rest{inPlace ? data : buffer.data(), inPlace ? size : buffer.size(), buffer.cleared(), inPlace};
    while (started && rest.size != 0) {
        const uint64_t taken = module.parse(rest.data, rest.size);
        // A head refused before it is complete has its verdict now, not at the timeout.
        if (taken == 0 && !module.is(state_t::END)) break;
        reading = true;
        if (module.is(state_t::END)) {
            const uint32_t code = module.response().code;
            const int verdict = prepare(stream, bid);
            if (verdict == 2) return;
            if (verdict == 1) {
                consumed(rest, taken);
                if (!keep(rest)) return;
            }
            completed(stream, rid, code);
            return;
        }
        consumed(rest, taken);
    }
    if (!keep(rest)) return;
    // The answer is not whole yet: each silence in it is bounded by the read timeout.
    if (started && clientCore != nullptr) clientCore->waitAnswer(bid);
}

void Http1::consumed(Unparsed& rest, uint64_t taken) {
    // Whoever dropped the buffer meanwhile ended the exchange these bytes belonged to.
    if (buffer.cleared() != rest.cleared) {
        rest.size = 0;
    } else if (rest.inPlace) {
        rest.data += taken;
        rest.size -= taken;
    } else {
        buffer.erase(taken);
        rest.data = buffer.data();
        rest.size = buffer.size();
    }
}

bool Http1::keep(const Unparsed& rest) {
    if (!rest.inPlace || rest.size == 0 || buffer.cleared() != rest.cleared || buffer.push(rest.data, rest.size))
        return true;
    drop();
    return false;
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
    dropRuns();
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
    dropRuns();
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
    if (!requests.empty()) {
        keep(*requests.begin()->second);
        *requests.begin()->second = request;
    }
    return send(request);
}

void Http1::reopen() {
    if (lentScheme == 0) return open();
    const Request* request = requests.empty() ? nullptr : requests.begin()->second.get();
    callbacks.call(RETRY, attemptCount, scheme.url, request);
}

void Http1::disconnectEvent(uint64_t bid, uint16_t sid) {
    // Nothing more goes out on this connection.
    dropRuns();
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
    if (!runs.empty()) pump(size);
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
