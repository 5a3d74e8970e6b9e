// Digests, HMACs and Base64 of qel::Hash.

#include "hash_fixture.hpp"

#include <openssl/evp.h>

using qel::Hash;
using type_t = Hash::type_t;
using cipher_t = Hash::cipher_t;

namespace {

// Checks qel::Hash against published vectors and, for Base64, against OpenSSL, through a fresh
// hash and recording log per test. Two outcomes are kept apart: empty input or an unknown cipher
// selector leaves the caller's variable as it was and logs nothing, while an unknown digest type
// or undecodable Base64 clears it and logs a warning. Tests therefore preload outputs with "kept"
// or "old" to see which path ran. Successful calls must leave the log empty.
std::string bytesOf(size_t count, char value) { return std::string(count, value); }

} // namespace

TEST_F(HashTest, DigestsMatchStandardVectors) {
    // FIPS 180 and RFC 1321 vectors: "abc" and the 56-byte message that takes two blocks.
    struct Case {
        type_t type;
        std::string text;
        std::string hex;
    };
    // The padding adds at least one marker byte and an 8-byte length, so 56 + 1 + 8 = 65 bytes no
    // longer fit the 64-byte block of SHA-1 and SHA-256.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        {type_t::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {type_t::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {type_t::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {type_t::SHA1, two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {type_t::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {type_t::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {type_t::SHA256, two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {type_t::SHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {type_t::SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hash.hashing<std::string>(c.text, c.type), c.hex);
        // The vector form must hold the same hexadecimal characters and no terminating null, which
        // would make the rebuilt string one longer.
        std::vector<char> bytes;
        hash.hashing(c.text, c.type, bytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.hex);
        // The raw form is the same digest, two hexadecimal digits to a byte.
        std::vector<char> raw;
        hash.digest(c.text, c.type, raw);
        std::string hex;
        for (const char byte : raw) {
            static constexpr char digits[] = "0123456789abcdef";
            // The cast comes before the shift because a plain char may be signed: byte 0x90 would
            // turn negative and index before the table. As uint8_t it gives digits 9 and 0.
            hex += digits[static_cast<uint8_t>(byte) >> 4];
            hex += digits[static_cast<uint8_t>(byte) & 0x0F];
        }
        EXPECT_EQ(hex, c.hex);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashTest, DigestRejectsEmptyTextAndFailsUnknownTypes) {
    // A sentinel: had the call cleared or written its output, the text would differ.
    std::string kept = "kept";
    hash.hashing("", type_t::SHA256, kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(hash.hashing<std::string>("", type_t::MD5).empty());
    EXPECT_TRUE(log.lines().empty());

    // Unlike empty text, an unknown type counts as a failure, so the old value must be gone
    // afterwards.
    for (const auto type : {type_t::NONE, static_cast<type_t>(7)}) {
        std::string result = "old";
        hash.hashing("secret text", type, result);
        EXPECT_TRUE(result.empty());
    }
    // The 11 is the length of "secret text". The message carries only the size, and the next check
    // confirms that no recorded message repeats the text.
    EXPECT_TRUE(logged("Text hashing \"<11 bytes>\" could not be performed"));
    EXPECT_EQ(allMessages().find("secret"), std::string::npos);
}

TEST_F(HashTest, DigestOfItsOwnOutputVariable) {
    std::string text = "abc";
    // Input and output are one string, so the digest must be taken before the result is cleared or
    // assigned. Otherwise it would cover an empty or half-written text.
    hash.hashing(text, type_t::MD5, text);
    EXPECT_EQ(text, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(HashTest, HmacMatchesRfcVectors) {
    // RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2): cases 1, 2 and the key longer than a block.
    struct Case {
        type_t type;
        std::string key;
        std::string text;
        std::string hex;
    };
    // HMAC first hashes a key longer than the block. Keys of 80 and 131 bytes exceed the 64-byte
    // block of MD5, SHA-1 and SHA-256, so these rows take that path, while the 16-byte, 20-byte
    // and "Jefe" keys are padded instead.
    const std::string longText = "Test Using Larger Than Block-Size Key - Hash Key First";
    const Case cases[] = {
        {type_t::MD5, bytesOf(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {type_t::MD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {type_t::MD5, bytesOf(80, '\xaa'), longText, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {type_t::SHA1, bytesOf(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {type_t::SHA1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {type_t::SHA1, bytesOf(80, '\xaa'), longText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {type_t::SHA224, bytesOf(20, '\x0b'), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {type_t::SHA256, bytesOf(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {type_t::SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {type_t::SHA256, bytesOf(131, '\xaa'), longText,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {type_t::SHA384, bytesOf(20, '\x0b'), "Hi There",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {type_t::SHA512, bytesOf(20, '\x0b'), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
         "1702e696c203a126854"},
    };
    for (const Case& c : cases) {
        // The expected digest names the case, since several keys are unprintable bytes and the
        // texts repeat between rows.
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(hash.hmac<std::string>(c.key, c.text, c.type), c.hex);
        const auto bytes = hash.hmac<std::vector<char>>(c.key, c.text, c.type);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.hex);
    }
    // The first argument is the key.
    EXPECT_NE(hash.hmac<std::string>("key", "text", type_t::SHA256),
              hash.hmac<std::string>("text", "key", type_t::SHA256));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashTest, HmacRejectsEmptyInputAndNeverLogsTheKey) {
    std::string kept = "kept";
    // An empty key and an empty text are each refused. Both calls share one variable, so a write
    // by either shows.
    hash.hmac("", "text", type_t::SHA256, kept);
    hash.hmac("key", "", type_t::SHA256, kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(log.lines().empty());

    hash.hmac("hunter2", "payload", static_cast<type_t>(9), kept);
    EXPECT_TRUE(kept.empty());
    // Both sizes are 7, for "hunter2" and "payload". The match is by exact substring, so the two
    // spaces after "hashing" count.
    EXPECT_TRUE(logged("Key \"<7 bytes>\" and text \"<7 bytes>\" hashing  could not be performed"));
    EXPECT_EQ(allMessages().find("hunter2"), std::string::npos);
}

TEST_F(HashTest, Base64MatchesRfcVectorsBothWays) {
    // The six lengths run twice through the remainders modulo 3: one byte left over gives "==",
    // two give "=", none gives no padding.
    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(hash.encode<std::string>(plain.data(), plain.size(), cipher_t::BASE64), encoded);
        EXPECT_EQ(hash.decode<std::string>(encoded.data(), encoded.size(), cipher_t::BASE64), plain);
        const auto bytes = hash.encode<std::vector<char>>(plain.data(), plain.size(), cipher_t::BASE64);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), encoded);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashTest, Base64AgreesWithOpenSslOnEveryLength) {
    // Random bytes, zero bytes included, at lengths around the group size and a large one.
    for (size_t size : {1, 2, 3, 4, 5, 63, 64, 65, 199, 200, 1000, 65537}) {
        // Seeding with the size gives each length its own bytes and repeats them on every run, so
        // a failure can be reproduced.
        const std::string bytes = random(size, static_cast<uint32_t>(size));
        // Each group of three bytes, the last one perhaps partial, becomes four digits, and
        // EVP_EncodeBlock also writes a terminating null. For 4 bytes: (4 + 2) / 3 = 2 groups, 8
        // digits, 9 bytes of room.
        std::string expected((size + 2) / 3 * 4 + 1, '\0');
        const int length =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(size));
        // The returned length leaves out the null, so this trims the string to the digits alone.
        expected.resize(static_cast<size_t>(length));
        const auto encoded = hash.encode<std::string>(bytes.data(), bytes.size(), cipher_t::BASE64);
        ASSERT_EQ(encoded, expected) << size;
        // The output stays on one line even for 65537 bytes.
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        EXPECT_EQ(hash.decode<std::string>(encoded.data(), encoded.size(), cipher_t::BASE64), bytes) << size;
    }
    // 1000 bytes make 334 groups, hence 1336 digits. The temporary string lives until the end of
    // the full expression, so its data pointer stays valid during the call.
    EXPECT_EQ(hash.encode<std::string>(random(1000).data(), 1000, cipher_t::BASE64).size(), 1336u);
}

TEST_F(HashTest, Base64DecodingSkipsBlanksAndAcceptsMissingPadding) {
    // Without padding the digit count tells the rest: "Zm9vYg" has two digits after the first
    // group, 12 bits, of which 8 form the byte "b".
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\r\nYmFy", "foobar"}, {" Zm9v YmE= \n", "fooba"}, {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},       {"Zm9vYg==\r\n", "foob"},   {"Z m 9 v", "foo"},
    };
    for (const auto& [encoded, plain] : cases)
        EXPECT_EQ(hash.decode<std::string>(encoded.data(), encoded.size(), cipher_t::BASE64), plain) << encoded;
}

TEST_F(HashTest, Base64DecodingRejectsWhatIsNotBase64) {
    // Text made only of blanks is a failure here, not an empty input: it must clear the result and
    // log like the other rows.
    const std::string cases[] = {
        "Zm9v!",        // outside the alphabet
        "Zm9v-_",       // the URL-safe alphabet is another encoding
        "Zm9vYg==Zg==", // data after the padding
        "Zm9vYg=",      // padding that does not complete the group
        "Zm9vYmE==",    // too much padding
        "Zm9vY",        // a lone digit carries no byte
        "====",
        "\r\n \t", // nothing but blanks
    };
    for (const std::string& text : cases) {
        std::string result = "old";
        hash.decode(text.data(), text.size(), cipher_t::BASE64, result);
        EXPECT_TRUE(result.empty()) << text;
    }
    // "Zm9v!" and "Zm9vY" both have five characters, so either one satisfies this check. The count
    // below makes sure that each row logged exactly one line.
    EXPECT_TRUE(logged("Unable to extract data from BASE64 encoded \"<5 bytes>\" hash"));
    EXPECT_EQ(log.lines().size(), std::size(cases));
}

TEST_F(HashTest, EncodeIgnoresUnknownSelectorsAndEmptyInput) {
    const std::string text = "data";
    // Encoding and decoding write to the same variable, so a selector that either of them accepts
    // would show.
    for (const uint16_t selector : {0, 65, 320, 63}) {
        std::string kept = "kept";
        hash.encode(text.data(), text.size(), static_cast<cipher_t>(selector), kept);
        hash.decode(text.data(), text.size(), static_cast<cipher_t>(selector), kept);
        EXPECT_EQ(kept, "kept") << selector;
    }
    std::string kept = "kept";
    // A null pointer with a size and a valid pointer with size 0 both count as empty input.
    hash.encode(nullptr, 4, cipher_t::BASE64, kept);
    hash.encode(text.data(), 0, cipher_t::BASE64, kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(hash.encode<std::vector<char>>(nullptr, 4, cipher_t::BASE64).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashTest, EncodeIntoTheBufferThatHoldsTheInput) {
    std::string text = "foobar";
    // The pointer aims into the string that receives the result, so the output must be built apart
    // and assigned last. Encoding grows the text from 6 to 8 characters, which could also move its
    // buffer.
    hash.encode(text.data(), text.size(), cipher_t::BASE64, text);
    EXPECT_EQ(text, "Zm9vYmFy");
    hash.decode(text.data(), text.size(), cipher_t::BASE64, text);
    EXPECT_EQ(text, "foobar");
}
