// Known answers of CityHash64 1.1 over the reference test data: bytes made by the
// algorithm's own generator, hashed at offset i*i for length i, so every length branch
// (0-3, 4-7, 8-16, 17-32, 33-64 and the 64-byte block loop) is covered.
#include "sys/cityhash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Two 64-bit states feed each other and wrap on overflow; the byte taken is bits 37 to 44 of b.
// Since i is added to b and both states carry over, one changed step alters the bytes after it and
// with them the expected hashes. The longest table case reads 200 bytes at offset 40000. With
// offset i*i the buffer can serve lengths up to 1023, as 1023 * 1024 is 1047552 and still below
// 2^20.
std::vector<char> referenceData() {
    constexpr std::size_t size = 1 << 20;
    constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
    std::vector<char> data(size);
    uint64_t a = 9;
    uint64_t b = 777;
    for (std::size_t i = 0; i < size; ++i) {
        a += b;
        b += a;
        a = (a ^ (a >> 41)) * k0;
        b = (b ^ (b >> 41)) * k0 + i;
        const auto byte = static_cast<uint8_t>(b >> 37);
        // Copying the byte keeps its bits as they are, so values above 0x7f need no conversion to
        // a char that may be signed.
        std::memcpy(&data[i], &byte, 1);
    }
    return data;
}

TEST(CityHash64, ReferenceData) {
    struct Case {
        std::size_t length;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x9ae16a3b2f90404fULL},   {1, 0x541150e87f415e96ULL},   {2, 0x0f3786a4b25827c1ULL},
        {3, 0xef923a7a1af78eabULL},   {4, 0x11df592596f41d88ULL},   {5, 0x831f448bdc5600b3ULL},
        {7, 0x1b5a063fb4c7f9f1ULL},   {8, 0xa0f10149a0e538d6ULL},   {9, 0xfb8d9c70660b910bULL},
        {15, 0x44473e03be306c88ULL},  {16, 0x03ead5f21d344056ULL},  {17, 0x6abbfde37ee03b5bULL},
        {31, 0x55bdb0e71e3edebdULL},  {32, 0x0782fa1b08b475e7ULL},  {33, 0xc5dc19b876d37a80ULL},
        {63, 0x12807833c463737cULL},  {64, 0xe88419922b87176fULL},  {65, 0x105191e0ec8f7f60ULL},
        {100, 0x6369163565814de6ULL}, {127, 0xcbaa3cb8f64f54e0ULL}, {128, 0xb2e23e8116c2ba9fULL},
        {200, 0x07fc98006e25cac9ULL},
    };
    const std::vector<char> data = referenceData();
    for (const Case& c : cases)
        EXPECT_EQ(qel::CityHash64(&data[c.length * c.length], c.length), c.hash) << "length " << c.length;
    // The whole buffer as one input: 2^20 / 64 = 16384 full blocks with no shorter rest.
    EXPECT_EQ(qel::CityHash64(data.data(), data.size()), 0x5fb5e48ac7b7fa4fULL);
}

TEST(CityHash64, Texts) {
    struct Case {
        const char* text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0x9ae16a3b2f90404fULL},
        {"a", 0xb3454265b6df75e3ULL},
        {"abc", 0x24a5b3a074e7f369ULL},
        {"hello", 0xb48be5a931380ce8ULL},
        {"The quick brown fox jumps over the lazy dog", 0xc268724928feca7dULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qel::CityHash64(c.text), c.hash) << c.text;
        EXPECT_EQ(qel::CityHash64(c.text, std::strlen(c.text)), c.hash) << c.text;
    }
    // Bytes above 0x7f are read unsigned: a text and its copy in a std::string agree.
    const std::string high = "\xff\xfe\x80";
    EXPECT_EQ(qel::CityHash64(high), qel::CityHash64(high.data(), high.size()));
    // The two bytes differ in the top bit alone, so equal hashes would mean that this bit was
    // lost.
    EXPECT_NE(qel::CityHash64(std::string("\xff")), qel::CityHash64(std::string("\x7f")));
}

} // namespace
