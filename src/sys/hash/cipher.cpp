/*
 * Encrypts and decrypts byte buffers with AES in CFB mode, under a key derived from a password, an
 * optional salt and a round count. The password, salt and rounds must be set before run, which
 * sends AES selectors to aes and BASE64 to base64. For each message aes has cipher derive the key
 * into the shared state member, streams the data through EVP and then wipes that state. Failure
 * shows as an empty result.
 */
#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"
#include "sys/log.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <exception>
#include <memory>

namespace qel {

namespace {

constexpr size_t SALT_SIZE = 8;
// EVP counts in int: longer inputs go through in pieces of this size.
constexpr uint64_t CIPHER_STEP = uint64_t{1} << 30;

// One row per supported key length. keySize is in bytes and must not exceed the 32 bytes of a
// SHA-256 digest, because cipher copies that many out of a single digest.
struct Aes {
    Hash::cipher_t cipher;
    uint8_t keySize;
    const EVP_CIPHER* (*cfb)();
};

constexpr Aes ciphers[] = {
    {Hash::cipher_t::AES128, 16, &EVP_aes_128_cfb128},
    {Hash::cipher_t::AES192, 24, &EVP_aes_192_cfb128},
    {Hash::cipher_t::AES256, 32, &EVP_aes_256_cfb128},
};

// Null means the selector is not AES; run relies on this to tell AES from BASE64.
const Aes* aesOf(Hash::cipher_t cipher) noexcept {
    for (const Aes& aes : ciphers)
        if (aes.cipher == cipher) return &aes;
    return nullptr;
}

struct MdFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

void contextFailed(const Log* log) {
    if (log != nullptr) log->print("Context for encryption/decryption could not be initialized", Log::flag_t::CRITICAL);
}

} // namespace

void Hash::password(const std::string& text) {
    // The old text is wiped before the assignment, which may free its buffer or overwrite only
    // part of it.
    OPENSSL_cleanse(passwordText.data(), passwordText.size());
    passwordText = text;
}

void Hash::salt(const std::string& text) { saltText = text; }

// Counts below 1 become 1, since the first digest is always computed: -5 gives one round.
void Hash::round(int32_t count) noexcept { rounds = count < 1 ? 1 : count; }

// The key is the first key-size bytes of D: SHA-256 over the password and the 8 salt
// bytes, hashed again rounds - 1 times, as OpenSSL's EVP_BytesToKey derives it with
// SHA-256. Only the first block of D is needed, since no key is longer than one digest,
// and no IV is derived: every message starts from a zero feedback block.
bool Hash::cipher(cipher_t selector) const {
    const Aes* aes = aesOf(selector);
    if (aes == nullptr) return false;
    const std::unique_ptr<EVP_MD_CTX, MdFree> context(EVP_MD_CTX_new());
    if (!context) {
        contextFailed(log);
        return false;
    }
    std::array<unsigned char, 32> block{};
    unsigned int size = 0;
    bool done = EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), passwordText.data(), passwordText.size()) == 1;
    if (done && !saltText.empty()) {
        // The salt always enters as 8 bytes: "abc" is followed by five zero bytes, and a longer
        // text is cut after its eighth.
        std::array<unsigned char, SALT_SIZE> salt{};
        std::memcpy(salt.data(), saltText.data(), std::min(saltText.size(), SALT_SIZE));
        done = EVP_DigestUpdate(context.get(), salt.data(), salt.size()) == 1;
    }
    done = done && EVP_DigestFinal_ex(context.get(), block.data(), &size) == 1 && size == block.size();
    // Starts at 1 because the digest above is the first round: with rounds at 3, the loop hashes
    // twice more.
    for (int32_t i = 1; done && i < rounds; ++i)
        done = EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(context.get(), block.data(), block.size()) == 1 &&
               EVP_DigestFinal_ex(context.get(), block.data(), &size) == 1;
    // state changes only after every digest step has succeeded.
    if (done) {
        state.num = 0;
        state.size = aes->keySize;
        state.key.fill(0);
        std::memcpy(state.key.data(), block.data(), aes->keySize);
        state.ivec.fill(0);
    }
    OPENSSL_cleanse(block.data(), block.size());
    return done;
}

void Hash::aes(const uint8_t* data, uint64_t size, cipher_t selector, event_t event, Output& result) const {
    const bool encipher = event == event_t::ENCODE;
    try {
        result.clear();
        if (!passwordText.empty() && cipher(selector)) {
            const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
            if (!context)
                contextFailed(log);
            else if (EVP_CipherInit_ex2(context.get(), aesOf(selector)->cfb(), state.key.data(), state.ivec.data(),
                                        encipher ? 1 : 0, nullptr) == 1) {
                // CFB yields one output byte per input byte and adds no padding, so the size is
                // known up front and no final EVP call is needed.
                uint8_t* out = result.resize(size);
                bool done = true;
                // The context carries the feedback from piece to piece, so the split does not
                // alter the output: 2.5 GiB passes as 1, 1 and 0.5 GiB.
                for (uint64_t at = 0; done && at < size; at += CIPHER_STEP) {
                    const int piece = static_cast<int>(std::min(size - at, CIPHER_STEP));
                    int written = 0;
                    done =
                        EVP_CipherUpdate(context.get(), out + at, &written, data + at, piece) == 1 && written == piece;
                }
                if (!done) result.clear();
            }
            OPENSSL_cleanse(&state, sizeof(state));
        }
    } catch (const std::exception&) {
        result.clear();
    }
    // run turns away empty input, so an empty result here can only mean failure.
    if (result.empty() && log != nullptr)
        log->print(encipher ? "Unable to encode data into AES" : "Unable to decode data from AES",
                   Log::flag_t::WARNING);
}

template <typename T>
void Hash::run(const void* data, uint64_t size, cipher_t selector, event_t event, T& result) const {
    // Null or empty input, like an unknown selector below, leaves result as it was instead of
    // clearing it.
    if (data == nullptr || size == 0) return;
    const bool aesSelector = aesOf(selector) != nullptr;
    if (selector != cipher_t::BASE64 && !aesSelector) return;
    // The output is cleared before the work: an input inside it is copied first.
    if (hash_detail::overlaps(data, size, result)) {
        try {
            const std::string copy(static_cast<const char*>(data), size);
            return run(copy.data(), copy.size(), selector, event, result);
        } catch (const std::exception&) {
            result.clear();
            return;
        }
    }
    Output output(result);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (aesSelector)
        aes(bytes, size, selector, event, output);
    else
        base64(bytes, size, event, output);
}

// The template body is visible only here, so a further container type needs its own instantiation.
template void Hash::run(const void*, uint64_t, cipher_t, event_t, std::string&) const;
template void Hash::run(const void*, uint64_t, cipher_t, event_t, std::vector<char>&) const;

} // namespace qel
