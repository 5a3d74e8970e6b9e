// Algorithm names, parameter lists and the Digest response.
#include "http/authorization.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <array>
#include <exception>

namespace qel {

namespace {

using hash_t = Authorization::hash_t;

// Wire names by hash kind, as written; only SHA-256 carries its hyphen.
constexpr std::array<std::pair<hash_t, const char*>, 6> NAMES = {{{hash_t::MD5, "MD5"},
                                                                  {hash_t::SHA1, "SHA1"},
                                                                  {hash_t::SHA224, "SHA224"},
                                                                  {hash_t::SHA256, "SHA-256"},
                                                                  {hash_t::SHA384, "SHA384"},
                                                                  {hash_t::SHA512, "SHA512"}}};
// The same names as recognised: upper case, hyphens dropped.
constexpr std::array<std::pair<hash_t, const char*>, 6> KEYS = {{{hash_t::MD5, "MD5"},
                                                                 {hash_t::SHA1, "SHA1"},
                                                                 {hash_t::SHA224, "SHA224"},
                                                                 {hash_t::SHA256, "SHA256"},
                                                                 {hash_t::SHA384, "SHA384"},
                                                                 {hash_t::SHA512, "SHA512"}}};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

Authorization::Authorization(const Framework* fmk, const Log* log) : hash(log), fmk(fmk), log(log) {}

// Only the hash kind of the own record changes, its other fields stay. response() takes its
// algorithm from there, so this comes first.
void Authorization::type(type_t value, hash_t kind) noexcept {
    scheme = value;
    own.hash = kind;
}

std::string Authorization::algorithm(hash_t kind) const {
    for (const auto& [entry, name] : NAMES)
        if (entry == kind && kind != hash_t::MD5) return name;
    return "MD5";
}

// Whole keys are compared: "sha-256" becomes SHA256 and matches, while "SHA-256-sess" becomes
// SHA256SESS and is refused.
bool Authorization::algorithm(const std::string& name, hash_t& kind) const {
    std::string key;
    for (const char c : name)
        if (c != '-') key.push_back(web::upper(c));
    for (const auto& [entry, word] : KEYS) {
        if (key == word) {
            kind = entry;
            return true;
        }
    }
    return false;
}

// The scheme word must be gone already, or "Digest realm" would become a key. The list realm="a,
// b", qop=auth, stale gives realm with "a, b", qop with "auth" and stale with an empty value.
// Repeated keys are all kept, so the caller decides which one counts.
Authorization::params_t Authorization::params(const std::string& text) const {
    params_t pairs;
    try {
        const size_t size = text.size();
        size_t at = 0;
        // After the separators each turn stands on a character that is neither blank nor comma and
        // consumes at least that one, so the loop ends on any input.
        while (true) {
            while (at < size && (isBlank(text[at]) || text[at] == ',')) ++at;
            if (at >= size) break;
            const size_t keyStart = at;
            while (at < size && text[at] != '=' && text[at] != ',') ++at;
            std::string key(web::trimmed(std::string_view(text).substr(keyStart, at - keyStart)));
            std::string value;
            if (at < size && text[at] == '=') {
                ++at;
                while (at < size && isBlank(text[at])) ++at;
                if (at < size && text[at] == '"') {
                    // A comma inside the quotes belongs to the value. A backslash gives way to the
                    // character after it, but is kept as the last character of the text. Without a
                    // closing quote the value runs to the end.
                    for (++at; at < size && text[at] != '"'; ++at) {
                        if (text[at] == '\\' && at + 1 < size) ++at;
                        value.push_back(text[at]);
                    }
                    while (at < size && text[at] != ',') ++at;
                } else {
                    const size_t valueStart = at;
                    while (at < size && text[at] != ',') ++at;
                    value = web::trimmed(std::string_view(text).substr(valueStart, at - valueStart));
                }
            }
            // A piece without a name, such as =x, is dropped.
            if (!key.empty()) pairs.emplace_back(std::move(key), std::move(value));
        }
    } catch (const std::exception& error) {
        // A partly read list is discarded, so it cannot pass for a complete one.
        pairs.clear();
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return pairs;
}

std::string Authorization::response(const std::string& method, const std::string& user, const std::string& password,
                                    const Digest& record) const {
    if (fmk == nullptr || method.empty() || user.empty() || password.empty() || record.nonce.empty() ||
        record.cnonce.empty())
        return {};
    // The algorithm comes from the own record, not from record.hash. NONE gives an empty result
    // here, whereas kind() turns it into MD5.
    const auto value = static_cast<uint8_t>(own.hash);
    if (value < 1 || value > 6) return {};
    const auto type = static_cast<Hash::type_t>(value);
    const auto ha1 = hash.hashing<std::string>(user + ":" + record.realm + ":" + password, type);
    if (ha1.empty()) return {};
    const auto ha2 = hash.hashing<std::string>(method + ":" + record.uri, type);
    if (ha2.empty()) return {};
    // The fields enter as text exactly as given, so they must equal the characters in the header:
    // a count written 00000001 and one written 1 give different digests.
    return hash.hashing<std::string>(
        ha1 + ":" + record.nonce + ":" + record.nc + ":" + record.cnonce + ":" + record.qop + ":" + ha2, type);
}

// The counterpart of the unescaping in params(): a"b becomes "a\"b" and is read back as a"b.
std::string Authorization::quoted(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') result.push_back('\\');
        result.push_back(c);
    }
    result.push_back('"');
    return result;
}

Hash::type_t Authorization::kind(hash_t value) noexcept {
    // The cast relies on both enumerations using the same numbers.
    const auto number = static_cast<uint8_t>(value);
    return number >= 2 && number <= 6 ? static_cast<Hash::type_t>(number) : Hash::type_t::MD5;
}

} // namespace qel
