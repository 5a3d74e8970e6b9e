#pragma once
// qel::Hash: the codec object. Digests and HMACs as lower-case hexadecimal, Base64,
// the AES-CFB payload cipher, and compression with eight codecs, raw deflate with
// optional persistent streams (context takeover) included.
//
// Every data operation comes in three forms: into a text, into a byte vector, and a
// template returning either. Input rejected at the entry (empty text, null data, size 0,
// an unknown selector) leaves the output untouched and logs nothing. Otherwise the output
// is replaced, and an empty output means failure, logged as a WARNING; messages show
// the size of the processed data, never its bytes. Nothing is thrown.
//
// The transforms are const but carry stream state (cipher state, persistent deflate
// streams): one object serves one thread at a time. Movable, not copyable.

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;
struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace qel {

class Log;

class Hash {
public:
    // Digest kinds of hashing and hmac.
    enum class type_t : uint8_t { NONE = 0, MD5 = 1, SHA1 = 2, SHA224 = 3, SHA256 = 4, SHA384 = 5, SHA512 = 6 };
    // Selector of encode and decode, compared as a whole; other values do nothing.
    enum class cipher_t : uint16_t { NONE = 0, BASE64 = 64, AES128 = 128, AES192 = 192, AES256 = 256 };
    // Direction of the internal transform steps.
    enum class event_t : uint8_t { NONE = 0, ENCODE = 1, DECODE = 2 };
    // Codecs of compress and decompress; other values do nothing.
    enum class method_t : uint8_t {
        NONE = 0,    // the bytes unchanged
        LZ4 = 1,     // one raw LZ4 block, no frame and no stored length
        LZMA = 2,    // one .xz stream, LZMA2, no integrity check
        ZSTD = 3,    // one Zstandard frame
        GZIP = 4,    // gzip with zlib's default header
        BZIP2 = 5,   // one bzip2 stream, 500 kB blocks
        BROTLI = 6,  // one Brotli stream
        DEFLATE = 7, // raw deflate ending in a flush (tail bytes 00 00 FF FF)
        ZLIB = 8     // one zlib stream (HTTP "deflate"); reads zlib or raw deflate, never persistent
    };
    // Presets of the LZ4 acceleration, zlib level and Zstandard level; others change nothing.
    enum class level_t : uint8_t { NONE = 0, BEST = 1, SPEED = 2, NORMAL = 3 };

    // The AES stream state, rewritten by cipher() before every transform.
    struct State {
        int32_t num = 0;  // position within the current keystream block
        uint8_t size = 0; // key length in bytes, 0 before a derivation
        std::array<uint8_t, 32> key{};
        std::array<uint8_t, 16> ivec{}; // the feedback block
    };

    template <typename T> static constexpr bool is_output_v =
        std::same_as<T, std::string> || std::same_as<T, std::vector<char>>;

    static constexpr uint64_t DEFAULT_LIMIT = 104'857'600; // decompression limit, 100 MiB
    static constexpr int16_t MIN_WBITS = 9;                // raw deflate window bits zlib accepts
    static constexpr int16_t MAX_WBITS = 15;

    explicit Hash(const Log* log);
    ~Hash();
    Hash(Hash&&) noexcept;
    Hash& operator=(Hash&&) noexcept;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Digest of the text as lower-case hexadecimal.
    void hashing(const std::string& text, type_t type, std::string& result) const;
    void hashing(const std::string& text, type_t type, std::vector<char>& result) const;
    template <typename T>
    requires is_output_v<T> T hashing(const std::string& text, type_t type)
    const {
        T result;
        hashing(text, type, result);
        return result;
    }

    // Digest of the text as its raw bytes (20 for SHA1), for protocols that encode it
    // themselves. Empty text leaves the result untouched; a failure empties it, logged.
    void digest(const std::string& text, type_t type, std::vector<char>& result) const;

    // A digest, or with a key an HMAC, of bytes that come in slices: the same text as hashing
    // or hmac give for their whole, so a large file needs no copy of itself in memory.
    //
    //     qel::Hash::Digester digest = hash.digester(qel::Hash::type_t::SHA256);
    //     for (each slice) digest.add(slice.data(), slice.size());
    //     const std::string hex = digest.end();   // empty: failed, and logged
    //
    // Made by digester(), which it must not outlive; one thread at a time; moves, never copies.
    class Digester {
    public:
        Digester(Digester&& other) noexcept;
        Digester& operator=(Digester&&) = delete;
        Digester(const Digester&) = delete;
        ~Digester();
        // False once the stream has failed; the failure is logged by end().
        bool add(const void* data, size_t size);
        // The lower-case hexadecimal result. Empty, after the one-shot forms' warning, when a
        // step failed; empty and unlogged when nothing was added, as for an empty text.
        std::string end();

    private:
        friend class Hash;
        Digester(const Hash* owner, type_t type, const std::string& key);

        const Hash* owner;
        size_t keySize;
        uint64_t total = 0;
        bool failed = false;
        evp_md_ctx_st* digest = nullptr;
        evp_mac_ctx_st* mac = nullptr;
    };
    Digester digester(type_t type, const std::string& key = std::string()) const;

    // HMAC of the text under the key (key first) as lower-case hexadecimal.
    void hmac(const std::string& key, const std::string& text, type_t type, std::string& result) const;
    void hmac(const std::string& key, const std::string& text, type_t type, std::vector<char>& result) const;
    template <typename T>
    requires is_output_v<T> T hmac(const std::string& key, const std::string& text, type_t type)
    const {
        T result;
        hmac(key, text, type, result);
        return result;
    }

    // The transforms below fill a text or a byte vector, or return a new one:
    //
    //     hash.compress(data, size, method_t::GZIP, bytes);             // into bytes
    //     auto text = hash.encode<std::string>(data, size, cipher_t::BASE64);

    // Base64 (one line, padded) or the AES-CFB cipher, by selector.
    template <typename T>
    requires is_output_v<T>
    void encode(const void* data, uint64_t size, cipher_t cipher, T& result) const {
        run(data, size, cipher, event_t::ENCODE, result);
    }
    template <typename T>
    requires is_output_v<T>
    void decode(const void* data, uint64_t size, cipher_t cipher, T& result) const {
        run(data, size, cipher, event_t::DECODE, result);
    }
    template <typename T>
    requires is_output_v<T>
    void compress(const void* data, uint64_t size, method_t method, T& result) const {
        run(data, size, method, event_t::ENCODE, result);
    }
    // Never yields more bytes than the decompression limit.
    template <typename T>
    requires is_output_v<T>
    void decompress(const void* data, uint64_t size, method_t method, T& result) const {
        run(data, size, method, event_t::DECODE, result);
    }
    template <typename T>
    requires is_output_v<T> T encode(const void* data, uint64_t size, cipher_t cipher)
    const { return filled<T>(data, size, cipher, event_t::ENCODE); }
    template <typename T>
    requires is_output_v<T> T decode(const void* data, uint64_t size, cipher_t cipher)
    const { return filled<T>(data, size, cipher, event_t::DECODE); }
    template <typename T>
    requires is_output_v<T> T compress(const void* data, uint64_t size, method_t method)
    const { return filled<T>(data, size, method, event_t::ENCODE); }
    template <typename T>
    requires is_output_v<T> T decompress(const void* data, uint64_t size, method_t method)
    const { return filled<T>(data, size, method, event_t::DECODE); }

    // Derives the AES key for the selector and resets the stream state; true when ready.
    bool cipher(cipher_t cipher) const;
    // An empty password switches the cipher off.
    void password(const std::string& text);
    // Only the first 8 bytes take part; a shorter salt is zero-filled to 8, empty means none.
    void salt(const std::string& text);
    // Iterations of the key derivation; below 1 counts as 1.
    void round(int32_t count) noexcept;

    void level(level_t preset) noexcept;
    // 0 switches the limit off.
    void limitDecompress(uint64_t bytes) noexcept;
    // Whether the last decompression failed because its result would pass the limit.
    bool overLimit() const noexcept { return exceeded; }
    // Window bits of GZIP and DEFLATE, MIN_WBITS to MAX_WBITS; others are refused and logged.
    // A persistent stream keeps the window it was made with.
    void wbit(int16_t bits);

    // Persistent raw deflate streams for context takeover. A stream that cannot be made is
    // logged and left off.
    void takeoverCompress(bool mode);
    void takeoverDecompress(bool mode);
    bool takeoverCompress() const noexcept { return deflater != nullptr; }
    bool takeoverDecompress() const noexcept { return inflater != nullptr; }

    // Appends the tail bytes 00 00 FF FF.
    void setTail(std::vector<char>& data) const;
    void setTail(std::string& data) const;
    // Removes one trailing copy of the tail bytes from data longer than them.
    void rmTail(std::vector<char>& data) const;
    void rmTail(std::string& data) const;

    // Internals of the sources, defined in sys/hash/codecs.hpp.
    class Output;  // the text or byte vector being filled
    struct Codecs; // the compression methods

private:
    struct DeflateEnd {
        void operator()(z_stream_s* stream) const noexcept;
    };
    struct InflateEnd {
        void operator()(z_stream_s* stream) const noexcept;
    };

    template <typename T> void digestInto(const std::string& text, type_t type, bool raw, T& result) const;
    template <typename T> void hmacInto(const std::string& key, const std::string& text, type_t type, T& result) const;
    // One transform into either output; instantiated for both in the sources.
    template <typename T> void run(const void* data, uint64_t size, cipher_t cipher, event_t event, T& result) const;
    template <typename T> void run(const void* data, uint64_t size, method_t method, event_t event, T& result) const;
    template <typename T, typename Selector>
    T filled(const void* data, uint64_t size, Selector selector, event_t event) const {
        T result;
        run(data, size, selector, event, result);
        return result;
    }

    void base64(const uint8_t* data, uint64_t size, event_t event, Output& result) const;
    void aes(const uint8_t* data, uint64_t size, cipher_t cipher, event_t event, Output& result) const;
    void codec(const uint8_t* data, uint64_t size, method_t method, event_t event, Output& result) const;
    void warn(const char* format, const char* argument) const;

    mutable State state;
    int16_t windowBits = 15;
    int32_t rounds = 5;
    int32_t lz4Acceleration = 1;
    int32_t zlibLevel = -1;
    int32_t zstdLevel = 3;
    std::string saltText;
    std::string passwordText;
    uint64_t limit = DEFAULT_LIMIT;
    mutable bool exceeded = false;
    std::array<char, 4> tail{'\x00', '\x00', '\xFF', '\xFF'};
    mutable std::unique_ptr<z_stream_s, InflateEnd> inflater; // set exactly while takeover is on
    mutable std::unique_ptr<z_stream_s, DeflateEnd> deflater;
    // Streams of messages that start afresh, kept and reset between them (made on first use).
    struct Fresh {
        std::unique_ptr<z_stream_s, InflateEnd> inflater;
        std::unique_ptr<z_stream_s, DeflateEnd> deflater;
        int16_t bits = 0; // the deflater's window bits and level
        int32_t level = 0;
    };
    mutable Fresh fresh;
    const Log* log;
};

} // namespace qel
