#pragma once
// UTF-8 as the writers need it: the code point of one well-formed sequence, and a text whose
// ill-formed bytes are each replaced by U+FFFD, so that no writer emits bytes that a reader
// of its format refuses. Well-formed means shortest form, no surrogates, at most U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::utf8 {

inline constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// The code point of the sequence at text[at] and its length; length 0 when the bytes there
// are not well-formed UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) noexcept;

// Whether every byte belongs to a well-formed sequence.
bool valid(std::string_view text) noexcept;

// The text with each byte that belongs to no well-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

} // namespace orvel::utf8
