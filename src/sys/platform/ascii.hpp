#pragma once
// Letter case of ASCII text, the same whatever locale the process runs in: std::tolower
// follows the C library's locale, which the toolkit may set, and names, keywords and format
// names compare by their ASCII letters alone. Bytes outside A-Z and a-z never change.

#include <string>
#include <string_view>

namespace qel::platform::ascii {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Equal ignoring ASCII case.
constexpr bool same(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

inline std::string lowered(std::string text) {
    for (char& c : text) c = lower(c);
    return text;
}

inline std::string uppered(std::string text) {
    for (char& c : text) c = upper(c);
    return text;
}

} // namespace qel::platform::ascii
