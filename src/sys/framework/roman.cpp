#include "sys/framework.hpp"
#include "sys/framework/tables.hpp"
#include "sys/platform/report.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

namespace qel {

namespace {

constexpr uint32_t largestRoman = 4999;

using platform::report;

// Reads one numeral: thousands as a run of up to four M, then each lower place
// as a subtractive pair (9 or 4 of it), or an optional five followed by up to
// four ones, so additive forms such as IIII and DCCCC pass.
template <typename C> class RomanReader {
public:
    explicit RomanReader(std::basic_string_view<C> text) : text(text) {}

    uint16_t read() {
        if (!run('m', 1000) || !place('c', 'd', 'm', 100) || !place('x', 'l', 'c', 10) || !place('i', 'v', 'x', 1))
            return 0;
        return position == text.size() && total >= 1 && total <= largestRoman ? static_cast<uint16_t>(total) : 0;
    }

private:
    // The character at i in lower case; anything but an ASCII letter reads as
    // a blank, which no rule accepts.
    char at(size_t i) const {
        if (i >= text.size()) return '\0';
        const C c = text[i];
        if (c >= C('a') && c <= C('z')) return static_cast<char>(c);
        if (c >= C('A') && c <= C('Z')) return static_cast<char>(c - C('A') + C('a'));
        return ' ';
    }

    bool run(char letter, uint32_t weight) {
        for (int count = 0; at(position) == letter; ++position) {
            if (++count > 4) return false;
            total += weight;
        }
        return true;
    }

    bool place(char one, char five, char ten, uint32_t weight) {
        if (at(position) == one && (at(position + 1) == ten || at(position + 1) == five)) {
            total += (at(position + 1) == ten ? 9 : 4) * weight;
            position += 2;
            return true;
        }
        if (at(position) == five) {
            total += 5 * weight;
            ++position;
        }
        return run(one, weight);
    }

    std::basic_string_view<C> text;
    size_t position = 0;
    uint32_t total = 0;
};

// The leading decimal integer of a text the way strtol reads it: blanks, a
// sign, digits up to the first other character. Empty when there are no
// digits or the number leaves the signed 32-bit range.
template <typename C> std::optional<int64_t> leadingInteger(std::basic_string_view<C> text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == C(' ') || (text[i] >= C('\t') && text[i] <= C('\r')))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == C('+') || text[i] == C('-'))) negative = text[i++] == C('-');
    const size_t first = i;
    int64_t value = 0;
    constexpr int64_t beyond = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    for (; i < text.size() && text[i] >= C('0') && text[i] <= C('9'); ++i)
        value = std::min(beyond, value * 10 + (text[i] - C('0')));
    if (i == first) return std::nullopt;
    value = negative ? -value : value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return value;
}

} // namespace

uint16_t Framework::rome2arabic(const std::string& text) const { return RomanReader<char>(text).read(); }

uint16_t Framework::rome2arabic(const std::wstring& text) const { return RomanReader<wchar_t>(text).read(); }

std::wstring Framework::arabic2rome(uint32_t number) const {
    std::wstring result;
    if (number == 0 || number > largestRoman) return result;
    try {
        result.reserve(16);
        result += fmk::romanNumerals[number / 1000];
        result += fmk::romanNumerals[25 + number / 100 % 10];
        result += fmk::romanNumerals[15 + number / 10 % 10];
        result += fmk::romanNumerals[5 + number % 10];
    } catch (const std::exception& error) {
        report(error.what());
        result.clear();
    }
    return result;
}

std::wstring Framework::arabic2rome(const std::wstring& text) const {
    if (text.empty()) return {};
    const auto number = leadingInteger<wchar_t>(text);
    if (!number) {
        report("stoi");
        return {};
    }
    return *number < 0 ? std::wstring() : arabic2rome(static_cast<uint32_t>(*number));
}

std::string Framework::arabic2rome(const std::string& text) const {
    if (text.empty()) return {};
    const auto number = leadingInteger<char>(text);
    if (!number) {
        report("stoi");
        return {};
    }
    if (*number < 0) return {};
    try {
        // Roman digits are ASCII, so narrowing each character is the UTF-8 form.
        const std::wstring numeral = arabic2rome(static_cast<uint32_t>(*number));
        return std::string(numeral.begin(), numeral.end());
    } catch (const std::exception& error) {
        report(error.what());
    }
    return {};
}

} // namespace qel
