#pragma once
// Internals of qel::Hash shared by its sources: the output adapter, the codec steps and
// the growing output buffer of the decoders. Not part of the interface.

#include "sys/hash.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace qel {

// One interface over the std::string or std::vector<char> being filled, so that every
// codec is written once. Pointers from data() hold until the next change of the output.
class Hash::Output {
public:
    template <typename T> explicit Output(T& target) noexcept
        : target(&target), calls(&callsOf<T>), bytes(reinterpret_cast<uint8_t*>(target.data())), length(target.size()) {
    }

    uint8_t* data() const noexcept { return bytes; }
    size_t size() const noexcept { return length; }
    bool empty() const noexcept { return length == 0; }

    // Exactly `size` bytes for a writer that fills them all at once (new bytes start as
    // zeros); output of a size not known at once grows through Codecs::Growth instead.
    uint8_t* resize(size_t size) {
        bytes = calls->resize(target, size);
        length = size;
        return bytes;
    }
    void clear() { resize(0); }
    // Room for `capacity` bytes without writing any.
    void reserve(size_t capacity) { calls->reserve(target, capacity); }
    // Copies after what the output holds, growing it without filling it first.
    void append(const void* data, size_t size) {
        bytes = calls->append(target, data, size);
        length += size;
    }
    void assign(const void* data, size_t size) {
        clear();
        append(data, size);
    }
    // Set by a decoder that stopped at the decompression limit.
    bool overflow = false;

private:
    struct Calls {
        uint8_t* (*resize)(void*, size_t);
        void (*reserve)(void*, size_t);
        uint8_t* (*append)(void*, const void*, size_t); // the bytes afterwards
    };
    template <typename T> static uint8_t* bytesOf(T& container) noexcept {
        return reinterpret_cast<uint8_t*>(container.data());
    }
    template <typename T> static constexpr Calls callsOf{
        [](void* target, size_t size) {
            T& container = *static_cast<T*>(target);
            container.resize(size);
            return bytesOf(container);
        },
        [](void* target, size_t capacity) { static_cast<T*>(target)->reserve(capacity); },
        [](void* target, const void* data, size_t size) {
            T& container = *static_cast<T*>(target);
            const auto* first = static_cast<const char*>(data);
            container.insert(container.end(), first, first + size);
            return bytesOf(container);
        },
    };

    void* target;
    const Calls* calls;
    uint8_t* bytes;
    size_t length;
};

struct Hash::Codecs {
    // One direction of one method; false (or an empty output) is a failure.
    using step_t = bool (*)(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);

    struct Method {
        const char* label; // printf format of the failure message
        step_t compress;
        step_t decompress;
    };

    // The largest count a 32-bit library field can take in one call.
    static constexpr uint64_t MAX_STEP = std::numeric_limits<uint32_t>::max();

    // The output of a codec whose result size is not known at once: the library writes into a
    // window of this thread's, which widens up to a bound, and each full window is appended to
    // the output, which is reserved for the first estimate and then grows as its container
    // does, never filled with zeros first. It stops one byte past the limit, so that an
    // oversized result is noticed without being held whole. One growth at a time in a thread
    // uses the window.
    class Growth {
    public:
        // limit 0 means none; start is the estimate of the result's size.
        Growth(Output& output, uint64_t limit, uint64_t start);
        ~Growth();
        Growth(const Growth&) = delete;
        Growth& operator=(const Growth&) = delete;

        // Makes free room; false once more than the limit has been produced.
        bool room();
        uint8_t* next() const noexcept { return window + pending; }
        // Free room, bounded for libraries that count in 32 bits.
        uint64_t free(uint64_t bound = std::numeric_limits<uint64_t>::max()) const noexcept {
            uint64_t left = windowSize - pending;
            if (limited) left = std::min(left, ceiling - produced);
            return std::min(left, bound);
        }
        void wrote(uint64_t bytes) noexcept {
            pending += bytes;
            produced += bytes;
        }
        uint64_t size() const noexcept { return produced; }
        // Hands over the rest of the window; false when more than the limit was produced.
        bool finish();

    private:
        void flush();
        // Doubles the thread's window, keeping what it holds.
        void widen();

        Output& output;
        bool limited;
        uint64_t ceiling;
        uint64_t produced = 0;
        uint8_t* window = nullptr;
        uint64_t windowSize = 0;
        uint64_t pending = 0;           // bytes in the window not yet appended
        std::unique_ptr<uint8_t[]> own; // a window of its own while the thread's is in use
        bool borrowed = false;          // the thread's window
    };

    // Hands a long input to a library that counts in 32 bits, one piece at a time.
    class Feeder {
    public:
        Feeder(const uint8_t* data, uint64_t size) : next(data), left(size) {}
        // Refills when the library has used its piece.
        template <typename Stream> void feed(Stream& stream) {
            if (stream.avail_in != 0 || left == 0) return;
            const uint64_t piece = std::min(left, MAX_STEP);
            stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<uint8_t*>(next));
            stream.avail_in = static_cast<unsigned int>(piece);
            next += piece;
            left -= piece;
        }
        bool last() const noexcept { return left == 0; }

    private:
        const uint8_t* next;
        uint64_t left;
    };

    // The object's one-shot raw deflate stream, reset; null when none can be made.
    static z_stream_s* freshDeflater(const Hash& hash);
    // The object's one-shot inflate stream, reset for the window bits (with inflateInit2's
    // meaning of their sign and wrapper bits); null when none can be made.
    static z_stream_s* freshInflater(const Hash& hash, int bits);

    static bool none(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool lz4Compress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool lz4Decompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool lzmaCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool lzmaDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool zstdCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool zstdDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool gzipCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool gzipDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool bzip2Compress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool bzip2Decompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool brotliCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool brotliDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool deflateCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool deflateDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool zlibCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
    static bool zlibDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result);
};

namespace hash_detail {

// "<13 bytes>": how messages show data they must not reveal.
inline std::string sizeText(uint64_t size) { return "<" + std::to_string(size) + " bytes>"; }

// True when [data, data + size) lies inside the storage of the container, which the
// operation is about to clear.
template <typename T> bool overlaps(const void* data, uint64_t size, const T& container) noexcept {
    const auto begin = reinterpret_cast<uintptr_t>(container.data());
    const auto end = begin + container.capacity();
    const auto first = reinterpret_cast<uintptr_t>(data);
    return first < end && first + size > begin;
}

} // namespace hash_detail

} // namespace qel
