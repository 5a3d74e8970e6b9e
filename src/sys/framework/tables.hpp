#pragma once
// Read-only tables shared by the toolkit's sources: Roman numeral digits, the
// character maps, the Windows-1251 code page and the icon lists. Built before
// main runs, never written afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>

namespace qel::fmk {

// Four rows of Roman digits: thousands (0..4), units (5..14), tens (15..24),
// hundreds (25..34). A number below 5000 is written as the entries at
// thousands, 25 + hundreds, 15 + tens and 5 + units.
extern const std::array<std::wstring_view, 35> romanNumerals;

class Symbols {
public:
    Symbols();

    // Latin letters are exactly 'A'..'Z' and 'a'..'z'.
    bool isLetter(char letter) const;
    bool isLetter(wchar_t letter) const;

    std::map<char, uint16_t> romans;     // 'I' 1 ... 'M' 1000, upper case only
    std::map<char, uint8_t> numbers;     // '0'..'9' -> 0..9
    std::map<char, wchar_t> letters;     // 'a'..'z' -> the same letter
    std::map<wchar_t, char> wletters;    // L'a'..L'z' -> the same letter
    std::map<wchar_t, uint16_t> wromans; // L'I' 1 ... L'M' 1000
    std::map<wchar_t, uint8_t> wnumbers; // L'0'..L'9' -> 0..9
};

extern const Symbols symbols;

// Windows-1251 bytes 0x80..0xFF as Unicode code points.
extern const std::array<char32_t, 128> cp1251;

// Decorative emoji of icon(): the general list and the celebration list.
extern const std::array<std::string_view, 84> generalIcons;
extern const std::array<std::string_view, 72> celebrationIcons;

} // namespace qel::fmk
