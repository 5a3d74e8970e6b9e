// The HTTP/2 client's WebSocket hand-over: on an HTTP/2 session a request of the WebSocket agent
// opens an extended CONNECT stream of this client's session through the embedded WebSocket
// client, which shares the connection, the core and the session handle; this client routes that
// stream's signals to it. Without a session the fallback's WebSocket client takes the request.
#include "client/http2.hpp"

namespace qel::client {

void Http2::share(uint64_t bid) {
    // Both drive the one session; only this client deletes it.
    websocket.attach({bid, scheme.sid, clientCore, scheme.url, scheme.peer, &session, threads});
}

void Http2::unshare() { websocket.detach(); }

int32_t Http2::sendWebsocket(Request& request) {
    // A WebSocket waiting to be sent again after a reconnect is this request.
    const Worker* active = websocketWorker();
    const char* refusal = !config().websocket                    ? Http1::WEBSOCKET_PROHIBITED
                          : active != nullptr && !active->resend ? Http1::WEBSOCKET_ACTIVE
                                                                 : nullptr;
    if (refusal != nullptr) {
        log->print("%s", Log::flag_t::WARNING, refusal);
        callbacks.call(ERROR, Log::flag_t::WARNING, http::error_t::SEND, refusal);
        close(bid);
        return -1;
    }
    if (lent || tunnelling) {
        // The fallback speaks WebSocket on this connection, or inside the proxy's tunnel; a
        // request asked again after an h2 attempt is the stored one, and HTTP/1.1 has no
        // pseudo-headers.
        const int32_t old = update(request);
        request.headers.erase(":protocol");
        const int32_t stream = fallback.send(request);
        if (stream > 0) records(stream, request, old);
        return stream;
    }
    const int32_t old = update(request);
    if (request.headers.find(":protocol") == request.headers.end()) request.headers.emplace(":protocol", "websocket");
    URI::URL target = scheme.url;
    uri.combine(target, request.url);
    // A proxy that reads the CONNECT itself is answered with this client's proxy credentials,
    // and what its challenges asked of them so far.
    const Auth::Data proxyCredentials = proxyHttp.authorization();
    websocket.request(request, target, request.compressors.empty() ? config().compressors : request.compressors, this,
                      proxyEnabled ? &proxyCredentials : nullptr);
    // The extended CONNECT needs the server's word that it takes it; until then the records
    // wait apart from every stream.
    announced = session.nextStream();
    records(WAITING, request, old);
    if (!settingsHeard) {
        // Nothing else may be written: a server such as nginx says nothing before the preface.
        if (!session.preface())
            close(bid);
        else
            awaitSettings(bid, [this] { return !settingsHeard && websocket.awaitsSettings(); });
        return announced;
    }
    websocketSettled();
    return http1Only ? announced : websocket.stream();
}

void Http2::websocketSettled() {
    if (websocket.settle()) return;
    // A server that takes no extended CONNECT: the request is asked again over HTTP/1.1.
    if (Worker* worker = websocketWorker()) worker->resend = true;
    http1Only = true;
    close(bid);
}

int32_t Http2::connectStream(const std::vector<std::pair<std::string, std::string>>& fields) {
    const int32_t stream = Web2::send(-1, fields, qel::Http2::flag_t::NONE);
    // The CONNECT that waited for the SETTINGS: its records take the stream, and the user hears
    // of it when another stream took the one the hand-over told.
    if (stream > 0 && rekey(WAITING, stream) && stream != announced) callbacks.call(REDIRECT, announced, stream);
    return stream;
}

bool Http2::endStream(int32_t stream) { return session.endStream(stream); }

bool Http2::carry(const char* data, uint64_t size, bool last) {
    return Web2::send(websocket.stream(), reinterpret_cast<const uint8_t*>(data), size,
                      last ? qel::Http2::flag_t::END_STREAM : qel::Http2::flag_t::NONE);
}

void Http2::shut(uint64_t bid) { close(bid); }

Http2::Worker* Http2::websocketWorker() const {
    for (const auto& [stream, worker] : workers)
        if (worker->agent == agent_t::WEBSOCKET) return worker.get();
    return nullptr;
}

bool Http2::websocketOn(int32_t sid, const Worker& worker) {
    return sid > 0 && worker.agent == agent_t::WEBSOCKET && worker.proto == Engine::proto_t::HTTP2;
}

bool Http2::ownWebsocketStream(int32_t sid) const { return !lent && sid > 0 && sid == websocket.stream(); }

bool Http2::overStream() const {
    const Worker* worker = websocketWorker();
    return worker != nullptr && worker->proto == Engine::proto_t::HTTP2;
}

bool Http2::sendMessage(const char* data, uint64_t size, bool text) {
    if (websocketWorker() == nullptr) return false;
    return overStream() ? websocket.sendMessage(data, size, text) : fallback.sendMessage(data, size, text);
}

bool Http2::sendMessage(const std::vector<char>& bytes, bool text) {
    return sendMessage(bytes.data(), bytes.size(), text);
}

void Http2::sendError(const ws::Message& reason) {
    if (websocketWorker() == nullptr) return;
    if (overStream())
        websocket.sendError(reason);
    else
        fallback.sendError(reason);
}

void Http2::pause() noexcept {
    if (websocketWorker() == nullptr) return;
    if (overStream())
        websocket.pause();
    else
        fallback.pause();
}

void Http2::subprotocol(const std::string& name) {
    websocket.subprotocol(name);
    fallback.subprotocol(name);
}

void Http2::subprotocols(const std::vector<std::string>& names) {
    websocket.subprotocols(names);
    fallback.subprotocols(names);
}

void Http2::extensions(const WebsocketCore::groups_t& list) {
    websocket.extensions(list);
    fallback.extensions(list);
}

void Http2::segmentSize(uint64_t size) {
    if (size == 0) return;
    websocket.segmentSize(size);
    fallback.segmentSize(size);
}

void Http2::multiThreads(int16_t count, bool on) {
    threads = on ? count : int16_t{-1};
    fallback.multiThreads(count, on);
}

bool Http2::crypted(int32_t sid) const {
    const auto found = workers.find(sid);
    if (found == workers.end()) return false;
    const Worker& worker = *found->second;
    const bool stream = worker.proto == Engine::proto_t::HTTP2;
    switch (worker.agent) {
    case agent_t::HTTP:
        return stream ? worker.module.crypted() : fallback.crypted();
    case agent_t::WEBSOCKET:
        return stream ? websocket.crypted() : fallback.crypted();
    default:
        return false;
    }
}

void Http2::ended(int32_t sid, uint64_t rid, direct_t direct) {
    // The server ended the WebSocket's stream: its records go, unless its answer asked for a
    // retry on a new connection, which sends the stored request again.
    if (direct == direct_t::RECV && !websocket.retrying()) forget(sid);
    callbacks.call(END, sid, rid, direct);
}

void Http2::moved(int32_t from, int32_t to) {
    // A retry on the same connection asks on a new stream: the records follow it.
    rekey(from, to);
    callbacks.call(REDIRECT, from, to);
}

bool Http2::rekey(int32_t from, int32_t to) {
    auto worker = workers.extract(from);
    const bool held = !worker.empty();
    if (held) {
        worker.key() = to;
        workers.insert(std::move(worker));
    }
    if (auto request = requests.extract(from)) {
        request.key() = to;
        requests.insert(std::move(request));
    }
    return held;
}

bool Http2::redirectWebsocket(Worker& worker, int32_t stream) {
    URI::URL target = scheme.url;
    // The WebSocket client counts the attempts of its exchange across connections.
    uint8_t attempts = 0;
    const Websocket1::follow_t follow = websocket.followUp(proxyAnswer, target, attempts);
    websocket.lost();
    worker.resend = follow != Websocket1::follow_t::NONE;
    if (!worker.resend) return false;
    attemptCount = attempts;
    if (follow == Websocket1::follow_t::MOVE) {
        // The application's next request is rewritten from the stored one, which goes there.
        const auto stored = requests.find(stream);
        worker.resend = stored != requests.end();
        if (!worker.resend) return false;
        scheme.url = target;
        stored->second->url = target;
    }
    open();
    return true;
}

} // namespace qel::client
