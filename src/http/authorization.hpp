#pragma once
// qel::Authorization: what both sides of HTTP Basic and Digest authentication share: the
// scheme, one Digest parameter record, the digest module, the algorithm names, the splitter of
// authentication parameter lists and the Digest response (RFC 7616 with qop "auth"; the -sess
// variants and the RFC 2069 form without qop are not offered).
//
// client::Auth answers challenges, server::Auth issues and verifies them. Failures are empty
// results; nothing is thrown. Passwords and Authorization values never reach the log. One
// object belongs to one message module and one thread.

#include "sys/hash.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class Framework;
class Log;

class Authorization {
public:
    enum class type_t : uint8_t { NONE = 0, BASIC = 1, DIGEST = 2 };
    // The digest algorithm, numbered as the digest kinds of qel::Hash.
    enum class hash_t : uint8_t { NONE = 0, MD5 = 1, SHA1 = 2, SHA224 = 3, SHA256 = 4, SHA384 = 5, SHA512 = 6 };

    // The realm a Digest record starts with.
    static constexpr const char* DEFAULT_REALM = "qel.local";

    // The parameters of one Digest exchange.
    struct Digest {
        hash_t hash = hash_t::MD5;
        uint64_t stamp = 0;          // server: when its nonce was issued, ms since 1970
        std::string nc = "00000000"; // the nonce count, 8 hexadecimal digits
        std::string uri;             // the digest URI (request target)
        std::string qop = "auth";
        std::string response; // server: the response received
        std::string realm = DEFAULT_REALM;
        std::string nonce;
        std::string opaque;
        std::string cnonce;
    };

    using params_t = std::vector<std::pair<std::string, std::string>>;

    Authorization(const Framework* fmk, const Log* log);
    virtual ~Authorization() = default;

    // Reads one received authentication header value; each side says what it reads.
    virtual void header(const std::string& value) = 0;

    type_t type() const noexcept { return scheme; }
    // The hash is kept whatever the scheme.
    void type(type_t scheme, hash_t hash) noexcept;
    const Digest& digest() const noexcept { return own; }

    // The wire name of a hash kind: "SHA-256" for SHA256, "MD5" for anything outside 2..6.
    std::string algorithm(hash_t hash) const;
    // Recognises a wire name ignoring case and hyphens; false leaves `hash` as it was.
    bool algorithm(const std::string& name, hash_t& hash) const;
    // The key=value pairs of a parameter list in text order; quoted values unescaped.
    params_t params(const std::string& text) const;
    // The Digest response in lower-case hexadecimal with the own record's hash kind and the
    // given record's fields; empty when a part is missing or a digest fails.
    std::string response(const std::string& method, const std::string& user, const std::string& password,
                         const Digest& record) const;

protected:
    // The text as an RFC 9110 quoted-string, '\' and '"' escaped.
    static std::string quoted(std::string_view text);
    // The digest kind of a hash kind outside 2..6 is MD5.
    static Hash::type_t kind(hash_t hash) noexcept;

    type_t scheme = type_t::NONE;
    Digest own;
    Hash hash;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
