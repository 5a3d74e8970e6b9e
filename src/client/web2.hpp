#pragma once
// qel::client::Web2: the base of the HTTP/2 clients. It owns one HTTP/2 session, set up on a
// connection whose TLS negotiation selected "h2" with the SETTINGS held at that moment, and
// binds the session's events to the derived client's signals. It sends HEADERS, DATA and PING
// through the session and writes what the session produces through the client core; it keeps
// the request settings (piece size, credentials, User-Agent, identification) the derived
// clients give every stream they open.
//
//     client.settings({{qel::Http2::settings_t::STREAMS, 10}});  // replaces the map, refills defaults
//     // on "active" CONNECT over h2:
//     const int32_t stream = client.send(-1, fields, qel::Http2::flag_t::END_STREAM);
//
// SETTINGS changes reach the wire at the next set-up only. A close asked for from inside a
// session event waits until the session's operation is over (close()), so a handler never
// pulls the session away from under itself. Sending is refused (-1 or false, nothing sent)
// inside another send, without a running core, or with nothing to send; a failed submission
// closes the connection. One thread: the core's loop.

#include "client/web.hpp"
#include "http/http2.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qel::client {

class Web2 : public Web {
public:
    using settings_map_t = std::map<qel::Http2::settings_t, uint32_t>;

    // Said when an HTTPS proxy selected "h2": its tunnel is not spoken here.
    static constexpr const char* PROXY_HTTP2_REFUSED = "Proxy server does not support the HTTP/2 protocol";
    // The smallest piece size chunk() keeps.
    static constexpr uint64_t MIN_CHUNK = 100;
    static constexpr uint64_t DEFAULT_CHUNK = 32'768;

    Web2(const Framework* fmk, const Log* log);
    Web2(Core* core, const Framework* fmk, const Log* log);

    // A non-empty map replaces the held one; then the frame size is clamped to 16384..16777215
    // and the missing defaults are added (STREAMS 128, FRAME_SIZE 16384, ENABLE_PUSH 0,
    // WINDOW_SIZE 268435455, PAYLOAD_SIZE 65535, HEADER_TABLE_SIZE 4096).
    virtual void settings(const settings_map_t& map);
    const settings_map_t& settings() const noexcept { return sessionSettings; }

    // A PING on the session (with its ACK flag, so nothing is awaited); true without one.
    bool ping();
    // HEADERS: stream -1 opens one; the stream used, or a negative value.
    int32_t send(int32_t stream, const qel::Http2::fields_t& fields, qel::Http2::flag_t flag);
    // DATA, queued under flow control.
    bool send(int32_t stream, const uint8_t* data, uint64_t size, qel::Http2::flag_t flag);
    // Closes one connection now, or when the session's running operation is over.
    void close(uint64_t bid);

    void mode(const std::set<flag_t>& flags) override;
    void chunk(uint64_t size) override;
    void user(const std::string& login, const std::string& password) override;
    void userAgent(const std::string& text) override;
    void ident(const std::string& id, const std::string& name, const std::string& version) override;

    bool sessionActive() const noexcept { return session.initialized(); }
    uint64_t pieceSize() const noexcept { return chunkSize; }

protected:
    void statusEvent(qel::Core::status_t status) override;
    void connectEvent(uint64_t bid, uint16_t sid) override;
    // The HTTP/2 proxy tunnel is not built: an HTTPS proxy that selected "h2" is refused and
    // closed; every other proxy is the client base's.
    void proxyConnectEvent(uint64_t bid, uint16_t sid) override;
    // The verdict on a complete response: 0 closed, 1 kept, 2 sent again (or closed for it).
    virtual int prepare(int32_t stream, uint64_t bid) = 0;

    // The session's events, in the derived client.
    virtual int frameSignal(int32_t stream, qel::Http2::direct_t direct, qel::Http2::frame_t frame,
        const std::set<qel::Http2::flag_t>& flags) = 0;
    virtual int chunkSignal(int32_t stream, const uint8_t* data, uint64_t size) = 0;
    virtual int beginSignal(int32_t stream) = 0;
    virtual int closedSignal(int32_t stream, qel::Http2::error_t error) = 0;
    virtual int headerSignal(int32_t stream, const std::string& name, const std::string& value) = 0;

    // Sets the session up when the connection speaks HTTP/2 and none exists.
    void implementation(uint64_t bid);

    std::string identId;
    std::string identVersion;
    std::string identName;
    qel::Http2 session;
    std::string login;
    std::string password;
    std::string userAgentText;
    uint64_t chunkSize = DEFAULT_CHUNK;
    settings_map_t sessionSettings;

private:
    void sendSignal(const uint8_t* data, uint64_t size);
    void originCallback(const std::vector<std::string>& origins);
    void altsvcCallback(const std::string& origin, const std::string& field);
};

} // namespace qel::client
