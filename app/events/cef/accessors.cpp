// Typed reading of CEF extension values by full name.
#include "app/events/cef/codec.hpp"

#include <cstring>

namespace orvel {

// Reads stored extension values by name, as raw text bytes, as a string or as a number. The byte
// and number reads both resolve the name with fullName, fetch the bytes and ask CefCodec::binary
// whether they are in binary form under the current mode. The byte read decodes binary values that
// have a text and comes back empty for those that decode to a number. The string read only wraps
// the byte read, so an empty string can mean missing, unknown or numeric.
template <> std::vector<char> Cef::get<std::vector<char>>(const std::string& name) const {
    if (name.empty() || values.empty()) return {};
    if (strictness == mode_t::NONE) {
        const std::string* key = fullName(name);
        // Mode NONE also finds keys the dictionary does not know, so an unresolved name is looked
        // up as given.
        const auto found = values.find(key ? *key : name);
        return found == values.end() ? std::vector<char>() : found->second;
    }
    const std::string* key = fullName(name);
    if (!key) return {};
    const auto found = values.find(*key);
    if (found == values.end()) return {};
    const Extension* entry = find(*key);
    if (!entry) return {};
    // A value kept as text (or stored under another mode) reads as that text.
    if (!CefCodec::binary(*this, *key, *entry, found->second)) return found->second;
    Scalar scalar;
    CefCodec::cell(entry->type).decode(*this, found->second, scalar);
    // Numbers have no text here: they are read with the numeric get.
    if (scalar.kind != Scalar::kind_t::TEXT) return {};
    return std::vector<char>(scalar.text.begin(), scalar.text.end());
}

template <> std::string Cef::get<std::string>(const std::string& name) const {
    const std::vector<char> bytes = get<std::vector<char>>(name);
    return std::string(bytes.begin(), bytes.end());
}

bool Cef::numeric(const std::string& name, Number& out) const {
    if (name.empty() || strictness == mode_t::NONE || strictness == mode_t::LOW) return false;
    const std::string* key = fullName(name);
    if (!key) return false;
    const auto found = values.find(*key);
    if (found == values.end()) return false;
    const Extension* entry = find(*key);
    if (!entry || !CefCodec::binary(*this, *key, *entry, found->second)) return false;
    // CefCodec::binary has matched the size to the type's width, so each copy below stays inside
    // the buffer. memcpy is used because a char buffer promises no alignment for wider types.
    const char* bytes = found->second.data();
    switch (entry->type) {
    case type_t::LONG:
    case type_t::INT: {
        int32_t value;
        std::memcpy(&value, bytes, sizeof(value));
        out.kind = Number::kind_t::SIGNED;
        out.integer = value;
        return true;
    }
    case type_t::INT64:
        out.kind = Number::kind_t::SIGNED;
        std::memcpy(&out.integer, bytes, sizeof(out.integer));
        return true;
    // This is the raw stamp even when a time format is set, where the text get returns the
    // formatted date.
    case type_t::TIME:
        out.kind = Number::kind_t::UNSIGNED;
        std::memcpy(&out.natural, bytes, sizeof(out.natural));
        return true;
    case type_t::FLOAT: {
        float value;
        std::memcpy(&value, bytes, sizeof(value));
        out.kind = Number::kind_t::REAL;
        out.real = value;
        return true;
    }
    case type_t::DOUBLE:
        out.kind = Number::kind_t::REAL;
        std::memcpy(&out.real, bytes, sizeof(out.real));
        return true;
    // Addresses can be binary too, but they are no numbers, so out is left untouched.
    default:
        return false;
    }
}

} // namespace orvel
