// The URL record: moves, clearing, emptiness and equality.

#include "net/uri.hpp"

#include <utility>

namespace qel {

// Holds the parts of one URL and moves, resets and compares them. Both move operations leave the
// source's strings, path and parameters empty, while its port, family, slash flag and callback
// keep their values. clear() builds on these moves, whereas blank() and swap() work on the members
// directly.
URI::URL::URL(URL&& other)
    : port(other.port), family(other.family), ip(std::move(other.ip)), host(std::move(other.host)),
      user(std::move(other.user)), pass(std::move(other.pass)), domain(std::move(other.domain)),
      scheme(std::move(other.scheme)), anchor(std::move(other.anchor)), slash(other.slash), path(std::move(other.path)),
      params(std::move(other.params)), extra(other.extra) {
    // A moved-from string or vector is only "valid but unspecified": make the promise plain.
    other.ip.clear(), other.host.clear(), other.user.clear(), other.pass.clear();
    other.domain.clear(), other.scheme.clear(), other.anchor.clear();
    other.path.clear(), other.params.clear();
}

URI::URL& URI::URL::operator=(URL&& other) {
    // Without this test, a move onto itself would reach the clearing lines below and lose its own
    // text.
    if (this == &other) return *this;
    port = other.port;
    family = other.family;
    slash = other.slash;
    ip = std::move(other.ip);
    host = std::move(other.host);
    user = std::move(other.user);
    pass = std::move(other.pass);
    domain = std::move(other.domain);
    scheme = std::move(other.scheme);
    anchor = std::move(other.anchor);
    path = std::move(other.path);
    params = std::move(other.params);
    extra = other.extra;
    other.ip.clear(), other.host.clear(), other.user.clear(), other.pass.clear();
    other.domain.clear(), other.scheme.clear(), other.anchor.clear();
    other.path.clear(), other.params.clear();
    return *this;
}

void URI::URL::clear() {
    // Swapping with fresh members gives the storage back, which clear() alone would keep.
    URL fresh;
    // std::swap runs through the move operations above, and the old contents are destroyed with
    // `fresh`.
    std::swap(*this, fresh);
}

// Resets each field in place without allocating, so a reused record can keep its storage, unlike
// with clear().
void URI::URL::blank() noexcept {
    port = 0;
    family = platform::FAMILY_IPV4;
    ip.clear(), host.clear(), user.clear(), pass.clear();
    domain.clear(), scheme.clear(), anchor.clear();
    slash = false;
    path.clear();
    params.clear();
    extra = nullptr;
}

void URI::URL::swap(URL& other) noexcept {
    std::swap(port, other.port);
    std::swap(family, other.family);
    ip.swap(other.ip), host.swap(other.host), user.swap(other.user), pass.swap(other.pass);
    domain.swap(other.domain), scheme.swap(other.scheme), anchor.swap(other.anchor);
    std::swap(slash, other.slash);
    path.swap(other.path);
    params.swap(other.params);
    extra.swap(other.extra);
}

// Scheme, port, family, slash and callback don't count: a record with only "http" and 80 is empty
// to query() and append().
bool URI::URL::empty() const noexcept {
    return ip.empty() && host.empty() && user.empty() && pass.empty() && domain.empty() && anchor.empty() &&
           path.empty() && params.empty();
}

// The callback is left out, so records that differ only there are equal. The slash counts: "/a"
// and "/a/" differ.
bool URI::URL::operator==(const URL& other) const {
    return port == other.port && family == other.family && slash == other.slash && ip == other.ip &&
           host == other.host && user == other.user && pass == other.pass && domain == other.domain &&
           scheme == other.scheme && anchor == other.anchor && path == other.path && params == other.params;
}

} // namespace qel
