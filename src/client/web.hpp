#pragma once
// qel::client::Web: the base of every HTTP client. It holds what they share: the connection
// scheme (target, timeouts, alive switch) beside the proxy's HTTP message module, the wiring
// to a client transport core through the core's named events, the user callback registry, the
// handler guard, the ping timer, the settings record (switches, credentials, texts, codecs,
// proxy, cipher, limits) that a client shares with the clients it embeds, and the request
// record every client queues. It never touches a socket: it asks its core to open, close and
// reset, and the derived clients speak the protocol.
//
// Build the client core first and destroy the client first: the client's timer shares the event
// base the core made. A client that goes leaves its core without its scheme and its handlers.
//
//     qel::client::Core core(&fmk, &log);
//     qel::client::Http1 client(&core, &fmk, &log);
//     client.events().on(qel::client::Web::ACTIVE, ...);   // send the request on CONNECT
//     client.init("https://example.test", {});
//     client.start();                                      // runs the loop until stop()
//
// Handlers run on the loop thread. A handler entered from inside another handler that may not
// nest it (see the guard tables in the derived clients) does nothing and returns its neutral
// result. User callbacks that throw are logged as critical by the registry; nothing is thrown.

#include "core/loop/callback.hpp"
#include "core/transport/client_core.hpp"
#include "core/transport/client_scheme.hpp"
#include "core/loop/holder.hpp"
#include "core/loop/timer.hpp"
#include "http/client_http.hpp"
#include "http/http2.hpp"
#include "net/engine.hpp"
#include "net/uri.hpp"
#include "sys/buffer.hpp"
#include "sys/hash.hpp"
#include "sys/log.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

class Framework;

namespace client {

class Web {
public:
    // Switches passed as a set to mode().
    enum class flag_t : uint8_t {
        NONE = 0,
        ALIVE = 1,    // reconnect after the connection closed
        NOT_INFO = 2, // no start and stop lines from the core
        NOT_STOP = 3, // stop() closes the connection and leaves the core running
        NOT_PING = 4,
        REDIRECTS = 5, // follow redirects and challenges through a reconnect
        NOT_TLS = 6,
        TAKEOVER_CLIENT = 7,
        TAKEOVER_SERVER = 8,
        WEBSOCKET_ENABLE = 9,
        CONNECT_METHOD_ENABLE = 10 // tunnel through an HTTP proxy with CONNECT
    };
    // "stream" carries OPEN and CLOSE, "active" CONNECT and DISCONNECT.
    enum class mode_t : uint8_t { NONE = 0, OPEN = 1, CLOSE = 2, CONNECT = 3, DISCONNECT = 4 };
    // "end": a request was written completely, or a response read completely.
    enum class direct_t : uint8_t { NONE = 0, SEND = 1, RECV = 2 };
    enum class agent_t : uint8_t { NONE = 0, HTTP = 1, WEBSOCKET = 2 };
    // The kind of a running handler, kept on the handler stack.
    enum class event_t : uint8_t {
        NONE = 0,
        OPEN = 1,
        READ = 2,
        SEND = 3,
        SUBMIT = 4,
        CONNECT = 5,
        READ_PROXY = 6,
        CONNECT_PROXY = 7
    };

    using headers_t = std::unordered_multimap<std::string, std::string>;

    // One request as a client queues it. A copy takes every field; a move takes the header
    // map and the codec list and leaves the source without them.
    class Request {
    public:
        Request(const Framework* fmk, const Log* log) : entity(fmk, log) {}
        Request(const Request&) = default;
        Request& operator=(const Request&) = default;
        Request(Request&& other) noexcept;
        Request& operator=(Request&& other);

        // Same id, agent, method, URL, entity bytes and codec list; as many headers, each of
        // the left one's matching the right one's first of that name.
        bool operator==(const Request& other) const;

        uint64_t id = 0; // the client assigns one when it sends
        agent_t agent = agent_t::HTTP;
        URI::URL url;
        qel::Web::method_t method = qel::Web::method_t::NONE;
        Buffer entity;
        std::vector<qel::Http::compressor_t> compressors; // empty: the client's defaults
        headers_t headers;
    };

    // Signatures of the user registry's events; sid is a stream id, rid a request id.
    using raw_event_t = bool(const char*, uint64_t);
    using end_event_t = void(int32_t, uint64_t, direct_t);
    using error_event_t = void(Log::flag_t, http::error_t, const std::string&);
    using active_event_t = void(mode_t);
    using status_event_t = void(qel::Core::status_t);
    using result_event_t = void(int32_t, uint64_t);
    using stream_event_t = void(int32_t, uint64_t, mode_t);
    using answer_event_t = void(int32_t, uint64_t, qel::Http::status_t);
    using chunks_event_t = void(int32_t, uint64_t, const std::vector<char>&);
    using header_event_t = void(int32_t, uint64_t, const std::string&, const std::string&);
    using entity_event_t = void(int32_t, uint64_t, uint32_t, const std::string&, const std::vector<char>&);
    using headers_event_t = void(int32_t, uint64_t, uint32_t, const std::string&, const headers_t&);
    using response_event_t = void(int32_t, uint64_t, uint32_t, const std::string&);
    using chunking_event_t = void(uint64_t, const std::vector<char>&, const qel::Http*);
    using complete_event_t = void(int32_t, uint64_t, uint32_t, const std::string&, const std::vector<char>&,
                                  const headers_t&);
    using handshake_event_t = void(int32_t, uint64_t, agent_t);
    using redirect_event_t = void(int32_t, int32_t);
    using message_websocket_event_t = void(const std::vector<char>&, bool);
    using error_websocket_event_t = void(uint16_t, const std::string&);

    // The user registry's events. "error" is shared into the HTTP/2 session, "status" comes from
    // the core, "origin" and "altsvc" from the session: their constants are theirs.
    static constexpr Callback::Event<raw_event_t> RAW{"raw"};
    static constexpr Callback::Event<end_event_t> END{"end"};
    static constexpr const Callback::Event<error_event_t>& ERROR = qel::Http2::ERROR;
    static constexpr Callback::Event<active_event_t> ACTIVE{"active"};
    static constexpr const Callback::Event<status_event_t>& STATUS = qel::Core::STATUS;
    static constexpr Callback::Event<result_event_t> RESULT{"result"};
    static constexpr Callback::Event<stream_event_t> STREAM{"stream"};
    static constexpr const Callback::Event<qel::Http2::origin_event_t>& ORIGIN = qel::Http2::ORIGIN;
    static constexpr const Callback::Event<qel::Http2::altsvc_event_t>& ALTSVC = qel::Http2::ALTSVC;
    static constexpr Callback::Event<answer_event_t> ANSWER{"answer"};
    static constexpr Callback::Event<chunks_event_t> CHUNKS{"chunks"};
    static constexpr Callback::Event<header_event_t> HEADER{"header"};
    static constexpr Callback::Event<entity_event_t> ENTITY{"entity"};
    static constexpr Callback::Event<headers_event_t> HEADERS{"headers"};
    static constexpr Callback::Event<response_event_t> RESPONSE{"response"};
    static constexpr Callback::Event<chunking_event_t> CHUNKING{"chunking"};
    static constexpr Callback::Event<complete_event_t> COMPLETE{"complete"};
    static constexpr Callback::Event<handshake_event_t> HANDSHAKE{"handshake"};
    static constexpr Callback::Event<error_websocket_event_t> ERROR_WEBSOCKET{"errorWebsocket"};
    static constexpr Callback::Event<message_websocket_event_t> MESSAGE_WEBSOCKET{"messageWebsocket"};
    static constexpr Callback::Event<redirect_event_t> REDIRECT{"redirect"};
    // What callback() shares in, in this order.
    static constexpr const Callback::Name* SHARED[] = {
        &RAW,      &END,      &ERROR,    &ACTIVE,    &STATUS,          &RESULT,           &STREAM,
        &ORIGIN,   &ALTSVC,   &ANSWER,   &CHUNKS,    &HEADER,          &ENTITY,           &HEADERS,
        &RESPONSE, &CHUNKING, &COMPLETE, &HANDSHAKE, &ERROR_WEBSOCKET, &MESSAGE_WEBSOCKET};

    // Most redirects and authentication answers for one request, unless attempts() says otherwise.
    static constexpr uint8_t ATTEMPT_LIMIT = 15;
    static constexpr uint32_t PING_PERIOD = 120'000;
    // The smallest piece size chunk() keeps.
    static constexpr uint64_t MIN_CHUNK = 100;
    static constexpr uint64_t DEFAULT_CHUNK = 32'768;

    // What the setters below set. A client and the clients it embeds share one record: a setter
    // writes it once, and every client sharing it applies the change to its own message modules
    // and scheme, or reads the record where it decides. Timeouts and keep-alive stay in the
    // scheme, which the core reads.
    struct Settings {
        // >>> the message modules
        std::string userAgent;
        std::string identId;
        std::string identName;
        std::string identVersion;
        std::string login; // as last given
        std::string password;
        Authorization::type_t authScheme = Authorization::type_t::NONE;
        Authorization::hash_t authHash = Authorization::hash_t::MD5;
        uint64_t chunk = DEFAULT_CHUNK;
        bool encrypt = false;
        std::string cipherPassword;
        std::string cipherSalt;
        Hash::cipher_t cipher = Hash::cipher_t::AES128;
        std::vector<qel::Http::compressor_t> compressors; // offered when a request brings none
        // >>> the proxy
        std::string proxyUri;
        qel::Scheme::family_t proxyFamily = qel::Scheme::family_t::IPV4;
        Scheme::work_t proxyWork = Scheme::work_t::NONE;
        Authorization::type_t proxyAuthScheme = Authorization::type_t::NONE;
        Authorization::hash_t proxyAuthHash = Authorization::hash_t::MD5;
        // >>> the switches of mode(), and the limits
        bool alive = false;
        bool verbose = true;
        bool stopCore = true;
        bool pingEnabled = true;
        bool redirects = false;
        bool tlsDisabled = false;
        bool takeoverClient = false;
        bool takeoverServer = false;
        bool websocket = false;
        bool connectMethod = true; // until the first mode()
        uint8_t attempts = ATTEMPT_LIMIT;
        uint32_t pingPeriod = PING_PERIOD;   // ms
        uint32_t waitPong = 2 * PING_PERIOD; // ms a WebSocket server may stay silent
    };

    Web(const Framework* fmk, const Log* log);
    Web(Core* core, const Framework* fmk, const Log* log);
    virtual ~Web();
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    // >>> control
    // Runs the core's loop in this thread (when it is not running yet) until stop().
    virtual void start();
    virtual void stop();
    void open();
    void reset();
    // The target (its origin) and, when the list is not empty, the default codecs.
    void init(const std::string& dest, const std::vector<qel::Http::compressor_t>& list);

    // >>> wiring
    // The user registry: entries stored here reach the embedded clients through its observer.
    Callback& events() noexcept { return callbacks; }
    // Shares in the standard names that the given registry holds.
    virtual void callback(const Callback& from);
    // Attaches to a core (its scheme gets an id, eight events are bound), or detaches (null).
    virtual void core(Core* core);

    // >>> proxy
    // The proxy from a URI: "http://", "https://" or "socks5://" (any case), with the proxy's
    // user and password when both are given; another scheme keeps the type. An empty URI only
    // switches proxy use off; proxy(ALLOW) switches it on for the next connections.
    virtual void proxy(const std::string& uri, qel::Scheme::family_t family);
    virtual void proxy(Scheme::work_t work);

    // >>> settings, kept in the record the embedded clients share
    // Every call sets every switch from the set: an empty set restores the defaults.
    virtual void mode(const std::set<flag_t>& flags);
    // Below MIN_CHUNK is ignored.
    virtual void chunk(uint64_t size);
    virtual void user(const std::string& login, const std::string& password);
    virtual void authType(Authorization::type_t type, Authorization::hash_t hash);
    // An empty text, or an identification with an empty part, changes nothing.
    virtual void userAgent(const std::string& text);
    virtual void ident(const std::string& id, const std::string& name, const std::string& version);
    virtual void authTypeProxy(Authorization::type_t type, Authorization::hash_t hash);
    virtual void encryption(bool mode);
    // An empty password or salt keeps the one held.
    virtual void encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind);
    // A WebSocket server's silence before it is given up, and the ping period.
    virtual void waitPong(uint16_t seconds);
    virtual void pingInterval(uint16_t seconds);
    // 0 is ignored.
    void attempts(uint8_t count) noexcept;
    void compressors(const std::vector<qel::Http::compressor_t>& list);
    void keepAlive(int count, int idle, int interval);
    void waitMessage(uint16_t seconds);
    void waitTimeDetect(uint16_t read, uint16_t write, uint16_t connect);
    bool cork(Engine::mode_t mode);
    bool nodelay(Engine::mode_t mode);
    void bandwidth(const std::string& read, const std::string& write);
    // The protocol agreed on the connection; NONE without a core.
    Engine::proto_t proto() const;

    // Between the clients' header maps and the message module's lists.
    static qel::Web::headers_t list(const headers_t& headers);
    static headers_t map(const qel::Web::headers_t& headers);

    // >>> what the tests and the facade read
    bool isStarted() const noexcept { return started; }
    const Scheme& connection() const noexcept { return scheme; }
    const Settings& config() const noexcept { return *record; }

protected:
    using guard_t = Holder<event_t>;

    virtual void statusEvent(qel::Core::status_t status);
    virtual void connectEvent(uint64_t bid, uint16_t sid) = 0;
    virtual void disconnectEvent(uint64_t bid, uint16_t sid) = 0;
    virtual void readEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid) = 0;
    // The proxy exchange (web/proxy.cpp): a SOCKS5 handshake or an HTTP CONNECT, whose replies
    // are raised with stream id 1 and request id 0. Only a 2xx opens the tunnel; a 407 is answered
    // on the same connection while it may stay open, else through a reconnect (REDIRECTS).
    virtual void proxyConnectEvent(uint64_t bid, uint16_t sid);
    virtual void proxyReadEvent(const char* data, uint64_t size, uint64_t bid, uint16_t sid);
    // Run first by the derived clients' disconnect: a reply that ran until the close is judged
    // now. True when a new attempt is under way and the disconnect must go no further.
    bool proxyDisconnect(uint64_t bid, uint16_t sid);
    // The request is written to the proxy itself (CONNECT off, a plain target).
    bool proxyDirect(const URI::URL& target) const;
    // Adds to a request head the headers the proxy reads: Proxy-Authorization when the request
    // is written to the proxy itself, Proxy-Connection when it is not given.
    void proxyHeaders(qel::Http& module, const qel::Web::Request& record) const;
    // The proxy's module takes the URI's login again: every CONNECT answers its own challenge.
    void proxyLogin();
    // One more CONNECT for a challenge, counted against the attempt limit.
    void proxyCounted();
    // The tunnel stands: the attempts the proxy exchange spent are given back.
    void proxySettled();
    // The observer of the user registry.
    virtual void callbackEvent(Callback::event_t event, uint64_t fid,
                               const std::shared_ptr<Callback::Function>& fn) = 0;
    // A body piece of an HTTP message module: kept in its body and passed on as "chunks".
    virtual void chunking(uint64_t id, const std::vector<char>& chunk, const qel::Http* http);
    // Resets the per-exchange state.
    virtual void flush() = 0;
    virtual void pinging(uint16_t timerId) = 0;

    void openEvent(uint16_t sid);
    bool enableSSLEvent(const URI::URL& url, uint64_t bid, uint16_t sid);
    // The handler of the modules' and parsers' "error": passed on to the user's.
    void errors(uint64_t id, Log::flag_t level, http::error_t code, const std::string& text);
    // The slots of the notices a response defers until the read that completed it is over.
    static constexpr Callback::Event<void()> DEFERRED_ENTITY{"entity"};
    static constexpr Callback::Event<void()> DEFERRED_COMPLETE{"complete"};
    // What a setter changed in the record.
    enum class setting_t : uint8_t {
        NONE = 0,
        MODE = 1,
        CHUNK = 2,
        USER = 3,
        AUTH_TYPE = 4,
        USER_AGENT = 5,
        IDENT = 6,
        ENCRYPTION = 7,
        CIPHER = 8,
        PROXY = 9,
        PROXY_WORK = 10,
        PROXY_AUTH_TYPE = 11
    };
    // Every client sharing the record hears each change once; the base applies it to the scheme,
    // the proxy's module and the core, the derived clients to their message modules as well.
    virtual void settingChanged(setting_t what);
    // A message module takes a change of the record.
    template <typename Module> void apply(Module& module, setting_t what) const;
    // The embedded client (and whatever shares its record) reads this client's record from now.
    void embed(Web& embedded);
    // Answers a client follows elsewhere (a Location), and challenges it answers with credentials.
    static bool isRedirect(uint32_t code) noexcept {
        return code == 201 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    }
    static bool isChallenge(uint32_t code) noexcept { return code == 401 || code == 407; }
    // Same scheme and host (ignoring case) and port.
    bool sameOrigin(const URI::URL& url, const URI::URL& reference) const;
    // Takes Authorization, Cookie and every "*api-key" header off a request that leaves its origin.
    void dropCredentials(headers_t& headers) const;
    // Redirect bookkeeping of a request that moves from one target to another: the first move of
    // an exchange records where it started, and a target elsewhere takes the credential headers
    // off the request (originLeft). The HTTP/1.1 client also sets its login aside there.
    // Each move is logged at the info level (unless NOT_INFO), "Redirect: 302 Found →
    // http://host/next", the target without its credentials.
    virtual void redirected(Request& request, const URI::URL& from, const URI::URL& to);
    // The status code and reason of the answer being followed, for that line; code 0 (no line)
    // when the client does not tell.
    virtual std::pair<uint32_t, std::string> answered() const { return {0, {}}; }
    // The request follows a Location on this connection: its URL takes the Location.
    void follow(Request& request, const URI::URL& location);
    // The request follows on a new connection the Location the target has taken (from `from`).
    void retarget(Request& request, const URI::URL& from, uint32_t code);
    // A 201 or a 303 turns a request other than a GET into a GET without body.
    static void toGet(Request& request, uint32_t code);
    // What the send queue of connection `bid` takes now from a writer that waits for the next
    // write notice, keeping half of the connection's limit free: the notice of a queue that
    // drained at once then always finds room. `written`: the bytes the notice being handled
    // reports, which the queue counts until the notice is over. Without a queue limit, one
    // piece of UNQUEUED_PIECE bytes.
    static uint64_t sendRoom(const Core& core, uint64_t bid, uint64_t written);
    static constexpr uint64_t UNQUEUED_PIECE = 65'536;
    // Registers the span form of a module's "chunking" to call fn with a copy of each piece.
    static void chunkingOn(qel::Http& module, std::function<chunking_event_t> fn);
    // Before the first piece of a received body: the module's body makes room for the announced
    // length (bounded by the body limit), so that the body grows once and goes to the caller
    // whole; without a length it grows by doubling. Storage it already has serves when it holds
    // the announced length, or when none is told; other storage is dropped first.
    static void room(qel::Http& module, int64_t announced);
    // A judged response whose "entity" and "complete" wait for the client's completion, with
    // the handlers registered when it was judged. A client that keeps one per stream reuses its
    // storage from one response to the next.
    struct Answer {
        Answer(const Framework* fmk, const Log* log) : body(fmk, log) {}

        // "entity" when there is a body and a handler for it; "complete" when it has a handler.
        void entityNotice();
        void completeNotice();
        // Drops the handlers and what they were to be given.
        void clear();
        // The fields of `from`, in the storage the last answer's fields left.
        void fields(const qel::Web::headers_t& from);

        Callback::Held<entity_event_t> entity;
        Callback::Held<complete_event_t> complete;
        int32_t sid = 0;
        uint64_t rid = 0;
        uint32_t code = 0;
        std::string message;
        Buffer body;
        headers_t headers;

    private:
        // The entries of fields gone, for the next answer's: a few small ones, not a large head.
        static constexpr size_t SPARE_FIELDS = 32;
        static constexpr size_t SPARE_FIELD_BYTES = 256;
        std::vector<headers_t::node_type> spare;
        // The fields of a head of up to SPARE_FIELDS, in the order they came; else empty.
        std::vector<headers_t::value_type*> order;
    };
    // Takes the module's response into `answer`, the body moved out of the module (deciphered
    // and decompressed first): both notices read that one body, and nothing copies it.
    void holdAnswer(Answer& answer, int32_t sid, uint64_t rid, qel::Http& module) const;
    // Queues the notices of holdAnswer() in `deferred` as DEFERRED_ENTITY and DEFERRED_COMPLETE.
    void deferAnswer(Callback& deferred, int32_t sid, uint64_t rid, qel::Http& module) const;

    uint64_t bid = 0;
    URI uri;
    bool proxyEnabled = false;
    bool connectMethod = true;
    uint32_t proxyAnswer = 0;
    Scheme scheme;
    client::Http proxyHttp; // the proxy's message module, beside the scheme it serves
    Callback callbacks;
    // Where the first redirect of an exchange started; credentials stay with it.
    bool originCaptured = false;
    bool originLeft = false;
    URI::URL originUrl;
    bool started = false;
    bool stopped = false;
    uint8_t attemptCount = 0;
    uint64_t pingPoint = 0;
    Buffer buffer;
    Timer timer;
    guard_t::Stack handlerStack;
    const Framework* fmk;
    const Log* log;
    Core* clientCore = nullptr;

private:
    // Writes the record, then tells every client that shares it.
    void changed(setting_t what);
    // The proxy of the record on this client's scheme and proxy module.
    void proxyApply();
    void proxyWorkApply();

    // The record, and the clients that share it (this one first); the embedded clients live and
    // die with their owner.
    struct Shared {
        Settings settings;
        std::vector<Web*> readers;
    };
    std::shared_ptr<Shared> shared;
    Settings* record;

    // >>> the proxy exchange
    void socksStep(uint64_t bid);
    void proxyVerdict(uint64_t bid, uint16_t sid);
    void proxyOpen(uint64_t bid, uint16_t sid);
    void proxyReport(uint64_t bid);

    bool proxyExchange = false; // between the proxy connection and the tunnel
    bool proxyReading = false;  // bytes of a reply that is not complete yet
    bool proxyRetry = false;    // closed so that a new connection answers the challenge
    uint8_t proxyAttempts = 0;  // of attemptCount, the ones the proxy exchange spent
};

template <typename Module> void Web::apply(Module& module, setting_t what) const {
    const Settings& held = *record;
    switch (what) {
    case setting_t::CHUNK:
        module.chunk(held.chunk);
        break;
    case setting_t::USER:
        module.user(held.login, held.password);
        break;
    case setting_t::AUTH_TYPE:
        module.authType(held.authScheme, held.authHash);
        break;
    case setting_t::USER_AGENT:
        module.userAgent(held.userAgent);
        break;
    case setting_t::IDENT:
        module.ident(held.identId, held.identName, held.identVersion);
        break;
    case setting_t::ENCRYPTION:
        module.encryption(held.encrypt);
        break;
    case setting_t::CIPHER:
        module.encryption(held.cipherPassword, held.cipherSalt, held.cipher);
        break;
    default:
        break;
    }
}

} // namespace client
} // namespace qel
