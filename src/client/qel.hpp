#pragma once
// qel::client::QEL: the synchronous request facade. It owns a URL codec, a name resolver (which
// becomes the core's) and one web client, and offers one blocking call per HTTP method: the
// call points the client at the URL's origin, runs the core's loop in the calling thread until
// the response is complete or the connection is lost, and returns the body (HEAD, TRACE and
// OPTIONS: the headers). Every failure - no address, no connection, a refused certificate, a
// silent peer, a broken answer - ends the loop too, with an empty result; nothing is thrown.
//
//     qel::client::Core core(&fmk, &log);
//     qel::client::QEL facade(&core, &fmk, &log);     // destroy it before the core
//     facade.mode({qel::client::Web::flag_t::NOT_INFO});
//     facade.waitTimeDetect(15, 15, 10);
//     std::vector<char> body = facade.GET(uri.parse("https://example.test/a"), headers);
//
// A final status above 299 logs one warning ("Request failed: 404 Not Found") and still returns
// the body; each redirect followed on the way logs an info line. The facade stops its core to end a request, so never pass NOT_STOP to mode(). One
// request at a time, never from inside the client's own callbacks. A request that has not
// ended within its deadline (deadline(); by default the sum of the read, write and connect
// timeouts) is given up with a warning and returns empty, however the peer trickles.

#include "client/http2.hpp"
#include "net/dns.hpp"

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::client {

class QEL {
public:
    using headers_t = Web::headers_t;
    using form_t = std::unordered_multimap<std::string, std::string>;
    using method_t = qel::Web::method_t;

    QEL(Core* core, const Framework* fmk, const Log* log);

    // The synchronous request: `headers` carries the request headers in and, when the answer
    // has headers, the response headers out; `result` takes the response body.
    void REQUEST(method_t method, const URI::URL& url, const char* data, uint64_t size, headers_t& headers,
                 std::vector<char>& result);
    // The body goes out of `entity`; a non-empty answer body replaces it.
    void REQUEST(method_t method, const URI::URL& url, std::vector<char>& entity, headers_t& headers);

    // The wrappers never change the caller's header map.
    std::vector<char> GET(const URI::URL& url, const headers_t& headers);
    std::vector<char> DEL(const URI::URL& url, const headers_t& headers);
    std::vector<char> PUT(const URI::URL& url, const std::vector<char>& body, const headers_t& headers);
    std::vector<char> PUT(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers);
    std::vector<char> PUT(const URI::URL& url, const form_t& form, const headers_t& headers);
    std::vector<char> POST(const URI::URL& url, const std::vector<char>& body, const headers_t& headers);
    std::vector<char> POST(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers);
    std::vector<char> POST(const URI::URL& url, const form_t& form, const headers_t& headers);
    std::vector<char> PATCH(const URI::URL& url, const std::vector<char>& body, const headers_t& headers);
    std::vector<char> PATCH(const URI::URL& url, const char* data, uint64_t size, const headers_t& headers);
    std::vector<char> PATCH(const URI::URL& url, const form_t& form, const headers_t& headers);
    // The response headers, or the caller's when the answer had none.
    headers_t HEAD(const URI::URL& url, const headers_t& headers);
    headers_t TRACE(const URI::URL& url, const headers_t& headers);
    headers_t OPTIONS(const URI::URL& url, const headers_t& headers);

    // >>> codecs, target and resolver
    // Empty: ZSTD, BR, GZIP, DEFLATE.
    void compressors(const std::vector<qel::Http::compressor_t>& list);
    void init(const std::string& dest, const std::vector<qel::Http::compressor_t>& list);
    void network(const std::vector<std::string>& addresses, const std::vector<std::string>& servers,
                 Scheme::family_t family);
    void hosts(const std::string& file);
    bool flushDNS();
    void timeoutDNS(uint8_t seconds);
    void prefixDNS(const std::string& prefix);
    void clearDNSBlackList(const std::string& domain);
    void delInDNSBlackList(const std::string& domain, const std::string& ip);
    void setToDNSBlackList(const std::string& domain, const std::string& ip);

    // >>> forwards to the web client
    Engine::proto_t proto() const { return web.proto(); }
    void open() { web.open(); }
    void reset() { web.reset(); }
    void start() { web.start(); }
    void stop() { web.stop(); }
    void bandwidth(const std::string& read, const std::string& write) { web.bandwidth(read, write); }
    void attempts(uint8_t count) { web.attempts(count); }
    void keepAlive(int count, int idle, int interval) { web.keepAlive(count, idle, interval); }
    bool cork(Engine::mode_t mode) { return web.cork(mode); }
    bool nodelay(Engine::mode_t mode) { return web.nodelay(mode); }
    void waitMessage(uint16_t seconds) { web.waitMessage(seconds); }
    void waitTimeDetect(uint16_t read, uint16_t write, uint16_t connect) { web.waitTimeDetect(read, write, connect); }
    // Seconds one request may take from start to end; 0: the sum of the three timeouts.
    void deadline(uint32_t seconds) noexcept { deadlineSeconds = seconds; }
    int32_t send(Web::Request& request) { return web.send(request); }
    bool send(const char* data, uint64_t size) { return web.send(data, size); }
    bool send(int32_t sid, const char* data, uint64_t size, bool end) { return web.send(sid, data, size, end); }
    int32_t send(int32_t sid, const URI::URL& url, method_t method, const headers_t& headers, bool end) {
        return web.send(sid, url, method, headers, end);
    }
    // The raw HTTP/2 forms: -1 or false on a connection without HTTP/2.
    int32_t send2(int32_t sid, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag) {
        return web.send2(sid, fields, flag);
    }
    bool send2(int32_t sid, const char* data, uint64_t size, qel::Http2::flag_t flag) {
        return web.send2(sid, data, size, flag);
    }
    void callback(const Callback& registry) { web.callback(registry); }
    void mode(const std::set<Web::flag_t>& flags) { web.mode(flags); }
    void chunk(uint64_t size) { web.chunk(size); }
    void user(const std::string& login, const std::string& password) { web.user(login, password); }
    void userAgent(const std::string& text) { web.userAgent(text); }
    void ident(const std::string& id, const std::string& name, const std::string& version) {
        web.ident(id, name, version);
    }
    void encryption(bool mode) { web.encryption(mode); }
    void encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
        web.encryption(password, salt, kind);
    }
    void authType(Authorization::type_t type, Authorization::hash_t hash) { web.authType(type, hash); }
    void authTypeProxy(Authorization::type_t type, Authorization::hash_t hash) { web.authTypeProxy(type, hash); }
    // The proxy of every later request, e.g. "socks5://user:secret@127.0.0.1:1080", then ALLOW.
    void proxy(const std::string& uri, qel::Scheme::family_t family) { web.proxy(uri, family); }
    void proxy(Scheme::work_t work) { web.proxy(work); }
    void waitPong(uint16_t seconds) { web.waitPong(seconds); }
    // The SETTINGS of the next HTTP/2 connection.
    void settings(const Web2::settings_map_t& map) { web.settings(map); }
    void pingInterval(uint16_t seconds) { web.pingInterval(seconds); }

    // >>> the WebSocket connection of a request of the WebSocket agent (send(), WEBSOCKET_ENABLE)
    bool sendMessage(const char* data, uint64_t size, bool text) { return web.sendMessage(data, size, text); }
    bool sendMessage(const std::vector<char>& bytes, bool text) { return web.sendMessage(bytes, text); }
    void sendError(const ws::Message& reason) { web.sendError(reason); }
    void pause() { web.pause(); }
    void subprotocol(const std::string& name) { web.subprotocol(name); }
    void subprotocols(const std::vector<std::string>& names) { web.subprotocols(names); }
    const std::set<std::string>& subprotocols() const { return web.subprotocols(); }
    void extensions(const WebsocketCore::groups_t& list) { web.extensions(list); }
    const WebsocketCore::groups_t& extensions() const { return web.extensions(); }
    void segmentSize(uint64_t size) { web.segmentSize(size); }
    // Worker threads for the messages, from the next connect; a negative count is off.
    void multiThreads(int16_t count, bool on) { web.multiThreads(count, on); }
    bool crypted(int32_t sid) const { return web.crypted(sid); }

private:
    std::vector<char> withBody(method_t method, const URI::URL& url, const char* data, uint64_t size,
                               const headers_t& headers);
    std::vector<char> withForm(method_t method, const URI::URL& url, const form_t& form, const headers_t& headers);
    headers_t headersOf(method_t method, const URI::URL& url, const headers_t& headers);

    URI uri;
    DNS dns;
    Http2 web;
    uint32_t deadlineSeconds = 0;
    const Framework* fmk;
    const Log* log;
    Core* clientCore;
};

} // namespace qel::client
