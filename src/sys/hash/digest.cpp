/*
 * Computes message digests and keyed HMACs with OpenSSL, either in one call or in pieces through a
 * Digester. The one-shot methods share two templates that look the type up in one table, compute
 * into a stack buffer and write hex or raw bytes to the caller's container. An empty container
 * after the computation is the sign of failure: it leads to a warning that carries only sizes, and
 * exceptions are turned into the same outcome. A Digester picks its kind of context when
 * constructed, is fed by add() and gives its result once through end().
 */
#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"
#include "sys/log.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <exception>

namespace qel {

namespace {

struct Digest {
    const char* name; // OpenSSL's name, for the HMAC
    const EVP_MD* (*md)();
};

// By type_t value; 0 is none.
const std::array<Digest, 7> digests{{
    {nullptr, nullptr},
    {"MD5", &EVP_md5},
    {"SHA1", &EVP_sha1},
    {"SHA224", &EVP_sha224},
    {"SHA256", &EVP_sha256},
    {"SHA384", &EVP_sha384},
    {"SHA512", &EVP_sha512},
}};

// Type 4 yields the SHA256 row, while 0 and anything from 7 up yield null, which callers treat as
// a failure.
const Digest* digestOf(Hash::type_t type) noexcept {
    const auto index = static_cast<size_t>(type);
    return index > 0 && index < digests.size() ? &digests[index] : nullptr;
}

// Writes the high half of each byte first, so 0xA7 becomes "a7". A size of 0 leaves the result
// empty, which callers read as failure.
template <typename T> void hex(const unsigned char* bytes, size_t size, T& result) {
    static constexpr char digits[] = "0123456789abcdef";
    result.resize(size * 2);
    for (size_t i = 0; i < size; ++i) {
        result[2 * i] = digits[bytes[i] >> 4];
        result[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

// Neither the key nor the text may reach the log: both show as their sizes.
void hmacFailed(const Log* log, size_t keySize, size_t textSize) {
    if (log == nullptr) return;
    log->print("Key \"%s\" and text \"%s\" hashing  could not be performed", Log::flag_t::WARNING,
               hash_detail::sizeText(keySize).c_str(), hash_detail::sizeText(textSize).c_str());
}

} // namespace

template <typename T> void Hash::digestInto(const std::string& text, type_t type, bool raw, T& result) const {
    // Returns before the clear: empty text leaves the result as it was and logs nothing.
    if (text.empty()) return;
    result.clear();
    if (const Digest* digest = digestOf(type)) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
        unsigned int size = 0;
        // A failed call may leave any size behind; zero makes both branches below produce an empty
        // result, so the one check at the end reports it.
        if (EVP_Digest(text.data(), text.size(), bytes.data(), &size, digest->md(), nullptr) != 1) size = 0;
        if (raw)
            result.assign(bytes.begin(), bytes.begin() + size);
        else
            hex(bytes.data(), size, result);
    }
    if (result.empty()) warn("Text hashing \"%s\" could not be performed", hash_detail::sizeText(text.size()).c_str());
}

template <typename T>
void Hash::hmacInto(const std::string& key, const std::string& text, type_t type, T& result) const {
    if (key.empty() || text.empty()) return;
    result.clear();
    if (const Digest* digest = digestOf(type)) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
        size_t size = 0;
        // A negative size, OpenSSL's error value, becomes huge in this cast and so fails the
        // comparison below.
        const size_t expected = static_cast<size_t>(EVP_MD_get_size(digest->md()));
        if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest->name, nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(), bytes.data(), bytes.size(),
                      &size) != nullptr &&
            size >= expected)
            hex(bytes.data(), size, result);
    }
    if (result.empty()) hmacFailed(log, key.size(), text.size());
}

void Hash::hashing(const std::string& text, type_t type, std::string& result) const {
    try {
        // digestInto clears the result before it reads the text, so hashing a string into itself
        // needs a copy.
        if (&text == &result) {
            const std::string copy = text;
            digestInto(copy, type, false, result);
        } else {
            digestInto(text, type, false, result);
        }
    } catch (const std::exception&) {
        result.clear();
        warn("Text hashing \"%s\" could not be performed", hash_detail::sizeText(text.size()).c_str());
    }
}

void Hash::hashing(const std::string& text, type_t type, std::vector<char>& result) const {
    try {
        digestInto(text, type, false, result);
    } catch (const std::exception&) {
        result.clear();
        warn("Text hashing \"%s\" could not be performed", hash_detail::sizeText(text.size()).c_str());
    }
}

// Raw bytes instead of hex: SHA256 gives 32 chars here and 64 from hashing().
void Hash::digest(const std::string& text, type_t type, std::vector<char>& result) const {
    try {
        digestInto(text, type, true, result);
    } catch (const std::exception&) {
        result.clear();
        warn("Text hashing \"%s\" could not be performed", hash_detail::sizeText(text.size()).c_str());
    }
}

void Hash::hmac(const std::string& key, const std::string& text, type_t type, std::string& result) const {
    try {
        // Key, text or both may be the result itself. One copy is enough, since whichever of them
        // aliases it has the same content.
        if (&key == &result || &text == &result) {
            const std::string copy = result;
            hmacInto(&key == &result ? copy : key, &text == &result ? copy : text, type, result);
        } else {
            hmacInto(key, text, type, result);
        }
    } catch (const std::exception&) {
        result.clear();
        hmacFailed(log, key.size(), text.size());
    }
}

void Hash::hmac(const std::string& key, const std::string& text, type_t type, std::vector<char>& result) const {
    try {
        hmacInto(key, text, type, result);
    } catch (const std::exception&) {
        result.clear();
        hmacFailed(log, key.size(), text.size());
    }
}

// The Digester keeps a pointer to this object for its warnings, so the object must stay in place
// until end() has been called.
Hash::Digester Hash::digester(type_t type, const std::string& key) const { return Digester(this, type, key); }

// An empty key selects a plain digest, any other an HMAC, so at most one of the two contexts is
// ever set. Errors are only recorded in failed; add() and end() act on it.
Hash::Digester::Digester(const Hash* owner, type_t type, const std::string& key) : owner(owner), keySize(key.size()) {
    const Digest* kind = digestOf(type);
    if (kind == nullptr) {
        failed = true;
    } else if (key.empty()) {
        digest = EVP_MD_CTX_new();
        failed = digest == nullptr || EVP_DigestInit_ex(digest, kind->md(), nullptr) != 1;
    } else {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mac = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
        EVP_MAC_free(hmac); // the context holds its own reference
        // The length 0 makes OpenSSL measure the name itself, and the end marker is required
        // because the array is passed without a count.
        OSSL_PARAM parameters[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kind->name), 0),
            OSSL_PARAM_construct_end()};
        failed = mac == nullptr ||
                 EVP_MAC_init(mac, reinterpret_cast<const unsigned char*>(key.data()), key.size(), parameters) != 1;
    }
}

// Ownership of the context moves: the source's pointers are nulled so that it is not freed twice,
// and failed makes the source refuse further data.
Hash::Digester::Digester(Digester&& other) noexcept
    : owner(other.owner), keySize(other.keySize), total(other.total), failed(other.failed), digest(other.digest),
      mac(other.mac) {
    other.digest = nullptr;
    other.mac = nullptr;
    other.failed = true;
}

Hash::Digester::~Digester() {
    EVP_MD_CTX_free(digest);
    EVP_MAC_CTX_free(mac);
}

// The total grows even after a failure, so that end() can tell a failed stream from one that got
// no data and can report its size.
bool Hash::Digester::add(const void* data, size_t size) {
    total += size;
    if (failed || size == 0) return !failed;
    // Without a failure exactly one context exists, so a null digest means that mac is set.
    failed = digest != nullptr ? EVP_DigestUpdate(digest, data, size) != 1
                               : EVP_MAC_update(mac, static_cast<const unsigned char*>(data), size) != 1;
    return !failed;
}

// With no bytes added it returns an empty string without a warning and leaves the stream usable.
// After a result, another call returns an empty string and warns.
std::string Hash::Digester::end() {
    std::string result;
    if (total == 0) return result;
    try {
        std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
        if (!failed && digest != nullptr) {
            unsigned int size = 0;
            if (EVP_DigestFinal_ex(digest, bytes.data(), &size) == 1) hex(bytes.data(), size, result);
        } else if (!failed && mac != nullptr) {
            size_t size = 0;
            if (EVP_MAC_final(mac, bytes.data(), &size, bytes.size()) == 1) hex(bytes.data(), size, result);
        }
    } catch (const std::exception&) {
        result.clear();
    }
    failed = true; // a stream gives one result
    if (result.empty()) {
        // The key's size, kept from construction, tells which kind of stream failed and so which
        // message fits.
        if (keySize > 0)
            hmacFailed(owner->log, keySize, total);
        else
            owner->warn("Text hashing \"%s\" could not be performed", hash_detail::sizeText(total).c_str());
    }
    return result;
}

} // namespace qel
