#include "sys/framework.hpp"
#include "sys/platform/report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>

namespace qel {

namespace {

using platform::report;

// The size patterns are anchored at the end only, so matching costs the
// square of the length; no size or bandwidth text comes near this.
constexpr size_t longestSizeText = 1024;

struct SizeUnit {
    std::string_view word; // as the size pattern names it
    std::string_view text; // as a printed size names it
    double bytes;
};

// Largest first: the printer takes the first unit the size reaches.
constexpr std::array<SizeUnit, 5> sizeUnits = {{
    {"Tb", " Tb", 1099511627776.0},
    {"Gb", " Gb", 1073741824.0},
    {"Mb", " Mb", 1048576.0},
    {"Kb", " Kb", 1024.0},
    {"b", " bytes", 1.0},
}};

// Bytes a rate carries in 40 ms; whole multiples of two bytes per second get
// the decimal factor, the others the binary one.
struct BandwidthUnit {
    std::string_view word;
    float even;
    float other;
};

constexpr std::array<BandwidthUnit, 4> bandwidthUnits = {{
    {"bps", 0.04f, 0.04f},
    {"kbps", 40.0f, 40.96f},
    {"Mbps", 40000.0f, 40960.0f},
    {"Gbps", 40000000.0f, 40960000.0f},
}};

// Reads the leading decimal number of a run of digits, points and commas: the
// integer digits, then a point or a decimal comma and the fraction digits;
// reading stops at the next other character. False when there is no digit or
// the value is out of range.
template <typename T> bool readDecimal(std::string_view text, T& value) {
    std::string number;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) number += text[i];
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        number += '.';
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) number += text[i];
    }
    if (number.empty() || number == ".") return false;
    const auto read = std::from_chars(number.data(), number.data() + number.size(), value);
    return read.ec == std::errc{} && std::isfinite(value);
}

} // namespace

double Framework::bytes(const std::string& text) const {
    if (text.size() > longestSizeText) return 0;
    try {
        const std::vector<std::string> groups = regexp.exec(text, bytesExpression);
        if (groups.size() < 3) return 0;
        double number = 0;
        if (!readDecimal(groups[1], number)) {
            report("stod");
            return 0;
        }
        double unit = 1;
        for (const SizeUnit& candidate : sizeUnits) {
            if (candidate.bytes > 1 && compare(groups[2], std::string(candidate.word))) {
                unit = candidate.bytes;
                break;
            }
        }
        return number * unit;
    } catch (const std::exception& error) {
        report(error.what());
    }
    return 0;
}

std::string Framework::bytes(double size, bool numberOnly) const {
    try {
        if (!(size > 0)) return "0 bytes";
        const SizeUnit* unit = &sizeUnits.back();
        for (const SizeUnit& candidate : sizeUnits) {
            if (size >= candidate.bytes) {
                unit = &candidate;
                break;
            }
        }
        const double value = std::round(size / unit->bytes * 100.0) / 100.0;
        return noexp(value, numberOnly).append(unit->text);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return {};
}

uint64_t Framework::sizeBuffer(const std::string& text) const {
    if (text.size() > longestSizeText) return 0;
    try {
        const std::vector<std::string> groups = regexp.exec(text, bandwidthExpression);
        if (groups.size() < 3) return 0;
        float number = 0;
        if (!readDecimal(groups[1], number)) {
            report("stof");
            return 0;
        }
        const float rate = number * 0.125f;
        const bool even = std::fmod(rate, 2.0f) == 0.0f;
        float factor = 0;
        for (const BandwidthUnit& candidate : bandwidthUnits) {
            if (compare(groups[2], std::string(candidate.word))) {
                factor = even ? candidate.even : candidate.other;
                break;
            }
        }
        const float result = factor * rate;
        // 2^64 and beyond (or an overflow to infinity) has no buffer size.
        if (!(result >= 0.0f && result < 18446744073709551616.0f)) return 0;
        return static_cast<uint64_t>(result);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return 0;
}

} // namespace qel
