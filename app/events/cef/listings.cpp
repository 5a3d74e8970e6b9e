// Read-only views of a CEF record and the comparison of two records.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"

#include <cstring>
#include <exception>

namespace orvel {

// The name is looked up as a full name alone: "sourceAddress" leads to the key "src" and, if a
// value is stored there, to IPV4, while "src" itself gives NONE.
Cef::type_t Cef::type(const std::string& name) const {
    if (name.empty()) return type_t::NONE;
    const std::string* key = fullName(name);
    if (!key || !values.count(*key)) return type_t::NONE;
    const Extension* entry = find(*key);
    return entry ? entry->type : type_t::NONE;
}

std::unordered_map<std::string, std::string> Cef::extensions() const {
    std::unordered_map<std::string, std::string> listed;
    try {
        for (const auto& [key, bytes] : values) {
            const Extension* entry = strictness == mode_t::NONE ? nullptr : find(key);
            // Outside NONE mode a stored key that find() does not know is left out, such as a
            // version 1 key once number is 0.
            if (strictness != mode_t::NONE && !entry) continue;
            std::string text;
            try {
                const Scalar scalar =
                    entry ? CefCodec::scalar(*this, key, *entry, bytes)
                          : Scalar::read(framework, Scalar::format_t::CEF, std::string(bytes.begin(), bytes.end()));
                text = scalar.write(framework, Scalar::format_t::CEF);
            } catch (const std::exception&) {
                // A value that cannot be converted is listed as its raw bytes, so it does not end
                // the whole listing.
                text.assign(bytes.begin(), bytes.end());
            }
            listed.emplace(key, std::move(text));
        }
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
    }
    return listed;
}

std::unordered_map<std::string, std::string> Cef::events() const {
    const auto text = [](const char* field, std::size_t capacity) {
        // strnlen stops at the capacity, so a field without a terminator is not read past its end.
        return std::string(field, strnlen(field, capacity));
    };
    return {
        {"name", text(block.name, sizeof(block.name))},
        {"vendor", text(block.vendor, sizeof(block.vendor))},
        {"version", text(block.version, sizeof(block.version))},
        {"product", text(block.product, sizeof(block.product))},
        {"signature", text(block.signature, sizeof(block.signature))},
        {"severity", std::to_string(block.severity)},
    };
}

bool Cef::operator==(const Cef& other) const {
    if (!(number == other.number)) return false;
    if (prefix != other.prefix) return false;
    // All bytes of the block count, even those behind a terminator; copyFn zeroes that tail, so
    // equal texts written by it compare equal.
    if (std::memcmp(&block, &other.block, sizeof(Event)) != 0) return false;
    if (values.size() != other.values.size()) return false;
    // With equal sizes, finding each key of this record in the other proves the key sets equal.
    for (const auto& [key, bytes] : values) {
        const auto found = other.values.find(key);
        if (found == other.values.end() || found->second != bytes) return false;
    }
    return true;
}

} // namespace orvel
