#pragma once
// qel::Http2: one HTTP/2 library session, in the client or the server role, without a socket.
//
// Bytes the session wants written leave through its "send" event; bytes read from the peer go
// in through frame(). What the library parses comes up as named events of the registry given
// to callback() ("begin", "header", "chunk", "frame", "close", "create", "origin", "altsvc",
// "error"); an int32 handler's result goes back to the library unchanged.
//
//     session.callback(registry);                    // first: "send" at least
//     session.init(qel::Http2::mode_t::CLIENT, {{settings_t::STREAMS, 128}});
//     const int32_t id = session.sendHeaders(-1, fields, flag_t::END_HEADERS);
//     session.sendData(id, body, size, flag_t::END_STREAM);
//     session.frame(read, count);                    // for every read
//
// DATA waits in a queue per stream that the library reads as flow control and the writer allow:
// a "send" handler that returns false keeps the block in the library (the writer is full), and
// resume() writes it and what follows once the writer has room. Frames leave in blocks of up
// to WRITE_BLOCK bytes: what the handlers of one frame() send goes out in one write after it,
// and so does what is sent between batch(true) and batch(false). A stream's queue empty but not
// ended holds its DATA back until more comes. Handlers may call
// back into the session: closing, erasing released streams and the deferred task (a void()
// entry under DEFERRED_TASK) wait until the outermost operation completes. One thread; nothing
// throws.

#include "core/loop/callback.hpp"
#include "http/error.hpp"
#include "http/http2/shim.hpp"
#include "sys/buffer.hpp"
#include "sys/log.hpp"

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel {

class Framework;

class Http2 {
public:
    // Keys of the settings given to init().
    enum class settings_t : uint8_t {
        NONE = 0,
        STREAMS = 1,           // MAX_CONCURRENT_STREAMS; the client also assumes it of the peer
        CONNECT = 2,           // ENABLE_CONNECT_PROTOCOL (server only)
        FRAME_SIZE = 3,        // MAX_FRAME_SIZE
        ENABLE_PUSH = 4,       // ENABLE_PUSH
        WINDOW_SIZE = 5,       // INITIAL_WINDOW_SIZE
        PAYLOAD_SIZE = 6,      // the connection's receive window, when not 0
        ENABLE_ALTSVC = 7,     // the client parses ALTSVC frames
        ENABLE_ORIGIN = 8,     // the client parses ORIGIN frames
        HEADER_TABLE_SIZE = 9, // HEADER_TABLE_SIZE
        HEADER_LIST_SIZE = 10  // MAX_HEADER_LIST_SIZE and the receive limit; 0: none
    };
    // HTTP/2 error codes under the session's own numbering.
    enum class error_t : uint8_t {
        NONE = 0,
        CANCEL = 1,
        CONNECT_ERROR = 2,
        STREAM_CLOSED = 3,
        REFUSED_STREAM = 4,
        PROTOCOL_ERROR = 5,
        INTERNAL_ERROR = 6,
        FRAME_SIZE_ERROR = 7,
        SETTINGS_TIMEOUT = 8,
        COMPRESSION_ERROR = 9,
        ENHANCE_YOUR_CALM = 10,
        HTTP_1_1_REQUIRED = 11,
        FLOW_CONTROL_ERROR = 12,
        INADEQUATE_SECURITY = 13
    };
    enum class frame_t : uint8_t {
        NONE = 0,
        DATA = 1,
        PING = 2,
        GOAWAY = 3,
        ALTSVC = 4,
        ORIGIN = 5,
        HEADERS = 6,
        PRIORITY = 7,
        SETTINGS = 8,
        RST_STREAM = 9,
        CONTINUATION = 10,
        PUSH_PROMISE = 11,
        WINDOW_UPDATE = 12,
        PRIORITY_UPDATE = 13
    };
    // END_STREAM is also the ACK bit of SETTINGS and PING.
    enum class flag_t : uint8_t { NONE = 0, PADDED = 1, PRIORITY = 2, END_STREAM = 3, END_HEADERS = 4 };
    enum class direct_t : uint8_t { NONE = 0, SEND = 1, RECV = 2 };
    enum class mode_t : uint8_t { NONE = 0, CLIENT = 1, SERVER = 2 };
    // The outermost operation running.
    enum class event_t : uint8_t {
        NONE = 0,
        SEND_PUSH = 1,
        SEND_PING = 2,
        SEND_DATA = 3,
        RECV_FRAME = 4,
        SEND_ALTSVC = 5,
        SEND_GOAWAY = 6,
        SEND_ORIGIN = 7,
        SEND_REJECT = 8,
        SEND_HEADERS = 9,
        SEND_TRAILERS = 10,
        SEND_SHUTDOWN = 11
    };

    using fields_t = std::vector<std::pair<std::string, std::string>>;

    // Event signatures.
    // False: the writer took nothing now; the block goes again at the next send or resume().
    using send_event_t = bool(const uint8_t*, uint64_t);
    using error_event_t = void(Log::flag_t, http::error_t, const std::string&);
    using begin_event_t = int32_t(int32_t);
    using create_event_t = int32_t(int32_t, frame_t);
    using frame_event_t = int32_t(int32_t, direct_t, frame_t, const std::set<flag_t>&);
    using header_event_t = int32_t(int32_t, const std::string&, const std::string&);
    using chunk_event_t = int32_t(int32_t, const uint8_t*, uint64_t);
    using close_event_t = int32_t(int32_t, error_t);
    using origin_event_t = void(const std::vector<std::string>&);
    using altsvc_event_t = void(const std::string&, const std::string&);

    static constexpr Callback::Event<send_event_t> SEND{"send"};
    static constexpr Callback::Event<error_event_t> ERROR{"error"};
    static constexpr Callback::Event<begin_event_t> BEGIN{"begin"};
    static constexpr Callback::Event<create_event_t> CREATE{"create"};
    static constexpr Callback::Event<frame_event_t> FRAME{"frame"};
    static constexpr Callback::Event<header_event_t> HEADER{"header"};
    static constexpr Callback::Event<chunk_event_t> CHUNK{"chunk"};
    static constexpr Callback::Event<close_event_t> CLOSE{"close"};
    static constexpr Callback::Event<origin_event_t> ORIGIN{"origin"};
    static constexpr Callback::Event<altsvc_event_t> ALTSVC{"altsvc"};
    // The deferred task: its name is the byte 1, so its id is 1, which no event name packs to.
    static constexpr Callback::Event<void()> DEFERRED_TASK{"\x01"};
    // The task's id, for the callers that still store it by id.
    static constexpr uint64_t DEFERRED = DEFERRED_TASK.packed;

    Http2(const Framework* fmk, const Log* log) noexcept;
    ~Http2();
    Http2(const Http2&) = delete;
    // Forgets the session handle without deleting the session.
    Http2& operator=(std::nullptr_t) noexcept;
    // Drives the other's session too: only the handle and its role are copied, and only one
    // may delete it.
    Http2& operator=(const Http2& other) noexcept;
    // The same, and flush() writes through the lead, which holds what is not written yet.
    void follow(Http2& lead) noexcept;

    // Creates the library session; false for empty settings, role NONE or a failure.
    bool init(mode_t mode, const std::map<settings_t, uint32_t>& settings);
    // Takes the session events from the registry, or only its deferred task when it holds one.
    void callback(const Callback& registry);
    bool initialized() const noexcept { return session != nullptr; }

    // HEADERS; stream -1 opens a new stream and answers its id, else 0; -1 or a library code
    // on failure.
    int32_t sendHeaders(int32_t stream, const fields_t& headers, flag_t flag);
    // Queues DATA and sends what flow control allows.
    bool sendData(int32_t stream, const uint8_t* data, uint64_t size, flag_t flag);
    // The same, taking the bytes over without a copy when the stream holds nothing else.
    bool sendData(int32_t stream, Buffer&& bytes, flag_t flag);
    // The DATA bytes a stream holds that the library has not read yet.
    uint64_t queued(int32_t stream) const noexcept;
    // Writes what the library holds, after the writer refused a block.
    bool resume();
    // On: sends wait; off (as often as on): what they queued goes out in one write. A session
    // that ends forgets its batches.
    void batch(bool on);
    // Writes what batches hold back, before the connection closes; nothing inside an operation
    // of the session, whose library may be reading.
    bool flush();
    // Whether bytes taken since the last call queued a WINDOW_UPDATE, which the peer may be
    // waiting for.
    bool reopened() noexcept { return std::exchange(windowOpened, false); }
    // Ends this side of a stream with an empty DATA frame (END_STREAM), after what it holds.
    bool endStream(int32_t stream);
    bool sendTrailers(int32_t stream, const fields_t& headers);
    int32_t sendPush(int32_t stream, const fields_t& headers, flag_t flag);
    // A PING with its ACK flag set, so no answer is awaited.
    bool ping();
    // Writes what the session holds: at first its preface and SETTINGS, which a server may
    // await before it says anything.
    bool preface();
    bool shutdown();
    bool reject(int32_t stream, error_t code);
    bool goaway(int32_t last, error_t code, const uint8_t* data, uint64_t size);
    bool windowUpdate(int32_t stream, int32_t size);
    void sendAltSvc(int32_t stream);
    void sendOrigin();
    void altsvc(const std::unordered_multimap<std::string, std::string>& list) { altsvcs = list; }
    void origin(const std::vector<std::string>& list) { origins = list; }
    // The smaller of the peer's connection and stream windows when both are open, else 0.
    uint32_t available(int32_t stream) const noexcept;
    // What the peer's SETTINGS said of a key (its default before they came); 0 without a session.
    uint32_t remote(settings_t key) const noexcept;
    // The id the next stream this side opens will take; 0 without a session.
    int32_t nextStream() const noexcept;

    // Feeds received bytes; true while the session still wants to read or write.
    bool frame(const uint8_t* data, uint64_t size);
    // The session still wants to read or write.
    bool alive() const noexcept;
    // Ends the session now, or when the outermost operation completes.
    void close();
    // Deletes the library session and every stream's send state.
    void free();

    // The shape of the library's debug hook: writes "DEBUG! text" to standard error.
    static void debug(const char* format, va_list args);

    mode_t role() const noexcept { return mode; }
    event_t running() const noexcept { return event; }

private:
    // The DATA of one stream not yet read by the library, and how the stream's DATA ends.
    struct Outgoing {
        std::unique_ptr<Buffer> bytes;
        std::deque<uint64_t> pieces; // the bytes of each sendData call: a DATA frame takes one only
        bool end = false;            // END_STREAM once the bytes are read
        bool open = false;           // the library holds the stream's data source
        bool deferred = false;       // the source said it has nothing now
        fields_t trailers;           // sent once the bytes are read (server role)
    };
    class Operation;
    // The most bytes of frames one "send" carries.
    static constexpr uint64_t WRITE_BLOCK = 65'536;

    void activate(event_t kind) noexcept;
    void completed(event_t kind) noexcept;
    bool commit(event_t kind);
    // Writes now, batch or not.
    bool drain();
    bool write();
    // Hands the stream's DATA to the library, or wakes its source.
    bool submit(int32_t stream, Outgoing& out);
    // Gives the library the stream's data source; the streams whose HEADERS wait for a write
    // get theirs once those are out.
    bool source(int32_t stream, Outgoing& out);
    void sources();
    Outgoing* held(int32_t stream);
    bool queue(int32_t stream, const uint8_t* data, uint64_t size, Buffer* whole, flag_t flag);
    void release(int32_t stream);
    void terminate();
    // Refuses a server-only method in the client role; true when the call may go on.
    bool serverOnly(const char* method) const;
    void report(Log::flag_t flag, http::error_t code, const std::string& text) const;
    // A library result as the log line, and as "error" where an event code is given.
    void warn(Log::flag_t flag, http::error_t code, int result) const;
    void logged(int result) const;

    static h2shim::ssize send(nghttp2_session*, int32_t stream, uint8_t* out, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* self);
    static int error(nghttp2_session*, int code, const char* message, size_t length, void* self);
    static int header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name, nghttp2_rcbuf* value, uint8_t,
                      void* self);
    static int create(nghttp2_session*, const nghttp2_frame_hd* head, void* self);
    static int close(nghttp2_session*, int32_t stream, uint32_t code, void* self);
    static int begin(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int frameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int chunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* self);

    bool closePending = false;
    mode_t mode = mode_t::NONE;
    event_t event = event_t::NONE;
    uint32_t depth = 0;
    uint64_t headerListSize = 0;
    uint32_t headerListLimit = 0;
    // The header field being passed on: kept from field to field, so that its storage is reused.
    std::string fieldName;
    std::string fieldValue;
    std::set<int32_t> released;
    Callback callbacks;
    std::vector<std::string> origins;
    std::unordered_multimap<std::string, std::string> altsvcs;
    std::map<int32_t, Outgoing> outgoing;
    // Frames taken from the library that the writer has not taken yet.
    std::unique_ptr<Buffer> out;
    std::set<int32_t> unsourced;
    uint32_t batching = 0;
    bool writing = false;
    bool windowOpened = false;
    Http2* lead = nullptr; // the session this one follows
    nghttp2_session* session = nullptr;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
