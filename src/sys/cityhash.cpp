/*
 * Hashes a byte string to 64 bits with a routine chosen by length: up to 16, 32 or 64 bytes, or a
 * loop over 64-byte blocks. The short routines read words from both ends that may overlap, which
 * covers every byte without a tail loop. Arithmetic wraps modulo 2^64 by design, and each
 * constant, shift and statement order is part of the result, so changing one changes ids already
 * stored.
 */
#include "sys/cityhash.hpp"

#include <cstring>
#include <utility>

namespace qel {

namespace {

// The algorithm's primes.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Loads are little-endian by definition of the hash; this target is little-endian.
inline uint64_t load64(const char* p) noexcept {
    uint64_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline uint32_t load32(const char* p) noexcept {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline uint64_t rotate(uint64_t value, int shift) noexcept {
    // Shift 0 is split off because shifting a 64-bit value by 64 is undefined.
    return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits into the lowest ones, since a multiplication carries differences only
// upwards.
inline uint64_t shiftMix(uint64_t value) noexcept { return value ^ (value >> 47); }

inline uint64_t mix16(uint64_t u, uint64_t v, uint64_t mul) noexcept {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

inline uint64_t mix16(uint64_t u, uint64_t v) noexcept { return mix16(u, v, kMul); }

uint64_t upTo16(const char* s, std::size_t len) noexcept {
    if (len >= 8) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = load64(s) + k2;
        // The two loads overlap below 16 bytes: for len 10 they cover bytes 0-7 and 2-9.
        const uint64_t b = load64(s + len - 8);
        const uint64_t c = rotate(b, 37) * mul + a;
        const uint64_t d = (rotate(a, 25) + b) * mul;
        return mix16(c, d, mul);
    }
    if (len >= 4) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = load32(s);
        return mix16(len + (a << 3), load32(s + len - 4), mul);
    }
    if (len > 0) {
        // First, middle and last byte cover lengths 1 to 3; for len 2 they are s[0], s[1], s[1].
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed.
        const uint8_t a = static_cast<uint8_t>(s[0]);
        const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        const uint8_t c = static_cast<uint8_t>(s[len - 1]);
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return shiftMix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

uint64_t upTo32(const char* s, std::size_t len) noexcept {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = load64(s) * k1;
    const uint64_t b = load64(s + 8);
    const uint64_t c = load64(s + len - 8) * mul;
    const uint64_t d = load64(s + len - 16) * k2;
    return mix16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

uint64_t upTo64(const char* s, std::size_t len) noexcept {
    const uint64_t mul = k2 + len * 2;
    uint64_t a = load64(s) * k2;
    uint64_t b = load64(s + 8);
    const uint64_t c = load64(s + len - 24);
    const uint64_t d = load64(s + len - 32);
    const uint64_t e = load64(s + 16) * k2;
    const uint64_t f = load64(s + 24) * 9;
    const uint64_t g = load64(s + len - 8);
    const uint64_t h = load64(s + len - 16) * mul;
    const uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    const uint64_t v = ((a + g) ^ d) + f + 1;
    // A product's high bytes depend on the most input bits; swapping them to the low end lets the
    // next multiplication spread them again.
    const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
    const uint64_t x = rotate(e + f, 42) + c;
    const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    const uint64_t z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

using Pair = std::pair<uint64_t, uint64_t>;

// Two weakly mixed 64-bit values from 32 bytes and two seeds.
inline Pair weak32(const char* s, uint64_t a, uint64_t b) noexcept {
    const uint64_t w = load64(s);
    const uint64_t x = load64(s + 8);
    const uint64_t y = load64(s + 16);
    const uint64_t z = load64(s + 24);
    a += w;
    b = rotate(b + a + z, 21);
    // Keeps the seed plus the first word, before a takes in the others.
    const uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

} // namespace

uint64_t CityHash64(const char* s, std::size_t len) noexcept {
    if (len <= 16) return upTo16(s, len);
    if (len <= 32) return upTo32(s, len);
    if (len <= 64) return upTo64(s, len);

    // Longer input: a 56-byte state seeded from the last 64 bytes, then 64-byte blocks.
    uint64_t x = load64(s + len - 40);
    uint64_t y = load64(s + len - 16) + load64(s + len - 56);
    uint64_t z = mix16(load64(s + len - 48) + len, load64(s + len - 24));
    Pair v = weak32(s + len - 64, len, z);
    Pair w = weak32(s + len - 32, y + k1, x);
    x = x * k1 + load64(s);

    // Rounds len - 1 down to a multiple of 64: 65 and 128 give one block, 129 gives two. It is at
    // least 64 here, and the 1 to 64 bytes left over are already in the seed.
    std::size_t left = (len - 1) & ~static_cast<std::size_t>(63);
    do {
        x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
        y = rotate(y + v.second + load64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + load64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // The new v takes the old w.first, so w must be replaced after it.
        v = weak32(s, v.second * k1, x + w.first);
        w = weak32(s + 32, z + w.second, y + load64(s + 16));
        std::swap(z, x);
        s += 64;
        left -= 64;
    } while (left != 0);
    return mix16(mix16(v.first, w.first) + shiftMix(y) * k1 + z, mix16(v.second, w.second) + x);
}

} // namespace qel
