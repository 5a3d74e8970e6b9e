// The value roads: dates and timestamps, durations, byte sizes and number notations. Each
// prints one result line, or logs why it could not and answers the exit code 1.
#include "app/env.hpp"
#include "app/roads.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "time/chrono.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvel::roads {

namespace {

using check_t = qel::Framework::check_t;
using type_t = Env::type_t;

constexpr const char* kNoValue = "No value specified for conversion";
constexpr const char* kNotNumber = "Data to be converted must be in the form of a number";
constexpr const char* kTooLarge = "Number to convert does not fit into 64 bits";
constexpr const char* kBadNotation = "Parameters for converting the number system are specified incorrectly";
constexpr const char* kDefaultDate = "%a, %d %b %Y %H:%M:%S %Z";
// 2^64: the first value an unsigned 64-bit number cannot hold.
constexpr double kLimit64 = 18446744073709551616.0;
// The Roman numerals' range.
constexpr uint64_t kRomanMax = 4999;

int fail(const Road& road, const char* message) {
    road.log->print("%s", qel::Log::flag_t::CRITICAL, message);
    return 1;
}

// One result line: the exit code.
int emit(const Road& road, const std::string& text) { return print(road, text) ? 0 : 1; }

bool numeric(const Road& road, const std::string& text) {
    return road.fmk->is(text, check_t::NUMBER) || road.fmk->is(text, check_t::DECIMAL);
}

// A text that spells zero: a '0' and no other digit ("0", "0.0h", "0 Kb").
bool zero(const std::string& text) {
    return text.find('0') != std::string::npos && text.find_first_of("123456789") == std::string::npos;
}

// A decimal text as a double; a decimal comma reads as a point. Throws out_of_range beyond a double.
double decimal(const qel::Framework& fmk, const std::string& text) {
    std::string number = fmk.transform(text, qel::Framework::transform_t::TRIM);
    for (char& c : number)
        if (c == ',') c = '.';
    return std::stod(number);
}

// A duration text in seconds ("1.5h", "1,5 h"), or nothing when it is none.
std::optional<double> durationOf(const Road& road, std::string text) {
    for (char& c : text)
        if (c == ',') c = '.'; // a decimal comma reads as a point
    if (!road.chrono->validateSeconds(text)) return std::nullopt;
    return road.chrono->seconds(text);
}

// The amount a duration or size text gives, checked: nothing readable, negative or beyond
// 64 bits is refused with its message. `reader` reads a number with its unit, or nothing.
template <typename Reader>
bool amount(const Road& road, const std::string& input, Reader reader, double& out, int& code) {
    // A negative amount, whatever a reader would make of its sign, is none.
    const std::string trimmed = road.fmk->transform(input, qel::Framework::transform_t::TRIM);
    if (trimmed.starts_with('-') && !zero(trimmed)) {
        code = fail(road, kTooLarge);
        return false;
    }
    std::optional<double> value;
    if (numeric(road, input)) {
        const std::string unit =
            road.env->isType(false, type_t::STRING, "from") ? road.env->get<std::string>(false, "from") : std::string();
        value = unit.empty() ? decimal(*road.fmk, input) : reader(trimmed + unit);
    } else {
        value = reader(trimmed);
    }
    if (!value) {
        code = fail(road, kNotNumber);
        return false;
    }
    out = *value;
    if (!(out >= 0 && out < kLimit64)) {
        code = fail(road, kTooLarge);
        return false;
    }
    return true;
}

// Prints an unsigned value in a radix by its significant bytes: 1, 2, 4 or 8 of them.
std::string bySize(const qel::Framework& fmk, uint64_t value, uint8_t radix) {
    switch (fmk.size(value)) {
    case 1:
        return fmk.itoa(static_cast<uint8_t>(value), radix);
    case 2:
        return fmk.itoa(static_cast<uint16_t>(value), radix);
    case 0:
    case 3:
    case 4:
        return fmk.itoa(static_cast<uint32_t>(value), radix);
    default:
        return fmk.itoa(value, radix);
    }
}

// The value's significant bytes, least significant first: the raw-bytes notation.
std::string rawBytes(uint64_t value) {
    std::string bytes;
    for (; value != 0; value >>= 8) bytes.push_back(static_cast<char>(value & 0xFF));
    return bytes;
}

// Writes a value in the target notation: Roman numerals, raw bytes or a radix.
int write(const Road& road, uint64_t value, uint8_t to) {
    if (to == 1) {
        if (value == 0 || value > kRomanMax) return fail(road, "Roman numerals can only hold the numbers 1 to 4999");
        return emit(road, road.fmk->convert(road.fmk->arabic2rome(static_cast<uint32_t>(value))));
    }
    if (to == 0) return emit(road, rawBytes(value));
    return emit(road, bySize(*road.fmk, value, to));
}

// Whether a text is a number in a radix ("0x" allowed before hexadecimal digits) and fits
// into 64 bits.
enum class digits_t : uint8_t { NONE = 0, FITS = 1, WIDE = 2 };

digits_t digits(const std::string& text, uint8_t radix) {
    size_t at = radix == 16 && (text.starts_with("0x") || text.starts_with("0X")) ? 2 : 0;
    if (at == text.size()) return digits_t::NONE;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        uint64_t digit = radix;
        if (c >= '0' && c <= '9')
            digit = uint64_t(c - '0');
        else if (c >= 'A' && c <= 'Z')
            digit = uint64_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'z')
            digit = uint64_t(c - 'a' + 10);
        if (digit >= radix) return digits_t::NONE;
        if (value > (UINT64_MAX - digit) / radix) return digits_t::WIDE;
        value = value * radix + digit;
    }
    return digits_t::FITS;
}

int fromBinary(const Road& road, const std::string& input, uint8_t to) {
    if (input.find_first_not_of("01") != std::string::npos) return fail(road, kNotNumber);
    const qel::Framework& fmk = *road.fmk;
    const size_t count = (input.size() + 7) / 8;
    if (count == 1 || count == 2 || count == 4 || count == 8) {
        if (to == 0) {
            std::string bytes(count, '\0');
            fmk.atoi(input, 2, bytes.data(), bytes.size());
            return emit(road, bytes);
        }
        const uint64_t value = fmk.atoi<uint64_t>(input, 2);
        if (to == 1) return write(road, value, 1);
        switch (count) {
        case 1:
            return emit(road, fmk.itoa(static_cast<uint8_t>(value), to));
        case 2:
            return emit(road, fmk.itoa(static_cast<uint16_t>(value), to));
        case 4:
            return emit(road, fmk.itoa(static_cast<uint32_t>(value), to));
        default:
            return emit(road, fmk.itoa(value, to));
        }
    }
    // Widths no number has: the bits are the bytes themselves.
    std::string bytes(count, '\0');
    fmk.atoi(input, 2, bytes.data(), bytes.size());
    return emit(road, bytes);
}

int fromDecimal(const Road& road, const std::string& input, uint8_t to) {
    const qel::Framework& fmk = *road.fmk;
    const std::string text = fmk.transform(input, qel::Framework::transform_t::TRIM);
    uint64_t value = 0;
    if (fmk.is(text, check_t::NUMBER)) {
        if (text.front() == '-') {
            const int64_t signedValue = std::stoll(text);
            // The magnitude, computed without overflow for the smallest value.
            value =
                signedValue < 0 ? uint64_t{0} - static_cast<uint64_t>(signedValue) : static_cast<uint64_t>(signedValue);
        } else {
            value = std::stoull(text);
        }
    } else if (fmk.is(text, check_t::DECIMAL)) {
        const double rounded = std::round(std::fabs(decimal(fmk, text)));
        if (!(rounded < kLimit64)) return fail(road, kTooLarge);
        value = static_cast<uint64_t>(rounded);
    } else {
        return fail(road, kNotNumber);
    }
    return write(road, value, to);
}

// Runs a road's body; a number too large for its type, or any other failure inside, ends the
// run with its message.
template <typename Body> int guarded(const Road& road, Body body) {
    try {
        return body();
    } catch (const std::out_of_range&) {
        return fail(road, kTooLarge);
    } catch (const std::exception& error) {
        return fail(road, error.what());
    }
}

} // namespace

int date(Road& road) {
    return guarded(road, [&] {
        const Env& env = *road.env;
        const std::string from = env.get<std::string>(false, "from");
        const std::string to = env.get<std::string>(false, "to");
        if (road.input.empty() || from.empty() || to.empty()) return fail(road, kNoValue);
        const auto given = env.text(false, "formatDate");
        const std::string format = given && !given->empty() ? *given : std::string(kDefaultDate);
        const qel::Framework& fmk = *road.fmk;

        if (fmk.compare(from, "timestamp")) {
            uint64_t stamp = 0;
            if (numeric(road, road.input)) {
                const std::string text = fmk.transform(road.input, qel::Framework::transform_t::TRIM);
                if (text.front() == '-' && !zero(text)) return fail(road, kTooLarge);
                if (fmk.is(text, check_t::NUMBER)) {
                    stamp = std::stoull(text);
                } else {
                    // A fraction is cut off; an exponent counts, so "1e30" is refused, not read as 1.
                    const double ms = std::trunc(decimal(fmk, text));
                    if (!(ms < kLimit64)) return fail(road, kTooLarge);
                    stamp = static_cast<uint64_t>(ms);
                }
            } else {
                const auto seconds = durationOf(road, fmk.transform(road.input, qel::Framework::transform_t::TRIM));
                if (!seconds) return fail(road, kNotNumber);
                const double ms = *seconds * 1000;
                if (!(ms >= 0 && ms < kLimit64)) return fail(road, kTooLarge);
                stamp = static_cast<uint64_t>(ms);
            }
            if (stamp == 0) return emit(road, road.chrono->format(kDefaultDate, qel::Chrono::storage_t::SYSTEM));
            return emit(road, road.chrono->format(stamp, format));
        }
        if (fmk.compare(from, "date")) {
            bool valid = false;
            const uint64_t stamp = road.chrono->parse(road.input, format, valid, qel::Chrono::storage_t::SYSTEM);
            if (!valid) {
                road.log->print("Date \"%s\" does not match the format \"%s\"", qel::Log::flag_t::CRITICAL,
                                road.input.c_str(), format.c_str());
                return 1;
            }
            return emit(road, std::to_string(stamp));
        }
        return fail(road, kNoValue);
    });
}

int duration(Road& road) {
    return guarded(road, [&] {
        const std::string to = road.env->get<std::string>(false, "to");
        if (road.input.empty() || to.empty()) return fail(road, kNoValue);
        double seconds = 0;
        int code = 0;
        auto reader = [&road](const std::string& text) { return durationOf(road, text); };
        if (!amount(road, road.input, reader, seconds, code)) return code;
        if (seconds == 0) return emit(road, "0");

        // The month is 365/12 days here, unlike the 2629746 s an input "M" stands for.
        struct Unit {
            char letter;
            double seconds;
        };
        static constexpr Unit kUnits[] = {{'s', 1},      {'m', 60},      {'h', 3600},    {'d', 86400},
                                          {'w', 604800}, {'M', 2628000}, {'y', 31536000}};
        for (const Unit& unit : kUnits)
            if (to.front() == unit.letter) return emit(road, road.fmk->noexp(seconds / unit.seconds, false));
        road.log->print("Unit \"%s\" is not supported", qel::Log::flag_t::CRITICAL, to.c_str());
        return 1;
    });
}

int size(Road& road) {
    return guarded(road, [&] {
        const std::string to = road.env->get<std::string>(false, "to");
        if (road.input.empty() || to.empty()) return fail(road, kNoValue);
        double bytes = 0;
        int code = 0;
        // The toolkit reads no size as 0; a text that spells zero is a real 0.
        auto reader = [&road](const std::string& text) -> std::optional<double> {
            const double bytes = road.fmk->bytes(text);
            if (bytes == 0 && !zero(text)) return std::nullopt;
            return bytes;
        };
        if (!amount(road, road.input, reader, bytes, code)) return code;
        if (bytes == 0) return emit(road, "0");

        struct Unit {
            const char* name;
            double scale;
        };
        static constexpr Unit kUnits[] = {{"Kb", 0x1p-10}, {"Mb", 0x1p-20}, {"Gb", 0x1p-30},
                                          {"Tb", 0x1p-40}, {"b", 1},        {"bytes", 1}};
        for (const Unit& unit : kUnits)
            if (road.fmk->compare(to, unit.name)) return emit(road, road.fmk->noexp(bytes * unit.scale, false));
        road.log->print("Unit \"%s\" is not supported", qel::Log::flag_t::CRITICAL, to.c_str());
        return 1;
    });
}

int notation(Road& road) {
    const qel::Framework& fmk = *road.fmk;
    try {
        if (road.input.empty()) return fail(road, kNoValue);
        // Notations are 0 to 36; anything wider is refused, never cut down to a byte.
        const auto from = road.env->number<uint8_t>(false, "from");
        const auto to = road.env->number<uint8_t>(false, "to");
        if (!from || !to) return fail(road, kBadNotation);

        if (*from == 0 && *to == 2) {
            try {
                return emit(road, fmk.itoa(road.input.data(), fmk.size(road.input.data(), road.input.size()), 2));
            } catch (const std::exception& error) {
                return fail(road, error.what());
            }
        }
        if (*to > 36 || *from == 0 || *from > 36) return fail(road, kBadNotation);
        if (*from == 10) return fromDecimal(road, road.input, *to);
        if (*from == 2) return fromBinary(road, road.input, *to);
        if (*from == 1) {
            const uint64_t value = fmk.rome2arabic(road.input);
            if (value == 0) return fail(road, kNotNumber);
            return write(road, value, *to);
        }
        switch (digits(road.input, *from)) {
        case digits_t::NONE:
            return fail(road, kNotNumber);
        case digits_t::WIDE:
            return fail(road, kTooLarge);
        default:
            break;
        }
        return write(road, fmk.atoi<uint64_t>(road.input, *from), *to);
    } catch (const std::exception&) {
        return fail(road, kTooLarge);
    }
}

} // namespace orvel::roads
