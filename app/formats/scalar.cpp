#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string_view>

namespace orvel {

namespace {

using check_t = qel::Framework::check_t;
using format_t = Scalar::format_t;
using kind_t = Scalar::kind_t;

// What a format writes for an object or an array.
enum class nested_t : uint8_t {
    NONE = 0,  // nothing: the value is skipped
    EMPTY = 1, // the empty text
    JSON = 2   // its compact JSON text
};

struct Row {
    // Reading a text.
    bool lowered;   // the tests and conversions look at a lower-cased copy
    bool exact;     // a number converts from the text as it stands, whole; else the longest
                    // leading number of the trimmed text
    bool codes;     // an integer of two or more characters with "0" first stays text
    bool widen;     // an integer beyond 64 bits becomes a double instead of text
    bool integers;  // a NUMBER is an integer
    bool decimals;  // a DECIMAL is a double
    bool notations; // YAML's notations too: integers in 0x, 0o and 0b, "_" between digits,
                    // and every decimal form a double takes (".5", "1.", "1.5e3")
    bool real;      // every number is a double
    bool booleans;  // "true" and "false" in any case are booleans
    bool words;     // so are "yes", "no", "on", "off", "y" and "n"
    // Writing a JSON value.
    std::array<const char*, 2> truth; // false, true
    const char* null;                 // nullptr: no text
    nested_t nested;
    bool shortest; // a double as the shortest plain decimal; else as a stream writes it
    bool cut;      // a string up to its first NUL byte
};

constexpr std::array<const char*, 2> lower{"false", "true"};
constexpr std::array<const char*, 2> title{"False", "True"};
constexpr bool F = false, T = true;
constexpr nested_t NO = nested_t::NONE, EMPTY = nested_t::EMPTY, JSON = nested_t::JSON;

// By format_t.
//   lowered exact codes widen integers decimals notations real booleans words
//   | truth  null     nested shortest cut
constexpr Row rows[] = {
    {F, F, F, F, T, T, F, F, T, F, lower, nullptr, NO, T, F}, // NONE: the plain rules
    {F, F, F, F, T, T, F, F, T, F, title, "Null", NO, T, F},  // XML
    {F, F, F, F, T, T, F, F, T, F, lower, nullptr, NO, F, F}, // INI
    {F, F, F, T, T, T, F, F, T, F, lower, nullptr, NO, T, F}, // YAML
    {F, F, F, F, T, T, F, F, T, F, lower, "", EMPTY, T, T},   // CSV
    {T, F, F, F, T, T, F, F, T, F, lower, "", EMPTY, T, T},   // CSV_HEADED
    {F, T, F, F, T, T, F, F, F, F, lower, nullptr, NO, T, F}, // GROK
    {F, T, T, F, T, T, F, F, T, F, lower, nullptr, NO, T, T}, // SYSLOG
    {F, F, F, F, T, T, F, F, T, F, lower, "", EMPTY, T, F},   // CEF
    {F, F, F, F, T, T, F, F, T, F, lower, "", JSON, T, T},    // OPTION
    {F, F, F, T, F, F, F, F, F, F, lower, nullptr, NO, T, F}, // YAML_TEXT
    {F, F, F, T, T, F, T, F, F, F, lower, nullptr, NO, T, F}, // YAML_INT
    {F, F, F, T, T, T, T, T, F, F, lower, nullptr, NO, T, F}, // YAML_FLOAT
    {F, F, F, F, F, F, F, F, T, T, lower, nullptr, NO, T, F}, // YAML_BOOL
};

const Row& rowOf(format_t format) {
    const auto index = static_cast<std::size_t>(format);
    return rows[index < std::size(rows) ? index : 0];
}

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// from_chars takes no "+".
template <typename Number> std::optional<Number> integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number the text starts with (whole: the whole text), a decimal comma read as a point;
// none beyond a double's range, below its normal range or after two signs ("+-1.5").
std::optional<double> decimal(std::string_view text, bool whole) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), ',', '.');
    const char* begin = copy.data();
    const char* const end = begin + copy.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && (*begin == '+' || *begin == '-')) return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin || (whole && stop != end) || std::fpclassify(value) == FP_SUBNORMAL)
        return std::nullopt;
    return value;
}

// A number in YAML's notations: an optional sign, then "0x", "0o" or "0b" and digits of that
// base, or decimal digits, "_" between digits, or with decimals a decimal a double reads whole.
Scalar notated(std::string_view text, const Row& row) {
    Scalar out;
    text = trimmed(text);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
        text.remove_prefix(2);
    }
    if (text.empty() || text.front() == '_') return out;
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text)
        if (c != '_') digits += c;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (end == digits.data() + digits.size()) {
        constexpr uint64_t lowest = uint64_t{1} << 63; // the magnitude of INT64_MIN
        if (error == std::errc() && !negative) {
            out.kind = kind_t::UNSIGNED;
            out.natural = magnitude;
        } else if (error == std::errc() && magnitude <= lowest) {
            out.kind = kind_t::SIGNED;
            out.integer = magnitude == lowest ? INT64_MIN : -static_cast<int64_t>(magnitude);
        } else if (row.widen && base == 10) {
            if (const auto value = decimal(digits, true)) {
                out.kind = kind_t::REAL;
                out.real = negative ? -*value : *value;
            }
        }
        return out;
    }
    // Only digits, points and exponents: no word a double would read ("inf", "nan").
    if (base != 10 || !row.decimals || digits.find_first_not_of("0123456789.,eE+-") != std::string::npos ||
        digits.find_first_of("0123456789") == std::string::npos)
        return out;
    if (const auto value = decimal(digits, true)) {
        out.kind = kind_t::REAL;
        out.real = negative ? -*value : *value;
    }
    return out;
}

// Whether the text is one of YAML's older words for a boolean, and which.
std::optional<bool> word(const qel::Framework* framework, const std::string& text) {
    for (const char* yes : {"yes", "on", "y"})
        if (framework->compare(text, yes)) return true;
    for (const char* no : {"no", "off", "n"})
        if (framework->compare(text, no)) return false;
    return std::nullopt;
}

// The value of a text; kind TEXT (with no text filled in) when it stays text.
Scalar classify(const qel::Framework* framework, format_t format, const std::string& text) {
    Scalar out;
    if (framework == nullptr || text.empty()) return out;
    const Row& row = rowOf(format);
    const std::string lowered =
        row.lowered ? framework->transform(text, qel::Framework::transform_t::LOWER) : std::string();
    const std::string& subject = row.lowered ? lowered : text;
    const std::string_view number = row.exact ? std::string_view(subject) : trimmed(subject);
    if (row.notations) {
        out = notated(subject, row);
    } else if (row.integers && framework->is(subject, check_t::NUMBER)) {
        if (row.codes && subject.size() >= 2 && subject.front() == '0') return out;
        if (number.front() == '-') {
            if (const auto value = integer<int64_t>(number)) {
                out.kind = kind_t::SIGNED;
                out.integer = *value;
            }
        } else if (const auto value = integer<uint64_t>(number)) {
            out.kind = kind_t::UNSIGNED;
            out.natural = *value;
        }
        if (out.kind == kind_t::TEXT && row.widen) {
            if (const auto value = decimal(number, row.exact)) {
                out.kind = kind_t::REAL;
                out.real = *value;
            }
        }
    } else if (row.decimals && framework->is(subject, check_t::DECIMAL)) {
        if (const auto value = decimal(number, row.exact)) {
            out.kind = kind_t::REAL;
            out.real = *value;
        }
    } else if (row.booleans && (framework->compare(subject, "true") || framework->compare(subject, "false"))) {
        out.kind = kind_t::BOOL;
        out.flag = framework->compare(subject, "true");
    } else if (row.words) {
        if (const auto flag = word(framework, subject)) {
            out.kind = kind_t::BOOL;
            out.flag = *flag;
        }
    }
    if (row.real && (out.kind == kind_t::SIGNED || out.kind == kind_t::UNSIGNED)) {
        out.real = out.kind == kind_t::SIGNED ? static_cast<double>(out.integer) : static_cast<double>(out.natural);
        out.kind = kind_t::REAL;
    }
    return out;
}

// INI writes a double as a stream does by default: six significant digits.
std::string streamed(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

} // namespace

Scalar Scalar::valueOf(const qel::Framework* framework, format_t format, const std::string& text) {
    return classify(framework, format, text);
}

Scalar Scalar::read(const qel::Framework* framework, format_t format, const std::string& text) {
    Scalar out = classify(framework, format, text);
    if (out.kind == kind_t::TEXT) out.text = text;
    return out;
}

rapidjson::Value Scalar::typed(const qel::Framework* framework, format_t format, const std::string& text,
                               Allocator& allocator) {
    const Scalar value = classify(framework, format, text);
    if (value.kind != kind_t::TEXT) return value.json(allocator);
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

rapidjson::Value Scalar::json(Allocator& allocator) const {
    switch (kind) {
    case kind_t::SIGNED:
        return rapidjson::Value(static_cast<int64_t>(integer));
    case kind_t::UNSIGNED:
        return rapidjson::Value(static_cast<uint64_t>(natural));
    case kind_t::REAL:
        return rapidjson::Value(real);
    case kind_t::BOOL:
        return rapidjson::Value(flag);
    case kind_t::TEXT:
        break;
    }
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

std::string Scalar::write(const qel::Framework* framework, format_t format) const {
    const Row& row = rowOf(format);
    switch (kind) {
    case kind_t::SIGNED:
        return std::to_string(integer);
    case kind_t::UNSIGNED:
        return std::to_string(natural);
    case kind_t::REAL:
        if (!row.shortest) return streamed(real);
        return framework != nullptr ? framework->noexp(real, true) : std::string();
    case kind_t::BOOL:
        return row.truth[flag ? 1 : 0];
    case kind_t::TEXT:
        break;
    }
    return text;
}

std::optional<std::string> Scalar::write(const qel::Framework* framework, format_t format,
                                         const rapidjson::Value& value) {
    const Row& row = rowOf(format);
    Scalar scalar;
    if (value.IsString()) {
        if (row.cut) return std::string(value.GetString());
        return std::string(value.GetString(), value.GetStringLength());
    }
    if (value.IsNull()) {
        if (row.null == nullptr) return std::nullopt;
        return std::string(row.null);
    }
    if (value.IsObject() || value.IsArray()) {
        switch (row.nested) {
        case nested_t::NONE:
            return std::nullopt;
        case nested_t::EMPTY:
            return std::string();
        case nested_t::JSON:
            break;
        }
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    if (value.IsBool()) {
        scalar.kind = kind_t::BOOL;
        scalar.flag = value.GetBool();
    } else if (value.IsInt64()) {
        scalar.kind = kind_t::SIGNED;
        scalar.integer = value.GetInt64();
    } else if (value.IsUint64()) {
        scalar.kind = kind_t::UNSIGNED;
        scalar.natural = value.GetUint64();
    } else {
        scalar.kind = kind_t::REAL;
        scalar.real = value.GetDouble();
    }
    return scalar.write(framework, format);
}

} // namespace orvel
