#pragma once
// qel::client::Web2: the base of the HTTP/2 clients. It owns one HTTP/2 session, set up on a
// connection whose TLS negotiation selected "h2" with the SETTINGS held at that moment, and
// binds the session's events to the derived client's signals. It sends HEADERS, DATA and PING
// through the session and writes what the session produces through the client core; the
// derived clients give every stream they open the request settings of the record (piece size,
// credentials, User-Agent, identification).
//
//     client.settings({{qel::Http2::settings_t::STREAMS, 10}});  // replaces the map, refills defaults
//     // on "active" CONNECT over h2:
//     const int32_t stream = client.send(-1, fields, qel::Http2::flag_t::END_STREAM);
//
// A block of frames the connection's send queue cannot take stays in the session and goes
// when the node says "available": a large body or message leaves as the queue drains, never
// dropped. What the handlers of one read pass of the core send leaves in one write at the
// pass's end, or before a close. SETTINGS changes reach the wire at the next set-up only. A close asked for from inside a
// session event waits until the session's operation is over (close()), so a handler never
// pulls the session away from under itself. Sending is refused (-1 or false, nothing sent)
// inside another send, without a running core, or with nothing to send; a failed submission
// closes the connection. One thread: the core's loop.

#include "client/tunnel.hpp"
#include "client/web.hpp"
#include "http/http2.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qel::client {

class Web2 : public Web {
public:
    using settings_map_t = std::map<qel::Http2::settings_t, uint32_t>;

    // Said when an HTTPS proxy selected "h2" but no session could be set up on it.
    static constexpr const char* PROXY_HTTP2_REFUSED = "Proxy server does not support the HTTP/2 protocol";

    Web2(const Framework* fmk, const Log* log);
    Web2(Core* core, const Framework* fmk, const Log* log);

    // A non-empty map replaces the held one; then the frame size is clamped to 16384..16777215
    // and the missing defaults are added (STREAMS 128, FRAME_SIZE 16384, ENABLE_PUSH 0,
    // WINDOW_SIZE and PAYLOAD_SIZE 268435455, HEADER_TABLE_SIZE 4096).
    virtual void settings(const settings_map_t& map);
    const settings_map_t& settings() const noexcept { return sessionSettings; }

    // A PING on the session (with its ACK flag, so nothing is awaited); true without one.
    bool ping();
    // HEADERS: stream -1 opens one; the stream used, or a negative value.
    int32_t send(int32_t stream, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag);
    // DATA, queued under flow control.
    bool send(int32_t stream, const uint8_t* data, uint64_t size, qel::Http2::flag_t flag);
    // The same, the bytes taken over.
    bool send(int32_t stream, Buffer&& bytes, qel::Http2::flag_t flag);
    // Closes one connection now, or when the session's running operation is over.
    void close(uint64_t bid);

    bool sessionActive() const noexcept { return session.initialized(); }
    // What the session holds back is written before the connection goes.
    void stop() override;

protected:
    void statusEvent(qel::Core::status_t status) override;
    // The credentials a stream gets: each part replaced only by a non-empty one.
    void settingChanged(setting_t what) override;
    void connectEvent(uint64_t bid, uint16_t sid) override;
    // After the preface, an extended CONNECT waits for the server's first SETTINGS as long as
    // a connection may take to stand, not as long as an answer: should `waiting` still hold
    // for this connection when the connect timeout ends, that is logged and it is closed.
    void awaitSettings(uint64_t bid, std::function<bool()> waiting);
    // >>> the HTTP/2 proxy (web2/proxy.cpp)
    // An HTTPS proxy that selected "h2" gets CONNECT as a stream of this client's session; its
    // 2xx head opens the tunnel on that stream (which stays open), a 407 raises "error"
    // ("authorization failed") and CONNECT goes again on a new stream while attempts remain.
    // Every other proxy is the client base's.
    void proxyConnectEvent(uint64_t bid, uint16_t sid) override;
    void proxyReadEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) override;
    // The derived client's session handlers pass here the frames, fields and DATA they receive
    // while the scheme's peer is the proxy; streams other than the CONNECT stream are left alone.
    int beginProxySignal(int32_t stream);
    int headerProxySignal(int32_t stream, const std::string& key, const std::string& value);
    int chunkProxySignal(int32_t stream, const uint8_t* data, uint64_t size);
    int frameProxySignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                         const std::set<qel::Http2::flag_t>& flags);
    // The verdict on the proxy's reply: 0 closing, 1 tunnel open, 2 CONNECT sent again (or
    // closed for a new attempt).
    int prepareProxy(int32_t stream, uint64_t bid);
    // Once the tunnel stands, DATA of its stream goes here (the derived client's chunk handler
    // asks tunnelled()); a broken tunnel closes the connection.
    bool tunnelled(int32_t stream) const noexcept { return tunnel.holds(stream); }
    int tunnelSignal(int32_t stream, const uint8_t* data, uint64_t size);
    // The target's bytes into the tunnel; false when it is not open.
    bool tunnelSend(const char* data, uint64_t size);
    // The tunnel is ready for the target's bytes, and the target's bytes that came through it;
    // the derived client's HTTP/1.1 client speaks to the target there.
    virtual void tunnelConnected(uint64_t bid, uint16_t sid);
    virtual void tunnelRead(const char* data, uint64_t size);
    // The verdict on a complete response: 0 closed, 1 kept, 2 sent again (or closed for it).
    virtual int prepare(int32_t stream, uint64_t bid) = 0;

    // The session's events, in the derived client.
    virtual int frameSignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
                            const std::set<qel::Http2::flag_t>& flags) = 0;
    virtual int chunkSignal(int32_t stream, const uint8_t* data, uint64_t size) = 0;
    virtual int beginSignal(int32_t stream) = 0;
    virtual int closedSignal(int32_t stream, qel::Http2::error_t error) = 0;
    virtual int headerSignal(int32_t stream, const std::string& name, const std::string& value) = 0;

    // The HEADERS and whole-body sends without a guard of their own: for a derived client's
    // send that holds the SEND guard already.
    int32_t submit(int32_t stream, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag);
    bool submit(int32_t stream, Buffer&& bytes, qel::Http2::flag_t flag);

    // Sets the session up when the connection speaks HTTP/2 and none exists.
    void implementation(uint64_t bid);

    qel::Http2 session;
    std::string login;
    std::string password;
    settings_map_t sessionSettings;
    int32_t proxyStreamId = -1; // the CONNECT stream; negative after a refused submission
    bool blocked = false;       // the node refused a block of the session
    Tunnel tunnel;

    // The node's queue of the connection has room again: what the session kept goes on.
    void availableEvent(uint64_t bid, uint64_t room);
    // A read pass holds the session's writes back; its end (or a close) lets them go in one
    // write, and closes a session that wants nothing more. A connection gone lets go unwritten.
    // A read that queued a WINDOW_UPDATE lets what the pass held go at once: the server waits
    // for it. So does every 32 KiB read in a pass: the next requests keep the server busy while
    // the rest of its answers are read.
    void hold();
    void release();
    void afterRead(uint64_t size);
    // Before a close: the held writes, and what a session this one follows holds.
    void letGo();
    void readEndEvent(uint64_t bid, uint16_t sid);
    bool holding = false;
    uint64_t readHeld = 0; // bytes read since the held writes last went

private:
    bool sendSignal(const uint8_t* data, uint64_t size);
    void originCallback(const std::vector<std::string>& origins);
    void altsvcCallback(const std::string& origin, const std::string& field);
};

} // namespace qel::client
