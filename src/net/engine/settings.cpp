// The engine's settings: construction, the OpenSSL start-up and the setters of the node.
#include "net/engine.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace qel {

namespace {

// The cipher list a new engine offers for TLS 1.2 (TLS 1.3 suites are OpenSSL's own).
const std::vector<std::string> kDefaultCiphers{"ECDHE+AESGCM",
                                               "ECDHE+CHACHA20",
                                               "ECDHE-RSA-AES128-GCM-SHA256",
                                               "ECDHE-ECDSA-AES128-GCM-SHA256",
                                               "ECDHE-RSA-AES256-GCM-SHA384",
                                               "ECDHE-ECDSA-AES256-GCM-SHA384",
                                               "DHE-RSA-AES128-GCM-SHA256",
                                               "DHE-DSS-AES128-GCM-SHA256",
                                               "kEDH+AESGCM",
                                               "ECDHE-RSA-AES128-SHA256",
                                               "ECDHE-ECDSA-AES128-SHA256",
                                               "ECDHE-RSA-AES128-SHA",
                                               "ECDHE-ECDSA-AES128-SHA",
                                               "ECDHE-RSA-AES256-SHA384",
                                               "ECDHE-ECDSA-AES256-SHA384",
                                               "ECDHE-RSA-AES256-SHA",
                                               "ECDHE-ECDSA-AES256-SHA",
                                               "DHE-RSA-AES128-SHA256",
                                               "DHE-RSA-AES128-SHA",
                                               "DHE-DSS-AES128-SHA256",
                                               "DHE-RSA-AES256-SHA256",
                                               "DHE-DSS-AES256-SHA",
                                               "DHE-RSA-AES256-SHA",
                                               "DHE+AESGCM",
                                               "DHE+CHACHA20",
                                               "AES128-GCM-SHA256",
                                               "AES256-GCM-SHA384",
                                               "AES128-SHA256",
                                               "AES256-SHA256",
                                               "AES128-SHA",
                                               "AES256-SHA",
                                               "AES",
                                               "CAMELLIA",
                                               "!aNULL",
                                               "!eNULL",
                                               "!EXPORT",
                                               "!DES",
                                               "!RC4",
                                               "!MD5",
                                               "!PSK",
                                               "!aECDH",
                                               "!EDH-DSS-DES-CBC3-SHA",
                                               "!EDH-RSA-DES-CBC3-SHA",
                                               "!KRB5-DES-CBC3-SHA"};

// Appended to every list: "!" takes a suite out for good, whatever the list named before.
constexpr const char* kNeverOffered = "!3DES:!DES:!RC4:!aNULL:!eNULL:!EXPORT";

} // namespace

// The default cipher list goes through the same setter that callers use, so it gets the same
// exclusions appended. This needs no OpenSSL call, since the setter only joins text.
Engine::Engine(const Framework* fmk, const Log* log) : _fs(fmk, log), _fmk(fmk), _log(log) {
    ciphers(kDefaultCiphers);
    // The error strings are loaded so that failures can be logged as readable text instead of bare
    // codes.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Without a seeded generator no key, nonce or cookie could be trusted.
    if (RAND_poll() <= 0) {
        _log->print("Rand poll is not allow", Log::flag_t::CRITICAL);
        // This ends the whole process rather than throwing, so no caller ever holds an engine
        // without a seeded generator.
        std::exit(1);
    }
}

// No lock is taken here, so every other thread must be done with the engine before it is
// destroyed. X509_CRL_free accepts null, which covers an engine that holds no list.
Engine::~Engine() {
    forgetStore();
    X509_CRL_free(_x509crl);
}

// The setters write under _settings, so a thread that holds this mutex sees no half-made change.
// Unlike crl and ca, this one leaves the store alone.
void Engine::verify(bool mode) {
    std::lock_guard<std::recursive_mutex> hold(_settings);
    _verify = mode;
}

// Joins the names into one OpenSSL cipher string: "AES" and "!MD5" become "AES:!MD5:" followed by
// the fixed exclusions. The names are not checked here, and an empty list keeps the previous
// setting.
void Engine::ciphers(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ':';
        list += name;
    }
    // The exclusions come last so that they also act on whatever the caller's names added.
    list += ':';
    list += kNeverOffered;
    // The string is built before locking, so the mutex is held only for the move.
    std::lock_guard<std::recursive_mutex> hold(_settings);
    _cipher = std::move(list);
}

// An empty path is ignored, so this setter can replace the setting but not clear it.
void Engine::crl(const std::string& path) {
    if (path.empty()) return;
    std::lock_guard<std::recursive_mutex> hold(_settings);
    _crl = _fs.realPath(path);
    // The store is dropped under the same lock as the path change, so another thread taking
    // _settings cannot find the new path beside the old store.
    forgetStore();
}

// Both settings are replaced on each call: an empty file clears _ca, and an empty dir, or one that
// is not a directory, clears _path. To change one, pass the other again.
void Engine::ca(const std::string& file, const std::string& dir) {
    std::lock_guard<std::recursive_mutex> hold(_settings);
    _ca = file.empty() ? std::string() : _fs.realPath(file);
    _path = !dir.empty() && _fs.isDir(dir) ? _fs.realPath(dir) : std::string();
    forgetStore();
}

// Sets the pair that is not tied to a host. Each half is handled by itself, so an empty argument
// clears that half only.
void Engine::certificate(const std::string& chain, const std::string& key) {
    std::lock_guard<std::recursive_mutex> hold(_settings);
    _key = key.empty() ? std::string() : _fs.realPath(key);
    _cert = chain.empty() ? std::string() : _fs.realPath(chain);
}

void Engine::certificate(const std::string& host, const std::string& chain, const std::string& key) {
    if (host.empty()) return;
    // Keys of _certs are lower case, so "Example.COM" and "example.com" share one entry; a lookup
    // has to use the lower-case form too.
    const std::string name = _fmk->transform(host, Framework::transform_t::LOWER);
    std::lock_guard<std::recursive_mutex> hold(_settings);
    // Both halves are needed for an entry; leaving out either one removes the host. The pair in
    // _key and _cert is not touched by this.
    if (chain.empty() || key.empty()) {
        _certs.erase(name);
        return;
    }
    Cert entry;
    entry.key = _fs.realPath(key);
    entry.cert = _fs.realPath(chain);
    // The first host's certificate also serves clients that name no host.
    if (_key.empty() && _cert.empty()) {
        // Filled only while both halves are empty, so a pair set through the other overload, or by
        // an earlier host, stays.
        _key = entry.key;
        _cert = entry.cert;
    }
    // The move comes last because the default pair is copied from entry above. A repeated host
    // replaces its former entry.
    _certs[name] = std::move(entry);
}

} // namespace qel
