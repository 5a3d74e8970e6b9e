#include "sys/framework.hpp"
#include "sys/platform/report.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qel {

static_assert(std::endian::native == std::endian::little,
              "numbers are handled through their bytes, least significant first");

namespace {

constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The eight binary digits of every byte value, most significant bit first.
constexpr auto binaryDigits = [] {
    std::array<std::array<char, 8>, 256> table{};
    for (size_t value = 0; value < table.size(); ++value) {
        for (size_t bit = 0; bit < 8; ++bit) table[value][7 - bit] = (value >> bit) & 1 ? '1' : '0';
    }
    return table;
}();

constexpr uint8_t noDigit = 0xFF;

// Value of each byte as a digit: 0-9, then A-Z and a-z alike as 10-35.
constexpr std::array<uint8_t, 256> digitValues = [] {
    std::array<uint8_t, 256> values{};
    values.fill(noDigit);
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'Z'; ++c) {
        values[c] = static_cast<uint8_t>(c - 'A' + 10);
        values[c - 'A' + 'a'] = static_cast<uint8_t>(c - 'A' + 10);
    }
    return values;
}();

// How many trailing digits can carry a place value below 2^64 in each radix;
// digits further left are worth 2^64 or more and count nothing.
constexpr std::array<uint8_t, 37> placesBelow64 = [] {
    std::array<uint8_t, 37> places{};
    for (uint64_t radix = 2; radix <= 36; ++radix) {
        uint64_t power = 1;
        uint8_t count = 1;
        while (power <= std::numeric_limits<uint64_t>::max() / radix) {
            power *= radix;
            ++count;
        }
        places[radix] = count;
    }
    return places;
}();

constexpr bool validRadix(uint8_t radix) { return radix >= 2 && radix <= 36; }

constexpr bool integerWidth(size_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The unsigned number stored in 1, 2, 4 or 8 bytes.
uint64_t load(const unsigned char* bytes, size_t size) {
    switch (size) {
    case 1:
        return bytes[0];
    case 2: {
        uint16_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    case 4: {
        uint32_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    default: {
        uint64_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    }
}

using platform::report;

// x in scientific form: the printed text, its significant digits and its
// power of ten.
struct Scientific {
    char text[64];
    size_t length = 0;
    const char* digits = nullptr; // the leading digit, the point skipped below
    int count = 0;
    int exponent = 0;

    char digit(int i) const { return digits[i == 0 ? 0 : i + 1]; }
};

// decimals below 0 print the shortest text that reads back.
bool scientific(double x, int decimals, Scientific& form) {
    char* const end = form.text + sizeof(form.text);
    const auto printed = decimals < 0 ? std::to_chars(form.text, end, x, std::chars_format::scientific)
                                      : std::to_chars(form.text, end, x, std::chars_format::scientific, decimals);
    if (printed.ec != std::errc{}) return false;
    form.length = static_cast<size_t>(printed.ptr - form.text);
    form.digits = form.text[0] == '-' ? form.text + 1 : form.text;
    const char* mark = std::find(form.digits, static_cast<const char*>(printed.ptr), 'e');
    if (mark == printed.ptr) return false;
    form.count = mark - form.digits > 1 ? static_cast<int>(mark - form.digits) - 1 : 1;
    const char* power = mark + 1;
    if (power < printed.ptr && *power == '+') ++power;
    form.exponent = 0;
    std::from_chars(power, printed.ptr, form.exponent);
    return true;
}

bool readsBack(double x, int decimals, Scientific& form) {
    if (!scientific(x, decimals, form)) return false;
    double back = 0;
    const auto read = std::from_chars(form.text, form.text + form.length, back);
    return read.ec == std::errc{} && back == x;
}

// The digits of a scientific form written out without an exponent, trailing
// zeros of the fraction dropped. Only powers of ten from -308 to 16 come here.
std::string placed(const Scientific& form) {
    int count = form.count;
    while (count > 1 && form.digit(count - 1) == '0') --count;
    char area[400];
    char* out = area;
    if (form.digits != form.text) *out++ = '-';
    if (form.exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -form.exponent - 1, '0');
        for (int i = 0; i < count; ++i) *out++ = form.digit(i);
    } else {
        for (int i = 0; i <= form.exponent; ++i) *out++ = i < count ? form.digit(i) : '0';
        if (count > form.exponent + 1) {
            *out++ = '.';
            for (int i = form.exponent + 1; i < count; ++i) *out++ = form.digit(i);
        }
    }
    return std::string(area, out);
}

// Plain decimal text of x with precision decimals; precision -1 picks the
// first of 15, 16 or 17 significant digits that reads back as x.
std::string noexpFixed(double x, int precision) {
    if (x == 0 || std::isnan(x) || std::isinf(x)) return "0";

    int decimals = precision;
    Scientific form;
    if (precision < 0 && std::fabs(x) >= std::numeric_limits<double>::min()) {
        // The shortest text that reads back settles the count without trying
        // each: with up to 15 digits it is the 15-digit rounding itself (a
        // 15-digit step is wider than four steps of a double), with 17 no
        // 16-digit text reads back, and only 16 digits need a try.
        if (!scientific(x, -1, form)) return "0";
        int kept = 14;
        if (form.count > 16) {
            kept = 16;
        } else if (form.count == 16) {
            kept = 15;
            if (!readsBack(x, kept, form) && !scientific(x, ++kept, form)) return "0";
        }
        // Fixed decimals down to the last significant digit round at the very
        // place the scientific form did, so its digits are the answer; beyond
        // that place the integer is printed exactly below.
        if (kept >= form.exponent) return placed(form);
        decimals = 0;
    } else if (precision < 0) {
        // Subnormals carry fewer significant digits than their exponent
        // suggests: from the first count that reads back, go down while the
        // text still does.
        int kept = 14;
        if (!readsBack(x, kept, form) && !readsBack(x, ++kept, form)) readsBack(x, ++kept, form);
        while (kept > 0 && readsBack(x, kept - 1, form)) --kept;
        readsBack(x, kept, form);
        decimals = std::max(0, kept - form.exponent);
    }

    // Sign, 309 integer digits of the largest double, the point and at most
    // 340 decimals (16 digits below the smallest subnormal's exponent).
    char area[1024];
    const auto printed = std::to_chars(area, area + sizeof(area), x, std::chars_format::fixed, decimals);
    if (printed.ec != std::errc{}) return "0";
    std::string text(area, printed.ptr);

    if (precision < 0 && text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    if (!text.empty() && text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    if (text.empty()) text = "0";
    return text;
}

} // namespace

std::string Framework::itoa(const void* buffer, size_t size, uint8_t radix) {
    std::string result;
    if (buffer == nullptr || size == 0 || !validRadix(radix)) return result;
    try {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        if (radix == 2) {
            if (size > result.max_size() / 8) throw std::length_error("Binary data buffer is too large");
            result.resize(size * 8);
            char* out = result.data();
            for (size_t i = size; i-- > 0; out += 8) std::memcpy(out, binaryDigits[bytes[i]].data(), 8);
            return result;
        }
        if (!integerWidth(size)) {
            report("Binary data buffer cannot be cast to a number");
            return result;
        }
        uint64_t value = load(bytes, size);
        char digits[64];
        char* const end = digits + sizeof(digits);
        if ((radix & (radix - 1)) == 0) {
            // A power of two takes each digit straight from the bits.
            const int shift = std::countr_zero(radix);
            char* first = end;
            do {
                *--first = alphabet[value & (radix - 1u)];
                value >>= shift;
            } while (value != 0);
            return std::string(first, end);
        } else {
            // Decimal is by far the most common: let it take the constant-radix path.
            const auto printed =
                radix == 10 ? std::to_chars(digits, end, value, 10) : std::to_chars(digits, end, value, radix);
            for (char* c = digits; c != printed.ptr; ++c) {
                if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
            }
            return std::string(digits, printed.ptr);
        }
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

void Framework::atoi(const std::string& text, uint8_t radix, void* buffer, size_t size) const {
    atoi(text.data(), text.size(), radix, buffer, size);
}

void Framework::atoi(const char* text, size_t length, uint8_t radix, void* buffer, size_t size) const {
    if (text == nullptr || length == 0 || !validRadix(radix) || buffer == nullptr || size == 0) return;
    auto* out = static_cast<unsigned char*>(buffer);

    const char* digits = text;
    size_t count = length;
    if (radix == 16 && count >= 2 && digits[0] == '0' && digits[1] == 'x') {
        digits += 2;
        count -= 2;
    }

    if (integerWidth(size)) {
        // Horner's rule over the digits whose place value is below 2^64 gives
        // the exact sum of digit times place value, wrapped at 64 bits.
        const size_t skipped = count > placesBelow64[radix] ? count - placesBelow64[radix] : 0;
        for (size_t i = 0; i < skipped; ++i) {
            if (digitValues[static_cast<unsigned char>(digits[i])] == noDigit) return;
        }
        uint64_t value = 0;
        for (size_t i = skipped; i < count; ++i) {
            const uint8_t digit = digitValues[static_cast<unsigned char>(digits[i])];
            if (digit == noDigit) return;
            value = value * radix + digit;
        }
        std::memcpy(out, &value, size);
        return;
    }

    if (radix != 2) {
        std::memset(out, 0, size);
        report("Only binary number can be converted to binary buffer");
        return;
    }
    // The text's last character is bit 0 of the first byte; characters beyond
    // the buffer's bits (those nearest the start) are ignored.
    const size_t bits = length / 8 >= size ? size * 8 : length;
    for (size_t byte = 0; byte * 8 < bits; ++byte) {
        unsigned char value = 0;
        for (size_t bit = 0; bit < 8 && byte * 8 + bit < bits; ++bit) {
            if (text[length - 1 - (byte * 8 + bit)] == '1') value = static_cast<unsigned char>(value | (1u << bit));
        }
        out[byte] = value;
    }
}

size_t Framework::size(const void* buffer, size_t count) const {
    if (buffer == nullptr) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0 && bytes[count - 1] == 0) --count;
    return count;
}

bool Framework::isGreater(const void* a, const void* b, size_t count) const {
    if (a == nullptr || b == nullptr) return false;
    const auto* left = static_cast<const unsigned char*>(a);
    const auto* right = static_cast<const unsigned char*>(b);
    for (size_t i = count; i-- > 0;) {
        if (left[i] != right[i]) return left[i] > right[i];
    }
    return false;
}

std::string Framework::noexp(double x, uint8_t decimals) const {
    try {
        double whole = 0;
        const uint8_t count = decimals > 0 && std::modf(x, &whole) == 0 ? 0 : decimals;
        return noexpFixed(x, count);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return "0";
}

std::string Framework::noexp(double x, bool numberOnly) const {
    std::string text;
    try {
        text = noexpFixed(x, -1);
        if (numberOnly) {
            size_t kept = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if ((c >= '0' && c <= '9') || c == '.' || (c == '-' && i == 0)) text[kept++] = c;
            }
            text.resize(kept);
        }
        if (text.empty()) text = "0";
    } catch (const std::exception& error) {
        report(error.what());
    }
    return text;
}

float Framework::rate(float a, float b) const {
    if (a > b) return (a - b) / b * 100.0f;
    return -((b - a) / b * 100.0f);
}

double Framework::floor(double x, uint8_t digits) const {
    const double factor = std::pow(10.0, digits);
    const double product = x * factor;
    // At 2^52 and beyond a double has no fractional part left to drop, and the
    // product may have overflowed: the value stands as it is.
    if (std::fabs(product) >= 4503599627370496.0) return x;
    return std::floor(product) / factor;
}

} // namespace qel
