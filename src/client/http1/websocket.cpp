// The HTTP/1.1 client's WebSocket hand-over: a request of the WebSocket agent gives the open
// connection to the embedded WebSocket client, which then owns its bytes; a challenge or a move
// that ended the connection is followed by a reconnect of this client.
#include "client/http1.hpp"

namespace qel::client {

void Http1::lendWebsocket() { websocket.attach({bid, clientCore, threads}); }

int32_t Http1::handOver(Request& request) {
    agent = agent_t::WEBSOCKET;
    // The queue is not touched: the WebSocket takes the next stream id after it.
    const auto stream = static_cast<int32_t>(requests.size()) + 1;
    // A move under way sends the request where it was moved to.
    URI::URL target = scheme.url;
    uri.combine(target, websocketTarget.empty() ? request.url : websocketTarget);
    const Auth::Data proxyCredentials = proxyHttp.authorization();
    // Inside a tunnel the frames travel as this client's bytes do.
    websocket.upgrade(stream, request, target, proxyEnabled ? &proxyCredentials : nullptr, carrier, closer);
    return stream;
}

bool Http1::redirectWebsocket(uint64_t, uint16_t) {
    URI::URL target = scheme.url;
    // The WebSocket client counts the attempts of its exchange across connections.
    uint8_t attempts = 0;
    const Websocket1::follow_t follow = websocket.followUp(proxyAnswer, target, attempts);
    if (follow == Websocket1::follow_t::NONE) return false;
    websocket.lost();
    attemptCount = attempts;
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
        websocket.tick(timerId);
}

bool Http1::crypted() const {
    if (agent == agent_t::HTTP) return module.crypted();
    if (agent == agent_t::WEBSOCKET) return websocket.crypted();
    return false;
}

} // namespace qel::client
