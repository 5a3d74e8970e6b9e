// The AES-CFB payload cipher of qel::Hash.

#include "hash_fixture.hpp"

#include <openssl/evp.h>

using qel::Hash;
using cipher_t = Hash::cipher_t;

namespace {

// Writes two lowercase digits per byte, high nibble first, so 0x3F becomes "3f" and an empty
// string stays empty.
std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Reading through unsigned char matters: a plain char of 0x80 or more may be negative, and the
    // shift would then give a negative index.
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// The reference: OpenSSL's own key derivation (SHA-256, 8 salt bytes) and AES-CFB128 from a
// zero feedback block.
std::string reference(cipher_t cipher, const std::string& password, const std::string& salt, int rounds,
                      const std::string& text) {
    // The ECB variant only tells the derivation how long a key to make: 16, 24 or 32 bytes. ECB
    // takes no IV, so none is derived, and the CFB cipher below needs a key of the same length.
    const EVP_CIPHER* ecb = cipher == cipher_t::AES128   ? EVP_aes_128_ecb()
                            : cipher == cipher_t::AES192 ? EVP_aes_192_ecb()
                                                         : EVP_aes_256_ecb();
    const EVP_CIPHER* cfb = cipher == cipher_t::AES128   ? EVP_aes_128_cfb128()
                            : cipher == cipher_t::AES192 ? EVP_aes_192_cfb128()
                                                         : EVP_aes_256_cfb128();
    unsigned char key[32] = {}, iv[16] = {};
    // EVP_BytesToKey reads exactly 8 salt bytes, so a short salt is padded with zeros and a long
    // one is cut: "pepper" becomes its 6 letters and 2 zero bytes. An empty salt goes in as null
    // instead, which means no salt and gives another key than 8 zero bytes would.
    std::string salt8 = salt;
    salt8.resize(8, '\0');
    EVP_BytesToKey(ecb, EVP_sha256(), salt.empty() ? nullptr : reinterpret_cast<const unsigned char*>(salt8.data()),
                   reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()), rounds,
                   key, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(context, cfb, key, iv, nullptr);
    std::string out(text.size(), '\0');
    int length = 0;
    // CFB works as a stream, so this one call writes as many bytes as it reads and no padded last
    // block remains to be finished.
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

} // namespace

TEST_F(HashTest, CipherMatchesOpenSslEncBytes) {
    // Made with `openssl enc -aes-N-cfb -nosalt -iv 0 -K <derived key>`.
    struct Case {
        cipher_t cipher;
        std::string salt;
        int rounds;
        std::string hex;
    };
    const Case cases[] = {
        {cipher_t::AES256, "", 1,
         "3714ed40bdae4f8755616a4684333d57fbdd1e431d3ea51d8d2c8ab3b99c4c74f07e64caeb1001d3df19c1"},
        {cipher_t::AES128, "", 1,
         "f44b9ddf53c91eb1d29408a6f58a0c207743c0e13bdc0d7b29ec8202ffd26ad453f63fa823fdf2fbfa7d4a"},
        {cipher_t::AES192, "saltsalt", 5,
         "622a5edf8a49ff6a0703c977f30c62b4b2768975e49b2ba526624baa310df551a0cf51ca6e1d0e17b5d495"},
        {cipher_t::AES256, "saltsalt", 5,
         "fe8b1db6d95c9f5cc87e99a0ef0fe113db8bdb81b67fbdf4e2d1ef36722ce6fbf1da6dfc180184d8f6fe59"},
    };
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The password is set once while salt and rounds change with each case, so a key derived for
    // one case must not be used for the next.
    hash.password("secret");
    for (const Case& c : cases) {
        hash.salt(c.salt);
        hash.round(c.rounds);
        const auto sealed = hash.encode<std::string>(text.data(), text.size(), c.cipher);
        EXPECT_EQ(hexOf(sealed), c.hex);
        EXPECT_EQ(hash.decode<std::string>(sealed.data(), sealed.size(), c.cipher), text);
    }
    EXPECT_TRUE(log.lines().empty()) << allMessages();
}

TEST_F(HashTest, CipherRoundTripsAndAgreesWithOpenSsl) {
    // No rounds are set in this test, yet the reference is given 5, so it also pins the default
    // count.
    hash.password("correct horse");
    hash.salt("pepper"); // shorter than 8 bytes: zero-filled
    for (const cipher_t cipher : {cipher_t::AES128, cipher_t::AES192, cipher_t::AES256}) {
        // Sizes just below, at and above the 16-byte AES block, then 100,003, which leaves 3 bytes
        // over after 6,250 blocks.
        for (const size_t size : {1, 15, 16, 17, 1000, 100'003}) {
            const std::string text = random(size, static_cast<uint32_t>(size));
            std::vector<char> sealed;
            hash.encode(text.data(), text.size(), cipher, sealed);
            ASSERT_EQ(sealed.size(), size);
            EXPECT_EQ(std::string(sealed.begin(), sealed.end()), reference(cipher, "correct horse", "pepper", 5, text));
            // Every message starts afresh: the same input gives the same bytes.
            EXPECT_EQ(hash.encode<std::vector<char>>(text.data(), text.size(), cipher), sealed);
            EXPECT_EQ(hash.decode<std::string>(sealed.data(), sealed.size(), cipher), text);
        }
    }
}

TEST_F(HashTest, CipherKeyDependsOnEightSaltBytesAndTheRounds) {
    const std::string text = "payload";
    hash.password("pw");
    // Password and text stay fixed, so equal output stands for an equal key and different output
    // for a different one.
    const auto sealed = [&](const std::string& salt, int32_t rounds) {
        hash.salt(salt);
        hash.round(rounds);
        return hash.encode<std::string>(text.data(), text.size(), cipher_t::AES256);
    };
    EXPECT_EQ(sealed("12345678-and-more", 5), sealed("12345678", 5));
    EXPECT_EQ(sealed("abc", 5), sealed(std::string("abc\0\0\0\0\0", 8), 5));
    EXPECT_NE(sealed("abc", 5), sealed("", 5));
    EXPECT_NE(sealed("", 5), sealed("", 6));
    // Counts below 1 act as a single round.
    EXPECT_EQ(sealed("", 1), sealed("", 0));
    EXPECT_EQ(sealed("", 1), sealed("", -7));
}

TEST_F(HashTest, CipherWithoutPasswordFailsInsteadOfPassingTheInputOn) {
    const std::string text = "plain text";
    std::string result = "old";
    // A failed call empties the output, so neither the old content nor the input can be taken for
    // ciphertext.
    hash.encode(text.data(), text.size(), cipher_t::AES256, result);
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(hash.decode<std::string>(text.data(), text.size(), cipher_t::AES128).empty());
    EXPECT_TRUE(logged("Unable to encode data into AES"));
    EXPECT_TRUE(logged("Unable to decode data from AES"));
    EXPECT_EQ(allMessages().find("plain"), std::string::npos);
}

TEST_F(HashTest, CipherIgnoresOtherSelectors) {
    hash.password("pw");
    const std::string text = "data";
    // An unknown selector leaves the output as it was and logs nothing, unlike the missing
    // password above, which empties it and logs.
    for (const uint16_t selector : {0, 384, 512, 129}) {
        std::string kept = "kept";
        hash.encode(text.data(), text.size(), static_cast<cipher_t>(selector), kept);
        EXPECT_EQ(kept, "kept") << selector;
        EXPECT_FALSE(hash.cipher(static_cast<cipher_t>(selector)));
    }
    EXPECT_TRUE(hash.cipher(cipher_t::AES192));
    EXPECT_TRUE(log.lines().empty());
}
