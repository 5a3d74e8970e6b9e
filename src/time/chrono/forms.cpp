// The eight standard date forms: the first variant of a row is written, every variant is tried
// in order when a text is read.
#include "time/chrono.hpp"

#include <array>

namespace qel {

namespace {

using Row = std::array<std::string_view, Chrono::STANDARD_VARIANTS>;

// A row is picked by the numeric value of standard_t, so the rows must stay in the enum's order. A
// row with fewer forms than STANDARD_VARIANTS is filled up with empty views, and parseStandard
// takes the first empty one as the end of the row.
constexpr std::array<Row, 8> forms{{
    {"%d/%b/%Y:%H:%M:%S %z"},
    {"%A, %d-%b-%y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S %z"},
    {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d %b %Y %H:%M:%S %z"},
    {"%b %e %H:%M:%S", "%b %d %H:%M:%S"},
    {"%Y-%m-%dT%H:%M:%S.%s%i", "%Y-%m-%dT%H:%M:%S%i", "%Y-%m-%dT%H:%M:%S.%s%z", "%Y-%m-%dT%H:%M:%S%z"},
    {"%a, %d %b %Y %H:%M:%S %z", "%d %b %Y %H:%M:%S %z"},
    {"%Y%m%dT%H%M%S%i", "%Y-%m-%dT%H:%M:%S%i", "%Y-%m-%dT%H:%M:%S.%s%i", "%Y%m%dT%H%M%S%z"},
    {"%c"},
}};

// Written when the offset is zero, so UTC ends in a literal Z; any other offset takes BASIC_OFFSET
// and ends in its digits.
constexpr std::string_view BASIC_UTC = "%Y%m%dT%H%M%SZ";
constexpr std::string_view BASIC_OFFSET = "%Y%m%dT%H%M%S%z";
// Read in place of the literal GMT of their first variant.
constexpr std::string_view RFC850_ZONE = "%A, %d-%b-%y %H:%M:%S %Z";
constexpr std::string_view RFC1123_ZONE = "%a, %d %b %Y %H:%M:%S %Z";

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether the literal bytes of `format` (neither directives nor blanks) stand in `text` in the
// same order. A cheap test that spares the parse of variants that cannot match.
bool literalsInOrder(std::string_view text, std::string_view format, bool ignoreCase) {
    // Each literal takes its earliest match and the next search starts after it. The earliest
    // match leaves the most text for the rest, so a miss proves that no ordered placement exists.
    size_t from = 0;
    bool pending = false;
    for (const char c : format) {
        if (c == '%') {
            // Toggling lets the second '%' of a "%%" pair close the first, so the byte after the
            // pair counts as a literal again.
            pending = !pending;
            continue;
        }
        if (pending) {
            pending = false;
            continue;
        }
        if (c == ' ' || c == '\t') continue;
        size_t at = from;
        if (ignoreCase) {
            while (at < text.size() && lower(text[at]) != lower(c)) ++at;
        } else {
            while (at < text.size() && text[at] != c) ++at;
        }
        if (at >= text.size()) return false;
        from = at + 1;
    }
    return true;
}

// Guards the table index: the cast to an unsigned byte makes one upper bound enough.
bool known(Chrono::standard_t standard) { return static_cast<uint8_t>(standard) < forms.size(); }

} // namespace

std::string_view Chrono::standardFormat(standard_t standard, uint8_t variant) {
    if (!known(standard) || variant >= STANDARD_VARIANTS) return {};
    return forms[static_cast<uint8_t>(standard)][variant];
}

std::string Chrono::format(uint64_t stamp, standard_t standard) const {
    if (!known(standard)) return {};
    switch (standard) {
    case standard_t::RFC850:
    case standard_t::RFC1123:
        // These two forms end in a literal GMT, so the fields are written at offset 0 whatever
        // zone is in force.
        return format(stamp, 0, standardFormat(standard, 0));
    case standard_t::ISO8601_BASIC: {
        // The offset is looked up once, then used both to choose the form and to write the fields,
        // so the two agree.
        const int32_t offset = clampOffset(zoneOf(stamp));
        return format(stamp, offset, offset == 0 ? BASIC_UTC : BASIC_OFFSET);
    }
    default:
        return format(stamp, standardFormat(standard, 0));
    }
}

std::string Chrono::format(uint64_t stamp, int32_t offset, standard_t standard) const {
    if (!known(standard)) return {};
    switch (standard) {
    case standard_t::RFC850:
    case standard_t::RFC1123:
        return format(stamp, 0, standardFormat(standard, 0));
    case standard_t::ISO8601_BASIC:
        return format(stamp, offset, clampOffset(offset) == 0 ? BASIC_UTC : BASIC_OFFSET);
    default:
        return format(stamp, offset, standardFormat(standard, 0));
    }
}

uint64_t Chrono::parse(std::string_view text, standard_t standard, bool& valid, storage_t storage) {
    return parseStandard(dt, text, standard, storage, &valid);
}

uint64_t Chrono::parse(std::string_view text, standard_t standard, storage_t storage) {
    return parseStandard(dt, text, standard, storage, nullptr);
}

bool Chrono::validate(std::string_view text, standard_t standard) const {
    // A throwaway record together with SYSTEM storage keeps the held date untouched.
    DateTime unused;
    bool valid = false;
    parseStandard(unused, text, standard, storage_t::SYSTEM, &valid);
    return valid;
}

uint64_t Chrono::parseStandard(DateTime& held, std::string_view text, standard_t standard, storage_t storage,
                               bool* valid) const {
    if (valid != nullptr) *valid = false;
    if (!known(standard)) return 0;
    uint64_t remembered = 0;
    for (uint8_t v = 0; v < STANDARD_VARIANTS; ++v) {
        std::string_view variant = standardFormat(standard, v);
        if (variant.empty()) break;
        if (v == 0 && standard == standard_t::RFC850) variant = RFC850_ZONE;
        if (v == 0 && standard == standard_t::RFC1123) variant = RFC1123_ZONE;
        // "2024-01-02T03:04:05Z" has no '.', so the first ISO8601 form is skipped here without a
        // parse and the second one reads it. Only ISO8601 ignores letter case, which lets a small
        // 't' stand for the 'T'.
        if (!literalsInOrder(text, variant, standard == standard_t::ISO8601)) continue;
        bool ok = false;
        const uint64_t stamp = parseInto(held, text, variant, storage, &ok);
        if (ok) {
            if (valid != nullptr) *valid = true;
            return stamp;
        }
        // The first nonzero stamp of a failed variant is what the caller gets when none is valid,
        // so only the valid flag tells success from failure.
        if (remembered == 0) remembered = stamp;
    }
    return remembered;
}

} // namespace qel
