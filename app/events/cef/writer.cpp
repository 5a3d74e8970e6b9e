// The CEF writer: the record as one line.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>

namespace orvel {

namespace {

// Severities written as their number; the others by their level word, which reads back to
// the same number.
constexpr bool numbered[] = {false, true, true, true, false, true, true, false, true, false, true};

// The reader takes integer versions only.
std::string integerVersion(const qel::Framework& framework, double version) {
    if (!std::isfinite(version)) return "0";
    const double whole = std::trunc(version);
    if (std::fabs(whole) < 9.2e18) return std::to_string(static_cast<int64_t>(whole));
    // Beyond 64 bits the whole number is still written digit for digit.
    return framework.noexp(whole, true);
}

} // namespace

std::string Cef::cef() const {
    std::string out;
    try {
        if (!holds()) return out;
        if (!prefix.empty()) {
            // A line break would end the line early.
            for (const char c : prefix) out += c == '\n' || c == '\r' ? ' ' : c;
            out += " CEF:";
        } else {
            out += "CEF:";
        }
        out += integerVersion(*framework, number);
        out += '|';
        const auto field = [&out](const char* text, std::size_t capacity) {
            CefCodec::escape(out, text, strnlen(text, capacity), true);
            out += '|';
        };
        field(block.vendor, sizeof(block.vendor));
        field(block.product, sizeof(block.product));
        field(block.version, sizeof(block.version));
        field(block.signature, sizeof(block.signature));
        field(block.name, sizeof(block.name));
        const std::size_t level = strnlen(block.level, sizeof(block.level));
        if (level == 0 || (block.severity < std::size(numbered) && numbered[block.severity]))
            out += std::to_string(block.severity);
        else
            CefCodec::escape(out, block.level, level, true);
        out += '|';

        bool first = true;
        for (const auto* item : ordered()) {
            const std::string& key = item->first;
            const std::vector<char>& bytes = item->second;
            const Extension* entry = strictness == mode_t::NONE ? nullptr : find(key);
            if (strictness != mode_t::NONE && !entry) continue;
            // Every pair after the first is preceded by one blank, whatever the value before
            // it ends with.
            if (!first) out += ' ';
            first = false;
            out += key;
            out += '=';
            if (entry && CefCodec::binary(*this, key, *entry, bytes)) {
                const Scalar scalar = CefCodec::scalar(*this, key, *entry, bytes);
                out += CefCodec::escape(scalar.write(framework, Scalar::format_t::CEF), false);
            } else {
                CefCodec::escape(out, bytes.data(), bytes.size(), false);
            }
        }
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
    return out;
}

std::ostream& operator<<(std::ostream& stream, const Cef& record) { return stream << record.cef(); }

} // namespace orvel
