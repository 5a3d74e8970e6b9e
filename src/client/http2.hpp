#pragma once
// qel::client::Http2: the web client of the request facade. On a connection whose TLS
// negotiation selected "h2" it runs every request on a stream of its HTTP/2 session; any other
// connection is served, on the same connection, by an embedded HTTP/1.1 client (`fallback`):
// this client hands it the connection in one call (attach), passes it the bytes read and the
// write notices and each request, and hears back through its events ("result", "answer",
// "retry"). Every branch asks the session whether it is set up, so the choice is made per
// connection.
//
// For every request sent it keeps a worker record (the stream's message module, its deferred
// notices) and a copy of the request under the stream id, so that a retry sends the stored,
// rewritten request again (update()), on a new stream of the same connection or through a
// reconnect, even when the application sends its original one from "active" CONNECT. A
// redirect that leaves the first origin drops Authorization, Cookie and "*api-key" headers and
// the stream credentials, as the HTTP/1.1 client does.
//
// Events of the user registry (events()) for one HTTP/2 request answered GOOD, in this order
// (sid is the request's stream, rid its request id):
//
//   "active"(CONNECT)                                   once per connection: send from here
//   "end"(sid, rid, SEND)                               a last frame written after send() returned
//   "stream"(sid, rid, OPEN)                            the answer's ":status" field
//   "header"(sid, rid, name, value)                     each field
//   "response"(sid, rid, code, message)                 the head (HEADERS with END_HEADERS) ...
//   "headers"(sid, rid, code, message, headers)         ... is whole
//   "chunks"(sid, rid, chunk)                           each DATA piece (a user "chunking" instead)
//   "answer"(sid, rid, GOOD)                            the verdict, on the frame with END_STREAM
//   "handshake"(sid, rid, HTTP)                         the answer is whole
//   "entity"(sid, rid, code, message, body)             the body, when there is one
//   "complete"(sid, rid, code, message, body, headers)  the whole answer
//   "result"(sid, rid)                                  the stream's records go
//   "end"(sid, rid, RECV)
//   "stream"(sid, 0, CLOSE)                             the session closed the stream
//
// An answer without body (HEADERS with END_STREAM) gives "handshake" before "response" and is
// judged before it is delivered: a retried one delivers nothing. An interim 1xx block is
// skipped whole. Further:
//
//   "error"(CRITICAL, HTTP2_RECV, status text)          a FAULT, after "answer"; still delivered
//   "error"(CRITICAL, HTTP2_RECV, "authorization failed")  a 401 answered again (RETRY)
//   "redirect"(old sid, new sid)                        a retry or a WebSocket took another stream
//   "request"(sid, rid, method, url)                    a push promise's request line ...
//   "push"(sid, rid, method, url, headers)              ... and its fields
//   "origin"(origins), "altsvc"(origin, field)          the server's ORIGIN and ALTSVC frames
//   "active"(DISCONNECT)                                the connection ended (not closed for a retry)
//
// On a connection without HTTP/2 the fallback raises the HTTP/1.1 client's events itself.
//
// A WebSocket request (with WEBSOCKET_ENABLE, else refused with a close) goes, on an HTTP/2
// session, to the embedded WebSocket client as an extended CONNECT stream of this session (the
// request record gains ":protocol" "websocket") once the server's first SETTINGS enable it; on
// a connection without HTTP/2 to the fallback's WebSocket client (inside an HTTP/2 proxy's
// tunnel too). The stream a retry leaves is ended as a finished request's. One WebSocket at a
// time: a second request is refused. A challenge or a move within the origin is asked again on a new
// stream (the stream's records follow it, and "redirect" tells the old and the new id); one that
// needs a new connection (REDIRECTS) sends the stored request there, its credentials dropped
// when it leaves the origin. The records go with the stream's end. A server that does not
// enable the extended CONNECT gets the request once more on a connection offering only HTTP/1.1.
//
// Names stored in this client's registry that the fallback raises itself ("response",
// "complete", "error", ...) reach it through the registry's observer; "answer" and "result"
// come back from it through this client, which keeps its records in step first.

#include "client/http1.hpp"
#include "client/web2.hpp"
#include "client/websocket2.hpp"

#include <map>
#include <memory>
#include <unordered_map>

namespace qel::client {

class Http2 : public Web2, private Websocket1::Carrier {
public:
    using push_event_t = void(int32_t, uint64_t, qel::Web::method_t, const std::string&, const headers_t&);
    using request_event_t = void(int32_t, uint64_t, qel::Web::method_t, const std::string&);
    // A push promise: its fields, and its request line.
    static constexpr Callback::Event<push_event_t> PUSH{"push"};
    static constexpr Callback::Event<request_event_t> REQUEST{"request"};

    // One record per request stream.
    struct Worker {
        Worker(const Framework* fmk, const Log* log)
            : module(fmk, log), deferred(log), answer(fmk, log), kept(fmk, log) {
            // Bound once: each response only fills the answer.
            deferred.on(DEFERRED_ENTITY, [this] { answer.entityNotice(); });
            deferred.on(DEFERRED_COMPLETE, [this] { answer.completeNotice(); });
        }

        uint64_t id = 0;        // request id of the stream's request
        bool resend = false;    // a RETRY left the stored request to be sent again
        bool interim = false;   // the header block running is a 1xx one
        uint16_t interims = 0;  // 1xx blocks of this response so far
        bool opened = false;    // "stream" OPEN went out for this response
        bool headed = false;    // "response" went out: a later block holds trailers
        qel::Web::Request sent; // what went out, against which a Location resolves; the final head takes it
        client::Http module;    // the response (or a promise's request) as it arrives
        Callback deferred;      // "entity" and "complete", run at the completion
        Answer answer;          // what they give
        // The storage of the worker's last body, emptied, for the next one to be received
        // into: memory already resident, which freeing and allocating again would not be.
        Buffer kept;
        agent_t agent = agent_t::HTTP;
        Engine::proto_t proto = Engine::proto_t::HTTP1_1;
    };

    Http2(const Framework* fmk, const Log* log);
    Http2(Core* core, const Framework* fmk, const Log* log);
    ~Http2() override;

    // Sends the request (a request id of 0 is filled in, a retry rewrites the caller's record
    // from the stored one); the stream id, or a negative value when nothing was sent. A
    // WebSocket's extended CONNECT waits for the server's first SETTINGS: the answer is then the
    // stream it is to open ("redirect" tells another if a stream took that one meanwhile).
    int32_t send(Request& request);
    // Streaming: HEADERS alone (END_STREAM when `end`), or the HTTP/1.1 head.
    int32_t send(int32_t sid, const URI::URL& url, qel::Web::method_t method, const headers_t& headers, bool end);
    // Streaming: body bytes as pieces of the module (END_STREAM on the last when `end`).
    bool send(int32_t sid, const char* data, uint64_t size, bool end);
    // Raw bytes on the connection.
    bool send(const char* data, uint64_t size);
    // The HTTP/2 forms only: -1 or false without a session.
    int32_t send2(int32_t sid, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag);
    bool send2(int32_t sid, const char* data, uint64_t size, qel::Http2::flag_t flag);
    // Rewrites the request from the stored one of a stream waiting for its resend; that
    // stream's id, or -1 when none waits.
    int32_t update(Request& request);

    void callback(const Callback& from) override;
    void core(Core* core) override;

    // >>> the WebSocket connection: the stream's client on HTTP/2, else the fallback's.
    // Sending and pausing need a WebSocket stream (false or nothing without one).
    bool sendMessage(const char* data, uint64_t size, bool text);
    bool sendMessage(const std::vector<char>& bytes, bool text);
    void sendError(const ws::Message& reason);
    void pause() noexcept;
    void subprotocol(const std::string& name);
    void subprotocols(const std::vector<std::string>& names);
    const std::set<std::string>& subprotocols() const noexcept { return websocket.subprotocols(); }
    void extensions(const WebsocketCore::groups_t& list);
    const WebsocketCore::groups_t& extensions() const noexcept { return websocket.extensions(); }
    // 0 is ignored.
    void segmentSize(uint64_t size);
    // Applied at the next connect.
    void multiThreads(int16_t count, bool on);
    // Whether the payload cipher is on for the stream's request or WebSocket.
    bool crypted(int32_t sid) const;

    // Open request streams.
    size_t streams() const noexcept { return workers.size(); }

protected:
    // The tunnel on an HTTP/2 proxy's stream stands: the fallback serves the target through it.
    void tunnelConnected(uint64_t bid, uint16_t sid) override;
    void tunnelRead(const char* data, uint64_t size) override;
    void connectEvent(uint64_t bid, uint16_t sid) override;
    void disconnectEvent(uint64_t bid, uint16_t sid) override;
    void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    void writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    void callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) override;
    void flush() override;
    void pinging(uint16_t timerId) override;
    // The module of the HTTP/2 heads takes the settings; the stream modules take them in
    // configure().
    void settingChanged(setting_t what) override;

    // >>> requests
    // What a send may run within: a read's handlers or "active" CONNECT. Built once, not at
    // every send.
    static inline const std::set<event_t> SENDING{event_t::READ, event_t::CONNECT};
    // Each sets `old` to the stream whose stored request it sent again, or -1.
    int32_t sendFallback(Request& request, int32_t& old);
    int32_t sendStream(Request& request, int32_t& old);
    int32_t sendWebsocket(Request& request);
    // The WebSocket client takes the connection, the core and the session handle; and loses the handle.
    void share(uint64_t bid);
    void unshare();
    // The WebSocket stream's frames go through this client's session, which owns the stream's queues.
    int32_t connectStream(const std::vector<std::pair<std::string, std::string>>& fields) override;
    bool carry(const char* data, uint64_t size, bool last) override;
    bool endStream(int32_t stream) override;
    void shut(uint64_t bid) override;
    // The first WebSocket worker, or null; whether a stream's worker carries a WebSocket.
    Worker* websocketWorker() const;
    static bool websocketOn(int32_t sid, const Worker& worker);
    // The stream the WebSocket client holds on this session, with or without its records.
    bool ownWebsocketStream(int32_t sid) const;
    bool overStream() const;
    // The stored request and the worker of a stream just sent.
    void records(int32_t stream, const Request& request, int32_t old);
    // The scheme's target takes the request's URL; the record of what goes out, built in the
    // module's own so that each request's texts fill the storage the last one's left.
    const qel::Web::Request& outgoing(qel::Web::method_t method, const URI::URL& url);
    // A request written to an HTTP proxy itself carries the proxy's credentials.
    void proxyAuthorization(const qel::Web::Request& record);
    // The worker module takes the client's request settings.
    void configure(client::Http& module);

    // >>> session signals and the verdict
    int frameSignal(int32_t sid, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                    const std::set<qel::Http2::flag_t>& flags) override;
    int chunkSignal(int32_t sid, const uint8_t* data, uint64_t size) override;
    int beginSignal(int32_t sid) override;
    int closedSignal(int32_t sid, qel::Http2::error_t error) override;
    int headerSignal(int32_t sid, const std::string& name, const std::string& value) override;
    int prepare(int32_t sid, uint64_t bid) override;
    int received(int32_t sid, Worker& worker, qel::Http2::frame_t frame, const std::set<qel::Http2::flag_t>& flags);
    int headersReceived(int32_t sid, Worker& worker, const std::set<qel::Http2::flag_t>& flags);
    // An announced trailer that has not come: true; at the stream's end it is reported and the
    // stream ends undelivered. With all present the announcement is taken off.
    bool missing(int32_t sid, Worker& worker, bool ends);
    // The deferred notices, "result" and "end" of a judged response.
    void completion(int32_t sid, bool handshake);
    void defer(int32_t sid, Worker& worker);
    // A stream's body outgrew the bound: answered FAULT, forgotten, the connection closed.
    void overflow(int32_t sid, Worker& worker);

    // >>> retries
    // After a close that a retry asked for: true when the stored request follows on a new
    // connection.
    bool redirect(uint64_t bid, uint16_t sid);
    // The answer a redirect follows, for its info line.
    std::pair<uint32_t, std::string> answered() const override { return following; }
    // The fallback has just taken the close and kept its queue to follow a retry.
    bool redirectFallback(Worker& worker, int32_t sid);
    // Bound on the fallback's "result" and "answer", and on the WebSocket client's "answer".
    void result(int32_t sid, uint64_t rid);
    // Bound on the fallback's "retry": kept until this client's disconnect decides on it.
    void retried(uint8_t attempts, const URI::URL& target, const Request* request);
    void answer(int32_t sid, uint64_t rid, qel::Http::status_t status);
    // Bound on the WebSocket client's "end" and "redirect".
    void ended(int32_t sid, uint64_t rid, direct_t direct);
    void moved(int32_t from, int32_t to);
    // A stream's records go under another id: true when it had some.
    bool rekey(int32_t from, int32_t to);
    // The WebSocket stream's challenge or move followed on a new connection: true when the
    // stored request is sent again there.
    bool redirectWebsocket(Worker& worker, int32_t stream);
    // The server's first SETTINGS: the waiting WebSocket's extended CONNECT goes out, or without
    // the extended CONNECT enabled it is asked again on a connection that offers only HTTP/1.1.
    void websocketSettled();
    // Drops the records of a stream.
    void forget(int32_t sid);
    // Keeps a finished worker with its map entry for the next stream: a new one costs its
    // module's set-up.
    void retire(std::map<int32_t, std::unique_ptr<Worker>>::node_type node);

    Http1 fallback;
    Websocket2 websocket;
    int16_t threads = -1; // worker threads of the WebSocket client, -1 off
    // The records of a WebSocket whose extended CONNECT waits for the server's SETTINGS (no
    // stream has this id), and the stream the hand-over said it would open.
    static constexpr int32_t WAITING = 0;
    int32_t announced = -1;
    client::Http module;
    qel::Http::list_t requestFields; // the last request's fields, whose storage the next one's take
    bool lent = true;                // the fallback serves the connection
    bool tunnelling = false;         // the fallback serves a target through an HTTP/2 proxy's stream
    bool settingsHeard = false;      // the server's first SETTINGS on this connection came
    // The server did not enable the extended CONNECT: the next connection offers only
    // HTTP/1.1, and the one after it what the core offered before.
    bool http1Only = false;
    Engine::proto_t offered = Engine::proto_t::NONE;
    std::unordered_map<std::string, std::string> urlMap;
    std::map<int32_t, std::unique_ptr<Worker>> workers;
    std::map<int32_t, std::unique_ptr<Request>> requests;
    // Finished workers and stored requests kept for the next streams, as many as the streams
    // a connection may hold at once: new ones cost their set-up and their allocations.
    static constexpr size_t SPARE_RECORDS = 128;
    std::vector<decltype(workers)::node_type> spare;
    std::vector<decltype(requests)::node_type> spareRequests;
    // Bodies of KEPT_FROM to KEPT_MOST bytes stay with their finished worker while other streams
    // run; the last stream's end gives them all back.
    static constexpr uint64_t KEPT_FROM = 65'536;
    static constexpr uint64_t KEPT_MOST = 8'388'608;
    bool bodiesKept = false;
    std::pair<uint32_t, std::string> following; // set only while a redirect is taken
    // What the fallback asked for when the connection it served closed for a retry.
    struct Retry {
        bool asked = false;
        uint8_t attempts = 0;
        URI::URL target;
        std::unique_ptr<Request> request; // null: a WebSocket, which the application asks again
    } retry;
};

} // namespace qel::client
