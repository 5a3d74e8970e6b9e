// The HTTP/1.1 client's WebSocket hand-over: a request of the WebSocket agent gives the open
// connection to the embedded WebSocket client, which then owns its bytes; a challenge or a move
// that ended the connection is followed by a reconnect of this client.
#include "client/http1.hpp"

namespace qel::client {

void Http1::lendWebsocket() {
    websocket.wsHttp.id(bid);
    websocket.clientCore = clientCore;
    websocket.lent = true;
    if (threads >= 0) websocket.multiThreads(threads, true);
}

int32_t Http1::handOver(Request& request) {
    agent = agent_t::WEBSOCKET;
    // The queue is not touched: the WebSocket takes the next stream id after it.
    const auto stream = static_cast<int32_t>(requests.size()) + 1;
    websocket.sid = stream;
    websocket.rid = request.id;
    if (!request.headers.empty()) websocket.setHeaders(request.headers);
    websocket.exchangeCodecs = request.compressors;
    // A move under way sends the request where it was moved to.
    websocket.scheme.url = scheme.url;
    uri.combine(websocket.scheme.url, websocketTarget.empty() ? request.url : websocketTarget);
    websocket.proxyEnabled = proxyEnabled;
    if (proxyEnabled) websocket.proxyHttp.authorization(proxyHttp.authorization());
    // Inside a tunnel the frames travel as this client's bytes do.
    websocket.writer = carrier;
    websocket.closer = closer;
    websocket.connectEvent(bid, scheme.sid);
    return stream;
}

bool Http1::redirectWebsocket(uint64_t bid, uint16_t sid) {
    URI::URL target = scheme.url;
    // The WebSocket client counts the attempts of its exchange across connections.
    const Websocket1::follow_t follow = websocket.followUp(proxyAnswer, target);
    if (follow == Websocket1::follow_t::NONE) return false;
    websocket.disconnectEvent(bid, sid);
    attemptCount = websocket.attemptCount;
    if (follow == Websocket1::follow_t::MOVE) {
        scheme.url = target;
        websocketTarget = scheme.url;
    }
    requests.clear();
    agent = agent_t::HTTP;
    reopen();
    return true;
}

void Http1::multiThreads(int16_t count, bool on) {
    threads = on ? count : int16_t{-1};
    // The loop of an idle core polls without blocking, so that handed-over work runs promptly.
    if (threads > 0 && clientCore != nullptr && !clientCore->working()) clientCore->easily(true);
}

void Http1::pinging(uint16_t timerId) {
    if (agent == agent_t::WEBSOCKET && timerId != 0 && clientCore != nullptr && config().pingEnabled)
        websocket.pinging(timerId);
}

bool Http1::crypted() const {
    if (agent == agent_t::HTTP) return module.crypted();
    if (agent == agent_t::WEBSOCKET) return websocket.crypted();
    return false;
}

} // namespace qel::client
