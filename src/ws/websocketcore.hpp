#pragma once
// qel::WebsocketCore: the HTTP side of a WebSocket connection, an HTTP message module that
// knows the upgrade handshake. It writes the upgrade request (a fresh random key each time)
// and the extended CONNECT of HTTP/2 (":protocol" "websocket"), writes the server's answer
// with its accept value, judges an answer and marks the module HANDSHAKE, and keeps what the
// handshake agreed: the per-message codec, the deflate window bits and context takeover of
// both sides, the payload cipher, further extensions and the subprotocols.
//
//     send(ws.process(qel::Http::process_t::REQUEST, request));   // a GET with version 1.1
//     held.erase(0, ws.parse(held.data(), held.size()));          // the answer's head
//     ws.commit();
//     if (ws.auth() == qel::Http::status_t::GOOD && ws.handshake(qel::Http::process_t::RESPONSE))
//         the connection speaks WebSocket; else if (!ws.check(flag_t::EXTENSIONS)) close with 1010
//
// Sec-WebSocket-Extensions follows its grammar both ways: "," separates extensions and ";" an
// extension's parameters (ws/extensions.hpp), so each group of extensions() is one extension.
// The payload cipher ("permessage-encrypt") is offered only when switched
// on with a password, and an answer that turns it on unasked fails the handshake.
//
// Reports go to the log as CRITICAL and to "error" (PROTOCOL). One thread: the owning client's.

#include "http/http.hpp"
#include "ws/extensions.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel {

class WebsocketCore : public Http {
public:
    // What check() tests.
    enum class flag_t : uint8_t {
        NONE = 0,
        KEY = 1,       // the answer's accept value matches the key sent
        VERSION = 2,   // the protocol version is acceptable
        UPGRADE = 3,   // the answer carries the upgrade headers
        EXTENSIONS = 4 // the answer turned on nothing this side did not offer
    };

#pragma pack(push, 1)
    // One side's deflate window: its maximum window bits and whether it may keep its context
    // between messages (false: each message starts afresh). Three bytes, as in the snapshot.
    struct partner_t {
        int16_t wbit = 15;
        bool takeover = false;
    };
#pragma pack(pop)

    using group_t = ws::Extensions::group_t;
    using groups_t = ws::Extensions::list_t;

    static constexpr int16_t MIN_WBIT = 8;
    static constexpr int16_t MAX_WBIT = 15;
    // The fixed text the accept value digests after the key.
    static constexpr const char* GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    static constexpr const char* VERSION = "13";
    // Subprotocols offered in one header past this many, else one header each.
    static constexpr size_t SEPARATE_PROTOCOLS = 5;

    WebsocketCore(const Framework* fmk, const Log* log);
    ~WebsocketCore() override = default;

    void commit() override = 0;
    status_t status() override = 0;
    Buffer process(process_t kind, const Web::Provider& record) const override;
    list_t process2(process_t kind, const Web::Provider& record) const override;
    // Error answers announce no subprotocol.
    Buffer reject(const Web::Response& record) const override;
    list_t reject2(const Web::Response& record) const override;
    bool crypted() const override { return crypt; }
    void encryption(bool mode) override;
    void encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) override;
    // At this level only UPGRADE can hold.
    virtual bool check(flag_t flag) const;

    // >>> the handshake
    // A new key: 16 random bytes in Base64. Not stored.
    std::string key() const;
    // The accept value of the key last sent; empty before one.
    std::string sha1() const;
    // The verdict on a committed handshake message, by the version of the request (REQUEST) or
    // response (RESPONSE) record; true from then on.
    bool handshake(process_t kind);
    // Adds the WebSocket default headers, subprotocols and extensions to the message.
    void init(process_t kind) const;
    void subprotocol(const std::string& name);
    // Replaces the offer; an empty list changes nothing. Offered in this order.
    void subprotocols(const std::vector<std::string>& names);
    // Agreed: read from the answer on the client side, announced on the server side.
    const std::set<std::string>& subprotocols() const noexcept { return selectedProtocols; }
    // Clears the module's message, the key, both subprotocol sets and the window bits.
    void clean();

    // >>> extension negotiation
    // Applies one token of a received header; true when recognised.
    bool extract(const std::string& token);
    // Adds the Sec-WebSocket-Extensions header of a request or an answer, unless the message
    // has one.
    void extensions(process_t kind) const;
    void extensions(const groups_t& groups) { extensionList = groups; }
    const groups_t& extensions() const noexcept { return extensionList; }
    // Adds codecs by preference (weights 1.0, 0.9, ...; weights already taken stay) and
    // offers the heaviest.
    void compressors(const std::vector<compressor_t>& list);
    compressor_t compression() const noexcept { return compressor; }
    void compression(compressor_t codec) noexcept { compressor = codec; }
    const std::map<float, compressor_t>& weights() const noexcept { return codecWeights; }
    // Of the client (CLIENT) or server (SERVER) side; 15 and false for another value.
    int16_t wbit(Web::hid_t side) const noexcept;
    bool takeover(Web::hid_t side) const noexcept;
    void takeover(Web::hid_t side, bool mode) noexcept;

    // >>> snapshot: this layer's fields, then the module's; a short or damaged one restores
    // nothing and is logged.
    Buffer dump() const;
    void dump(const char* bytes, uint64_t size);
    void dump(const Buffer& snapshot);

protected:
    // HTTP/2 and later: no upgrade headers, no accept value.
    static bool modern(double version) noexcept { return static_cast<float>(version) >= 2.0f; }
    // Logs the text as CRITICAL, then raises "error" with it.
    void report(const std::string& text) const;
    // An answer's extensions, grammar-aware: a known extension's parameters are applied, an
    // unknown extension is kept whole in extensionList.
    void answer(const std::string& value);
    // Whether an extension named by the token is one this layer negotiates.
    static bool negotiated(const std::string& token);
    // Before an answer is read: the window bits an earlier answer named do not carry over.
    void freshWindows() noexcept { clientSide.wbit = serverSide.wbit = MAX_WBIT; }

    bool crypt = false;
    partner_t clientSide;
    partner_t serverSide;
    mutable std::string clientKey;
    compressor_t compressor = compressor_t::NONE;
    std::map<float, compressor_t> codecWeights;
    groups_t extensionList;
    mutable std::set<std::string> selectedProtocols;
    std::vector<std::string> supportedProtocols;
    // A password was set: the cipher may be offered.
    bool keyed = false;
    // The answer turned on an extension that was not offered.
    bool unasked = false;

private:
    // Removes and adds message headers from a const head builder.
    void drop(std::initializer_list<const char*> names) const;
    void add(const std::string& name, const std::string& value) const;
    void announce(const std::vector<std::string>& names) const;
    bool upgradeAnswer(const Web::Response& record) const noexcept;
    // The window-bits parameter of one side.
    void windowBits(partner_t& side, const std::string& value, const char* warning);
};

} // namespace qel
