// Matching a host against the names of a certificate, and the name comparisons beneath it.
#include "net/engine.hpp"

#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace qel {

namespace {

// Only the 26 ASCII capitals change; other bytes, including those above 127, pass through, so the
// result does not depend on the locale.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Host names compare ignoring ASCII letter case.
bool sameText(const char* a, const char* b, size_t n) noexcept {
    // A count of zero gives true, which hostmatch relies on when the wildcard opens or closes its
    // label.
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The sizes are compared first, so the byte loop cannot run past the shorter string.
bool sameText(const std::string& a, const std::string& b) noexcept {
    return a.size() == b.size() && sameText(a.data(), b.data(), a.size());
}

// The text of a certificate string; false when a NUL byte cuts it short.
bool certificateText(const ASN1_STRING* value, std::string& out) {
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const int length = ASN1_STRING_length(value);
    // A string without data counts as empty text rather than as malformed, and both callers treat
    // empty text as no match.
    if (data == nullptr || length < 0) {
        out.clear();
        return true;
    }
    // An ASN.1 string carries its own length, so a NUL can sit inside it; code that stops at the
    // NUL would see a shorter name than the certificate holds.
    if (std::memchr(data, '\0', static_cast<size_t>(length)) != nullptr) return false;
    out.assign(data, static_cast<size_t>(length));
    return true;
}

// X509_get_ext_d2i hands over a newly allocated list, so this deleter releases the list with its
// entries on each return path.
struct NamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

} // namespace

// The result is used as the address length in bytes, positive only for a numeric address. The
// buffer needs room for 16 bytes; a null one asks only whether the text is an address.
int Engine::ipLiteral(const std::string& text, unsigned char* out) {
    unsigned char scratch[16];
    std::string literal = text;
    // URL brackets come off first: "[::1]" is parsed as "::1", while a bare "[]" stays as it is.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    return platform::numericAddress(literal, out != nullptr ? out : scratch);
}

bool Engine::hostmatch(const std::string& host, const std::string& pattern) const {
    if (host.empty() || pattern.empty()) return false;
    const size_t star = pattern.find('*');
    const size_t dot = pattern.find('.');
    // A wildcard only counts inside the left-most label of a pattern that is not an IDNA label.
    const bool literal = star == std::string::npos || dot == std::string::npos || dot < star ||
                         (pattern.size() >= 4 && sameText(pattern.data(), "xn--", 4));
    if (literal) return sameText(host, pattern);
    const size_t hostDot = host.find('.');
    if (hostDot == std::string::npos) return false;
    // The wildcard never spans a dot and stands for at least one byte.
    if (!sameText(pattern.substr(dot), host.substr(hostDot)) || hostDot < dot) return false;
    const size_t suffix = dot - star - 1;
    // The bytes before the star must open the host's first label and those after it must close it.
    // For "a*z.example.com" and "abcz.example.com", star is 1, dot 3, hostDot 4 and suffix 1: 'a'
    // and 'z' agree and the star covers "bc".
    return sameText(host.data(), pattern.data(), star) &&
           sameText(host.data() + hostDot - suffix, pattern.data() + star + 1, suffix);
}

bool Engine::certHostcheck(const std::string& host, const std::string& pattern) const {
    if (host.empty() || pattern.empty()) return false;
    return host == pattern || hostmatch(host, pattern);
}

bool Engine::rawEqual(const std::string& a, const std::string& b) const { return !a.empty() && !b.empty() && a == b; }

// True when the first n bytes agree, case included. Each side is cut at its own end: "abc" and
// "abcd" agree for n = 3 but not for n = 4.
bool Engine::rawNequal(const std::string& a, const std::string& b, size_t n) const {
    if (a.empty() || b.empty()) return false;
    return a.compare(0, n, b, 0, n) == 0;
}

Engine::validate_t Engine::validateHostname(const std::string& host, const X509* certificate) const {
    if (host.empty() || certificate == nullptr) return validate_t::ERROR;
    const validate_t result = matchSubjectName(host, certificate);
    // The common name is a fallback for NO_SAN_PRESENT alone; alternative names that were read but
    // did not match settle the answer.
    return result == validate_t::NO_SAN_PRESENT ? matchesCommonName(host, certificate) : result;
}

Engine::validate_t Engine::matchSubjectName(const std::string& host, const X509* certificate) const {
    if (host.empty() || certificate == nullptr) return validate_t::MATCH_NOT_FOUND;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return validate_t::NO_SAN_PRESENT;
    unsigned char address[16];
    const int addressLength = ipLiteral(host, address);
    const int count = sk_GENERAL_NAME_num(names.get());
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        // An IP host meets IP addresses only: a DNS name spelling the same text does not count.
        if (addressLength > 0) {
            if (name->type != GEN_IPADD) continue;
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            // Lengths go first: a 4-byte IPv4 entry cannot equal a 16-byte IPv6 address, and
            // memcmp stays inside the entry.
            if (ASN1_STRING_length(ip) == addressLength &&
                std::memcmp(ASN1_STRING_get0_data(ip), address, static_cast<size_t>(addressLength)) == 0)
                return validate_t::MATCH_FOUND;
            continue;
        }
        if (name->type != GEN_DNS) continue;
        std::string text;
        // One malformed DNS name ends the search, even if a later entry would match.
        if (!certificateText(name->d.dNSName, text)) return validate_t::MALFORMED_CERTIFICATE;
        if (!text.empty() && hostmatch(host, text)) return validate_t::MATCH_FOUND;
    }
    return validate_t::MATCH_NOT_FOUND;
}

Engine::validate_t Engine::matchesCommonName(const std::string& host, const X509* certificate) const {
    if (host.empty() || certificate == nullptr) return validate_t::MATCH_NOT_FOUND;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // Starting from -1 finds the first common name; further ones are not tried.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return validate_t::ERROR;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    const ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr) return validate_t::ERROR;
    std::string text;
    if (!certificateText(data, text)) return validate_t::MALFORMED_CERTIFICATE;
    if (text.empty()) return validate_t::MATCH_NOT_FOUND;
    return hostmatch(host, text) ? validate_t::MATCH_FOUND : validate_t::MATCH_NOT_FOUND;
}

} // namespace qel
