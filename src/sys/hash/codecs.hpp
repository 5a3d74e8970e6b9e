#pragma once
// Internals of qel::Hash shared by its sources: the output adapter, the codec steps and
// the growing output buffer of the decoders. Not part of the interface.

#include "sys/hash.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qel {

// One interface over the std::string or std::vector<char> being filled, so that every
// codec is written once. Pointers from data() hold until the next resize.
class Hash::Output {
public:
    template <typename T> explicit Output(T& target) noexcept
        : target(&target), resizer(&resizeOf<T>), bytes(reinterpret_cast<uint8_t*>(target.data())),
          length(target.size()) {}

    uint8_t* data() const noexcept { return bytes; }
    size_t size() const noexcept { return length; }
    bool empty() const noexcept { return length == 0; }

    uint8_t* resize(size_t size) {
        bytes = resizer(target, size);
        length = size;
        return bytes;
    }
    void clear() { resize(0); }
    // Set by a decoder that stopped at the decompression limit.
    bool overflow = false;
    void assign(const void* data, size_t size) { std::memcpy(resize(size), data, size); }

private:
    template <typename T> static uint8_t* resizeOf(void* target, size_t size) {
        T& container = *static_cast<T*>(target);
        container.resize(size);
        return reinterpret_cast<uint8_t*>(container.data());
    }

    void* target;
    uint8_t* (*resizer)(void*, size_t);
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

    // An output that grows by doubling while a decoder fills it, never past one byte more
    // than the limit, so that an oversized result is noticed without being held whole.
    class Growth {
    public:
        // limit 0 means none; start is the first capacity.
        Growth(Output& output, uint64_t limit, uint64_t start)
            : output(output), limited(limit != 0),
              ceiling(limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1) {
            capacity = std::max<uint64_t>(start, 1);
            if (limited) capacity = std::min(capacity, ceiling);
            output.resize(capacity);
        }
        // Makes free room; false once more than the limit has been produced.
        bool room() {
            if (produced < capacity) return true;
            if (limited && produced >= ceiling) {
                output.overflow = true;
                return false;
            }
            uint64_t grown = std::max<uint64_t>(capacity * 2, 16'384);
            if (limited) grown = std::min(grown, ceiling);
            capacity = grown;
            output.resize(capacity);
            return true;
        }
        uint8_t* next() const noexcept { return output.data() + produced; }
        // Free room, bounded for libraries that count in 32 bits.
        uint64_t free(uint64_t bound = std::numeric_limits<uint64_t>::max()) const noexcept {
            return std::min(capacity - produced, bound);
        }
        void wrote(uint64_t bytes) noexcept { produced += bytes; }
        uint64_t size() const noexcept { return produced; }
        // Cuts the output to what was produced; false when that is more than the limit.
        bool finish() {
            output.resize(produced);
            output.overflow = output.overflow || (limited && produced >= ceiling);
            return !output.overflow;
        }

    private:
        Output& output;
        bool limited;
        uint64_t ceiling;
        uint64_t capacity = 0;
        uint64_t produced = 0;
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
