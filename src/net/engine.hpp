#pragma once
// qel::Engine: TLS over TCP and DTLS over UDP for the connections of one network node, through
// OpenSSL. The engine holds the node-wide settings (peer verification, cipher list, trust
// anchors, CRL, own certificate and key, per-host certificates chosen by SNI). Client wraps share
// one SSL_CTX per distinct settings across the whole process (every engine's, on any thread),
// built on first use; a server wrap builds its own. Every wrap gets a fresh SSL object, checks
// its peer anew and reads the settings once, so a change only reaches later wraps.
//
// Address is the socket endpoint of one connection, Context its plain or encrypted I/O. Both
// belong to one connection and live on the event-loop thread that owns it. The engine's settings
// and the trust store built from them are guarded by a lock of the engine's own, which the
// setters and the wraps take: settings may change on any thread while connections are wrapped
// on another, and a wrap sees each setting from before its change or from after it. The CA
// files are read once per setting, by the first wrap that needs them, and not at all by an
// engine whose settings and files equal those of a kept context. Nothing throws: failures
// are logged, and a wrap that fails leaves the context cleared with its socket closed, so a
// connection meant to be encrypted never goes on in the clear. A client wrap checks the peer
// against the host it is given (a name, or an IP literal matched against the certificate's IP
// addresses only).
//
//   qel::Engine::Address address(fmk, log);
//   address.network = {"0.0.0.0"};
//   address.init("127.0.0.1", 8443, platform::FAMILY_IPV4, qel::Engine::type_t::CLIENT, false);
//   qel::Engine::Context context(fmk, log);
//   engine.encrypted(true, context);          // without it the client wrap stays plain
//   engine.wrap(context, &address, "localhost");
//   if (address.fd == -1) return;             // the wrap failed and said why in the log
//   context.blocking(qel::Engine::mode_t::DISABLED);
//   address.connect();
//   // then negotiate() until 1: -1 waits for readability, -2 for writability, 0 failed.
//
// I/O convention of Context::read and Context::write: a positive byte count; 0 when the
// connection is closed or failed for good (the address becomes DISCONNECTED); -1 when nothing
// can be done now and the call may be repeated once the socket is ready.

#include "net/engine/socket.hpp"
#include "net/ifnet.hpp"
#include "sys/fs.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/sockets.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_store_st X509_STORE;

namespace qel {

class Framework;
class Log;

class Engine {
public:
    // Role of a context.
    enum class type_t : uint8_t { NONE = 0, CLIENT = 1, SERVER = 2 };
    // Application protocol offered and, after negotiation, kept.
    enum class proto_t : uint8_t { NONE = 0, RAW = 1, SPDY1 = 2, HTTP1 = 3, HTTP1_1 = 4, HTTP2 = 5, HTTP3 = 6 };
    enum class mode_t : uint8_t { ENABLED = 1, DISABLED = 2 };
    // Direction of a socket setting.
    enum class method_t : uint8_t { READ = 1, WRITE = 2, CONNECT = 4 };
    // Outcome of matching a host against a certificate.
    enum class validate_t : uint8_t {
        ERROR = 1, // the certificate cannot be examined
        MATCH_FOUND = 2,
        NO_SAN_PRESENT = 3, // no subject-alternative-name extension
        MATCH_NOT_FOUND = 4,
        MALFORMED_CERTIFICATE = 5 // a certificate name holds a NUL byte
    };

    // A per-host certificate of the server role; only `key` and `cert` are read.
    struct Cert {
        std::string ca;
        std::string crl;
        std::string key;
        std::string cert;
        std::string path;
    };

    // The host a client context checks its peer against, handed to the verification callback.
    struct Verify {
        std::string host;
        const Engine* engine = nullptr;
    };

    class Address;
    class Context;
    class Layer;

    // The hardware address of a connection's client end, read as a text ("" when nobody has
    // one). The answer comes from the system's neighbour and adapter tables, which cost more to
    // read than a loopback connect, so they are read at the first use, not on every connect.
    // Like its endpoint it belongs to the connection's thread.
    class Hardware {
    public:
        Hardware(const Framework* fmk, const Log* log) : _inspector(fmk, log) {}

        const std::string& text() const;
        operator const std::string&() const { return text(); }
        bool empty() const { return text().empty(); }

    private:
        friend class Address;
        // The next read asks about this local address.
        void renew(std::string address, int32_t family);

        // Refreshes its tables on each question, hence mutable.
        mutable IfNet _inspector;
        mutable std::string _text;
        mutable bool _known = true;
        std::string _address;
        int32_t _family = 0;
    };

    // The socket endpoint of one connection: owns the socket, builds the socket addresses from
    // numeric text, opens, binds, connects, listens and accepts, and records the client end
    // (`ip`, `port`, `mac`). In the client role the client-side address is the local one the
    // socket binds to; in the server role it is the accepted peer.
    class Address {
    public:
        enum class status_t : uint8_t { DISCONNECTED = 0, ACCEPTED = 1, CONNECTED = 2, ATTACHED = 3 };
        // TCP keep-alive: probe count, idle time and interval in seconds.
        struct keepAlive_t {
            int32_t cnt = 3;
            int32_t idle = 1;
            int32_t intvl = 2;
        };

        Address(const Framework* fmk, const Log* log);
        ~Address();
        Address(const Address&) = delete;
        Address& operator=(const Address&) = delete;

        void sonet(int32_t type, int32_t protocol) noexcept;
        // Builds the socket addresses and opens the socket (the server role also binds it and
        // switches it to non-blocking; port 0 lets the kernel choose, see `bound`). Nothing
        // happens without `network`, for a port above 65535 or another family; the caller tests
        // `fd`, which stays -1 when the text is not a numeric address or the socket fails.
        void init(const std::string& ip, uint32_t port, int32_t family, type_t role, bool onlyIPv6);
        // Unix-domain sockets are not served: the socket stays closed.
        void init(const std::string& name, type_t role);
        // The local address to bind to: one of `network`, or the unspecified address.
        std::string host(int32_t family) const;
        bool connect();
        bool list();
        bool accept(const Address& listener);
        bool accept(int listener, int32_t family);
        // A dedicated socket connected to the client a DTLS listener has just accepted.
        bool attach(const Address& listener);
        // Refreshes `ip`, `port` and `mac` from the client-side address.
        void client();
        // Whether a socket was open.
        bool close();
        // Forgets the addresses, then closes.
        bool clear();
        // The port of the server-side address (the kernel's choice after a server bind to 0).
        uint32_t bound() const noexcept;

        int fd = -1;
        int32_t type = platform::SOCKET_STREAM;
        int32_t protocol = platform::PROTOCOL_TCP;
        status_t status = status_t::DISCONNECTED;
        uint32_t port = 0;
        std::string ip;
        Hardware mac;
        keepAlive_t alive;
        std::vector<std::string> network;

    private:
        friend class Engine;
        friend class Context;
        struct Peer {
            int32_t size = 0;
            platform::SocketAddress client;
            platform::SocketAddress server;
        };

        bool stream() const noexcept { return type == platform::SOCKET_STREAM; }
        bool datagram() const noexcept { return type == platform::SOCKET_DATAGRAM; }
        // The peer a plain datagram goes to or comes from: the accepted client, or the server
        // connected to; none otherwise.
        platform::SocketAddress* datagramPeer() noexcept {
            return status == status_t::ACCEPTED    ? &_peer.client
                   : status == status_t::CONNECTED ? &_peer.server
                                                   : nullptr;
        }
        void critical(int code) const;

        bool _async = false;
        bool _encrypted = false;
        Peer _peer;
        Socket _socket;
        const Log* _log;
    };

    // The TLS state and the only road for the bytes of one connection, plain or encrypted.
    class Context {
    public:
        Context(const Framework* fmk, const Log* log);
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        int64_t read(void* buffer, size_t size);
        int64_t write(const void* data, size_t size);
        // One handshake step: 1 finished (or nothing to negotiate), 0 failed, -1 wants to read,
        // -2 wants to write.
        int negotiate();
        // Milliseconds until the DTLS timer fires (at least 1); 0 when none runs.
        uint32_t retransmission() const;
        // The DTLS timer expired: resends and steps the handshake; false when it failed.
        bool retransmit();
        // Frees the TLS objects and closes the socket; the protocol and ALPN list stay.
        void clear();
        // Whether the socket is now blocking.
        bool blocking(mode_t mode);
        bool blocking() const noexcept;
        bool cork(mode_t mode);
        bool nodelay(mode_t mode);
        bool timeout(uint32_t milliseconds, method_t method);
        int32_t buffer(method_t method) const;
        bool buffer(int32_t read, int32_t write);
        int32_t availability(method_t method) const;
        proto_t proto() const noexcept { return _proto; }
        void proto(proto_t value) noexcept { _proto = value; }
        // The ALPN offer list in wire form (each name after its length byte).
        const std::vector<unsigned char>& protocols() const noexcept { return _protocols; }
        type_t type() const noexcept { return _type; }
        Address* address() const noexcept { return _addr; }
        // -1 when the failed call may be retried, 0 when the connection is lost.
        int error(int code) const;
        bool retry() const;
        // One raw handshake step: OpenSSL's result.
        int handshake();
        // Logs the OpenSSL version in use, the peer certificate and the CRL held.
        void info() const;
        // Holds a new reference to the CRL (null releases the one held).
        void crl(X509_CRL* object);
        // Ciphertext of a nested session still waiting for the socket; flush() sends what the
        // socket takes: 1 all of it, -1 some stays (wait for writability), 0 the connection is lost.
        bool pending() const noexcept;
        int flush();
        bool layered() const noexcept { return _layer != nullptr; }
        // After a read that gave bytes: TLS on its own socket that took less from the socket
        // than it asked for, and holds nothing more. The socket was empty then, and a read now
        // would most likely only say so.
        bool drained() const noexcept;
        // The end of a read pass of a TLS stream. One after which an answer is awaited keeps
        // its record buffers until the next pass ends, so a round trip does not make them anew;
        // one after which nothing is awaited gives them back, and OpenSSL gives them back after
        // each record again. An idle connection holds none.
        void endPass(bool awaited);
        // Finds `key` (wire form: its length byte, then the name; `keyLength` its whole size) in
        // a length-prefixed list; `out` then points at the entry's name.
        bool selectProto(const unsigned char** out, unsigned char* outLength, const unsigned char* list,
                         unsigned int listLength, const unsigned char* key, unsigned int keyLength) const;

    private:
        friend class Engine;

        // The verdict on a failed call whose errno was `sysError`.
        int verdict(int code, int sysError) const;
        // The TLS session has its handshake behind it: a step would answer 1 and do nothing.
        bool finished() const noexcept;
        // The closing steps of read and write after a count of 0 or less.
        int64_t settle(method_t method, int64_t count, int sysError);
        int64_t lost();
        // The socket's own road (plain or the outer TLS), and the nested session's above it.
        int64_t readSocket(void* buffer, size_t size);
        int64_t writeSocket(const void* data, size_t size);
        int64_t readLayer(void* buffer, size_t size);
        int64_t writeLayer(const void* data, size_t size);
        int negotiateLayer();
        bool datagram() const noexcept;
        void logQueue() const;

        bool _encrypted = false;
        type_t _type = type_t::NONE;
        proto_t _proto = proto_t::RAW;
        BIO* _bio = nullptr;
        SSL* _ssl = nullptr;
        SSL_CTX* _ctx = nullptr;
        Address* _addr = nullptr;
        std::vector<unsigned char> _protocols;
        Verify* _host = nullptr;
        Socket _socket;
        const Log* _log;
        X509_CRL* _x509crl = nullptr;
        // `_ctx` is one of the engine's shared client contexts: never changed through this one.
        bool _shared = false;
        // The socket's last read gave less than asked (noted by the socket BIO's read).
        bool _shortRead = false;
        // The target's TLS inside this connection's TLS (a proxy tunnel), and its ciphertext
        // taken from it but not yet written.
        std::unique_ptr<Layer> _layer;
        std::vector<char> _staged;
    };

    // A TLS client session on a pair of memory BIOs, tied to no socket: ciphertext from below
    // goes in through feed() and what it has to send comes out through take(); plaintext through
    // read() and write(). It carries a target's TLS inside a proxy's TLS, or inside a tunnel that
    // is not a socket at all. The peer is checked against the host as a socket wrap checks it.
    //
    //   qel::Engine::Layer layer(fmk, log);
    //   if (!layer.open(engine, qel::Engine::proto_t::HTTP1_1, "example.test")) return;
    //   while (layer.negotiate() == -1) { send(layer.take()); layer.feed(more()); }
    class Layer {
    public:
        Layer(const Framework* fmk, const Log* log);
        ~Layer() = default;
        Layer(const Layer&) = delete;
        Layer& operator=(const Layer&) = delete;

        // Builds the session for `host` with the engine's settings, offering the protocols of
        // `proto`; false, with a critical line, when it cannot be built.
        bool open(const Engine& engine, proto_t proto, const std::string& host);
        // One handshake step: 1 finished, 0 failed, -1 wants more bytes from below.
        int negotiate();
        // Ciphertext from below; false when the session is gone or the bytes would pile up
        // beyond MAX_HELD.
        bool feed(const char* data, size_t size);
        // A positive count; 0 when the session is closed or failed; -1 when it wants more bytes
        // from below.
        int64_t read(void* buffer, size_t size);
        int64_t write(const void* data, size_t size);
        // Appends the ciphertext waiting to go below to `out`; the number of bytes appended.
        size_t take(std::vector<char>& out);
        bool waiting() const noexcept;
        // The protocol agreed inside (HTTP/1.1 when nothing was).
        proto_t proto();

        // Ciphertext fed but not read yet, at most: a peer that floods is cut off.
        static constexpr size_t MAX_HELD = 1 << 20;

    private:
        friend class Engine;
        // The verdict on a failed call: -1 retry with more bytes, 0 gone.
        int verdict(int code) const;

        Context _context;
        const Engine* _engine = nullptr;
        BIO* _in = nullptr;
        BIO* _out = nullptr;
        const Log* _log;
    };

    Engine(const Framework* fmk, const Log* log);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Settings.
    void verify(bool mode);
    // An empty list changes nothing. Whatever it names, no 3DES, RC4, NULL or export suite is
    // ever offered or taken (TLS 1.2; the TLS 1.3 suites are OpenSSL's own).
    void ciphers(const std::vector<std::string>& names);
    // An empty path changes nothing.
    void crl(const std::string& path);
    void ca(const std::string& file, const std::string& dir);
    void certificate(const std::string& chain, const std::string& key);
    // Per-host certificate for SNI; an empty chain or key removes the host's entry.
    void certificate(const std::string& host, const std::string& chain, const std::string& key);

    // Wraps. The general wrap serves either role and either socket type; role NONE works on
    // the context's existing SSL_CTX.
    void wrap(Context& context, Address* address, type_t type, const std::string& host = "");
    // TLS client over TCP, for a context marked encrypted.
    void wrap(Context& context, Address* address, const std::string& host);
    // TLS client on the socket of `source` (after a proxy tunnel). When `source` is encrypted
    // already (an HTTPS proxy) and is `target` itself, the target's TLS runs inside it as a
    // Layer; a layer that cannot be built clears the context.
    void wrap(Context& target, Context& source, const std::string& host);
    // TLS server over an accepted TCP socket.
    void wrap(Context& context, Address* address);
    void wrap(Context& target, Context& source);
    // Moves a DTLS server context onto the connected socket `address` made by Address::attach.
    void attach(Context& context, Address* address) const;
    // Builds the ALPN offer list (when empty) and installs the protocol callbacks of the role;
    // a shared client SSL_CTX got its offer when it was built and is left as it is.
    void httpUpgrade(Context& context) const;
    // The application protocol kept after negotiation (one handshake step is run first).
    proto_t proto(Context& context) const;
    bool encrypted(const Context& context) const noexcept { return context._encrypted; }
    void encrypted(bool flag, Context& context) const noexcept { context._encrypted = flag; }
    // Server side: a verified client hello arrived (stateless TLS, or DTLS listen).
    bool wait(Context& context) const;

    // Trust and peer verification.
    // Gives the context the engine's trust store: the CA file or directory, else the system's
    // anchors, with the CRL when one is set. False when the anchors cannot be loaded.
    bool storeCA(SSL_CTX* ctx) const;
    // 4 for an IPv4 literal, 16 for an IPv6 one (brackets allowed), 0 otherwise; the address
    // in network order goes to `out` (16 bytes, or null).
    static int ipLiteral(const std::string& text, unsigned char* out);
    // SNI and the expected peer name, or the expected IP address (no SNI for a literal).
    static bool verifyHostParam(SSL* ssl, const std::string& host);
    validate_t validateHostname(const std::string& host, const X509* certificate) const;
    validate_t matchSubjectName(const std::string& host, const X509* certificate) const;
    validate_t matchesCommonName(const std::string& host, const X509* certificate) const;
    // Host names compare ignoring ASCII case; a wildcard stands for one or more bytes of the
    // left-most label only, never in an IDNA label.
    bool hostmatch(const std::string& host, const std::string& pattern) const;
    bool certHostcheck(const std::string& host, const std::string& pattern) const;
    bool rawEqual(const std::string& a, const std::string& b) const;
    bool rawNequal(const std::string& a, const std::string& b, size_t n) const;

    // OpenSSL callbacks. The `context` argument of the client's is the Context the SSL_CTX was
    // built for, or null for a shared SSL_CTX: then the Context comes from the SSL object.
    static int verifyCert(int ok, X509_STORE_CTX* store);
    static int verifyHost(X509_STORE_CTX* store, void* context);
    static int serverName(SSL* ssl, int* alert, void* engine);
    static int nextProto(SSL* ssl, const unsigned char** out, unsigned int* outLength, void* context);
    static int selectNextProtoClient(SSL* ssl, unsigned char** out, unsigned char* outLength, const unsigned char* in,
                                     unsigned int inLength, void* context);
    static int selectNextProtoServer(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                                     const unsigned char* in, unsigned int inLength, void* context);
    static int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length);
    static int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length);
    static int generateStatelessCookie(SSL* ssl, unsigned char* cookie, size_t* length);
    static int verifyStatelessCookie(SSL* ssl, const unsigned char* cookie, size_t length);

private:
    // The steps of the wraps; each failure clears the context and says why.
    bool renew(Context& context, const SSL_METHOD* method) const;
    // Frees the context's SSL objects; `ctx` (its reference) is the context's from now on.
    void adopt(Context& context, SSL_CTX* ctx) const;
    // A context on a shared SSL_CTX gets one of its own with the same settings.
    bool unshare(Context& context) const;
    bool prepare(Context& context, bool server, bool stream) const;
    bool ownKey(Context& context) const;
    // Verification without a host: the store's verdict on the chain, or none when it is off.
    void storeVerdict(SSL_CTX* ctx) const;
    bool clientSide(Context& context, const std::string& host) const;
    // The SSL_CTX part of a client wrap: offer, anchors, own certificate, verification; `arg`
    // reaches the callbacks (see verifyHost).
    bool clientTrust(Context& context, Context* arg) const;
    // The connection's part: the CRL it reports and the host its peer is checked against.
    bool clientPeer(Context& context, const std::string& host) const;
    // Gives the context the shared client SSL_CTX of its settings, building it on first use.
    bool shareClient(Context& context, const SSL_METHOD* method, bool stream) const;
    // Installs the offer list and the callbacks of the context's role on `ctx`.
    void offer(SSL_CTX* ctx, Context& context, Context* arg) const;
    bool serverSide(Context& context, bool accepted) const;
    bool session(Context& context, const std::string& host) const;
    void tcpClient(Context& context, const std::string& host);
    void tcpServer(Context& context);
    void fail(Context& context, const char* message) const;
    // The format's "%s" receives the first queued OpenSSL error.
    void failWith(Context& context, const char* format) const;
    // The protocols that ask a server for ALPN: SPDY and HTTP/2 or 3.
    static bool upgrading(proto_t proto) noexcept {
        return proto == proto_t::SPDY1 || proto == proto_t::HTTP2 || proto == proto_t::HTTP3;
    }
    // The trust store is built once per setting; a setter that changes it lets it go.
    bool storeCRL(X509_STORE* store) const;
    void forgetStore() noexcept;
    // The engine that built the SSL object's context.
    static const Engine* owner(SSL* ssl);
    // The Context a callback serves: its argument, else the one the SSL object belongs to.
    static Context* served(const SSL* ssl, void* arg);
    static std::string subject(const X509* certificate);

    bool _verify = true;
    FS _fs;
    std::string _cipher;
    std::string _ca;
    std::string _crl;
    std::string _key;
    std::string _cert;
    std::string _path;
    std::unordered_map<std::string, Cert> _certs;
    mutable X509_CRL* _x509crl = nullptr;
    mutable X509_STORE* _store = nullptr;
    // A file's size and modification time: a replaced file is read again.
    struct Stamp {
        uint64_t size = 0;
        int64_t modified = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stamp(const std::string& path);
    // The files a trust store is read from (an empty file and directory: the system's anchors).
    struct Anchors {
        std::string file;
        std::string dir;
        std::string crl;
        Stamp fileStamp;
        Stamp dirStamp;
        Stamp crlStamp;
        bool operator==(const Anchors&) const = default;
    };
    // The files the settings name now, as loadCA reads them.
    Anchors anchors() const;
    bool loadCA(X509_STORE* store, const Anchors& from) const;
    // What `_store` was read from.
    mutable Anchors _storeFrom;
    // What a shared client SSL_CTX is built from: equal settings, one context for the process.
    struct Shared {
        const SSL_METHOD* method = nullptr;
        bool verify = true;
        std::vector<unsigned char> protocols;
        std::string cipher;
        Anchors trust;
        std::string cert;
        std::string key;
        Stamp certStamp;
        Stamp keyStamp;
        bool operator==(const Shared&) const = default;
    };
    // The process's shared context of `wanted` and the CRL its store was read with (null for
    // none), each with a new reference of the caller's; null when none is kept. A `built`
    // context and its CRL are kept under `wanted` first, unless an equal entry came first.
    static SSL_CTX* sharedContext(const Shared& wanted, X509_CRL*& crl, SSL_CTX* built = nullptr,
                                  X509_CRL* builtCrl = nullptr);
    // Wraps run on loop threads, setters under the node's mutex. The settings above and the
    // store: taken by each setter and wrap (recursive, as a wrap of a tunnel wraps again).
    mutable std::recursive_mutex _settings;
    const Framework* _fmk;
    const Log* _log;
};

} // namespace qel
