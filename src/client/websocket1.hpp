#pragma once
// qel::client::Websocket1: the WebSocket client over HTTP/1.1. It writes the upgrade request on
// its connection, judges the answer (a 401 or 407 is answered, a 301 or 308 followed, on the same
// connection when the target keeps the origin, else through a reconnect with the REDIRECTS
// switch), and then exchanges frames: text and binary messages, compressed per message with the
// agreed codec (from 1024 bytes on) and enciphered when both sides agreed, cut into frames of
// segmentSize() bytes, pings while the server is quiet, and the close handshake.
//
//     qel::client::Websocket1 ws(&core, &fmk, &log);
//     ws.events().on(qel::client::Web::MESSAGE_WEBSOCKET, [](const std::vector<char>& m, bool text) {});
//     ws.events().on(qel::client::Web::HANDSHAKE, [&](int32_t, uint64_t, Web::agent_t) {
//         ws.sendMessage("hi", 2, true);
//     });
//     ws.init("ws://127.0.0.1:8080/chat", {});
//     ws.start();                                   // runs the loop until stop()
//
// Whatever the server sends, the client stays whole: a frame that breaks the protocol, a masked
// or stray frame, bad UTF-8 in a text message, an undecodable payload and a frame or message over
// MAX_MESSAGE bytes (judged on the announced length, before the payload is held) each end the
// connection with a close frame of the fitting code (1002, 1007, 1009); a server's close frame
// is answered with its own code and the connection closed once the answer is written; a server
// silent for waitPong() seconds gets 1011. Nothing of a refused message is delivered.
//
// Threads: handlers run on the loop thread. With multiThreads() the messages are delivered on
// worker threads, one at a time and in arrival order, and sendMessage(), send(), sendError()
// and stop() called from another thread are carried to the loop thread.

#include "client/web.hpp"
#include "core/loop/threadpool.hpp"
#include "ws/frame.hpp"
#include "ws/message.hpp"
#include "ws/websocketrelay.hpp"
#include "ws/client_ws.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::client {

class Websocket2;

class Websocket1 : public Web {
public:
    using message_event_t = message_websocket_event_t;

    // The largest frame (with its head) or message accepted, judged on the announced length.
    static constexpr uint64_t MAX_MESSAGE = 104'857'600;
    // What the receive buffer holds beyond the largest frame: the first bytes of the frames
    // after it, which come in the same reads as its last ones.
    static constexpr uint64_t RECEIVE_SLACK = 16'777'216;
    // Messages accepted and not written yet: the largest one on its way and one behind it.
    static constexpr uint64_t QUEUE_LIMIT = 2 * MAX_MESSAGE;
    static constexpr uint64_t FRAME_SIZE = 32'768;
    // Smaller messages always go uncompressed.
    static constexpr uint64_t COMPRESS_FROM = 1024;

    Websocket1(const Framework* fmk, const Log* log);
    Websocket1(Core* core, const Framework* fmk, const Log* log);
    ~Websocket1() override;

    // >>> sending: false when nothing went out (no handshake yet, a close under way, a send in
    // progress, empty data, more than QUEUE_LIMIT bytes waiting). A message is copied and cut
    // into frames as the connection's send queue drains; messages go whole and in order, and
    // pings, pongs and a close forced by a fault go between two frames of one. sendError()'s
    // close frame goes after the messages accepted before it.
    bool sendMessage(const char* data, uint64_t size, bool text);
    bool sendMessage(const std::vector<char>& bytes, bool text) {
        return sendMessage(bytes.data(), bytes.size(), text);
    }
    // Bytes already framed, written as they are.
    bool send(const char* data, uint64_t size);
    // The close handshake: one close frame of the reason, then the close once it is written.
    // A code below 1000 closes at once without a frame.
    void sendError(const ws::Message& reason);
    void ping(const char* payload, uint64_t size);
    void pong(const char* payload, uint64_t size);
    // What the node's send queue of this connection takes now.
    uint64_t available() const;
    // Bytes of the messages accepted and not wholly framed yet.
    uint64_t waiting() const noexcept { return outboxBytes; }

    // >>> control
    void start() override;
    void stop() override;
    // Drops complete messages until start().
    void pause() noexcept { freeze = true; }
    bool paused() const noexcept { return freeze; }
    // Worker threads for the delivery; a count of 0 keeps the last one (the hardware's at first).
    void multiThreads(int16_t count, bool on);
    // Stops the workers and forgets the relay's work.
    void release();

    // >>> wiring and settings
    void callback(const Callback& from) override;
    void core(Core* core) override;
    // 0 restores FRAME_SIZE.
    void segmentSize(uint64_t size) noexcept { frameSize = size == 0 ? FRAME_SIZE : size; }
    uint64_t segmentSize() const noexcept { return frameSize; }
    void subprotocol(const std::string& name);
    void subprotocols(const std::vector<std::string>& names);
    const std::set<std::string>& subprotocols() const noexcept { return wsHttp.subprotocols(); }
    void extensions(const WebsocketCore::groups_t& list) { wsHttp.extensions(list); }
    const WebsocketCore::groups_t& extensions() const noexcept { return wsHttp.extensions(); }
    bool crypted() const { return wsHttp.crypted(); }
    // Extra headers of the upgrade request.
    void setHeaders(const headers_t& headers) { extraHeaders = headers; }
    // The last close reason, sent or received.
    const ws::Message& closeReason() const noexcept { return reason; }
    bool handshaken() const noexcept { return shake; }

    // Where the frames go when they ride an HTTP/2 stream instead of the connection itself.
    class Carrier {
    public:
        // The extended CONNECT of the fields: the stream opened, or a negative value.
        virtual int32_t connectStream(const std::vector<std::pair<std::string, std::string>>& fields) = 0;
        // One whole frame as DATA; `last` ends this side of the stream with it.
        virtual bool carry(const char* data, uint64_t size, bool last) = 0;
        // Ends this side of a stream left for another (an empty DATA with END_STREAM).
        virtual bool endStream(int32_t stream) = 0;
        // Closes the connection, once the session's running operation is over.
        virtual void shut(uint64_t bid) = 0;

    protected:
        ~Carrier() = default;
    };

    // What the last answer asks of a new connection: its challenge answered, or a move to its
    // Location.
    enum class follow_t : uint8_t { NONE = 0, CHALLENGE = 1, MOVE = 2 };

    // >>> on a connection an owner lends
    // The HTTP/1.1 client hands this client its connection for a WebSocket request: attach() on
    // each of its connections, upgrade() with the request. It passes on what its core and its
    // ping timer tell, hears back through the events, and follows the retries on new
    // connections itself (followUp()); the workers stop with leave().
    struct Link {
        uint64_t bid = 0;
        Core* core = nullptr;
        int16_t threads = -1; // worker threads of the delivery, -1 off
    };
    void attach(const Link& link);
    // The upgrade request on the lent connection: the owner's stream id for it, the request (its
    // id, headers and codecs) and its target; the owner's proxy credentials for a proxy that reads
    // the request itself; inside a tunnel, where the bytes go and how the connection closes.
    void upgrade(int32_t stream, const Request& request, const URI::URL& target, const Auth::Data* proxyCredentials,
                 std::function<bool(const char*, uint64_t)> through, std::function<void()> closing);
    void received(const char* data, uint64_t size, uint64_t id, uint16_t schemeId) {
        readEvent(data, size, id, schemeId);
    }
    void written(const char* data, uint64_t size, uint64_t id, uint16_t schemeId) {
        writeEvent(data, size, id, schemeId);
    }
    void lost() { disconnectEvent(bid, scheme.sid); }
    void tick(uint16_t timerId) { pinging(timerId); }
    // What the last answer asks of a new connection (onto `url`), with the attempts the exchange
    // has spent by then.
    follow_t followUp(uint32_t proxyAnswer, URI::URL& url, uint8_t& attempts);
    // The owner leaves its core: the relay leaves it, and the workers stop unless `keepWorkers`;
    // true when they stopped.
    bool leave(bool keepWorkers);
    bool threaded() const noexcept { return workersOn; }

protected:
    // The HTTP/2 WebSocket client runs the same frame engine on one stream of a session through
    // a carrier.
    friend class Websocket2;

    struct allow_t {
        bool send = true;
        bool receive = true;
    };
    struct partner_t {
        int16_t wbit = 0;
    };

    // >>> connection (websocket1/send.cpp)
    void connectEvent(uint64_t bid, uint16_t sid) override;
    void disconnectEvent(uint64_t bid, uint16_t sid) override;
    void writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    void callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) override;
    void flush() override;
    void pinging(uint16_t timerId) override;
    // The handshake layer takes the settings.
    void settingChanged(setting_t what) override;
    bool redirect();
    // What the last answer asks of a new connection (a move combined onto `url`); the attempt is
    // counted. NONE when it asks for nothing.
    follow_t followUp(uint32_t proxyAnswer, URI::URL& url);
    // Bytes already framed: to a carrier or a tunnel as they are; on the connection behind the
    // messages waiting (a copy kept while they wait).
    bool transmit(const char* data, uint64_t size);
    // A control frame at the next frame boundary: behind the rest of a frame, before the next.
    bool control(const std::vector<char>& wire);
    // Hands bytes to the node as far as it takes them now; the rest waits in `pending`.
    bool put(const char* data, uint64_t size, uint64_t written);
    // Writes what waits (the rest of a frame, then the next frames of the messages) while the
    // queue takes it. `written`: the bytes of the write notice being handled.
    void pump(uint64_t written = 0);
    // A message or framed bytes join the queue.
    bool enqueue(std::vector<char>&& payload, uint8_t opcode, bool rsv1, bool framed);
    // Nothing waits any more on a connection being closed: the close follows.
    void settle();
    // The close frame is queued: the connection closes once it is written; `afterMessages`
    // sends the messages waiting first, else they are dropped.
    void closing(const std::vector<char>& frame, bool afterMessages = false);
    // sendError() without the thread hand-over; a close this side forces drops what waits.
    void closeWith(const ws::Message& reason, bool afterMessages);
    // Whether the call goes to the loop thread instead (then it has been handed over).
    bool handedOver(std::function<void()> task, bool nonEmpty = true);
    // The upgrade request carries credentials only to the origin the exchange began at.
    void credentials();
    void installChunking();
    void shut(uint64_t id);
    // The stream's END_STREAM, which went with the close frame, is written: the close follows.
    void streamEnded();

    // >>> receiving (websocket1/receive.cpp)
    void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    // The verdict on the answer (0 failed, 1 upgraded, 2 retried), then the frame loop.
    virtual int prepare(int32_t streamId, uint64_t id);
    int verdict(int32_t streamId, uint64_t id);
    void frames(uint64_t id);
    // The server's close frame: reported, answered with its own code, then the close.
    void closed(const std::vector<char>& payload);
    void extraction(const char* data, uint64_t size, bool text);
    void delivery(std::vector<char>&& message, bool text);
    void received();
    void error(const ws::Message& reason);
    // The close reason goes out and the frame loop stops.
    void fail(uint16_t code, const char* text);
    // More bytes than the receive buffer holds: 1009.
    void tooLarge();
    void runDeferred(bool all);
    void defer(int32_t streamId, mode_t stream, bool answer);

    static uint64_t now() noexcept;

    // The connection is lent by an owner, which follows redirects and stops the core itself.
    bool lent = false;
    Carrier* carrier = nullptr;
    // A tunnel on an HTTP/2 proxy's stream: when set, the connection's bytes go to `writer` and a
    // close to `closer` instead of the core.
    std::function<bool(const char*, uint64_t)> writer;
    std::function<void()> closer;
    int32_t sid = -1;
    uint64_t rid = 0;
    bool close = false;
    bool shake = false;
    std::atomic<bool> freeze{false};
    bool crypt = false;
    bool inflate = false;
    uint64_t lastHeard = 0;
    ThreadPool pool;
    uint16_t workerCount = 0; // the pool's count when started
    bool workersOn = false;
    WebsocketRelay relay;
    // The rest of the frame (or framed bytes) the node did not take; control frames join behind.
    std::unique_ptr<Buffer> pending;
    // A message waiting to be cut into frames, or bytes framed already.
    struct Outgoing {
        std::vector<char> payload;
        uint64_t at = 0; // framed so far
        uint8_t opcode = 0;
        bool rsv1 = false;
        bool framed = false;
    };
    std::deque<Outgoing> outbox;
    uint64_t outboxBytes = 0;
    bool pumping = false;
    bool closeQueued = false; // the close frame waits or went: the close follows what waits
    uint64_t dropped = 0;     // times the connection's sending state was dropped
    WS wsHttp;
    Hash hash;
    uint64_t frameSize = FRAME_SIZE;
    ws::Frame frame;
    uint8_t opcode = ws::Frame::TEXT;
    allow_t allow;
    Buffer fragments;
    std::vector<char> decoded;
    bool fragmented = false;
    ws::Message reason;
    partner_t clientSide;
    partner_t serverSide;
    Callback deferred;
    Hash::cipher_t messageCipher = Hash::cipher_t::AES128;
    qel::Http::compressor_t compressor = qel::Http::compressor_t::NONE;
    headers_t extraHeaders;
    // The codecs an owner offers for its exchange; empty: the record's.
    std::vector<qel::Http::compressor_t> exchangeCodecs;
    // The origin of the exchange, where the credentials go.
    URI::URL originUrl;
    bool originKnown = false;
};

} // namespace qel::client
