// The I/O of one connection, plain or through OpenSSL, and its socket switches.
#include "net/engine.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

namespace qel {

namespace {

using platform::netError_t;

// OpenSSL counts in int: a larger buffer is served in several calls.
int chunk(size_t size) noexcept { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// Would block, found no buffer room or was interrupted: the same call may simply be repeated.
bool transient(int sysError) noexcept {
    // NOBUFS counts here but not in settle(), so the datagram send tests for it with this function
    // before settling.
    const netError_t kind = platform::classify(sysError);
    return kind == netError_t::AGAIN || kind == netError_t::NOBUFS || kind == netError_t::INTERRUPTED;
}

// A call's verdict reads the error queue, so nothing older may be left in it. Most calls find it
// empty, and a look costs a fraction of clearing its every slot.
void freshQueue() noexcept {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string errorText(unsigned long code) {
    char text[256];
    // The sized variant cuts a long message to fit and still terminates it.
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace

Engine::Context::Context(const Framework* fmk, const Log* log) : _socket{fmk, log}, _log(log) {}

Engine::Context::~Context() { clear(); }

bool Engine::Context::datagram() const noexcept { return _addr != nullptr && _addr->datagram(); }

// Marks the connection as gone and yields the 0 that read and write return for that. It does not
// close the descriptor, and _addr must not be null.
int64_t Engine::Context::lost() {
    _addr->status = Address::status_t::DISCONNECTED;
    return 0;
}

// Empties OpenSSL's error queue, oldest entry first. The loop body runs before the test, so one
// line is logged even when the queue is empty.
void Engine::Context::logQueue() const {
    const char* state = _ssl != nullptr ? SSL_state_string(_ssl) : "";
    unsigned long code = ERR_get_error();
    do {
        _log->print("%s: %s", Log::flag_t::CRITICAL, state, errorText(code).c_str());
        code = ERR_get_error();
    } while (code != 0);
}

// Sorts a failed call into 0, the connection is finished, or -1, it may be tried again. sysError
// is passed in because OpenSSL or logging may change the system's own code in the meantime.
int Engine::Context::verdict(int code, int sysError) const {
    if (!_encrypted || _ssl == nullptr) {
        // On a plain socket only a negative result together with a system error is fatal.
        if (code >= 0 || sysError == 0) return -1;
        const Log::flag_t flag =
            platform::classify(sysError) == netError_t::RESET ? Log::flag_t::WARNING : Log::flag_t::CRITICAL;
        _log->print("Engine: %s", flag, _socket.message(sysError).c_str());
        return 0;
    }
    // SSL_get_error judges the latest call on this session and also looks at the error queue, so
    // no other OpenSSL call may come between the two.
    switch (SSL_get_error(_ssl, code)) {
    case SSL_ERROR_SSL:
        logQueue();
        return 0;
    case SSL_ERROR_SYSCALL:
        logQueue();
        if (sysError != 0) _log->print("Engine: %s", Log::flag_t::WARNING, _socket.message(sysError).c_str());
        return 0;
    // The peer closed the TLS session in an orderly way, so nothing is logged.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    // Covers the cases where OpenSSL wants to read or write first.
    default:
        return -1;
    }
}

// Reads the system error at this moment, so it has to be called right after the operation that
// failed.
int Engine::Context::error(int code) const { return verdict(code, platform::error()); }

// Turns a read or write that moved no bytes into -1, try again, or 0 with the address marked
// DISCONNECTED. The checks run from the clearest case to the vaguest, and verdict() decides what
// is left.
int64_t Engine::Context::settle(method_t method, int64_t count, int sysError) {
    const bool tls = _encrypted && _ssl != nullptr;
    if (sysError == 0) {
        // A count of 0 without an error is how a socket reports that the peer has closed.
        if (count == 0) return lost();
        // Without a socket error OpenSSL alone can tell a pending read from a broken record.
        if (!tls) return -1;
        return verdict(static_cast<int>(count), 0) < 0 ? -1 : lost();
    }
    // Tested ahead of any retry rule, so a broken connection is not taken for one that is merely
    // not ready.
    if (platform::disconnected(sysError)) {
        _log->print(method == method_t::READ ? "READ: %s" : "WRITE: %s", Log::flag_t::WARNING,
                    _socket.message(sysError).c_str());
        return lost();
    }
    if (tls) {
        // A call may also want the opposite direction, such as a read that must first write. That
        // case falls through to verdict(), which gives -1 for it too.
        const int wanted = method == method_t::READ ? SSL_ERROR_WANT_READ : SSL_ERROR_WANT_WRITE;
        if (SSL_get_error(_ssl, static_cast<int>(count)) == wanted) return -1;
    } else {
        const netError_t kind = platform::classify(sysError);
        if (kind == netError_t::AGAIN || kind == netError_t::INTERRUPTED) return -1;
    }
    return verdict(static_cast<int>(count), sysError) < 0 ? -1 : lost();
}

// Callers must have checked that _ssl is not null.
bool Engine::Context::finished() const noexcept { return SSL_is_init_finished(_ssl) == 1; }

// Takes one step, and a non-blocking socket may need many. A result above 0 means done; other
// values have to go through verdict(). Any type but SERVER acts as the connecting side.
int Engine::Context::handshake() {
    if (_ssl == nullptr) return 0;
    return _type == type_t::SERVER ? SSL_accept(_ssl) : SSL_connect(_ssl);
}

int64_t Engine::Context::read(void* buffer, size_t size) {
    // Calls with unusable arguments skip the layer and go to readSocket(), which turns them away
    // with 0.
    if (_layer != nullptr && buffer != nullptr && size != 0 && _addr != nullptr && _addr->fd != -1)
        return readLayer(buffer, size);
    return readSocket(buffer, size);
}

// Tunes memory between passes. If more traffic is awaited, OpenSSL keeps its record buffers and
// saves allocating them again; otherwise they are given back, which matters with many idle
// connections.
void Engine::Context::endPass(bool awaited) {
    if (!_encrypted || _ssl == nullptr || _addr == nullptr || !_addr->stream()) return;
    if (awaited) {
        SSL_clear_mode(_ssl, SSL_MODE_RELEASE_BUFFERS);
        return;
    }
    SSL_set_mode(_ssl, SSL_MODE_RELEASE_BUFFERS);
    // Refused while a record or a write is only partly done: OpenSSL gives them back once done.
    static_cast<void>(SSL_free_buffers(_ssl));
}

// A short read alone does not prove that nothing is left, because OpenSSL may hold bytes it has
// already taken from the socket. SSL_has_pending also counts records that are not processed yet.
bool Engine::Context::drained() const noexcept {
    return _encrypted && _ssl != nullptr && _layer == nullptr && _addr != nullptr && _addr->stream() && _shortRead &&
           SSL_has_pending(_ssl) == 0;
}

// Returns the bytes read, -1 to try again, or 0. A 0 from this first check leaves the status
// alone, whereas a 0 from lost() also sets it to DISCONNECTED.
int64_t Engine::Context::readSocket(void* buffer, size_t size) {
    if (buffer == nullptr || size == 0 || _addr == nullptr || _type == type_t::NONE || _addr->fd == -1) return 0;
    if (_encrypted && _ssl != nullptr) {
        freshQueue();
        // The peer's close_notify has been received, so it will send no more data.
        if ((SSL_get_shutdown(_ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return lost();
        platform::clearError();
        // The handshake needs no separate call: the first reads and writes drive it and give -1
        // until it is done.
        const int step = finished() ? 1 : handshake();
        if (step <= 0) return verdict(step, platform::error()) < 0 ? -1 : lost();
        if (!_addr->stream() && !_addr->datagram()) return lost();
        platform::clearError();
        const int count = SSL_read(_ssl, buffer, chunk(size));
        // Saved at once, since later calls may overwrite it.
        const int sysError = platform::error();
        return count > 0 ? count : settle(method_t::READ, count, sysError);
    }
    int64_t count = 0;
    platform::clearError();
    if (_addr->stream()) {
        count = platform::receiveBytes(_addr->fd, buffer, size);
    } else if (_addr->datagram()) {
        count = platform::receiveDatagram(_addr->fd, buffer, size, _addr->datagramPeer());
    } else {
        return lost();
    }
    const int sysError = platform::error();
    return count > 0 ? count : settle(method_t::READ, count, sysError);
}

int64_t Engine::Context::write(const void* data, size_t size) {
    if (_layer != nullptr && data != nullptr && size != 0 && _addr != nullptr && _addr->fd != -1)
        return writeLayer(data, size);
    return writeSocket(data, size);
}

// Follows the same result rules as readSocket(), with extra retry cases for datagrams.
int64_t Engine::Context::writeSocket(const void* data, size_t size) {
    if (data == nullptr || size == 0 || _addr == nullptr || _type == type_t::NONE || _addr->fd == -1) return 0;
    if (_encrypted && _ssl != nullptr) {
        freshQueue();
        if ((SSL_get_shutdown(_ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return lost();
        const bool dtls = _addr->datagram();
        // OpenSSL may report a full send buffer on a datagram socket as SSL_ERROR_SYSCALL, which
        // verdict() would treat as the end of the connection. Checking the system error first
        // keeps the connection alive.
        const auto dtlsRetry = [&](int code, int sysError) {
            return dtls && SSL_get_error(_ssl, code) == SSL_ERROR_SYSCALL && transient(sysError);
        };
        platform::clearError();
        const int step = finished() ? 1 : handshake();
        if (step <= 0) {
            const int sysError = platform::error();
            if (dtlsRetry(step, sysError)) return -1;
            return verdict(step, sysError) < 0 ? -1 : lost();
        }
        if (!_addr->stream() && !dtls) return lost();
        platform::clearError();
        // The count can be less than size, and the caller has to send the rest. A buffer of
        // 3221225472 bytes, for example, is cut to 2147483647 for this call.
        const int count = SSL_write(_ssl, data, chunk(size));
        const int sysError = platform::error();
        if (count > 0) return count;
        if (dtlsRetry(count, sysError)) return -1;
        return settle(method_t::WRITE, count, sysError);
    }
    int64_t count = 0;
    platform::clearError();
    if (_addr->stream()) {
        count = platform::sendBytes(_addr->fd, data, size);
    } else if (_addr->datagram()) {
        count = platform::sendDatagram(_addr->fd, data, size, _addr->datagramPeer(), _addr->_peer.size);
        const int sysError = platform::error();
        // Tested before settle(), which would treat NOBUFS as fatal; a datagram that found no room
        // can just be sent again.
        if (count < 0 && (sysError == 0 || transient(sysError))) return -1;
        if (count == 0 && sysError == 0) return lost();
    } else {
        return lost();
    }
    const int sysError = platform::error();
    return count > 0 ? count : settle(method_t::WRITE, count, sysError);
}

// Drives the handshake without moving data. Returns 1 when it is done or not needed, 0 when it
// failed, -1 to wait until the socket is readable and -2 until it is writable.
int Engine::Context::negotiate() {
    if (_layer != nullptr) return _addr == nullptr || _addr->fd == -1 ? 0 : negotiateLayer();
    if (!_encrypted || _ssl == nullptr || SSL_is_init_finished(_ssl)) return 1;
    if (_addr == nullptr || _addr->fd == -1) return 0;
    ERR_clear_error();
    platform::clearError();
    const int step = handshake();
    if (step > 0) return 1;
    if (verdict(step, platform::error()) == 0) return 0;
    // verdict() says only that a retry makes sense; SSL_want tells which event to wait for.
    return SSL_want(_ssl) == SSL_WRITING ? -2 : -1;
}

// Milliseconds until the DTLS timer runs out, where 0 means that no timer is running.
uint32_t Engine::Context::retransmission() const {
    if (!_encrypted || _ssl == nullptr || !datagram()) return 0;
    struct timeval left {};
    if (DTLSv1_get_timeout(_ssl, &left) <= 0) return 0;
    const uint64_t ms = static_cast<uint64_t>(left.tv_sec) * 1000 + static_cast<uint64_t>(left.tv_usec) / 1000;
    // The floor of 1 keeps an expired timer apart from no timer: 0 s and 400 us come to 0 ms and
    // are reported as 1, while 1 s and 250000 us give 1250.
    return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, UINT32_MAX));
}

// To be called when the time from retransmission() has passed. False means that the handshake
// cannot go on; true covers finished, still waiting and not DTLS at all.
bool Engine::Context::retransmit() {
    if (!_encrypted || _ssl == nullptr || !datagram()) return true;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(_ssl) < 0) {
        _log->print("DTLS handshake retransmission failed: %s", Log::flag_t::WARNING,
                    errorText(ERR_get_error()).c_str());
        return false;
    }
    if (SSL_is_init_finished(_ssl)) return true;
    platform::clearError();
    // After resending, takes another step in case the peer's answer has already arrived.
    const int step = handshake();
    return step > 0 || verdict(step, platform::error()) < 0;
}

// Releases everything and resets each pointer, so a second call, such as the one from the
// destructor, finds nothing left to free.
void Engine::Context::clear() {
    _layer.reset();
    _staged.clear();
    delete _host;
    _host = nullptr;
    if (_ssl != nullptr) {
        // A close_notify only ends a finished handshake; otherwise there is nothing to close.
        if (SSL_is_init_finished(_ssl)) SSL_shutdown(_ssl);
        SSL_free(_ssl);
        ERR_clear_error();
    }
    _ssl = nullptr;
    // Only forgotten here, because SSL_free has already released the session's BIO.
    _bio = nullptr;
    // Drops one reference. A shared SSL_CTX lives on while others still hold theirs, and null is
    // accepted.
    SSL_CTX_free(_ctx);
    _ctx = nullptr;
    _shared = false;
    X509_CRL_free(_x509crl);
    _x509crl = nullptr;
    // Comes after the TLS teardown, because SSL_shutdown still needs the open socket to send its
    // close_notify.
    if (_addr != nullptr) _addr->clear();
    _encrypted = false;
}

// Returns whether the socket is blocking afterwards, not whether the call worked. A mode other
// than ENABLED or DISABLED changes nothing and just reports the current state.
bool Engine::Context::blocking(mode_t mode) {
    if (_addr == nullptr) return false;
    if (_addr->fd == -1 || (mode != mode_t::ENABLED && mode != mode_t::DISABLED)) return !_addr->_async;
    const bool tls = _encrypted && _ssl != nullptr;
    if (mode == mode_t::ENABLED) {
        // The flag follows the outcome of the socket call: if enabling fails, _async is true.
        _addr->_async = !_socket.blocking(_addr->fd, Socket::mode_t::ENABLE);
        if (tls) {
            if (_bio != nullptr) BIO_set_nbio(_bio, 0);
            // On a blocking socket OpenSSL then carries on by itself after a record without
            // application data, instead of returning to the caller.
            SSL_set_mode(_ssl, SSL_MODE_AUTO_RETRY);
            SSL_clear_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    } else {
        _addr->_async = _socket.blocking(_addr->fd, Socket::mode_t::DISABLE);
        if (tls) {
            // A retried write may come from another buffer address.
            if (_bio != nullptr) BIO_set_nbio(_bio, 1);
            SSL_clear_mode(_ssl, SSL_MODE_AUTO_RETRY);
            SSL_set_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }
    return !_addr->_async;
}

// Without an address this gives true, whereas the setter above returns false in that case.
bool Engine::Context::blocking() const noexcept { return _addr == nullptr || !_addr->_async; }

bool Engine::Context::cork(mode_t mode) {
    if (_addr == nullptr || _addr->fd == -1 || !_addr->stream()) return false;
    const bool tls = _encrypted && _ssl != nullptr;
    if (mode == mode_t::ENABLED) {
        // Corking aims at full packets, so SSL_write should report success only once the whole
        // buffer is written. Uncorking allows partial writes again.
        if (tls) SSL_clear_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
        return _socket.cork(_addr->fd, Socket::mode_t::ENABLE);
    }
    if (mode == mode_t::DISABLED) {
        if (tls) SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
        return _socket.cork(_addr->fd, Socket::mode_t::DISABLE);
    }
    return false;
}

bool Engine::Context::nodelay(mode_t mode) {
    if (_addr == nullptr || _addr->fd == -1 || !_addr->stream()) return false;
    if (mode != mode_t::ENABLED && mode != mode_t::DISABLED) return false;
    const bool on = mode == mode_t::ENABLED;
    // With partial writes on, SSL_write may return after a single record, so callers must be ready
    // to send the remainder.
    if (_encrypted && _ssl != nullptr) {
        if (on)
            SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
        else
            SSL_clear_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
        return BIO_set_tcp_ndelay(_addr->fd, on ? 1 : 0) == 1;
    }
    return _socket.nodelay(_addr->fd, on ? Socket::mode_t::ENABLE : Socket::mode_t::DISABLE);
}

bool Engine::Context::timeout(uint32_t milliseconds, method_t method) {
    if (_addr == nullptr || _addr->fd == -1) return false;
    if (method == method_t::READ) return _socket.timeout(_addr->fd, milliseconds, Socket::mode_t::READ);
    if (method == method_t::WRITE) return _socket.timeout(_addr->fd, milliseconds, Socket::mode_t::WRITE);
    return false;
}

int32_t Engine::Context::buffer(method_t method) const {
    if (_addr == nullptr || _addr->fd == -1) return 0;
    if (method == method_t::READ) return _socket.bufferSize(_addr->fd, Socket::mode_t::READ);
    if (method == method_t::WRITE) return _socket.bufferSize(_addr->fd, Socket::mode_t::WRITE);
    return 0;
}

bool Engine::Context::buffer(int32_t read, int32_t write) {
    if (read <= 0 || write <= 0 || _addr == nullptr || _addr->fd == -1) return false;
    if (_encrypted && _bio != nullptr) {
        BIO_set_read_buffer_size(_bio, read);
        BIO_set_write_buffer_size(_bio, write);
    }
    // If the read size is refused, the write size is not tried. A failure here does not undo the
    // BIO sizes set above.
    return _socket.bufferSize(_addr->fd, read, Socket::mode_t::READ) &&
           _socket.bufferSize(_addr->fd, write, Socket::mode_t::WRITE);
}

// Only READ has an answer; any other method gives 0, the same as a closed socket.
int32_t Engine::Context::availability(method_t method) const {
    if (_addr == nullptr || _addr->fd == -1 || method != method_t::READ) return 0;
    return _socket.availability(_addr->fd, Socket::mode_t::READ);
}

// Looks at the system error as it stands, so it must follow the failed call before anything else
// can change it.
bool Engine::Context::retry() const { return transient(platform::error()); }

void Engine::Context::info() const {
    // Compares the OpenSSL the program was built with to the one loaded at run time.
    if (OpenSSL_version_num() == OPENSSL_VERSION_NUMBER) {
        _log->print("Using %s", Log::flag_t::INFO, OpenSSL_version(OPENSSL_VERSION));
    } else {
        _log->print("OpenSSL version mismatch!\r\nCompiled against %s\r\nLinked against   %s", Log::flag_t::WARNING,
                    OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
        constexpr int kMajorMinor = 20; // the bits below the major and minor numbers
        if ((OpenSSL_version_num() >> kMajorMinor) != (OPENSSL_VERSION_NUMBER >> kMajorMinor))
            _log->print("Major and minor version numbers must match", Log::flag_t::CRITICAL);
    }
    if (_ssl != nullptr) {
        // This call hands over a reference of its own, which X509_free returns below.
        X509* peer = SSL_get1_peer_certificate(_ssl);
        if (peer != nullptr) {
            char issuer[256]{};
            X509_NAME_oneline(X509_get_issuer_name(peer), issuer, sizeof(issuer));
            _log->print("Peer certificates: Subject: %s, Issuer: %s, Cipher: %s", Log::flag_t::INFO,
                        subject(peer).c_str(), issuer, SSL_CIPHER_get_name(SSL_get_current_cipher(_ssl)));
            X509_free(peer);
        }
    }
    if (_x509crl != nullptr) {
        BIO* text = BIO_new(BIO_s_mem());
        if (text != nullptr && X509_CRL_print(text, _x509crl) == 1) {
            char* data = nullptr;
            // The text stays inside the BIO and has no terminating zero. It is therefore printed
            // by length, and the BIO is freed only afterwards.
            const long length = BIO_get_mem_data(text, &data);
            _log->print("%.*s", Log::flag_t::INFO, static_cast<int>(length), data);
        }
        BIO_free(text);
    }
}

// Takes a reference of its own, so the caller keeps and frees its own. Null just drops the current
// list, and a failed up-ref leaves none set.
void Engine::Context::crl(X509_CRL* object) {
    X509_CRL_free(_x509crl);
    _x509crl = nullptr;
    if (object != nullptr && X509_CRL_up_ref(object) == 1) _x509crl = object;
}

// Looks for the single entry in key within a peer's list, both in wire form. In 8 "http/1.1" 2
// "h2" the first entry moves at from 0 to 9; there the length is 2 and the name matches, so *out
// points to index 10 and *outLength is 2.
bool Engine::Context::selectProto(const unsigned char** out, unsigned char* outLength, const unsigned char* list,
                                  unsigned int listLength, const unsigned char* key, unsigned int keyLength) const {
    // The key has to be exactly one entry, so its length byte plus 1 must equal keyLength, as in 2
    // + 1 = 3.
    if (list == nullptr || key == nullptr || keyLength == 0 || key[0] + 1u != keyLength) return false;
    for (unsigned int at = 0; at < listLength;) {
        const unsigned int length = list[at];
        // An entry that claims more bytes than the list has left ends the search, so nothing past
        // the list is read.
        if (at + 1 + length > listLength) break;
        if (length == key[0] && std::equal(list + at + 1, list + at + 1 + length, key + 1)) {
            // Points into the peer's list rather than to a copy, so the result lasts only as long
            // as that list.
            if (out != nullptr) *out = list + at + 1;
            if (outLength != nullptr) *outLength = static_cast<unsigned char>(length);
            return true;
        }
        at += 1 + length;
    }
    return false;
}

} // namespace qel
