#pragma once
// qel::client::Http1: the HTTP/1.1 client. It queues requests for one connection and writes
// one at a time, reads each response through its own message module and judges it: deliver it
// (GOOD), fail it (FAULT, still delivered) or try again (RETRY: a redirect or an answered
// challenge, on this connection when it may stay open, else through a reconnect when the
// REDIRECTS switch is on). A redirect that leaves the first origin takes the credentials off
// the request (Authorization, Cookie, every "*api-key" header and the module's login).
//
// Events of the user registry (events()) for one request answered GOOD, in this order (sid is
// the request's stream id, rid its request id):
//
//   "active"(CONNECT)                                   once per connection: send from here
//   "end"(sid, rid, SEND)                               the request was written
//   "stream"(sid, rid, OPEN)                            the connection's first read, if registered
//   "response"(sid, rid, code, message)                 the status line was read
//   "header"(sid, rid, name, value)                     each header field
//   "headers"(sid, rid, code, message, headers)         the head is whole
//   "chunks"(sid, rid, chunk)                           each body piece (a user "chunking" instead)
//   "answer"(sid, rid, GOOD)                            the verdict on the whole answer
//   "result"(sid, rid)                                  the request leaves the queue
//   "handshake"(sid, rid, HTTP)                         the read that completed the answer
//   "entity"(sid, rid, code, message, body)             the body, when there is one
//   "complete"(sid, rid, code, message, body, headers)  the whole answer
//   "stream"(sid, rid, CLOSE)                           after every whole answer
//   "end"(sid, rid, RECV)                               then the next queued request is written
//
// and otherwise:
//
//   "error"(CRITICAL, RECV, status text)                a FAULT, after "answer"; still delivered
//   "error"(CRITICAL, RECV, "authorization failed")     a 401 or 407 answered again (RETRY)
//   "answer"(RETRY), "stream"(CLOSE)                    a retry, instead of "result" and what
//                                                       follows: the request goes out again on this
//                                                       connection ("end"(SEND)) or after a reconnect
//   "retry"(attempts, target, request)                  on a lent connection: a retry needs a new one
//   "active"(DISCONNECT)                                the connection ended (not closed for a retry)
//
// A message the parser refused (oversize head, bad chunk line, body over the limit, a body cut
// short by the close) is answered FAULT, never delivered, and its connection is closed.
//
// Stream ids come from a counter that only grows, so waiting requests never share one.
//
// A request of the WebSocket agent (with the WEBSOCKET_ENABLE switch) is not queued: the
// connection goes to the embedded WebSocket client, which writes the upgrade and from then on
// owns the connection's bytes until it ends; the WebSocket operations below reach it.

#include "client/web.hpp"
#include "client/websocket1.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>

namespace qel::client {

class Http1 : public Web {
public:
    // Said when a WebSocket request meets a client without the WEBSOCKET_ENABLE switch.
    static constexpr const char* WEBSOCKET_PROHIBITED = "Websocket protocol is prohibited for connection";
    // Said when any request meets a connection that speaks WebSocket already.
    static constexpr const char* WEBSOCKET_ACTIVE = "Websocket protocol is already activated";

    Http1(const Framework* fmk, const Log* log);
    Http1(Core* core, const Framework* fmk, const Log* log);

    // Queues a copy of the request (a request id of 0 becomes a nanosecond stamp in the
    // caller's record) and writes it when nothing waits before it. The stream id, -1 when
    // refused. While a retry is under way the queued request is written again instead.
    int32_t send(Request& request);
    // Streaming: a request head alone; 1 when it was written (or waits to be, in order), -1
    // otherwise.
    int32_t send(const URI::URL& url, qel::Web::method_t method, const headers_t& headers, bool end);
    // Streaming: body bytes, behind the head and the bytes sent before. A plain body is not
    // copied: what the connection's send queue cannot take at once is read in place as the queue
    // drains, so the bytes must stay valid and unchanged until the request is written ("end"
    // with SEND, or unsent() == 0). A coded body (a codec or the payload cipher) is coded and
    // chunk-framed by the module, and held by the client.
    //
    //     client.send(url, qel::Web::method_t::PUT, {{"Content-Length", std::to_string(body.size())}}, false);
    //     client.send(body.data(), body.size(), true);   // `body` outlives the upload
    bool send(const char* data, uint64_t size, bool end);
    // Raw bytes on the connection, behind what waits to be written; what the send queue cannot
    // take at once is copied and written as it drains.
    bool send(const char* data, uint64_t size);
    // Bytes handed to this client that its connection's send queue has not taken yet.
    uint64_t unsent() const noexcept;

    void callback(const Callback& from) override;
    void core(Core* core) override;

    // >>> the WebSocket connection, forwarded to the embedded client
    bool sendMessage(const char* data, uint64_t size, bool text) { return websocket.sendMessage(data, size, text); }
    bool sendMessage(const std::vector<char>& bytes, bool text) { return websocket.sendMessage(bytes, text); }
    void sendError(const ws::Message& reason) { websocket.sendError(reason); }
    void pause() noexcept { websocket.pause(); }
    void subprotocol(const std::string& name) { websocket.subprotocol(name); }
    void subprotocols(const std::vector<std::string>& names) { websocket.subprotocols(names); }
    const std::set<std::string>& subprotocols() const noexcept { return websocket.subprotocols(); }
    void extensions(const WebsocketCore::groups_t& list) { websocket.extensions(list); }
    const WebsocketCore::groups_t& extensions() const noexcept { return websocket.extensions(); }
    // 0 changes nothing.
    void segmentSize(uint64_t size) noexcept {
        if (size != 0) websocket.segmentSize(size);
    }
    // Worker threads of the WebSocket delivery, applied at the next connect; -1 is off.
    void multiThreads(int16_t count, bool on);
    // The payload cipher of the HTTP module, or of the WebSocket connection.
    bool crypted() const;
    agent_t agentNow() const noexcept { return agent; }

    // Requests waiting, the one on the wire first.
    size_t queued() const noexcept { return requests.size(); }

    // >>> a connection lent by an owner
    // The HTTP/2 client serves a connection without HTTP/2 through this client: attach() hands
    // it over, the owner passes on what its core and its ping timer tell of it, and hears back
    // through this client's events: "result" and "answer", and "retry" when a challenge or a
    // move needs a new connection, which only the owner can open. The queue and its attempt
    // count stay across that reconnect; forget() drops them when the owner follows no retry.
    struct Link {
        uint64_t bid = 0;
        uint16_t sid = 0; // the owner's scheme
        Core* core = nullptr;
        URI::URL target;
        // A tunnel on a stream of an HTTP/2 proxy: writes go to `carrier` and a close to
        // `closer` instead of the core.
        std::function<bool(const char*, uint64_t)> carrier;
        std::function<void()> closer;
    };
    // "retry": the attempts the exchange spent, the target and the request to send there
    // (null for a WebSocket, which the application asks for again).
    using retry_event_t = void(uint8_t, const URI::URL&, const Request*);
    static constexpr Callback::Event<retry_event_t> RETRY{"retry"};

    void attach(const Link& link);
    // The owner takes the connection back: no tunnel carries this client's bytes any more.
    void detach();
    // The owner's exchange is over: the queue and its attempts go.
    void forget();
    // The owner leaves its core: the WebSocket's relay leaves it, and its workers stop unless
    // `keepWorkers`; true when they stopped.
    bool leave(bool keepWorkers);
    // What the owner's core tells of the lent connection, and its ping timer's ticks.
    void received(const char* data, uint64_t size) { readEvent(data, size, bid, lentScheme); }
    void written(const char* data, uint64_t size) { writeEvent(data, size, bid, lentScheme); }
    void lost() { disconnectEvent(bid, lentScheme); }
    void tick(uint16_t timerId) { pinging(timerId); }
    // The owner's new connection sends the retry: the request on the wire becomes this one.
    int32_t resend(Request& request);

protected:
    void connectEvent(uint64_t bid, uint16_t sid) override;
    void disconnectEvent(uint64_t bid, uint16_t sid) override;
    void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    void writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    void callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) override;
    void flush() override;
    // The ticks of this client's timer drive the WebSocket's supervision too.
    void pinging(uint16_t timerId) override;
    // The message module takes the settings; new credentials forget the first origin.
    void settingChanged(setting_t what) override;

    // >>> requests
    void submit(const Request& request);
    // Drops the caller's credential headers that must not travel with this request.
    headers_t outgoing(const headers_t& headers) const;
    // The stream id and request id of the request on the wire; (-1, 0) with an empty queue.
    std::pair<int32_t, uint64_t> first() const;

    // >>> responses
    // 0: the connection was closed; 1: go on reading it; 2: the request went out again (or
    // the connection was closed for a retry) and the read ends at once.
    int prepare(int32_t sid, uint64_t bid);
    // The notices after a judged response, and the next request when one waits.
    void completed(int32_t sid, uint64_t rid, uint32_t code);
    // Queues "entity" and "complete" of the response until the read has finished.
    void defer(int32_t sid, uint64_t rid);
    // Closes the connection for a retry or an end; the buffered bytes go with it.
    void drop();
    // Bytes of one read the parser has not taken yet: in the read itself, or in the buffer;
    // with the buffer's clear count when the read began.
    struct Unparsed {
        const char* data;
        uint64_t size;
        uint64_t cleared;
        bool inPlace;
    };
    // Past the bytes the parser took.
    void consumed(Unparsed& rest, uint64_t taken);
    // What a read in place left waits in the buffer for the next read; false (and the
    // connection dropped) past the buffer's cap.
    bool keep(const Unparsed& rest);
    bool redirect(uint64_t bid, uint16_t sid);
    // Hands a 407 of a proxy that reads the requests itself to the proxy's module.
    void challenged();
    // The login is set aside for a target elsewhere, and taken back at the origin.
    void redirected(Request& request, const URI::URL& from, const URI::URL& to) override;
    std::pair<uint32_t, std::string> answered() const override {
        return {module.response().code, module.response().message};
    }
    void credentials(const URI::URL& target);
    // The request leaves the queue: "result", and its exchange's attempts are forgotten.
    void result(int32_t sid);
    // A piece of the answer's body, as the parser read it: kept once in the module's body.
    void piece(std::span<const char> bytes);
    void installChunking();
    // Writes on the connection: the core's, or the carrier's.
    bool transmit(const char* data, uint64_t size);

    // >>> the writer (http1/requests.cpp): the bytes of the requests in the order they go, handed
    // to the node's send queue as far as it takes them, the rest on its "write" and "available"
    // notices. A request's body is never copied here: a run reads the queued request's entity
    // (or a streaming caller's bytes) in place, and shares the request so that it outlives its
    // leaving the queue. One write to the connection that fails ends the request with a logged
    // line and closes the connection.
    struct Run {
        const char* data = nullptr;
        uint64_t size = 0;
        uint64_t at = 0;                      // taken by the node so far
        std::unique_ptr<Buffer> held;         // the bytes, when the run holds them
        std::shared_ptr<const Request> owner; // the request whose entity the run reads
        bool ends = false;                    // the request is written once this run is taken
        int32_t sid = -1;                     // the queued request the run ends ("end" SEND); -1: a streamed one
        uint64_t rid = 0;
    };
    // A run of bytes the writer holds (a head, a chunk, a coded body).
    bool hold(const char* data, uint64_t size);
    void hold(Buffer&& bytes);
    // A run read in place (in the owner's entity, when there is one).
    void view(const char* data, uint64_t size, std::shared_ptr<const Request> owner);
    // The last run queued ends the request: "end"(SEND) when it is taken (sid -1: the streamed
    // request, which sets `stopped`).
    void ending(int32_t sid, uint64_t rid);
    // Hands the runs to the node while its queue takes them. `written`: bytes the "write" notice
    // being handled reports, which the queue still counts. False when a write failed.
    bool pump(uint64_t written = 0);
    // What the connection takes now (sendRoom()).
    uint64_t space(uint64_t written) const;
    // The request's entity is about to be replaced: the runs reading it copy out what they
    // have not written yet.
    void keep(const Request& request);
    // A write failed: said once, the runs dropped, the connection closed.
    void failed(uint64_t taken, uint64_t size);
    // The connection's runs go (it ended, or a new one began).
    void dropRuns();
    // Opens a new connection for a retry; on a lent one the owner does ("retry").
    void reopen();

    // >>> the WebSocket hand-over (http1/websocket.cpp)
    int32_t handOver(Request& request);
    // With REDIRECTS: the WebSocket connection ended for a challenge or a move.
    bool redirectWebsocket(uint64_t bid, uint16_t sid);
    void lendWebsocket();

    bool streamOpened = false;
    bool reading = false; // bytes of a response not complete yet were read
    client::Http module;
    agent_t agent = agent_t::HTTP;
    Callback deferred;
    // Shared with the writer's runs that read an entity, so a request that leaves the queue
    // before its body is written keeps the bytes until then.
    std::map<int32_t, std::shared_ptr<Request>> requests;
    int32_t lastStream = 0;
    uint64_t submitted = 0; // requests written, to see one written from inside the notices
    bool credentialsStashed = false;
    std::string stashedUser;
    std::string stashedPassword;
    Websocket1 websocket;
    URI::URL websocketTarget; // where a move sent the WebSocket exchange
    int16_t threads = -1;
    // A lent connection: the owner's scheme (0 when the connection is this client's own), and
    // where a tunnel's bytes go.
    uint16_t lentScheme = 0;
    std::function<bool(const char*, uint64_t)> carrier;
    std::function<void()> closer;
    std::deque<Run> runs;
    uint64_t dropped = 0; // times the runs were dropped: a write that ended the connection shows
    bool pumping = false;
};

} // namespace qel::client
