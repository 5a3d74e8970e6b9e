/*
 * Defines the Roman digit rows and the one shared Symbols object, whose constructor fills the
 * character maps that both isLetter overloads then look letters up in.
 */
#include "sys/framework/tables.hpp"

#include <cctype>
#include <cwctype>

namespace qel::fmk {

// The empty entry that opens each row stands for digit zero. 1987 takes entries 1, 34, 23 and 12:
// M, CM, LXXX and VII.
const std::array<std::wstring_view, 35> romanNumerals = {
    L"",    L"M",    L"MM", L"MMM", L"MMMM", L"",   L"I",   L"II", L"III", L"IV",   L"V",   L"VI",
    L"VII", L"VIII", L"IX", L"",    L"X",    L"XX", L"XXX", L"XL", L"L",   L"LX",   L"LXX", L"LXXX",
    L"XC",  L"",     L"C",  L"CC",  L"CCC",  L"CD", L"D",   L"DC", L"DCC", L"DCCC", L"CM",
};

Symbols::Symbols()
    : romans{{'I', 1}, {'V', 5}, {'X', 10}, {'L', 50}, {'C', 100}, {'D', 500}, {'M', 1000}},
      wromans{{L'I', 1}, {L'V', 5}, {L'X', 10}, {L'L', 50}, {L'C', 100}, {L'D', 500}, {L'M', 1000}} {
    for (char digit = '0'; digit <= '9'; ++digit) {
        numbers.emplace(digit, static_cast<uint8_t>(digit - '0'));
        wnumbers.emplace(static_cast<wchar_t>(digit), static_cast<uint8_t>(digit - '0'));
    }
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        letters.emplace(letter, static_cast<wchar_t>(letter));
        wletters.emplace(static_cast<wchar_t>(letter), letter);
    }
}

// Only lower-case keys are stored, hence the folding first. The unsigned char cast keeps negative
// char values out of std::tolower, where they are undefined.
bool Symbols::isLetter(char letter) const {
    return letters.count(static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))) != 0;
}

bool Symbols::isLetter(wchar_t letter) const {
    return wletters.count(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(letter)))) != 0;
}

const Symbols symbols;

} // namespace qel::fmk
