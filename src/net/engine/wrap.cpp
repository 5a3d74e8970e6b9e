// The wraps, for either role and socket kind: client SSL_CTXs shared by their settings, a server
// SSL_CTX of its own, and an SSL object per connection.
#include "net/engine.hpp"

#include "sys/log.hpp"
#include "sys/platform/cachefile.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

namespace qel {

namespace {

// Bytes a TLS stream asks of its socket in one read.
constexpr size_t READ_AHEAD = 64 * 1024;

// A socket read that notes, in the flag the BIO's app data points at, whether it gave less
// than it asked for.
int countedRead(BIO* bio, char* out, int asked) {
    static const auto socketRead = BIO_meth_get_read(BIO_s_socket());
    const int given = socketRead(bio, out, asked);
    *static_cast<bool*>(BIO_get_app_data(bio)) = given <= 0 || given < asked;
    return given;
}

// The socket BIO with that read; every other step is the socket BIO's own. A callback on a
// plain socket BIO would run around every control call too, several a record. Built once and
// kept to the process's end; null when it cannot be built.
const BIO_METHOD* countedSocket() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "socket");
        if (made == nullptr) return made;
        BIO_meth_set_write(made, BIO_meth_get_write(socket));
        BIO_meth_set_read(made, countedRead);
        BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
        BIO_meth_set_gets(made, BIO_meth_get_gets(socket));
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(made, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
        BIO_meth_set_callback_ctrl(made, BIO_meth_get_callback_ctrl(socket));
        return made;
    }();
    return method;
}

BIO* countedSocket(int fd, bool* shortRead) {
    BIO* bio = BIO_new(countedSocket());
    if (bio == nullptr) return nullptr;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    if (BIO_set_app_data(bio, shortRead) == 1) return bio;
    BIO_free(bio);
    return nullptr;
}

constexpr uint64_t kBaseOptions =
    SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_COMPRESSION;
constexpr uint64_t kServerOptions =
    kBaseOptions | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION;
// The first group is the one a client hello carries a key share for: P-256 costs a fraction of
// P-521's key generation and agreement, and servers take it without asking for another.
constexpr const char* kGroups = "P-256:P-384:P-521";
// Chain depth with a host check, and for a peer checked against the store alone.
constexpr int kHostDepth = 4;
constexpr int kPlainDepth = 2;
constexpr long kLinkMtu = 1500;
// Shared client contexts the process keeps at most: more than the settings a process combines
// (socket kinds, verification modes, offers, anchors), so only replaced files push old ones out.
constexpr size_t kSharedContexts = 16;

// The OpenSSL method of each socket kind and role. The version-flexible methods reach TLS 1.3;
// the floor (TLS 1.2, DTLS 1.2) is set on the context.
struct Method {
    int32_t socket;
    Engine::type_t role;
    const SSL_METHOD* (*make)();
};
constexpr std::array<Method, 4> kMethods{{
    {platform::SOCKET_STREAM, Engine::type_t::CLIENT, TLS_client_method},
    {platform::SOCKET_STREAM, Engine::type_t::SERVER, TLS_server_method},
    {platform::SOCKET_DATAGRAM, Engine::type_t::CLIENT, DTLS_client_method},
    {platform::SOCKET_DATAGRAM, Engine::type_t::SERVER, DTLS_server_method},
}};

const SSL_METHOD* methodOf(int32_t socket, Engine::type_t role) {
    for (const Method& method : kMethods)
        if (method.socket == socket && method.role == role) return method.make();
    return nullptr;
}

bool clientUpgrade(Engine::proto_t proto) { return proto >= Engine::proto_t::SPDY1 && proto <= Engine::proto_t::HTTP3; }

std::string firstError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

} // namespace

void Engine::fail(Context& context, const char* message) const {
    context.clear();
    _log->print("%s", Log::flag_t::CRITICAL, message);
}

void Engine::failWith(Context& context, const char* format) const {
    const std::string reason = firstError();
    context.clear();
    _log->print(format, Log::flag_t::CRITICAL, reason.c_str());
}

void Engine::adopt(Context& context, SSL_CTX* ctx) const {
    SSL_free(context._ssl);
    context._ssl = nullptr;
    context._bio = nullptr;
    SSL_CTX_free(context._ctx);
    context._ctx = ctx;
    context._shared = false;
}

bool Engine::renew(Context& context, const SSL_METHOD* method) const {
    adopt(context, SSL_CTX_new(method));
    return context._ctx != nullptr;
}

bool Engine::unshare(Context& context) const {
    if (!context._shared) return true;
    const SSL_METHOD* method = SSL_CTX_get_ssl_method(context._ctx);
    const bool stream = method == TLS_client_method();
    if (!renew(context, method)) return false;
    return prepare(context, false, stream) && clientTrust(context, &context);
}

bool Engine::prepare(Context& context, bool server, bool stream) const {
    SSL_CTX* ctx = context._ctx;
    SSL_CTX_set_app_data(ctx, const_cast<Engine*>(this));
    SSL_CTX_set_options(ctx, server ? kServerOptions : kBaseOptions);
    SSL_CTX_set_min_proto_version(ctx, stream ? TLS1_2_VERSION : DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, stream ? TLS1_3_VERSION : 0);
    if (!_cipher.empty() && SSL_CTX_set_cipher_list(ctx, _cipher.c_str()) != 1) {
        failWith(context, "Set SSL ciphers: %s");
        return false;
    }
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        failWith(context, "Set SSL curves list failed: %s");
        return false;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(ctx, 1);
    // A socket read takes several records at once; the buffer is given back while idle.
    if (stream) SSL_CTX_set_default_read_buffer_len(ctx, READ_AHEAD);
    return true;
}

bool Engine::ownKey(Context& context) const {
    if (_key.empty()) return true;
    if (SSL_CTX_use_PrivateKey_file(context._ctx, _key.c_str(), SSL_FILETYPE_PEM) != 1) {
        fail(context, "Private key cannot be set");
        return false;
    }
    if (SSL_CTX_check_private_key(context._ctx) != 1) {
        fail(context, "Private key is not valid");
        return false;
    }
    return true;
}

void Engine::storeVerdict(SSL_CTX* ctx) const {
    if (!_verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify_depth(ctx, kPlainDepth);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCert);
}

bool Engine::clientTrust(Context& context, Context* arg) const {
    SSL_CTX* ctx = context._ctx;
    if (clientUpgrade(context._proto)) offer(ctx, context, arg);
    if (!storeCA(ctx)) {
        context.clear();
        return false;
    }
    if (!_cert.empty() && SSL_CTX_use_certificate_file(ctx, _cert.c_str(), SSL_FILETYPE_PEM) != 1) {
        fail(context, "Certificate cannot be set");
        return false;
    }
    if (!ownKey(context)) return false;
    if (!_verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyHost, arg);
    SSL_CTX_set_verify_depth(ctx, kHostDepth);
    return true;
}

bool Engine::clientPeer(Context& context, const std::string& host) const {
    if (_x509crl != nullptr) context.crl(_x509crl);
    if (!_verify) return true;
    // With verification on, a peer is always checked against a name or an address.
    if (host.empty()) {
        fail(context, "Host SSL verification failed");
        return false;
    }
    delete context._host;
    context._host = new Verify{host, this};
    return true;
}

bool Engine::clientSide(Context& context, const std::string& host) const {
    return clientTrust(context, &context) && clientPeer(context, host);
}

Engine::Stamp Engine::stamp(const std::string& path) {
    platform::FileStamp status;
    if (path.empty() || !platform::stamp(path, status)) return {};
    return {status.size, status.modified};
}

SSL_CTX* Engine::sharedContext(const Shared& wanted, X509_CRL*& crl, SSL_CTX* built, X509_CRL* builtCrl) {
    struct Entry {
        Shared from;
        SSL_CTX* ctx;
        X509_CRL* crl;
    };
    // Never freed: connections of any engine may hold these up to the process's end.
    static auto* const lock = new std::mutex;
    static auto* const kept = new std::vector<Entry>;
    // A reference of the caller's, taken under the lock: another thread may drop the entry.
    const auto held = [&crl](const Entry& entry) {
        SSL_CTX_up_ref(entry.ctx);
        crl = entry.crl != nullptr && X509_CRL_up_ref(entry.crl) == 1 ? entry.crl : nullptr;
        return entry.ctx;
    };
    std::lock_guard<std::mutex> hold(*lock);
    const auto found =
        std::find_if(kept->begin(), kept->end(), [&](const Entry& entry) { return entry.from == wanted; });
    if (found != kept->end()) return held(*found);
    crl = nullptr;
    if (built == nullptr) return nullptr;
    if (kept->size() >= kSharedContexts) {
        SSL_CTX_free(kept->front().ctx);
        X509_CRL_free(kept->front().crl);
        kept->erase(kept->begin());
    }
    if (builtCrl != nullptr && X509_CRL_up_ref(builtCrl) != 1) builtCrl = nullptr;
    SSL_CTX_up_ref(built);
    kept->push_back({wanted, built, builtCrl});
    return held(kept->back());
}

bool Engine::shareClient(Context& context, const SSL_METHOD* method, bool stream) const {
    Shared wanted;
    wanted.method = method;
    wanted.verify = _verify;
    if (clientUpgrade(context._proto)) {
        offer(nullptr, context, nullptr);
        wanted.protocols = context._protocols;
    }
    wanted.cipher = _cipher;
    // A store this engine read already is what its contexts trust, until a setting changes.
    wanted.trust = _store != nullptr ? _storeFrom : anchors();
    wanted.cert = _cert;
    wanted.key = _key;
    wanted.certStamp = stamp(_cert);
    wanted.keyStamp = stamp(_key);
    X509_CRL* crl = nullptr;
    // The context, its reference now the connection's, and the CRL it reports.
    const auto take = [&](SSL_CTX* ctx) {
        adopt(context, ctx);
        context._shared = true;
        context.crl(crl);
        X509_CRL_free(crl);
        return true;
    };
    if (SSL_CTX* ctx = sharedContext(wanted, crl)) return take(ctx);
    if (!renew(context, method)) {
        failWith(context, "Context SSL is not initialization: %s");
        return false;
    }
    // Its callbacks find the connection through the SSL object, never through an engine.
    if (!prepare(context, false, stream) || !clientTrust(context, nullptr)) return false;
    SSL_CTX_set_app_data(context._ctx, nullptr);
    wanted.trust = _storeFrom;
    return take(sharedContext(wanted, crl, context._ctx, _x509crl));
}

bool Engine::serverSide(Context& context, bool accepted) const {
    SSL_CTX* ctx = context._ctx;
    if (upgrading(context._proto)) httpUpgrade(context);
    // Sessions stay within this process.
    const int64_t pid = platform::processId();
    if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(&pid), sizeof(pid)) != 1) {
        fail(context, "Failed to set session ID");
        return false;
    }
    SSL_CTX_set_session_cache_mode(ctx,
                                   accepted ? SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL : SSL_SESS_CACHE_OFF);
    if (!_cert.empty() && SSL_CTX_use_certificate_chain_file(ctx, _cert.c_str()) != 1) {
        fail(context, "Certificate cannot be set");
        return false;
    }
    if (!ownKey(context)) return false;
    // Client certificates are checked against the same trust anchors as servers.
    if (_verify && !storeCA(ctx)) {
        fail(context, "CAfile is invalid");
        return false;
    }
    storeVerdict(ctx);
    if (!_certs.empty()) {
        SSL_CTX_set_tlsext_servername_callback(ctx, serverName);
        SSL_CTX_set_tlsext_servername_arg(ctx, const_cast<Engine*>(this));
    }
    SSL_CTX_set_stateless_cookie_generate_cb(ctx, generateStatelessCookie);
    SSL_CTX_set_stateless_cookie_verify_cb(ctx, verifyStatelessCookie);
    SSL_CTX_set_cookie_generate_cb(ctx, generateCookie);
    SSL_CTX_set_cookie_verify_cb(ctx, verifyCookie);
    return true;
}

bool Engine::session(Context& context, const std::string& host) const {
    Address* address = context._addr;
    SSL_free(context._ssl);
    context._bio = nullptr;
    context._ssl = SSL_new(context._ctx);
    context._encrypted = context._ssl != nullptr;
    if (context._ssl == nullptr) {
        failWith(context, "Could not create SSL/TLS session object: %s");
        return false;
    }
    // The callbacks of a shared SSL_CTX look the connection up here.
    SSL_set_app_data(context._ssl, &context);
    if (context._type == type_t::CLIENT && !host.empty() && !verifyHostParam(context._ssl, host)) {
        fail(context, "Host SSL verification failed");
        return false;
    }
    address->_encrypted = true;
    if (address->stream())
        context._bio = countedSocket(address->fd, &context._shortRead);
    else if (address->datagram())
        context._bio = BIO_new_dgram(address->fd, BIO_NOCLOSE);
    if (context._bio == nullptr) {
        fail(context, "BIO new socket is failed");
        return false;
    }
    SSL_set_bio(context._ssl, context._bio, context._bio);
    return true;
}

void Engine::wrap(Context& context, Address* address, type_t type, const std::string& host) {
    if (address == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(_settings);
    context._type = type;
    context._addr = address;
    if (address->fd == -1) {
        context.clear();
        _log->print("Socket is not initialized", Log::flag_t::WARNING);
        return;
    }
    // TLS writes cannot ask the socket to spare the process SIGPIPE.
    platform::ignoreBrokenPipe();
    const SSL_METHOD* method = methodOf(address->type, type);
    bool ready = true;
    if (type == type_t::CLIENT && method != nullptr) {
        ready = shareClient(context, method, address->stream()) && clientPeer(context, host);
    } else {
        // Another socket kind, or role NONE, goes on with the context's own SSL_CTX, which the
        // steps below change: a shared one is first rebuilt as its own.
        if (method != nullptr)
            renew(context, method);
        else if (context._ctx != nullptr && !unshare(context))
            return;
        if (context._ctx == nullptr) {
            failWith(context, "Context SSL is not initialization: %s");
            return;
        }
        if (!prepare(context, type == type_t::SERVER, address->stream())) return;
        if (type == type_t::SERVER) {
            ready = serverSide(context, false);
            // A stateless wait starts over on every hello: bytes it read ahead would be lost.
            if (address->stream()) SSL_CTX_set_read_ahead(context._ctx, 0);
        } else if (type == type_t::CLIENT) {
            ready = clientSide(context, host);
        } else {
            if (clientUpgrade(context._proto)) httpUpgrade(context);
            ready = ownKey(context);
            if (ready) storeVerdict(context._ctx);
        }
    }
    if (!ready || !session(context, host)) return;
    if (address->datagram()) {
        SSL_set_options(context._ssl, SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(context._ssl, kLinkMtu);
        if (type == type_t::CLIENT) {
            const long control = platform::addressFamily(address->_peer.server) == platform::FAMILY_UNIX
                                     ? BIO_CTRL_DGRAM_SET_PEER
                                     : BIO_CTRL_DGRAM_SET_CONNECTED;
            BIO_ctrl(context._bio, control, 0, &address->_peer.server);
            return;
        }
    }
    if (type == type_t::SERVER) {
        context.blocking(mode_t::DISABLED);
        SSL_set_options(context._ssl, SSL_OP_COOKIE_EXCHANGE);
    }
}

void Engine::wrap(Context& context, Address* address, const std::string& host) {
    if (address == nullptr || host.empty()) return;
    std::lock_guard<std::recursive_mutex> hold(_settings);
    context._addr = address;
    context._type = type_t::CLIENT;
    if (address->fd == -1 || !context._encrypted) return;
    tcpClient(context, host);
}

void Engine::wrap(Context& target, Context& source, const std::string& host) {
    if (source._addr == nullptr || host.empty()) return;
    std::lock_guard<std::recursive_mutex> hold(_settings);
    if (source._ssl != nullptr) {
        // The proxy's TLS stays below: the target's session runs inside it, on this socket only.
        if (&target != &source || source._addr->fd == -1) return;
        source._layer = std::make_unique<Layer>(nullptr, _log);
        source._staged.clear();
        if (!source._layer->open(*this, source._proto, host)) source.clear();
        return;
    }
    target._addr = source._addr;
    target._type = type_t::CLIENT;
    if (target._addr->fd == -1 || !target._encrypted) return;
    tcpClient(target, host);
}

void Engine::tcpClient(Context& context, const std::string& host) {
    platform::ignoreBrokenPipe();
    if (!shareClient(context, TLS_client_method(), true) || !clientPeer(context, host) || !session(context, host))
        return;
    context.blocking(mode_t::ENABLED);
}

void Engine::wrap(Context& context, Address* address) {
    if (address == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(_settings);
    context._addr = address;
    context._type = type_t::SERVER;
    const int32_t family = platform::addressFamily(address->_peer.client);
    if ((family != platform::FAMILY_IPV4 && family != platform::FAMILY_IPV6) || !address->stream() ||
        address->fd == -1 || _key.empty() || _cert.empty())
        return;
    tcpServer(context);
}

void Engine::wrap(Context& target, Context& source) {
    if (source._encrypted || source._addr == nullptr) return;
    wrap(target, source._addr);
}

void Engine::tcpServer(Context& context) {
    platform::ignoreBrokenPipe();
    if (!renew(context, TLS_server_method())) {
        failWith(context, "Context SSL is not initialization: %s");
        return;
    }
    if (!prepare(context, true, true) || !serverSide(context, true) || !session(context, "")) return;
    context.blocking(mode_t::DISABLED);
}

void Engine::attach(Context& context, Address* address) const {
    if (address == nullptr) return;
    context._addr = address;
    context._type = type_t::SERVER;
    if (address->fd == -1 || !context._encrypted || context._ssl == nullptr) return;
    context._bio = SSL_get_rbio(context._ssl);
    BIO_set_fd(context._bio, address->fd, BIO_NOCLOSE);
    BIO_ctrl(context._bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &address->_peer.client);
    address->_encrypted = true;
}

bool Engine::wait(Context& context) const {
    Address* address = context._addr;
    if (context._ssl == nullptr || address == nullptr) return false;
    if (address->stream()) return SSL_stateless(context._ssl) > 0;
    if (!address->datagram()) return false;
    address->_peer.client = platform::SocketAddress{};
    return DTLSv1_listen(context._ssl, reinterpret_cast<BIO_ADDR*>(&address->_peer.client)) > 0;
}

} // namespace qel
