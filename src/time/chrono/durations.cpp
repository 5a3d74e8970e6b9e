// Durations as text: "1.5h", "-2d", "3M" (month) and "3m" (minute), both ways.
#include "time/chrono.hpp"
#include "sys/platform/report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>

namespace qel {

namespace {

// A year here is 365 days, but a month is a twelfth of the mean Gregorian year. So 12M is 31556952
// seconds, slightly more than 1y.
struct Unit {
    char letter;
    double seconds;
};

// Largest first: the writer takes the first unit the value reaches.
constexpr std::array<Unit, 7> units{{
    {'y', 31536000.0},
    {'M', 2629746.0},
    {'w', 604800.0},
    {'d', 86400.0},
    {'h', 3600.0},
    {'m', 60.0},
    {'s', 1.0},
}};

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }
// A comma passes this test but not readNumber, so "1,5h" gets spans from parseSeconds while
// seconds() returns 0 and validateSeconds() false.
constexpr bool isNumberChar(char c) { return isDigit(c) || c == '.' || c == ','; }

// Case matters, as 'M' and 'm' are different units. An unknown letter gives null.
const Unit* unitOf(char letter) {
    for (const Unit& unit : units)
        if (unit.letter == letter) return &unit;
    return nullptr;
}

// The number of a duration: an optional sign, digits, at most one '.' and at least one digit.
bool readNumber(std::string_view text, double& value) {
    // value is written on success alone. "5." and ".5" are both accepted.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double whole = 0;
    double fraction = 0;
    double scale = 1;
    bool point = false;
    bool digit = false;
    for (const char c : text) {
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (isDigit(c)) {
            digit = true;
            if (point) {
                // Each decimal digit weighs a tenth of the one before: "1.25" adds 2 * 0.1 and 5 *
                // 0.01 to 1.
                scale /= 10;
                fraction += (c - '0') * scale;
            } else {
                whole = whole * 10 + (c - '0');
            }
        } else {
            return false;
        }
    }
    if (!digit) return false;
    value = negative ? -(whole + fraction) : whole + fraction;
    return true;
}

// Plain decimal digits without exponent: the shortest that read back to the same value.
std::string plain(double value) {
    // Fixed notation can run to over 300 characters for very large or very small doubles, hence
    // the size. to_chars writes no terminator, so the string ends at result.ptr.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (result.ec != std::errc{}) return {};
    return std::string(buffer.data(), result.ptr);
}

} // namespace

// Gives three half-open spans (whole, number, unit), or none if the text does not match. A leading
// '+' is left out of them while '-' stays with the number: "+1.5 h" gives 1..6, 1..4 and 5..6.
std::vector<Chrono::Span> Chrono::parseSeconds(const char* text, uint64_t length) {
    if (text == nullptr || length == 0) return {};
    uint64_t start = 0;
    if (text[0] == '+') {
        if (length == 1) return {};
        start = 1;
    }
    uint64_t at = start;
    if (text[at] == '-') {
        if (++at >= length) return {};
    }
    if (!isNumberChar(text[at])) return {};
    while (at < length && isNumberChar(text[at])) ++at;
    const uint64_t numberEnd = at;
    if (at >= length) return {};
    while (at < length && isSpace(text[at])) ++at;
    // The length test also stops text that ends in white space after the number, before text[at]
    // could read past the end.
    if (at + 1 != length || unitOf(text[at]) == nullptr) return {};
    return {Span{start, length}, Span{start, numberEnd}, Span{at, length}};
}

// Returns 0 both for "0s" and for text it cannot read; validateSeconds tells them apart.
double Chrono::seconds(const std::string& text) const {
    try {
        const std::vector<Span> match = parseSeconds(text.data(), text.size());
        if (match.empty()) return 0;
        double number = 0;
        if (!readNumber(std::string_view(text).substr(match[1].begin, match[1].size()), number)) return 0;
        // The unit pointer needs no null test, since parseSeconds has already found this letter.
        return number * unitOf(text[match[2].begin])->seconds;
    } catch (const std::exception& error) {
        platform::report(error.what());
        return 0;
    }
}

bool Chrono::validateSeconds(const std::string& text) const {
    try {
        const std::vector<Span> match = parseSeconds(text.data(), text.size());
        if (match.empty()) return false;
        double number = 0;
        return readNumber(std::string_view(text).substr(match[1].begin, match[1].size()), number);
    } catch (...) {
        return false;
    }
}

// Writes at most two decimals in the largest fitting unit: 5400 misses a day, reaches an hour and
// gives "1.5h". Infinity and NaN give an empty text.
std::string Chrono::seconds(double value) const {
    std::string out = "0s";
    try {
        if (!std::isfinite(value)) return {};
        if (value == 0) return out;
        const double a = std::fabs(value);
        // Values below one second reach no unit and stay in seconds.
        const Unit* unit = &units.back();
        for (const Unit& u : units) {
            if (a >= u.seconds) {
                unit = &u;
                break;
            }
        }
        // Under 0.01 s rounding could leave nothing, so 0.004 is written exactly. The unit is not
        // chosen again after rounding: 3599.99 gives "60m", not "1h".
        const double n = (unit->letter == 's' && a < 0.01) ? a : std::round(a / unit->seconds * 100) / 100;
        std::string text = value < 0 ? "-" : "";
        text += plain(n);
        text += unit->letter;
        out = std::move(text);
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
    return out;
}

std::pair<uint8_t, double> Chrono::abbreviation(uint64_t ms) const {
    // Year and month of 336 and 28 days: four-week months.
    static constexpr std::array<uint64_t, 7> thresholds{29030400000ULL, 2419200000ULL, 604800000ULL, 86400000ULL,
                                                        3600000ULL,     60000ULL,      1000ULL};
    // The first part of the pair is a 1-based unit index, from 1 for years to 7 for seconds, with
    // 8 for milliseconds. 5400000 ms gives {5, 1.5}.
    if (ms == 0) return {8, 0.0};
    for (size_t i = 0; i < thresholds.size(); ++i)
        if (ms >= thresholds[i])
            return {static_cast<uint8_t>(i + 1), static_cast<double>(static_cast<long double>(ms) / thresholds[i])};
    return {8, static_cast<double>(ms)};
}

} // namespace qel
