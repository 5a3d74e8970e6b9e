// A TLS client session on memory BIOs, and the connection road that runs one inside the
// connection's own TLS (the target's TLS through an HTTPS proxy's tunnel).
#include "net/engine.hpp"

#include "sys/log.hpp"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

namespace qel {

namespace {

// One read from the socket below a nested session: a TLS record and a bit.
constexpr size_t SOCKET_BLOCK = 17 * 1024;

constexpr unsigned char HTTP1_1_OFFER[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int clamp(size_t size) noexcept { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// The most room the emptied write side of a nested session keeps: a memory BIO and a vector
// keep what their largest piece took, so past this an idle session gives it back.
constexpr size_t KEPT_ROOM = 64 * 1024;

// Puts a fresh write BIO in place of an emptied one that grew past KEPT_ROOM.
void shed(SSL* ssl, BIO*& out) {
    BUF_MEM* held = nullptr;
    if (BIO_ctrl_pending(out) != 0 || BIO_get_mem_ptr(out, &held) <= 0 || held == nullptr || held->max <= KEPT_ROOM)
        return;
    BIO* fresh = BIO_new(BIO_s_mem());
    if (fresh == nullptr) return;
    BIO_set_mem_eof_return(fresh, -1);
    SSL_set0_wbio(ssl, fresh);
    out = fresh;
}

} // namespace

Engine::Layer::Layer(const Framework* fmk, const Log* log) : _context(fmk, log), _log(log) {}

bool Engine::Layer::open(const Engine& engine, proto_t proto, const std::string& host) {
    _engine = &engine;
    _context.clear();
    _in = _out = nullptr;
    _context._type = type_t::CLIENT;
    _context._proto = proto;
    // An HTTP/1.1 client answers inside: only "http/1.1" is offered.
    _context._protocols.clear();
    if (proto == proto_t::HTTP1_1) _context._protocols.assign(HTTP1_1_OFFER, HTTP1_1_OFFER + sizeof(HTTP1_1_OFFER));
    if (!engine.shareClient(_context, TLS_client_method(), true) || !engine.clientPeer(_context, host)) return false;
    _context._ssl = SSL_new(_context._ctx);
    if (_context._ssl == nullptr) {
        engine.failWith(_context, "Could not create SSL/TLS session object: %s");
        return false;
    }
    // The callbacks of the shared SSL_CTX look the session up here.
    SSL_set_app_data(_context._ssl, &_context);
    if (!host.empty() && !verifyHostParam(_context._ssl, host)) {
        engine.fail(_context, "Host SSL verification failed");
        return false;
    }
    _in = BIO_new(BIO_s_mem());
    _out = BIO_new(BIO_s_mem());
    if (_in == nullptr || _out == nullptr) {
        BIO_free(_in);
        BIO_free(_out);
        _in = _out = nullptr;
        engine.fail(_context, "BIO new memory is failed");
        return false;
    }
    // An empty memory BIO asks to be retried rather than reporting an end.
    BIO_set_mem_eof_return(_in, -1);
    BIO_set_mem_eof_return(_out, -1);
    SSL_set_bio(_context._ssl, _in, _out);
    SSL_set_connect_state(_context._ssl);
    _context._encrypted = true;
    return true;
}

int Engine::Layer::verdict(int code) const {
    switch (SSL_get_error(_context._ssl, code)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        _context.logQueue();
        return 0;
    }
}

int Engine::Layer::negotiate() {
    if (_context._ssl == nullptr) return 0;
    if (SSL_is_init_finished(_context._ssl)) return 1;
    ERR_clear_error();
    const int step = SSL_do_handshake(_context._ssl);
    return step == 1 ? 1 : verdict(step);
}

bool Engine::Layer::feed(const char* data, size_t size) {
    if (_in == nullptr) return false;
    if (size == 0) return true;
    if (BIO_ctrl_pending(_in) + size > MAX_HELD) {
        _log->print("Nested TLS input exceeds %zu bytes", Log::flag_t::CRITICAL, MAX_HELD);
        return false;
    }
    return BIO_write(_in, data, clamp(size)) == static_cast<int>(size);
}

int64_t Engine::Layer::read(void* buffer, size_t size) {
    if (_context._ssl == nullptr || buffer == nullptr || size == 0) return 0;
    ERR_clear_error();
    const int count = SSL_read(_context._ssl, buffer, clamp(size));
    return count > 0 ? count : verdict(count);
}

int64_t Engine::Layer::write(const void* data, size_t size) {
    if (_context._ssl == nullptr || data == nullptr || size == 0) return 0;
    ERR_clear_error();
    const int count = SSL_write(_context._ssl, data, clamp(size));
    return count > 0 ? count : verdict(count);
}

size_t Engine::Layer::take(std::vector<char>& out) {
    if (_out == nullptr) return 0;
    const size_t waiting = BIO_ctrl_pending(_out);
    if (waiting == 0) return 0;
    const size_t at = out.size();
    out.resize(at + waiting);
    const int got = BIO_read(_out, out.data() + at, clamp(waiting));
    out.resize(at + static_cast<size_t>(std::max(got, 0)));
    shed(_context._ssl, _out);
    return static_cast<size_t>(std::max(got, 0));
}

bool Engine::Layer::waiting() const noexcept { return _out != nullptr && BIO_ctrl_pending(_out) != 0; }

Engine::proto_t Engine::Layer::proto() { return _engine != nullptr ? _engine->proto(_context) : proto_t::HTTP1_1; }

// >>> the connection road through a layer

bool Engine::Context::pending() const noexcept { return !_staged.empty() || (_layer != nullptr && _layer->waiting()); }

int Engine::Context::flush() {
    if (_layer == nullptr) return 1;
    // A staged piece goes out whole before more is taken: a TLS write that could not finish is
    // retried with the same bytes.
    for (int rounds = 0; rounds < 64; ++rounds) {
        if (_staged.empty() && _layer->take(_staged) == 0) {
            if (_staged.capacity() > KEPT_ROOM) std::vector<char>().swap(_staged);
            return 1;
        }
        const int64_t written = writeSocket(_staged.data(), _staged.size());
        if (written <= 0) return written == 0 ? 0 : -1;
        _staged.erase(_staged.begin(), _staged.begin() + written);
    }
    return pending() ? -1 : 1;
}

int64_t Engine::Context::readLayer(void* buffer, size_t size) {
    char block[SOCKET_BLOCK];
    for (;;) {
        if (flush() == 0) return lost();
        const int64_t count = _layer->read(buffer, size);
        if (count > 0) return count;
        if (count == 0) return lost();
        const int64_t got = readSocket(block, sizeof block);
        if (got <= 0) return got;
        if (!_layer->feed(block, static_cast<size_t>(got))) return lost();
    }
}

int64_t Engine::Context::writeLayer(const void* data, size_t size) {
    const int flushed = flush();
    if (flushed == 0) return lost();
    if (flushed < 0) return -1;
    const int64_t count = _layer->write(data, size);
    if (count == 0) return lost();
    if (count < 0) return -1;
    // What the socket does not take now waits in _staged; the caller asks pending().
    if (flush() == 0) return lost();
    return count;
}

int Engine::Context::negotiateLayer() {
    char block[SOCKET_BLOCK];
    for (;;) {
        int flushed = flush();
        if (flushed <= 0) return flushed == 0 ? 0 : -2;
        const int step = _layer->negotiate();
        if (step == 0) return 0;
        flushed = flush();
        if (flushed <= 0) return flushed == 0 ? 0 : -2;
        if (step == 1) return 1;
        const int64_t got = readSocket(block, sizeof block);
        if (got < 0) return -1;
        if (got == 0 || !_layer->feed(block, static_cast<size_t>(got))) return 0;
    }
}

} // namespace qel
