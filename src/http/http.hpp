#pragma once
// qel::Http: the HTTP message module. One object holds one message in flight on one
// connection: it wraps the HTTP/1 parser (records, headers, body), writes HTTP/1.1 heads and
// HTTP/2 header lists with the system's default headers, negotiates and applies the content
// codings and the payload cipher, cuts the body into (chunked) pieces, keeps trailers, both
// sides of authentication, the identification texts and the status texts.
//
// A client sets the request and its headers and body, calls process(REQUEST, record), sends
// the head and then every payload() piece until one is empty; it feeds the answer to parse(),
// which commits the message (verdict, codings) once it is complete, and reads body():
//
//     module.request(request);
//     send(module.process(qel::Http::process_t::REQUEST, module.request()));
//     for (auto piece = module.payload(); !piece.empty(); piece = module.payload()) send(piece);
//     held.erase(0, module.parse(held.data(), held.size()));
//     if (module.is(qel::Http::state_t::END)) use(module.body());
//
// Heads are refused (empty result, a WARNING naming the header, "error") when a header name
// is not a token or a value or reason text holds CR, LF or NUL. The head builders are const
// for their callers but update the module's message state. Failures go to the log and to
// "error"; nothing is thrown. One thread at a time; the registry guards itself.

#include "core/loop/callback.hpp"
#include "http/client_auth.hpp"
#include "http/error.hpp"
#include "http/server_auth.hpp"
#include "http/web.hpp"
#include "net/uri.hpp"
#include "sys/buffer.hpp"
#include "sys/hash.hpp"
#include "sys/log.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class Framework;

class Http {
public:
    // Which head to build.
    enum class process_t : uint8_t { NONE = 0, REQUEST = 1, RESPONSE = 2 };
    // Stored: NONE, GOOD, BROKEN, HANDSHAKE. Only asked: END (any final one), ALIVE, TRAILERS.
    enum class state_t : uint8_t { NONE = 0, END = 1, GOOD = 2, ALIVE = 3, BROKEN = 4, TRAILERS = 5, HANDSHAKE = 6 };
    // A part of the message.
    enum class suite_t : uint8_t { NONE = 0, BODY = 1, BLACKLIST = 2, HEADER = 3, STANDARD = 4 };
    // What the connection serves.
    enum class identity_t : uint8_t { NONE = 0, WEBSOCKET = 1, HTTP = 2, PROXY = 3 };
    // The verdict on a received message.
    enum class status_t : uint8_t { NONE = 0, GOOD = 1, RETRY = 2, FAULT = 3 };
    // A content coding, numbered as the codecs of qel::Hash.
    enum class compressor_t : uint8_t { NONE = 0, LZ4 = 1, XZ = 2, ZSTD = 3, GZIP = 4, BZIP2 = 5, BR = 6, DEFLATE = 7 };

    // An HTTP/2 header list: pseudo-headers first, then lower-case fields.
    using list_t = std::vector<std::pair<std::string, std::string>>;
    // The parser's "error", which the module raises on its registry too: one constant for both.
    using error_event_t = Web::error_event_t;
    static constexpr const Callback::Event<error_event_t>& ERROR = Web::ERROR;
    // A piece of the body as the parser read it, a view for the call.
    using chunking_event_t = void(uint64_t, std::span<const char>, const Http*);
    static constexpr Callback::Event<chunking_event_t> CHUNKING{"chunking"};

    static constexpr uint64_t DEFAULT_CHUNK = 32'768;
    static constexpr uint64_t MIN_CHUNK = 100;
    // The User-Agent a module starts with; the first request head replaces it by ident(REQUEST).
    static constexpr const char* BROWSER_AGENT =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 11_1_0) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/88.0.4324.192 Safari/537.36";

    Http(const Framework* fmk, const Log* log);
    virtual ~Http() = default;
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // >>> identity, records and texts
    const Web::Request& request() const noexcept { return web.request(); }
    void request(const Web::Request& record) { web.request(record); }
    void request(Web::Request&& record) { web.request(std::move(record)); }
    void request(double version, Web::method_t method, const URI::URL& url) { web.request(version, method, url); }
    void swapRequest(Web::Request& record) noexcept { web.swapRequest(record); }
    const Web::Response& response() const noexcept { return web.response(); }
    void response(const Web::Response& record) { web.response(record); }
    uint64_t id() const noexcept { return web.id(); }
    void id(uint64_t value) noexcept { web.id(value); }
    identity_t identity() const noexcept { return identityValue; }
    void identity(identity_t value) noexcept { identityValue = value; }
    // Pieces of payload(); below MIN_CHUNK is ignored.
    void chunk(uint64_t size) noexcept;
    // An empty text is ignored.
    void userAgent(const std::string& text);
    // Each part only when not empty.
    void ident(const std::string& id, const std::string& name, const std::string& version);
    // "NAME (SYSTEM; ID/VERSION)" for requests, "ID/VERSION" for responses.
    std::string ident(process_t kind) const;
    // The HTTP date of a stamp in seconds (longer stamps are scaled down by their digits); 0: now.
    std::string date(uint64_t stamp) const;
    // The reason text of a status code; empty when the table has none.
    const std::string& message(uint32_t code) const;
    // The bound of a received body, also of what its decoding may produce.
    void limit(uint64_t bytes);

    // >>> receiving: negotiation, codings, cipher
    // Feeds received bytes; commits a complete message. Nothing is read once committed.
    uint64_t parse(const char* bytes, uint64_t size);
    // The connection closed: completes a body that ran until then, then commits.
    void finish();
    virtual void commit();
    // The verdict on the received message.
    virtual status_t status() = 0;
    // Codec preferences, the first preferred.
    void compressors(const std::vector<compressor_t>& list);
    void compress() const;
    void decompress() const;
    void encrypt() const;
    void decrypt() const;
    void undecoded() const;
    // Client side: a body still coded after decoding is refused (fault 502, emptied); the
    // decoding has said why.
    void unreadable() const;
    // The plain body, deciphered and decompressed first; a client's is empty when that failed.
    const Buffer& body() const;
    void body(const Buffer& bytes);
    void body(const std::vector<char>& bytes);
    void body(const char* bytes, uint64_t size);
    // The next piece to send (chunk-framed when chunked); empty when the body is exhausted.
    Buffer payload() const;
    // Appends received bytes as they are (HTTP/2 DATA frames).
    void payload(const Buffer& bytes);
    void payload(const std::vector<char>& bytes);
    void payload(const char* bytes, uint64_t size);

    // >>> state, parts and headers
    bool is(state_t asked) const;
    bool is(suite_t part, const std::string& name) const;
    void rm(suite_t part, const std::string& name) const;
    bool empty(suite_t part) const;
    void clear(suite_t part);
    virtual void clear();
    virtual void reset();
    const std::string& header(std::string_view name) const { return web.header(name); }
    void header(const std::string& name, const std::string& value) { web.header(name, value); }
    const Web::headers_t& headers() const noexcept { return web.headers(); }
    void headers(const Web::headers_t& entries);
    // Takes one received HTTP/2 field.
    void header2(const std::string& name, const std::string& value);
    void headers2(const list_t& fields);
    void trailer(const std::string& name, const std::string& value);
    // The next HTTP/1.1 trailer line (the last one followed by the empty line); empty at the end.
    Buffer trailer() const;
    list_t trailers2() const;
    uint64_t trailers() const noexcept { return waiting.size(); }
    // Copies this module's message state into another.
    void mapping(process_t kind, Http& other);
    void blacklist(const std::string& name);

    // >>> heads and lists
    virtual Buffer process(process_t kind, const Web::Provider& record) const;
    virtual list_t process2(process_t kind, const Web::Provider& record) const;
    // The same, the list built in the storage of a list an earlier call gave: a sender that
    // keeps it builds each request's fields without new strings.
    list_t process2(process_t kind, const Web::Provider& record, list_t&& storage) const;
    virtual Buffer reject(const Web::Response& record) const;
    virtual list_t reject2(const Web::Response& record) const;
    virtual Buffer proxy(const Web::Request& record) const;
    virtual list_t proxy2(const Web::Request& record) const;
    // The Authorization value of a request, or the challenge of a response.
    std::string auth(process_t kind, const Web::Provider& record) const;

    // >>> snapshot: little-endian; a damaged one restores nothing and is logged
    Buffer dump() const;
    void dump(const char* bytes, uint64_t size);
    void dump(const Buffer& snapshot);

    // >>> wiring and small accessors
    // The registry the module raises "error" and "chunking" on.
    Callback& events() noexcept { return registry; }
    // Takes "error" from another registry and hands it to the parser for its own events.
    void callback(const Callback& registry);
    Web& parser() noexcept { return web; }
    const Web& parser() const noexcept { return web; }
    virtual bool crypted() const { return cryptedFlag; }
    virtual void encryption(bool mode) { encryptionFlag = mode; }
    // Whether a body this module sends is enciphered.
    bool enciphering() const noexcept { return encryptionFlag; }
    // Nothing for an empty password.
    virtual void encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind);
    void precise(bool mode) noexcept { preciseFlag = mode; }
    // When on, a request head names its target in absolute form ("http://host:port/path"), as a
    // request written to a proxy itself does.
    void absolute(bool mode) noexcept { absoluteFlag = mode; }
    // The codec of the outgoing body. On the client side an answer's coding sets it, and reset()
    // forgets it: the next request's body goes as the caller gave it.
    compressor_t compression() const noexcept { return chosen; }
    void compression(compressor_t codec) noexcept { chosen = codec; }
    // The methods whose requests carry a body; the others' is never written.
    static bool carries(Web::method_t method) noexcept {
        return method == Web::method_t::PUT || method == Web::method_t::POST || method == Web::method_t::PATCH;
    }
    status_t auth() const noexcept { return verdict; }
    uint32_t fault() const noexcept { return web.fault(); }
    std::set<Web::proto_t> proto(const std::string& name) const { return web.proto(name); }
    const std::string& upgrade() const noexcept { return web.upgrade(); }
    void upgrade(const std::string& text) { web.upgrade(text); }
    const URI::URL& url() const noexcept { return web.request().url; }
    state_t state() const noexcept { return stateValue; }
    void state(state_t value) noexcept { stateValue = value; }
    bool isChunked() const noexcept { return chunked; }
    bool te() const noexcept { return teFlag; }
    bool trailersAccepted() const noexcept { return acceptsTrailers; }
    compressor_t applied() const noexcept { return appliedCodec; }
    const std::map<float, compressor_t>& preferences() const noexcept { return preferred; }
    const std::set<std::string>& blacklisted() const noexcept { return blocked; }
    client::Auth& clientAuthorization() noexcept { return clientAuth; }
    server::Auth& serverAuthorization() noexcept { return serverAuth; }

    // Token of a codec ("gzip"); empty for NONE and values outside 1..7.
    static const char* token(compressor_t codec) noexcept;
    // The codec a token names, NONE when it names none.
    static compressor_t codec(const std::string& token) noexcept;

    // What one head or list is being built from (sources only).
    class Writer;

protected:
    // Raises "error" and logs; the flag of the event, the log line is always a WARNING.
    void error(const std::string& text, Log::flag_t flag = Log::flag_t::WARNING) const;
    // The request target: path and query without the fragment.
    std::string target(const URI::URL& url) const;
    // The host, with its port when precise or not the scheme's default.
    std::string authority(const URI::URL& url, bool withPort) const;
    // The answer to a HEAD, or a status that never has a body.
    bool bodiless(uint32_t code) const noexcept;
    // The codings a request offers: the chosen one, or the preferences from the first.
    std::string offers() const;
    // The HTML page of an error response.
    std::string page(const Web::Response& record) const;
    // Drops the body and its coding marks.
    void dropBody() const;

    mutable URI uri;
    mutable Callback registry;
    bool teFlag = false;
    bool acceptsTrailers = false;
    mutable bool chunked = false;
    mutable Web web;
    mutable client::Auth clientAuth;
    mutable server::Auth serverAuth;
    mutable Hash hash;
    mutable bool cryptedFlag = false;
    bool encryptionFlag = false;
    bool preciseFlag = false;
    bool absoluteFlag = false;
    uint64_t chunkSize = DEFAULT_CHUNK;
    std::string identId = "QEL";
    std::string identName = "ORVEL-WEB";
    std::string identVersion = "4.4.3";
    // A body refused when it is read turns the verdict.
    mutable state_t stateValue = state_t::NONE;
    mutable status_t verdict = status_t::NONE;
    identity_t identityValue = identity_t::NONE;
    Hash::cipher_t cipher = Hash::cipher_t::AES128;
    mutable compressor_t appliedCodec = compressor_t::NONE;
    mutable compressor_t chosen = compressor_t::NONE;
    std::map<float, compressor_t> preferred;
    mutable std::string agent = BROWSER_AGENT;
    // Trailers waiting to be sent: lower-case name and value, in the order they came.
    mutable std::vector<std::pair<std::string, std::string>> waiting;
    mutable std::set<std::string> blocked;
    const Framework* fmk;
    const Log* log;

private:
    // The parser's "binary": hands a piece of body to "chunking".
    void chunking(uint64_t id, std::span<const char> piece, const Web* parser);
    void contentEncoding();
    void clientTransfer();
    void acceptEncoding();
    void transferEncodings();
    // Codec of a negotiation list (weight, codec) present in the preferences; NONE when none.
    compressor_t choose(const std::multimap<float, compressor_t>& offers) const;
    // Reads one list header's tokens into a negotiation list; true when a token named `flag`.
    void offers(const std::string& name, std::multimap<float, compressor_t>& into, bool transfer);
    void coding(compressor_t codec, bool encode) const;
    Buffer requestHead(const Web::Request& record) const;
    Buffer responseHead(const Web::Response& record) const;
    list_t requestList(const Web::Request& record, list_t&& storage) const;
    list_t responseList(const Web::Response& record) const;
    void failure(const char* text) const;
};

} // namespace qel
