#pragma once
// Character classes and small text steps of the HTTP/1 parser, ASCII only and free of locale,
// so that the per-line work stays a table lookup.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qel::web {

namespace detail {

// Bit 0: white space as the toolkit trims it; bit 1: a token character (RFC 9110).
constexpr std::array<uint8_t, 256> CLASSES = [] {
    std::array<uint8_t, 256> table{};
    for (const unsigned char c : std::string_view(" \t\n\v\f\r")) table[c] |= 1;
    for (int c = '0'; c <= '9'; ++c) table[c] |= 2;
    for (int c = 'a'; c <= 'z'; ++c) table[c] |= 2;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] |= 2;
    for (const unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] |= 2;
    return table;
}();

} // namespace detail

constexpr bool isSpace(char c) noexcept { return (detail::CLASSES[static_cast<unsigned char>(c)] & 1) != 0; }
constexpr bool isToken(char c) noexcept { return (detail::CLASSES[static_cast<unsigned char>(c)] & 2) != 0; }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string lower(const char* text, uint64_t size) {
    std::string result(text, size);
    for (char& c : result) c = lower(c);
    return result;
}

inline std::string upper(std::string text) {
    for (char& c : text) c = upper(c);
    return text;
}

// Equal ignoring ASCII case.
inline bool iequals(std::string_view first, std::string_view second) noexcept {
    if (first.size() != second.size()) return false;
    for (size_t at = 0; at < first.size(); ++at)
        if (lower(first[at]) != lower(second[at])) return false;
    return true;
}

// The text's first `size` characters equal the lower-case word ignoring case.
inline bool equals(const char* text, uint64_t size, std::string_view word) noexcept {
    return iequals(std::string_view(text, size), word);
}

inline std::string_view trimmed(std::string_view text) noexcept {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

inline std::string trim(const char* text, uint64_t size) { return std::string(trimmed(std::string_view(text, size))); }

// The last non-empty piece of a comma-separated list, trimmed.
inline std::string_view lastCoding(std::string_view list) noexcept {
    while (!list.empty()) {
        const size_t comma = list.rfind(',');
        const std::string_view piece = trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
        if (!piece.empty()) return piece;
        if (comma == std::string_view::npos) break;
        list = list.substr(0, comma);
    }
    return {};
}

// Adds the trimmed, lower-cased pieces of a comma-separated list.
inline void names(std::string_view list, std::unordered_set<std::string>& into) {
    while (true) {
        const size_t comma = list.find(',');
        const std::string_view piece = trimmed(list.substr(0, comma));
        if (!piece.empty()) into.insert(lower(piece.data(), piece.size()));
        if (comma == std::string_view::npos) return;
        list = list.substr(comma + 1);
    }
}

// Reads one Content-Length value: comma-separated pieces of 1 to 18 digits, each the same
// number as `length` when it is already set (not -1). False for anything else.
inline bool contentLength(std::string_view value, int64_t& length) noexcept {
    constexpr size_t MAX_DIGITS = 18; // always fits a signed 64-bit length
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view piece = trimmed(value.substr(0, comma));
        if (piece.empty() || piece.size() > MAX_DIGITS) return false;
        int64_t number = 0;
        for (const char c : piece) {
            if (!isDigit(c)) return false;
            number = number * 10 + (c - '0');
        }
        if (length >= 0 && number != length) return false;
        length = number;
        if (comma == std::string_view::npos) return true;
        value = value.substr(comma + 1);
    }
}

} // namespace qel::web
