/*
 * Both text walks step by the length decode() returns, and its length 0 is the sole sign of
 * ill-formed bytes: valid() stops there, repaired() substitutes and goes on.
 */
#include "app/formats/utf8.hpp"

namespace orvel::utf8 {

// The caller keeps at below text.size(), since the lead byte is read before any bounds check.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (at + length > text.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return {0, 0};
        point = (point << 6) | (byte(at + k) & 0x3F);
    }
    // The lead byte alone can't rule out every bad form: E0 80 80 gives point 0, below least
    // 0x800, and F4 90 80 80 gives 0x110000.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
    return {point, length};
}

bool valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = decode(text, i).second;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode(text, i).second;
        if (length == 0) {
            out += replacement;
            // Advancing one byte lets a good character after a broken sequence survive: E2 82 41
            // becomes two replacements, then "A".
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace orvel::utf8
