#pragma once
// qel::client::Http2: the web client of the request facade. A connection on which TLS
// negotiation did not select HTTP/2 is served, on the same connection, by an embedded HTTP/1.1
// client (`fallback`) that this client drives: it lends it its connection, core and target,
// passes it the bytes read and the write notices, and hands it each request. For every request
// sent it keeps a worker record and a copy of the request under the stream id, so that a retry
// through a reconnect sends the stored, rewritten request again (update()) even when the
// application sends its original one from "active" CONNECT.
//
// This build has no HTTP/2 session yet: every connection takes the fallback. WebSocket
// requests are refused with "Websocket protocol is prohibited for connection" and a close.
//
// Names stored in this client's registry that the fallback raises itself ("response",
// "complete", "error", ...) reach it through the registry's observer; "answer" and "result"
// come back from it through this client, which keeps its records in step first.

#include "client/http1.hpp"

#include <map>
#include <memory>
#include <unordered_map>

namespace qel::client {

class Http2 : public Web {
public:
    // One record per request stream.
    struct Worker {
        uint64_t id = 0;     // request id of the stream's request
        bool resend = false; // a reconnect repeats the stored request
        agent_t agent = agent_t::HTTP;
        Engine::proto_t proto = Engine::proto_t::HTTP1_1;
    };

    Http2(const Framework* fmk, const Log* log);
    Http2(Core* core, const Framework* fmk, const Log* log);

    // Sends the request (a request id of 0 is filled in, a retry rewrites the caller's record
    // from the stored one); the stream id, or a negative value when nothing was sent.
    int32_t send(Request& request);
    int32_t send(int32_t sid, const URI::URL& url, qel::Web::method_t method, const headers_t& headers, bool end);
    bool send(int32_t sid, const char* data, uint64_t size, bool end);
    bool send(const char* data, uint64_t size);
    // Rewrites the request from the stored one of a stream waiting for its resend; that
    // stream's id, or -1 when none waits.
    int32_t update(Request& request);

    void callback(const Callback& from) override;
    void core(Core* core) override;
    void mode(const std::set<flag_t>& flags) override;
    void chunk(uint64_t size) override;
    void user(const std::string& login, const std::string& password) override;
    void authType(Authorization::type_t type, Authorization::hash_t hash) override;
    void userAgent(const std::string& text) override;
    void ident(const std::string& id, const std::string& name, const std::string& version) override;
    void authTypeProxy(Authorization::type_t type, Authorization::hash_t hash) override;
    // Also the fallback's, which writes requests to a proxy that reads them itself.
    void proxy(const std::string& uri, qel::Scheme::family_t family) override;
    void proxy(Scheme::work_t work) override;
    void encryption(bool mode) override;
    void encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) override;
    void waitPong(uint16_t) override {}
    void pingInterval(uint16_t seconds) override { pingPeriod = uint32_t{seconds} * 1000; }

    // Open request streams.
    size_t streams() const noexcept { return workers.size(); }

protected:
    void connectEvent(uint64_t bid, uint16_t sid) override;
    void disconnectEvent(uint64_t bid, uint16_t sid) override;
    void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    void writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    void callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) override;
    void flush() override;
    // Without HTTP/2 there is nothing to ping.
    void pinging(uint16_t) override {}

    // The fallback has just taken the close and kept its queue to follow a retry: the stored
    // request of the stream follows it on a new connection.
    bool redirect(uint64_t bid, uint16_t sid);
    // Bound on the fallback's "result" and "answer".
    void result(int32_t sid, uint64_t rid);
    void answer(int32_t sid, uint64_t rid, qel::Http::status_t status);
    // Drops the records of a stream.
    void forget(int32_t sid);

    Http1 fallback;
    std::unordered_map<std::string, std::string> urlMap;
    std::map<int32_t, std::unique_ptr<Worker>> workers;
    std::map<int32_t, std::unique_ptr<Request>> requests;
};

} // namespace qel::client
