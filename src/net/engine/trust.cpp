// Trust anchors, the CRL, the expected peer name, and the verification and SNI callbacks.
#include "net/engine.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qel {

namespace {

// Long enough for any subject we log; OpenSSL cuts the one-line form to fit.
constexpr int kNameText = 256;

std::string oneLine(const X509_NAME* name) {
    char text[kNameText]{};
    if (name == nullptr || X509_NAME_oneline(name, text, sizeof(text)) == nullptr) return {};
    return text;
}

} // namespace

std::string Engine::subject(const X509* certificate) {
    return certificate != nullptr ? oneLine(X509_get_subject_name(certificate)) : std::string();
}

Engine::Context* Engine::served(const SSL* ssl, void* arg) {
    if (arg != nullptr) return static_cast<Context*>(arg);
    return ssl != nullptr ? static_cast<Context*>(SSL_get_app_data(ssl)) : nullptr;
}

const Engine* Engine::owner(SSL* ssl) {
    SSL_CTX* ctx = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    return ctx != nullptr ? static_cast<const Engine*>(SSL_CTX_get_app_data(ctx)) : nullptr;
}

bool Engine::storeCA(SSL_CTX* ctx) const {
    if (ctx == nullptr) return false;
    // Loading anchors costs far more than a handshake (the system bundle: tens of ms), so the
    // store is built once per setting, by the wrap that first needs it under the settings'
    // lock, and every context holds a reference to it.
    if (_store == nullptr) {
        const Anchors from = anchors();
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr || !loadCA(store, from)) {
            X509_STORE_free(store);
            return false;
        }
        storeCRL(store);
        _store = store;
        _storeFrom = from;
    }
    SSL_CTX_set1_cert_store(ctx, _store);
    return true;
}

void Engine::forgetStore() noexcept {
    X509_STORE_free(_store);
    _store = nullptr;
    _storeFrom = {};
}

Engine::Anchors Engine::anchors() const {
    Anchors from;
    // The CA file, or one of that name inside the CA directory; the directory alone serves too.
    if (!_ca.empty() && _fs.isFile(_ca)) {
        from.file = _ca;
    } else if (!_ca.empty() && !_path.empty()) {
        const std::string inside = _path + "/" + _ca.substr(_ca.rfind('/') + 1);
        if (_fs.isFile(inside)) from.file = inside;
    }
    if (!_path.empty() && _fs.isDir(_path)) from.dir = _path;
    if (!_crl.empty() && _fs.isFile(_crl)) from.crl = _crl;
    from.fileStamp = stamp(from.file);
    from.dirStamp = stamp(from.dir);
    from.crlStamp = stamp(from.crl);
    return from;
}

bool Engine::loadCA(X509_STORE* store, const Anchors& from) const {
    if (!from.file.empty() || !from.dir.empty()) {
        if (X509_STORE_load_locations(store, from.file.empty() ? nullptr : from.file.c_str(),
                                      from.dir.empty() ? nullptr : from.dir.c_str()) != 1) {
            _log->print("SSL verify locations is not allow", Log::flag_t::CRITICAL);
            return false;
        }
        return true;
    }
    // No usable files: the system's trust anchors, where OpenSSL keeps them.
    if (X509_STORE_set_default_paths(store) != 1) {
        _log->print("Set default paths for x509 store is not allow", Log::flag_t::CRITICAL);
        return false;
    }
    return true;
}

bool Engine::storeCRL(X509_STORE* store) const {
    if (store == nullptr || _crl.empty() || !_fs.isFile(_crl)) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_cert_crl_file(lookup, _crl.c_str(), X509_FILETYPE_PEM) == 0) return false;
    // Every certificate of the chain is held against the CRLs, not the leaf alone.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    X509_CRL_free(_x509crl);
    _x509crl = nullptr;
    BIO* file = BIO_new(BIO_s_file());
    if (file == nullptr) {
        for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
            _log->print("Engine store CRL: %s", Log::flag_t::CRITICAL, ERR_error_string(code, nullptr));
        return true;
    }
    if (BIO_read_filename(file, _crl.c_str()) <= 0) {
        _log->print("CRLfile is corrupted or unreadable", Log::flag_t::CRITICAL);
    } else {
        _x509crl = PEM_read_bio_X509_CRL(file, nullptr, nullptr, nullptr);
        if (_x509crl == nullptr) _log->print("Unable to load CRLfile", Log::flag_t::CRITICAL);
    }
    BIO_free(file);
    return true;
}

bool Engine::verifyHostParam(SSL* ssl, const std::string& host) {
    if (ssl == nullptr || host.empty()) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ipLiteral(host, nullptr) == 0) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) > 0;
    }
    // An address is checked against the certificate's IP addresses and never sent as SNI.
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    return X509_VERIFY_PARAM_set1_ip_asc(param, literal.c_str()) > 0;
}

int Engine::verifyCert(int ok, X509_STORE_CTX* store) {
    if (ok != 0) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Engine* engine = owner(ssl);
    if (engine == nullptr) return 0;
    const X509* current = X509_STORE_CTX_get_current_cert(store);
    engine->_log->print("Current certificate verification: Subject: %s, Issuer: %s, Error: %s", Log::flag_t::CRITICAL,
                        subject(current).c_str(),
                        current != nullptr ? oneLine(X509_get_issuer_name(current)).c_str() : "",
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    return 0;
}

int Engine::verifyHost(X509_STORE_CTX* store, void* arg) {
    if (store == nullptr) return 0;
    const auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Context* context = served(ssl, arg);
    const Verify* verify = context != nullptr ? context->_host : nullptr;
    if (verify == nullptr) return 0;
    // The chain first: trust anchors, CRL, depth and the expected name or address.
    const bool verified = X509_verify_cert(store) > 0;
    const X509* current = X509_STORE_CTX_get_current_cert(store);
    const X509* leaf = X509_STORE_CTX_get0_cert(store);
    const char* status = "X509VerifyCertFailed";
    if (verified) {
        const validate_t result = verify->host.empty() || leaf == nullptr
                                      ? validate_t::ERROR
                                      : verify->engine->validateHostname(verify->host, leaf);
        if (result == validate_t::MATCH_FOUND) return 1;
        status = result == validate_t::MATCH_NOT_FOUND         ? "MatchNotFound"
                 : result == validate_t::MALFORMED_CERTIFICATE ? "MalformedCertificate"
                                                               : "Error";
    }
    const std::string named = subject(current != nullptr ? current : leaf);
    if (verified) {
        verify->engine->_log->print("%s for hostname '%s' [%s]", Log::flag_t::CRITICAL, status, verify->host.c_str(),
                                    named.c_str());
        return 0;
    }
    // The chain's refusal names OpenSSL's reason and the certificate it met it at.
    verify->engine->_log->print(
        "%s for hostname '%s' [%s]: %s, depth %d", Log::flag_t::CRITICAL, status, verify->host.c_str(), named.c_str(),
        X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)), X509_STORE_CTX_get_error_depth(store));
    return 0;
}

int Engine::serverName(SSL* ssl, int* alert, void* arg) {
    (void)alert;
    const auto* engine = static_cast<const Engine*>(arg);
    if (ssl == nullptr || engine == nullptr) return SSL_TLSEXT_ERR_OK;
    // The handshake runs outside any wrap: the table may change meanwhile.
    std::lock_guard<std::recursive_mutex> hold(engine->_settings);
    if (engine->_certs.empty()) return SSL_TLSEXT_ERR_OK;
    const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (requested == nullptr) return SSL_TLSEXT_ERR_OK;
    const std::string name = engine->_fmk->transform(std::string(requested), Framework::transform_t::LOWER);
    auto entry = engine->_certs.find(name);
    // A "*.domain" entry serves every host of the domain.
    const size_t dot = name.find('.');
    if (entry == engine->_certs.end() && dot != std::string::npos) entry = engine->_certs.find("*" + name.substr(dot));
    if (entry == engine->_certs.end()) return SSL_TLSEXT_ERR_OK;
    if (SSL_use_certificate_chain_file(ssl, entry->second.cert.c_str()) != 1) {
        engine->_log->print("Certificate for host %s cannot be set", Log::flag_t::CRITICAL, name.c_str());
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (SSL_use_PrivateKey_file(ssl, entry->second.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_check_private_key(ssl) != 1) {
        engine->_log->print("Private key for host %s cannot be set", Log::flag_t::CRITICAL, name.c_str());
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

} // namespace qel
