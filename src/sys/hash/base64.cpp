#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace qel {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beside the 64 digit values.
constexpr uint8_t INVALID = 0xFF;
constexpr uint8_t SPACE = 0xFE; // line breaks and blanks, skipped anywhere
constexpr uint8_t PAD = 0xFD;

constexpr std::array<uint8_t, 256> digitTable = [] {
    std::array<uint8_t, 256> table{};
    table.fill(INVALID);
    for (uint8_t value = 0; value < 64; ++value) table[static_cast<uint8_t>(alphabet[value])] = value;
    for (const char blank : {' ', '\t', '\r', '\n'}) table[static_cast<uint8_t>(blank)] = SPACE;
    table['='] = PAD;
    return table;
}();

// Two output characters per 12 bits of input, looked up at once.
constexpr std::array<uint16_t, 4096> pairTable = [] {
    std::array<uint16_t, 4096> table{};
    for (uint32_t bits = 0; bits < 4096; ++bits) {
        const auto first = static_cast<uint8_t>(alphabet[bits >> 6]);
        const auto second = static_cast<uint8_t>(alphabet[bits & 0x3F]);
        table[bits] = static_cast<uint16_t>(first | second << 8); // the first character in the low byte
    }
    return table;
}();

// For each of the four places of a group, what its digit contributes to the three output
// bytes, laid out lowest byte first; a character that is no digit sets a bit in the fourth.
constexpr uint32_t NOT_A_DIGIT = 0x01000000;

constexpr std::array<std::array<uint32_t, 256>, 4> quadTables = [] {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    for (uint32_t c = 0; c < 256; ++c) {
        const uint32_t v = digitTable[c];
        if (v >= 64) {
            for (auto& table : tables) table[c] = NOT_A_DIGIT;
            continue;
        }
        tables[0][c] = v << 2;
        tables[1][c] = v >> 4 | (v & 0x0F) << 12;
        tables[2][c] = (v >> 2) << 8 | (v & 0x03) << 22;
        tables[3][c] = v << 16;
    }
    return tables;
}();

// Writes the four bytes of a word, lowest first.
inline void store(uint8_t* out, uint32_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, 4);
    } else {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

void encodeBytes(const uint8_t* in, uint64_t size, Hash::Output& result) {
    uint8_t* out = result.resize((size + 2) / 3 * 4);
    uint64_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        const uint32_t chars = pairTable[group >> 12] | uint32_t{pairTable[group & 0xFFF]} << 16;
        store(out, chars);
    }
    if (i < size) {
        const bool two = size - i == 2;
        const uint32_t group = uint32_t{in[i]} << 16 | (two ? uint32_t{in[i + 1]} << 8 : 0);
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[(group >> 12) & 0x3F];
        out[2] = two ? alphabet[(group >> 6) & 0x3F] : '=';
        out[3] = '=';
    }
}

// Strict: only the alphabet, blanks and a final padding that completes the last group
// (or none at all). Anything else empties the result.
void decodeText(const uint8_t* in, uint64_t size, Hash::Output& result) {
    uint8_t* const start = result.resize(size / 4 * 3 + 4);
    uint8_t* out = start;
    uint64_t i = 0;
    uint32_t group = 0;
    int digits = 0;
    const auto fail = [&result] { result.clear(); };
    for (;;) {
        // Whole groups of four digits, the common case, without the per-character checks.
        if (digits == 0) {
            for (; i + 4 <= size; i += 4, out += 3) {
                const uint32_t word = quadTables[0][in[i]] | quadTables[1][in[i + 1]] | quadTables[2][in[i + 2]] |
                                      quadTables[3][in[i + 3]];
                if (word & NOT_A_DIGIT) break;
                // Four bytes at once; the fourth is overwritten next or lies in the slack.
                store(out, word);
            }
        }
        if (i == size) break;
        const uint8_t value = digitTable[in[i++]];
        if (value < 64) {
            group = group << 6 | value;
            if (++digits == 4) {
                *out++ = static_cast<uint8_t>(group >> 16);
                *out++ = static_cast<uint8_t>(group >> 8);
                *out++ = static_cast<uint8_t>(group);
                group = 0;
                digits = 0;
            }
        } else if (value == SPACE) {
            continue;
        } else if (value == PAD) {
            // The padding must complete the group, and only blanks may follow it.
            int pads = 1;
            for (; i < size; ++i) {
                const uint8_t next = digitTable[in[i]];
                if (next == PAD)
                    ++pads;
                else if (next != SPACE)
                    return fail();
            }
            if (digits < 2 || digits + pads != 4) return fail();
            break;
        } else {
            return fail();
        }
    }
    switch (digits) {
    case 0:
        break;
    case 2:
        *out++ = static_cast<uint8_t>(group >> 4);
        break;
    case 3:
        *out++ = static_cast<uint8_t>(group >> 10);
        *out++ = static_cast<uint8_t>(group >> 2);
        break;
    default:
        return fail(); // one digit alone carries no whole byte
    }
    result.resize(static_cast<size_t>(out - start));
}

} // namespace

void Hash::base64(const uint8_t* data, uint64_t size, event_t event, Output& result) const {
    try {
        // Both resize the output to its final or largest size at once.
        if (event == event_t::ENCODE)
            encodeBytes(data, size, result);
        else
            decodeText(data, size, result);
    } catch (const std::exception&) {
        result.clear();
    }
    if (!result.empty()) return;
    warn(event == event_t::ENCODE ? "Unable to encode \"%s\" string data into BASE64 format"
                                  : "Unable to extract data from BASE64 encoded \"%s\" hash",
         hash_detail::sizeText(size).c_str());
}

} // namespace qel
