// The HTTP/1.1 client's WebSocket hand-over: a request of the WebSocket agent gives the open
// connection to the embedded WebSocket client, which then owns its bytes; a challenge or a move
// that ended the connection is followed by a reconnect of this client.
#include "client/http1.hpp"

namespace qel::client {

void Http1::lendWebsocket()
{
    websocket.wsHttp.id(bid);
    websocket.clientCore = clientCore;
    websocket.lent = true;
    if (threads >= 0) websocket.multiThreads(threads, true);
}

int32_t Http1::handOver(Request& request)
{
    agent = agent_t::WEBSOCKET;
    // The queue is not touched: the WebSocket takes the next stream id after it.
    const auto stream = static_cast<int32_t>(requests.size()) + 1;
    websocket.sid = stream;
    websocket.rid = request.id;
    if (!request.headers.empty()) websocket.setHeaders(request.headers);
    websocket.defaultCompressors = request.compressors.empty() ? defaultCompressors : request.compressors;
    // A move under way sends the request where it was moved to.
    websocket.scheme.url = scheme.url;
    uri.combine(websocket.scheme.url, websocketTarget.empty() ? request.url : websocketTarget);
    websocket.proxyEnabled = proxyEnabled;
    if (proxyEnabled) websocket.proxyHttp.authorization(proxyHttp.authorization());
    websocket.connectEvent(bid, scheme.sid);
    return stream;
}

bool Http1::redirectWebsocket(uint64_t bid, uint16_t sid)
{
    if (websocket.stopped) return false;
    const uint32_t code = websocket.wsHttp.parser().response().code;
    const bool challenge = proxyAnswer == 407 || code == 401 || code == 407;
    const bool moved = (code == 301 || code == 308) && websocket.wsHttp.is(qel::Http::suite_t::HEADER, "location");
    if (!challenge && !moved) return false;
    const URI::URL target = websocket.wsHttp.url();
    websocket.buffer.clear();
    if (!challenge && target.empty()) return false;
    websocket.disconnectEvent(bid, sid);
    // The WebSocket client counts the attempts of its exchange across connections.
    attemptCount = ++websocket.attemptCount;
    if (!challenge) {
        uri.combine(scheme.url, target);
        websocketTarget = scheme.url;
    }
    requests.clear();
    agent = agent_t::HTTP;
    websocketRetry = true;
    open();
    return true;
}

void Http1::multiThreads(int16_t count, bool on)
{
    threads = on ? count : int16_t{-1};
    // The loop of an idle core polls without blocking, so that handed-over work runs promptly.
    if (threads > 0 && clientCore != nullptr && !clientCore->working()) clientCore->easily(true);
}

void Http1::pinging(uint16_t timerId)
{
    if (agent == agent_t::WEBSOCKET && timerId != 0 && clientCore != nullptr && pingEnabled) websocket.pinging(timerId);
}

bool Http1::crypted() const
{
    if (agent == agent_t::HTTP) return module.crypted();
    if (agent == agent_t::WEBSOCKET) return websocket.crypted();
    return false;
}

} // namespace qel::client
