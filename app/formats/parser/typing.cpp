/*
 * Turns a piece of text into a typed JSON value: integer, double, boolean or, failing those, a
 * string. The framework's checks choose which conversion is tried, and a conversion that fails
 * falls through to the next choice instead of raising an error.
 */
#include "app/formats/parser.hpp"

#include "sys/framework.hpp"

#include <cctype>
#include <charconv>
#include <optional>

namespace orvel {

namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

// from_chars takes no "+".
std::string_view unsigned_digits(std::string_view text) {
    return !text.empty() && text.front() == '+' ? text.substr(1) : text;
}

// The longest leading number, with a decimal comma read as a point.
std::optional<double> decimal(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    text = unsigned_digits(text);
    // "+-1.5" is no number, though "-1.5" is.
    if (plus && !text.empty() && text.front() == '-') return std::nullopt;
    std::string copy(text);
    for (char& c : copy)
        if (c == ',') c = '.';
    double value = 0;
    const auto [end, error] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    // Text after the number is tolerated: "1,5,2" becomes "1.5.2" and gives 1.5. A value out of
    // double's range is refused.
    if (error != std::errc() || end == copy.data()) return std::nullopt;
    return value;
}

template <typename T>
std::optional<T> integer(std::string_view text) {
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike decimal, the whole text must be used up, so "12a" gives nothing, as does a number too
    // large for T.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

rapidjson::Value Parser::typed(const std::string& text, Allocator& allocator, bool widen) const {
    const auto first = text.find_first_not_of(blanks);
    if (first != std::string::npos) {
        const char lead = text[first];
        // Only a text that starts with a digit or a sign can pass either number check.
        if (std::isdigit(static_cast<unsigned char>(lead)) || lead == '+' || lead == '-') {
            const std::string_view core =
                std::string_view(text).substr(first, text.find_last_not_of(blanks) - first + 1);
            if (framework->is(text, qel::Framework::check_t::NUMBER)) {
                // Unsigned parsing lets values without a minus reach 18446744073709551615, beyond
                // int64_t.
                if (lead == '-') {
                    if (const auto value = integer<int64_t>(core)) return rapidjson::Value(*value);
                } else if (const auto value = integer<uint64_t>(unsigned_digits(core))) {
                    return rapidjson::Value(*value);
                }
                // Integers past 64 bits become doubles, losing digits; without widen they stay
                // strings, digits intact.
                if (widen)
                    if (const auto value = decimal(core)) return rapidjson::Value(*value);
            } else if (framework->is(text, qel::Framework::check_t::DECIMAL)) {
                if (const auto value = decimal(core)) return rapidjson::Value(*value);
            }
        }
    }
    if (framework->compare(text, "true")) return rapidjson::Value(true);
    if (framework->compare(text, "false")) return rapidjson::Value(false);
    // The untrimmed text is copied into the allocator, blanks included.
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

} // namespace orvel
