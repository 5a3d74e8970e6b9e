// DTLS and stateless TLS cookies: an HMAC of the peer's address under a secret of the process.
#include "net/engine.hpp"

#include "sys/log.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace qel {

namespace {

constexpr size_t kSecret = 16;
// Drawn once per process and never stored or shown anywhere else.
unsigned char secret[kSecret];
std::atomic<bool> secretDrawn{false};
std::once_flag secretOnce;

// The HMAC-SHA1 of the peer's port and address; false when the peer cannot be told.
bool cookieOf(SSL* ssl, unsigned char* out, unsigned int& length) {
    BIO* bio = SSL_get_rbio(ssl);
    if (bio == nullptr) return false;
    platform::SocketAddress peer;
    // A datagram BIO knows the sender of the last datagram; a stream has its connected peer.
    if (BIO_method_type(bio) == BIO_TYPE_DGRAM)
        BIO_dgram_get_peer(bio, &peer);
    else if (SSL_get_rfd(ssl) < 0 || !platform::peerAddress(static_cast<uint64_t>(SSL_get_rfd(ssl)), peer))
        return false;
    unsigned char message[platform::kEndpointBytes];
    const size_t size = platform::endpointBytes(peer, message);
    return HMAC(EVP_sha1(), secret, kSecret, message, size, out, &length) != nullptr;
}

} // namespace

int Engine::generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    std::call_once(secretOnce, [] { secretDrawn = RAND_bytes(secret, kSecret) == 1; });
    const Engine* engine = owner(ssl);
    if (!secretDrawn) {
        if (engine != nullptr) engine->_log->print("Setting random cookie secret", Log::flag_t::CRITICAL);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!cookieOf(ssl, digest, size)) return 0;
    std::memcpy(cookie, digest, size);
    *length = size;
    return 1;
}

int Engine::verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    // No cookie handed out yet: none can be genuine.
    if (!secretDrawn) return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!cookieOf(ssl, digest, size)) return 0;
    return length == size && CRYPTO_memcmp(cookie, digest, size) == 0 ? 1 : 0;
}

int Engine::generateStatelessCookie(SSL* ssl, unsigned char* cookie, size_t* length) {
    unsigned int size = 0;
    const int result = generateCookie(ssl, cookie, &size);
    *length = size;
    return result;
}

int Engine::verifyStatelessCookie(SSL* ssl, const unsigned char* cookie, size_t length) {
    return verifyCookie(ssl, cookie, static_cast<unsigned int>(length));
}

} // namespace qel
