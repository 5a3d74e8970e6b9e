// The client base's proxy side: the proxy from a URI, the SOCKS5 handshake and the HTTP
// CONNECT exchange on the first leg of a proxied connection, its verdict and challenge
// retries, and the headers of requests that the proxy itself reads.
#include "client/web.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <iterator>

namespace qel::client {

namespace {

using proxyType_t = Scheme::proxyType_t;
using status_t = qel::Http::status_t;

// The proxy kinds a URI names, its scheme compared ignoring case.
struct ProxyScheme {
    const char* name;
    proxyType_t type;
};
constexpr ProxyScheme PROXY_SCHEMES[] = {
    {"socks5", proxyType_t::SOCKS5},
    {"http", proxyType_t::HTTP},
    {"https", proxyType_t::HTTPS},
};

// Proxy exchanges are raised under this stream and request id.
constexpr int32_t PROXY_STREAM = 1;
constexpr uint64_t PROXY_REQUEST = 0;
constexpr uint32_t PROXY_CHALLENGE = 407;

bool opens(uint32_t code) { return code >= 200 && code < 300; }

// A proxy exchange that ends without a tunnel says why, in the log and to the user.
void failed(const Log* log, const Callback& events, const std::string& text) {
    log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    events.call(Web::ERROR, Log::flag_t::CRITICAL, http::error_t::RECV, text);
}

} // namespace

void Web::proxy(const std::string& text, qel::Scheme::family_t family) {
    record->proxyUri = text;
    record->proxyFamily = family;
    changed(setting_t::PROXY);
}

void Web::proxy(Scheme::work_t work) {
    record->proxyWork = work;
    changed(setting_t::PROXY_WORK);
}

void Web::proxyApply() {
    proxyEnabled = !record->proxyUri.empty();
    if (!proxyEnabled) return;
    auto& held = scheme.proxy;
    held.family = record->proxyFamily;
    held.url = uri.parse(record->proxyUri);
    if (held.url.empty()) return;
    const auto found = std::find_if(std::begin(PROXY_SCHEMES), std::end(PROXY_SCHEMES), [&](const ProxyScheme& entry) {
        return fmk->compare(held.url.scheme, entry.name);
    });
    if (found == std::end(PROXY_SCHEMES)) return;
    held.type = found->type;
    const bool login = !held.url.user.empty() && !held.url.pass.empty();
    if (!login) return;
    if (held.type == proxyType_t::SOCKS5)
        held.socks5.user(held.url.user, held.url.pass);
    else
        proxyHttp.user(held.url.user, held.url.pass);
}

void Web::proxyWorkApply() {
    if (scheme.proxy.type != proxyType_t::NONE)
        scheme.activateProxy(record->proxyWork);
    else
        scheme.proxy.mode = false;
}

bool Web::proxyDirect(const URI::URL& target) const {
    const proxyType_t type = scheme.proxy.type;
    if (!proxyEnabled || !scheme.proxy.mode || record->connectMethod) return false;
    if (type != proxyType_t::HTTP && type != proxyType_t::HTTPS) return false;
    // An encrypted target is never written to a proxy: it always goes through a tunnel.
    return !fmk->compare(target.scheme, "https") && !fmk->compare(target.scheme, "wss");
}

void Web::proxyHeaders(qel::Http& module, const qel::Web::Request& record) const {
    const bool direct = proxyDirect(record.url);
    module.precise(direct);
    module.absolute(direct);
    // The proxy's headers go only to a proxy that reads this very request, never through a tunnel.
    if (!direct) return;
    const std::string value = proxyHttp.auth(qel::Http::process_t::REQUEST, record);
    if (!value.empty()) module.header("Proxy-Authorization", value);
    if (!module.is(qel::Http::suite_t::HEADER, "proxy-connection"))
        module.header("Proxy-Connection", proxyHttp.is(qel::Http::state_t::ALIVE) ? "keep-alive" : "close");
}

void Web::proxyConnectEvent(uint64_t bid, uint16_t sid) {
    if (bid == 0 || sid == 0 || clientCore == nullptr) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::OPEN, event_t::READ_PROXY, event_t::CONNECT_PROXY}, event_t::CONNECT_PROXY)) return;
    this->bid = bid;
    buffer.clear();
    proxyExchange = true;
    proxyReading = false;
    switch (scheme.proxy.type) {
    case proxyType_t::SOCKS5: {
        client::Socks5& socks = scheme.proxy.socks5;
        socks.reset();
        socks.url(scheme.url);
        socks.parse(nullptr, 0);
        socksStep(bid);
        return;
    }
    case proxyType_t::HTTP:
    case proxyType_t::HTTPS: {
        if (proxyDirect(scheme.url)) {
            // The proxy reads the requests itself, on this connection.
            proxyExchange = false;
            if (scheme.proxy.type == proxyType_t::HTTPS)
                scheme.switchConnect();
            else
                clientCore->switchProxy(bid);
            connectEvent(bid, sid);
            return;
        }
        proxyHttp.reset();
        proxyHttp.clear();
        proxyLogin();
        const qel::Web::Request record(qel::Web::method_t::CONNECT, scheme.url);
        const Buffer head = proxyHttp.proxy(record);
        if (head.empty() || !clientCore->send(head.data(), head.size(), bid)) clientCore->close(bid);
        return;
    }
    default:
        proxyExchange = false;
        clientCore->close(bid);
    }
}

void Web::socksStep(uint64_t bid) {
    const std::vector<uint8_t>& message = scheme.proxy.socks5.get();
    if (message.empty()) return;
    buffer.clear();
    if (!clientCore->send(reinterpret_cast<const char*>(message.data()), message.size(), bid)) clientCore->close(bid);
}

void Web::proxyReadEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) {
    if (data == nullptr || size == 0 || bid == 0 || sid == 0 || clientCore == nullptr) return;
    guard_t guard(&handlerStack);
    if (!guard.access({event_t::CONNECT_PROXY, event_t::READ_PROXY}, event_t::READ_PROXY)) return;
    // The buffer's cap bounds a proxy that never ends its reply.
    if (!buffer.push(data, size)) {
        buffer.clear();
        clientCore->close(bid);
        return;
    }
    switch (scheme.proxy.type) {
    case proxyType_t::SOCKS5: {
        client::Socks5& socks = scheme.proxy.socks5;
        if (socks.is(Socks5::state_t::END)) return;
        socks.parse(buffer.data(), buffer.size());
        if (!socks.get().empty()) return socksStep(bid);
        // A reply cut short is bounded by the read timeout.
        if (!socks.is(Socks5::state_t::END)) return clientCore->waitAnswer(bid);
        buffer.clear();
        if (socks.is(Socks5::state_t::CONNECTED)) return proxyOpen(bid, sid);
        proxyExchange = false;
        stopped = true;
        const uint8_t code = socks.code();
        const std::string why = socks.message(code);
        failed(log, callbacks,
               why.empty() ? fmk->format("SOCKS5 proxy: reply %u", static_cast<unsigned>(code))
                           : "SOCKS5 proxy: " + why);
        callbacks.call(RESPONSE, PROXY_STREAM, PROXY_REQUEST, code, why);
        clientCore->close(bid);
        return;
    }
    case proxyType_t::HTTP:
    case proxyType_t::HTTPS:
        while (started && !buffer.empty()) {
            const uint64_t taken = proxyHttp.parse(buffer.data(), buffer.size());
            // A reply refused before its head is complete has its verdict now.
            if (taken == 0 && !proxyHttp.is(qel::Http::state_t::END)) break;
            proxyReading = true;
            buffer.erase(taken);
            // A 2xx ends at its blank line: what follows is the tunnel's.
            if (proxyHttp.is(qel::Http::state_t::END)) return proxyVerdict(bid, sid);
        }
        // The reply is not whole: each silence in it is bounded by the read timeout.
        if (started) clientCore->waitAnswer(bid);
        return;
    default:
        clientCore->close(bid);
    }
}

void Web::proxyVerdict(uint64_t bid, uint16_t sid) {
    proxyReading = false;
    // A TLS server never speaks first: bytes behind the 2xx are no TLS.
    const bool spoke = !buffer.empty();
    buffer.clear();
    const uint32_t code = proxyHttp.response().code;
    proxyAnswer = code;
    const bool tunnel = opens(code) && proxyHttp.fault() == 0;
    status_t verdict = tunnel ? status_t::GOOD : proxyHttp.auth();
    // Anything but a 2xx leaves the tunnel shut, whatever the module thinks of it.
    if (!tunnel && verdict == status_t::GOOD) verdict = status_t::FAULT;
    callbacks.call(ANSWER, PROXY_STREAM, PROXY_REQUEST, verdict);
    if (tunnel && spoke && enableSSLEvent(scheme.url, bid, sid)) {
        proxyExchange = false;
        stopped = true;
        failed(log, callbacks, "TLS handshake failed: the tunnel sent bytes that are no TLS");
        clientCore->close(bid);
        return;
    }
    if (tunnel) return proxyOpen(bid, sid);

    const bool alive = clientCore->has(bid) && proxyHttp.is(qel::Http::state_t::ALIVE);
    if (verdict == status_t::RETRY && code == PROXY_CHALLENGE && !scheme.proxy.url.empty() &&
        attemptCount < record->attempts && (alive || record->redirects)) {
        proxyCounted();
        // The module holds the challenge now: the next CONNECT answers it.
        if (alive) return proxyConnectEvent(bid, sid);
        proxyRetry = true;
        if (clientCore->has(bid)) clientCore->close(bid);
        return;
    }
    stopped = true;
    proxyReport(bid);
}

void Web::proxyLogin() {
    // The retries are bounded by the attempt limit, not by the module's count of challenges.
    const URI::URL& url = scheme.proxy.url;
    if (!url.user.empty() && !url.pass.empty()) proxyHttp.user(url.user, url.pass);
}

void Web::proxyCounted() {
    ++attemptCount;
    ++proxyAttempts;
}

void Web::proxySettled() {
    proxyExchange = false;
    attemptCount = static_cast<uint8_t>(attemptCount - std::min(attemptCount, proxyAttempts));
    proxyAttempts = 0;
}

void Web::proxyOpen(uint64_t bid, uint16_t) {
    proxySettled();
    buffer.clear();
    // Through an HTTPS proxy the target's TLS runs inside the proxy's.
    clientCore->switchProxy(bid, true);
}

void Web::proxyReport(uint64_t bid) {
    proxyExchange = false;
    proxyAttempts = 0;
    const qel::Web::Response& response = proxyHttp.response();
    const uint32_t code = response.code;
    const std::string text = response.message.empty() ? proxyHttp.message(code) : response.message;
    const headers_t headers = map(proxyHttp.headers());
    const Buffer& held = proxyHttp.body();
    const std::vector<char> body(held.data(), held.data() + held.size());
    callbacks.call(STREAM, PROXY_STREAM, PROXY_REQUEST, mode_t::CLOSE);
    callbacks.call(RESPONSE, PROXY_STREAM, PROXY_REQUEST, code, text);
    callbacks.call(HEADERS, PROXY_STREAM, PROXY_REQUEST, code, text, headers);
    if (!body.empty()) callbacks.call(ENTITY, PROXY_STREAM, PROXY_REQUEST, code, text, body);
    callbacks.call(COMPLETE, PROXY_STREAM, PROXY_REQUEST, code, text, body, headers);
    if (clientCore->has(bid)) clientCore->close(bid);
}

bool Web::proxyDisconnect(uint64_t bid, uint16_t) {
    if (proxyRetry) {
        proxyRetry = false;
        proxyExchange = false;
        buffer.clear();
        open();
        return true;
    }
    if (!proxyExchange) return false;
    // A reply that runs until the close is whole now, and judged without a connection.
    const bool judge = proxyReading && !proxyHttp.is(qel::Http::state_t::END);
    proxyExchange = false;
    proxyReading = false;
    if (judge && clientCore != nullptr) proxyHttp.finish();
    if (!judge || clientCore == nullptr || !proxyHttp.is(qel::Http::state_t::END)) {
        failed(log, callbacks, "Connection closed before the proxy opened the tunnel");
        return false;
    }
    proxyVerdict(bid, 0);
    if (!proxyRetry) return false;
    proxyRetry = false;
    open();
    return true;
}

} // namespace qel::client
