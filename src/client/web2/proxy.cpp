// The HTTP/2 client base's proxy side: CONNECT as a stream of an HTTPS proxy that selected
// "h2", the proxy's reply assembled from that stream, its verdict and challenge retries, and
// the tunnel on the stream once a 2xx head opened it.
#include "client/web2.hpp"

#include "sys/framework.hpp"

namespace qel::client {

namespace {

using proxyType_t = Scheme::proxyType_t;
using status_t = qel::Http::status_t;
using flag2_t = qel::Http2::flag_t;

constexpr uint64_t PROXY_REQUEST = 0;
constexpr uint32_t PROXY_CHALLENGE = 407;
constexpr const char* AUTHORIZATION_FAILED = "authorization failed";

bool opens(uint32_t code) { return code >= 200 && code < 300; }

} // namespace

void Web2::proxyConnectEvent(uint64_t bid, uint16_t sid) {
    if (bid == 0 || sid == 0 || clientCore == nullptr) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ_PROXY}, event_t::CONNECT_PROXY)) return;
    const proxyType_t type = scheme.proxy.type;
    const bool h2 = type == proxyType_t::HTTPS && clientCore->proto(bid) == Engine::proto_t::HTTP2;
    if (!h2) {
        // HTTP and SOCKS5 proxies, and an HTTPS one that speaks HTTP/1.1: the base's exchange,
        // which closes the connection of a proxy it does not know.
        Web::proxyConnectEvent(bid, sid);
        return;
    }
    this->bid = bid;
    tunnel.close();
    if (proxyDirect(scheme.url)) {
        // The proxy serves the requests itself, over this session.
        scheme.switchConnect();
        connectEvent(bid, sid);
        return;
    }
    proxyHttp.reset();
    proxyHttp.clear();
    proxyLogin();
    implementation(bid);
    if (!session.initialized()) {
        log->print("%s", Log::flag_t::CRITICAL, PROXY_HTTP2_REFUSED);
        callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::PROXY_HTTP2, PROXY_HTTP2_REFUSED);
        clientCore->close(bid);
        return;
    }
    const qel::Web::Request record(qel::Web::method_t::CONNECT, scheme.url);
    proxyStreamId = session.sendHeaders(-1, proxyHttp.proxy2(record), flag2_t::NONE);
    if (proxyStreamId < 0) close(bid);
}

void Web2::proxyReadEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (data == nullptr || size == 0 || bid == 0 || sid == 0 || clientCore == nullptr) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT_PROXY}, event_t::READ_PROXY)) return;
    if (scheme.proxy.type == proxyType_t::HTTPS && clientCore->proto(bid) == Engine::proto_t::HTTP2) {
        // A reply's notices may stop the core from inside the session's read: the session reads
        // a copy, not the core's buffer. It reports its own failures.
        const std::vector<uint8_t> held(data, data + size);
        session.frame(held.data(), held.size());
        return;
    }
    Web::proxyReadEvent(data, size, bid, sid);
}

int Web2::beginProxySignal(int32_t stream) {
    if (stream == proxyStreamId) proxyHttp.clear();
    return 0;
}

int Web2::headerProxySignal(int32_t stream, const std::string& key, const std::string& value) {
    if (stream == proxyStreamId) proxyHttp.header2(key, value);
    return 0;
}

int Web2::chunkProxySignal(int32_t stream, const uint8_t* data, uint64_t size) {
    if (stream == proxyStreamId && data != nullptr && size != 0)
        proxyHttp.body(reinterpret_cast<const char*>(data), size);
    return 0;
}

int Web2::frameProxySignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                           const std::set<qel::Http2::flag_t>& flags) {
    // Only the proxy's frames: a CONNECT sent again leaves in the write after the read that
    // asked for it, when its stream is already the one awaited.
    if (stream != proxyStreamId || clientCore == nullptr || direct != qel::Http2::direct_t::RECV) return 0;
    const bool ended = flags.count(flag2_t::END_STREAM) != 0;
    const qel::Web::Response& response = proxyHttp.response();
    const uint32_t code = response.code;
    const std::string text = response.message.empty() ? proxyHttp.message(code) : response.message;
    if (frame == qel::Http2::frame_t::HEADERS) {
        if (flags.count(flag2_t::END_HEADERS) != 0) {
            callbacks.call(RESPONSE, proxyStreamId, PROXY_REQUEST, code, text);
            callbacks.call(HEADERS, proxyStreamId, PROXY_REQUEST, code, text, map(proxyHttp.headers()));
            // A 2xx head opens the tunnel; the stream stays open and carries it.
            if (ended || opens(code)) {
                proxyHttp.commit();
                if (!ended || !opens(code)) {
                    if (prepareProxy(stream, bid) != 0) return 0;
                } else {
                    // A 2xx that ends its stream leaves nothing to tunnel through.
                    stopped = true;
                    close(bid);
                }
            }
        }
        if (ended) callbacks.call(END, proxyStreamId, PROXY_REQUEST, direct_t::RECV);
        return 0;
    }
    if (frame != qel::Http2::frame_t::DATA || !ended) return 0;
    proxyHttp.commit();
    if (prepareProxy(stream, bid) != 0) return 0;
    const Buffer& held = proxyHttp.body();
    const std::vector<char> body(held.data(), held.data() + held.size());
    if (!body.empty()) callbacks.call(ENTITY, proxyStreamId, PROXY_REQUEST, code, text, body);
    callbacks.call(COMPLETE, proxyStreamId, PROXY_REQUEST, code, text, body, map(proxyHttp.headers()));
    callbacks.call(END, proxyStreamId, PROXY_REQUEST, direct_t::RECV);
    return 0;
}

int Web2::prepareProxy(int32_t, uint64_t bid) {
    const uint32_t code = proxyHttp.response().code;
    proxyAnswer = code;
    if (opens(code) && proxyHttp.fault() == 0) {
        proxySettled();
        scheme.switchConnect();
        // The target's TLS runs inside the tunnel, never the proxy's session.
        const bool encrypted = enableSSLEvent(scheme.url, bid, scheme.sid);
        if (!tunnel.open(clientCore->tls(), session, proxyStreamId, scheme.url, encrypted)) {
            close(bid);
            return 0;
        }
        if (tunnel.ready()) tunnelConnected(bid, scheme.sid);
        return 1;
    }
    // Anything but a 2xx leaves the tunnel shut; only a challenge is worth another CONNECT.
    if (proxyHttp.auth() != status_t::RETRY || code != PROXY_CHALLENGE) {
        stopped = true;
        close(bid);
        return 0;
    }
    callbacks.call(ERROR, Log::flag_t::CRITICAL, http::error_t::HTTP2_RECV, AUTHORIZATION_FAILED);
    stopped = attemptCount >= config().attempts;
    if (stopped || scheme.proxy.url.empty()) {
        close(bid);
        return 0;
    }
    if (!proxyHttp.is(qel::Http::state_t::ALIVE)) {
        close(bid);
        return 2;
    }
    proxyCounted();
    proxyConnectEvent(bid, scheme.sid);
    return 2;
}

int Web2::tunnelSignal(int32_t stream, const uint8_t* data, uint64_t size) {
    if (tunnel.holds(stream) && !tunnel.receive(data, size)) close(bid);
    return 0;
}

bool Web2::tunnelSend(const char* data, uint64_t size) { return tunnel.send(data, size); }

void Web2::tunnelConnected(uint64_t, uint16_t) {}

void Web2::tunnelRead(const char*, uint64_t) {}

} // namespace qel::client
