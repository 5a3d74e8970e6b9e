#pragma once
// qel::Web: the incremental HTTP/1.x parser and the holder of one message (its request and
// response records, header store and body).
//
// Feed it the bytes of a connection in any portions: parse() returns how many it consumed, and
// the caller keeps the rest and offers it again with what arrives next. A CLIENT parser reads
// responses, a SERVER parser reads requests under the request limits. What it reads goes up as
// named events of its registry (the constants beside the *_event_t signatures). Body pieces go
// to "binary" as a view that lives for the call (a chunk whole, once its CRLF is read): the
// parser keeps no body bytes, the owner appends what it keeps to body(). When the connection
// closes, call finish(): a body that runs until close then completes, anything unfinished fails.
//
//     web.hid(qel::Web::hid_t::CLIENT);
//     web.asked(qel::Web::method_t::HEAD);   // the answer to a HEAD has no body
//     held.erase(0, web.parse(held.data(), held.size()));
//     if (web.isEnd() && web.fault() != 0) ... // the message failed; fault() says why (400, 413, 431, 505)
//
// A failure ends the message (step END) with its fault stored, on both sides; a parser in END
// consumes nothing until reset(). Between messages call reset() and clear(). The header store
// keeps arrival order. Failures are logged and raised as "error"; nothing is thrown. One thread
// at a time; the registry and the body guard themselves.

#include "core/loop/callback.hpp"
#include "http/error.hpp"
#include "net/net.hpp"
#include "net/uri.hpp"
#include "sys/buffer.hpp"
#include "sys/log.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel {

class Framework;

class Web {
public:
    // The request method; a word outside this list reads as NONE.
    enum class method_t : uint8_t {
        NONE = 0,
        GET = 1,
        PUT = 2,
        DELETE = 3,
        POST = 4,
        HEAD = 5,
        PATCH = 6,
        TRACE = 7,
        OPTIONS = 8,
        CONNECT = 9
    };
    // The side a parser serves; a NONE parser reads no start line.
    enum class hid_t : uint8_t { NONE = 0, CLIENT = 1, SERVER = 2 };
    // The parser's step.
    enum class state_t : uint8_t {
        NONE = 0,
        END = 1, // complete, failed or abandoned
        BODY = 2,
        QUERY = 3, // waiting for the start line
        HEADERS = 4
    };
    // Tags of the standard header names; nothing is decided by them.
    enum class proto_t : uint8_t {
        NONE = 0,    // obsolete or never standardised
        HTTP10 = 1,  // defined since HTTP/1.0
        CONTROL = 2, // negotiates the transfer itself
        HTTP11 = 3,  // defined by HTTP/1.1
        PROXY = 4,   // written by intermediaries
        WEBSOCKET = 5
    };

    // What requests and responses share: the protocol version as a number (1.0, 1.1, 2.0).
    struct Provider {
        double version = 1.1;

        Provider() = default;
        explicit Provider(double version) : version(version) {}
    };

    struct Request : Provider {
        method_t method = method_t::NONE;
        URI::URL url;

        Request() = default;
        explicit Request(method_t method) : method(method) {}
        explicit Request(double version) : Provider(version) {}
        explicit Request(const URI::URL& url) : url(url) {}
        Request(double version, method_t method) : Provider(version), method(method) {}
        Request(method_t method, const URI::URL& url) : method(method), url(url) {}
        Request(double version, const URI::URL& url) : Provider(version), url(url) {}
        Request(double version, method_t method, const URI::URL& url) : Provider(version), method(method), url(url) {}

        bool operator==(const Request& other) const {
            return method == other.method && version == other.version && url == other.url;
        }
    };

    struct Response : Provider {
        uint32_t code = 0;   // 0: no status yet
        std::string message; // the reason text

        Response() = default;
        explicit Response(uint32_t code) : code(code) {}
        explicit Response(double version) : Provider(version) {}
        explicit Response(const std::string& message) : message(message) {}
        Response(double version, uint32_t code) : Provider(version), code(code) {}
        Response(uint32_t code, const std::string& message) : code(code), message(message) {}
        Response(double version, const std::string& message) : Provider(version), message(message) {}
        Response(double version, uint32_t code, const std::string& message)
            : Provider(version), code(code), message(message) {}

        bool operator==(const Response& other) const {
            return code == other.code && version == other.version && message == other.message;
        }
    };

    // The chunked-body decoder; `size` also counts the bytes of a body of announced length.
    struct Chunk {
        enum class step_t : uint8_t {
            NONE = 0,     // any value outside 1..6 skips one byte
            SIZE = 1,     // collecting a size line up to its CR
            DATA = 2,     // chunk data continuing from an earlier portion
            TRAILERS = 3, // trailer lines after the last chunk
            SIZE_LF = 4,  // the LF of a size line
            CLOSE_LF = 5, // the LF after a chunk's CR, or after the empty trailer line
            DATA_CR = 6   // the CR after a chunk's data
        };

        uint64_t size = 0;
        step_t step = step_t::SIZE;
        std::vector<char> data; // the size line, the chunk or the trailer line being collected

        // Keeps the storage of `data`.
        void clear() noexcept {
            size = 0;
            step = step_t::SIZE;
            data.clear();
        }
    };

    // The header store: (name, value) in arrival order, repeated names kept.
    using headers_t = std::vector<std::pair<std::string, std::string>>;
    using standard_t = std::unordered_map<std::string, std::set<proto_t>>;

    // Signatures of the registry's events; the first argument is the message id.
    using request_event_t = void(uint64_t, method_t, const URI::URL&);
    using response_event_t = void(uint64_t, uint32_t, const std::string&);
    using header_event_t = void(uint64_t, const std::string&, const std::string&);
    using headers_request_event_t = void(uint64_t, method_t, const URI::URL&, const headers_t&);
    using headers_response_event_t = void(uint64_t, uint32_t, const std::string&, const headers_t&);
    using entity_server_event_t = void(uint64_t, method_t, const URI::URL&, const std::vector<char>&);
    using entity_client_event_t = void(uint64_t, uint32_t, const std::string&, const std::vector<char>&);
    using binary_event_t = void(uint64_t, std::span<const char>, const Web*);
    using error_event_t = void(uint64_t, Log::flag_t, http::error_t, const std::string&);

    static constexpr Callback::Event<request_event_t> REQUEST{"request"};
    static constexpr Callback::Event<response_event_t> RESPONSE{"response"};
    static constexpr Callback::Event<header_event_t> HEADER{"header"};
    static constexpr Callback::Event<headers_request_event_t> HEADERS_REQUEST{"headersRequest"};
    static constexpr Callback::Event<headers_response_event_t> HEADERS_RESPONSE{"headersResponse"};
    static constexpr Callback::Event<entity_server_event_t> ENTITY_SERVER{"entityServer"};
    static constexpr Callback::Event<entity_client_event_t> ENTITY_CLIENT{"entityClient"};
    static constexpr Callback::Event<binary_event_t> BINARY{"binary"};
    static constexpr Callback::Event<error_event_t> ERROR{"error"};

    static constexpr uint64_t DEFAULT_BODY_LIMIT = 104'857'600; // any body, 100 MiB
    // A request head (and its trailers) is bounded tighter than a response head.
    static constexpr uint64_t SERVER_HEAD_BYTES = 65'536;
    static constexpr uint64_t SERVER_HEAD_LINES = 128;
    static constexpr uint64_t CLIENT_HEAD_BYTES = 131'072;
    static constexpr uint64_t CLIENT_HEAD_LINES = 256;
    static constexpr uint64_t CHUNK_LINE_BYTES = 4'096;     // a chunk-size line with its extensions
    static constexpr uint64_t CLIENT_TRAILER_LINE = 65'535; // one trailer line of a response

    Web(const Framework* fmk, const Log* log);
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    // The registry the parser raises its events on; the owner registers "binary" here.
    Callback& events() noexcept { return registry; }
    // Shares the known entries of another registry ("binary" excepted).
    void callback(const Callback& registry);

    // >>> feeding: each returns the bytes consumed
    uint64_t parse(const char* bytes, uint64_t size);
    uint64_t readHeaders(const char* bytes, uint64_t size);
    uint64_t readPayload(const char* bytes, uint64_t size);
    // The connection closed: a body that runs until close completes; an unfinished head or
    // body fails (fault 400). True when the message is complete without a fault.
    bool finish();

    // >>> the message
    uint64_t id() const noexcept { return messageId; }
    void id(uint64_t value) noexcept { messageId = value; }
    hid_t hid() const noexcept { return side; }
    void hid(hid_t value) noexcept { side = value; }
    state_t state() const noexcept { return step; }
    void state(state_t value) noexcept { step = value; }
    bool isEnd() const noexcept { return step == state_t::END; }
    // 0, or the HTTP status that describes the first failure of the message.
    uint32_t fault() const noexcept { return faultCode; }
    // Kept only when no fault is stored yet.
    void fault(uint32_t code) noexcept {
        if (faultCode == 0) faultCode = code;
    }
    // The method of the request the responses answer (client side): no body follows the
    // answer to a HEAD, nor a 2xx to a CONNECT. clear() and reset() keep it.
    method_t asked() const noexcept { return askedMethod; }
    void asked(method_t method) noexcept { askedMethod = method; }
    // The body limit; 0 is ignored.
    uint64_t limit() const noexcept { return bodyLimit; }
    void limit(uint64_t bytes) noexcept {
        if (bytes != 0) bodyLimit = bytes;
    }
    // -1: none or chunked; 0: until the connection closes; otherwise the announced length.
    int64_t length() const noexcept { return bodyLength; }
    const Request& request() const noexcept { return requestRecord; }
    void request(const Request& record) { requestRecord = record; }
    void request(Request&& record) { requestRecord = std::move(record); }
    // Sets the record field by field: its texts take the storage the last one left.
    void request(double version, method_t method, const URI::URL& url) {
        requestRecord.version = version;
        requestRecord.method = method;
        requestRecord.url = url;
    }
    // Takes the record and leaves the one held in its place: nothing is copied.
    void swapRequest(Request& record) noexcept {
        std::swap(requestRecord.version, record.version);
        std::swap(requestRecord.method, record.method);
        requestRecord.url.swap(record.url);
    }
    const Response& response() const noexcept { return responseRecord; }
    void response(const Response& record) { responseRecord = record; }
    void response(Response&& record) { responseRecord = std::move(record); }
    const std::string& upgrade() const noexcept { return upgradeText; }
    void upgrade(const std::string& text) { upgradeText = text; }
    const std::unordered_set<std::string>& trailerNames() const noexcept { return announced; }
    const Chunk& chunk() const noexcept { return decoder; }

    // >>> the header store; names are compared ignoring ASCII case
    const headers_t& headers() const noexcept { return store; }
    void headers(const headers_t& entries);
    // Adds the entry as given; nothing when either part is empty.
    void header(const std::string& name, const std::string& value);
    // The value stored last under the name, or an empty text. The names are views: a literal
    // longer than a short string asks without building one.
    const std::string& header(std::string_view name) const;
    bool isHeader(std::string_view name) const;
    void delHeader(std::string_view name);
    void clearHeaders() noexcept { store.clear(); }
    bool isStandard(const std::string& name) const;
    std::set<proto_t> proto(const std::string& name) const;

    // >>> the body the owner keeps
    const Buffer& body() const noexcept { return content; }
    Buffer& body() noexcept { return content; }
    void body(const std::vector<char>& bytes);
    void body(const char* bytes, uint64_t size);
    void clearBody() { content.clear(); }

    // Rewinds for a new message's bytes: fault, counters, length, separator, step QUERY.
    void reset() noexcept;
    // Empties the message: both records, body, decoder, headers and announced trailers.
    void clear();

    // >>> snapshot: little-endian; a damaged one restores nothing and is logged
    Buffer dump() const;
    void dump(const char* bytes, uint64_t size);
    void dump(const Buffer& snapshot);

private:
    // What the line splitter hands over.
    struct Line {
        const char* text;
        uint64_t size; // without its terminator
        uint64_t past; // offset just past the terminator in the portion
    };

    // >>> heads
    bool line(const Line& item);
    bool handle(const Line& item);
    void requestLine(const Line& item);
    void statusLine(const Line& item);
    void headerLine(const Line& item);
    void hostHeader(const std::string& value);
    // A line of an answer that must not reach a caller: it holds a bare CR or a NUL, or folds.
    bool unsafe(const Line& item) const;
    void renew();
    bool endOfHead();
    void framing();
    void bodyStarts(int64_t announced);
    void tooLarge(uint64_t size);
    std::string sizeText(uint64_t size) const;
    void startLine();
    void fail(const char* text, uint32_t code, bool event = true);
    void raiseError(const std::string& text) const;
    uint64_t headLimit() const noexcept;
    uint64_t lineLimit() const noexcept;
    bool bodiless() const noexcept;

    // >>> bodies
    uint64_t untilClose(const char* bytes, uint64_t size);
    uint64_t fixedLength(const char* bytes, uint64_t size);
    uint64_t chunked(const char* bytes, uint64_t size);
    uint64_t chunkData(const char* bytes, uint64_t size);
    bool sizeLine(const char* text, uint64_t length);
    bool trailerByte(char byte);
    bool trailerLine();
    void binary(std::span<const char> piece);
    void complete();
    void entity() const;
    void abandon(const std::string& text, uint32_t code, bool event, Log::flag_t flag = Log::flag_t::WARNING);

    uint64_t messageId = 0;
    Request requestRecord;
    Response responseRecord;
    char separator = 0;
    std::array<int64_t, 2> marks{-1, -1};
    int64_t bodyLength = -1;
    URI uri;
    Chunk decoder;
    Callback registry;
    hid_t side = hid_t::NONE;
    state_t step = state_t::QUERY;
    uint32_t faultCode = 0;
    uint64_t lines = 0;
    uint64_t headBytes = 0;
    Buffer content;
    std::string upgradeText;
    std::unordered_set<std::string> announced;
    headers_t store;
    const standard_t& standard;
    method_t askedMethod = method_t::NONE;
    uint64_t bodyLimit = DEFAULT_BODY_LIMIT;
    uint64_t passed = 0;  // body bytes handed to "binary" in this message
    bool interim = false; // reading the head of a 1xx answer that a final one follows
    Net net;
    const Framework* fmk;
    const Log* log;
};

namespace http {
// The standard header names with their tags, built once.
const Web::standard_t& standardHeaders();
} // namespace http

} // namespace qel
