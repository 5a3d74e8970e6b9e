#pragma once
// qel::client::Websocket2: the WebSocket client over HTTP/2. On a connection whose TLS
// negotiation selected "h2" it waits for the server's first SETTINGS, opens one stream with the
// extended CONNECT (":protocol" "websocket") and then carries the WebSocket frames as DATA of
// that stream, one frame per DATA submission; its close frame ends the stream (END_STREAM) and
// the connection closes once the session has written it. A server that does not enable the
// extended CONNECT gets "WebSocket over HTTP/2 is not enabled by the server": the client closes
// and reconnects once offering only "http/1.1". Without HTTP/2 the connection is served by the
// embedded HTTP/1.1 client, which also holds the frame engine the stream uses (messages, codecs,
// cipher, ping supervision, the close handshake and its protections). A 401/407, or a 301/308
// within the origin, is asked again on a new stream ("redirect" old, new); with the REDIRECTS
// switch one elsewhere is followed on a new connection, without the credentials. The attempts
// are bounded by attempts().
//
//     qel::client::Websocket2 ws(&core, &fmk, &log);
//     ws.events().on(qel::client::Web::MESSAGE_WEBSOCKET, [](const std::vector<char>& m, bool text) {});
//     ws.init("wss://127.0.0.1:8443/chat", {});
//     ws.start();                                   // runs the loop until stop()
//
// Threads: as the HTTP/1.1 client; everything here runs on the loop thread.

#include "client/web2.hpp"
#include "client/websocket1.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::client {

class Websocket2 : public Web2, private Websocket1::Carrier {
public:
    using message_event_t = Websocket1::message_event_t;
    using error_websocket_event_t = Websocket1::error_websocket_event_t;

    static constexpr const char* NOT_ENABLED = "WebSocket over HTTP/2 is not enabled by the server";
    // The range a frame may take on a stream: what every peer accepts up to what any may.
    static constexpr uint64_t MIN_FRAME = 16'384;
    static constexpr uint64_t MAX_FRAME = 16'777'215;

    Websocket2(const Framework* fmk, const Log* log);
    Websocket2(Core* core, const Framework* fmk, const Log* log);
    ~Websocket2() override;

    // >>> sending, as the HTTP/1.1 client
    bool sendMessage(const char* data, uint64_t size, bool text) { return engine.sendMessage(data, size, text); }
    bool sendMessage(const std::vector<char>& bytes, bool text) { return engine.sendMessage(bytes, text); }
    void sendError(const ws::Message& reason) { engine.sendError(reason); }
    void ping(const char* payload, uint64_t size) { engine.ping(payload, size); }

    // >>> control
    void start() override;
    void pause() noexcept { engine.pause(); }
    void multiThreads(int16_t count, bool on) { engine.multiThreads(count, on); }

    // >>> wiring and settings
    void callback(const Callback& from) override;
    void core(Core* core) override;
    // Clamped to MIN_FRAME..MAX_FRAME and announced as the session's FRAME_SIZE; 0 is ignored.
    void segmentSize(uint64_t size);
    uint64_t segmentSize() const noexcept { return engine.segmentSize(); }
    void subprotocol(const std::string& name) { engine.subprotocol(name); }
    void subprotocols(const std::vector<std::string>& names) { engine.subprotocols(names); }
    const std::set<std::string>& subprotocols() const noexcept { return engine.subprotocols(); }
    void extensions(const WebsocketCore::groups_t& list) { engine.extensions(list); }
    const WebsocketCore::groups_t& extensions() const noexcept { return engine.extensions(); }
    bool crypted() const { return engine.crypted(); }
    void setHeaders(const headers_t& headers) { engine.setHeaders(headers); }
    const ws::Message& closeReason() const noexcept { return engine.closeReason(); }
    bool handshaken() const noexcept { return engine.handshaken(); }
    // The stream of the WebSocket, -1 without one; whether it rides HTTP/2.
    int32_t stream() const noexcept { return engine.sid; }
    bool overHttp2() const noexcept { return protocol == Engine::proto_t::HTTP2; }
    // The request id of the WebSocket's exchange.
    uint64_t requestId() const noexcept { return engine.rid; }

    // >>> on an owner's connections
    // The HTTP/2 client runs this client on its own connections and session: attach() hands
    // each connection over, request() opens a WebSocket on a stream of the shared session once
    // settle() has the server's first SETTINGS, and the owner passes on the session's signals of
    // that stream and what its core and its ping timer tell. It hears back through "end",
    // "answer" and "redirect", follows the retries on new connections and stops the core itself.
    struct Link {
        uint64_t bid = 0;
        uint16_t sid = 0;
        Core* core = nullptr;
        URI::URL target;
        Scheme::peer_t peer = Scheme::peer_t::SERVER;
        qel::Http2* session = nullptr; // driven by both, deleted only by the owner
        int16_t threads = -1;          // worker threads of the delivery, -1 off
    };
    void attach(const Link& link);
    // The owner's session is no longer this client's to drive.
    void detach();
    // The owner leaves its core: the relay leaves it, and the workers stop unless `keepWorkers`;
    // true when they stopped.
    bool leave(bool keepWorkers);
    // A WebSocket request of the owner on a stream of its session, for the target, offering
    // those codecs; the frames go through `through`, and a proxy that reads the CONNECT itself
    // is answered with the owner's proxy credentials.
    void request(const Request& request, const URI::URL& target, const std::vector<qel::Http::compressor_t>& codecs,
                 Websocket1::Carrier* through, const Auth::Data* proxyCredentials);
    // The server's first SETTINGS: the waiting extended CONNECT goes out; false (and reported)
    // when one waited and the server does not take it.
    bool settle();
    // An extended CONNECT waits for the server's first SETTINGS.
    bool awaitsSettings() const noexcept { return awaitingSettings; }
    // The session's signals of the WebSocket's stream, and the verdict on its answer.
    int streamFrame(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                    const std::set<qel::Http2::flag_t>& flags) {
        return frameSignal(stream, direct, frame, flags);
    }
    int streamBegin(int32_t stream) { return beginSignal(stream); }
    int streamHeader(int32_t stream, const std::string& name, const std::string& value) {
        return headerSignal(stream, name, value);
    }
    int streamData(int32_t stream, const uint8_t* data, uint64_t size) { return chunkSignal(stream, data, size); }
    int streamAnswer(int32_t stream, uint64_t bid) { return prepare(stream, bid); }
    // What the owner's core and ping timer tell of the connection.
    void lost() { disconnectEvent(bid, scheme.sid); }
    void tick(uint16_t timerId) { pinging(timerId); }
    // What the last answer asks of a new connection (onto `url`), with the attempts the exchange
    // has spent by then.
    Websocket1::follow_t followUp(uint32_t proxyAnswer, URI::URL& url, uint8_t& attempts);
    // The answer asked for a retry, and no close stopped it.
    bool retrying() const noexcept;

protected:
    // >>> connection (websocket2/send.cpp)
    void connectEvent(uint64_t bid, uint16_t sid) override;
    void disconnectEvent(uint64_t bid, uint16_t sid) override;
    void callbackEvent(Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) override;
    void flush() override;
    void pinging(uint16_t timerId) override;
    void writeEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    int32_t connectStream(const std::vector<std::pair<std::string, std::string>>& fields) override;
    bool carry(const char* data, uint64_t size, bool last) override;
    bool endStream(int32_t stream) override;
    void shut(uint64_t bid) override;
    // The engine takes the connection: over HTTP/2 through this client, else on its own.
    void lend(uint64_t bid);
    // The server's first SETTINGS: true when they enable the extended CONNECT, which goes out;
    // else the refusal is reported and the caller takes the way back to HTTP/1.1.
    bool settled();
    // A challenge or a move that ended the connection is followed on a new one (REDIRECTS).
    bool redirect();

    // >>> receiving (websocket2/receive.cpp)
    void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    int prepare(int32_t stream, uint64_t bid) override;
    int frameSignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                    const std::set<qel::Http2::flag_t>& flags) override;
    int chunkSignal(int32_t stream, const uint8_t* data, uint64_t size) override;
    int beginSignal(int32_t stream) override;
    int closedSignal(int32_t stream, qel::Http2::error_t error) override;
    int headerSignal(int32_t stream, const std::string& name, const std::string& value) override;
    // The end of the answer's head (or of the answer): the verdict, then the frames with it.
    void answered(int32_t stream, uint64_t bid, bool ended);

    // Messages, the handshake layer and the close handshake, on the stream or the connection.
    Websocket1 engine;
    // The connection is lent by an owner, which follows redirects and stops the core itself.
    bool lent = false;
    Engine::proto_t protocol = Engine::proto_t::HTTP1_1;
    bool awaitingSettings = false;
    // The server refused the extended CONNECT: the next connection offers only HTTP/1.1.
    bool http1Only = false;
    Engine::proto_t offered = Engine::proto_t::NONE;
};

} // namespace qel::client
