// The request record every client queues, and the bookkeeping of its redirects: where the exchange
// started, and what a redirect to another origin takes off it.
#include "client/web.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qel::client {

namespace {

// Header names ending so carry a service key.
constexpr std::string_view KEY_SUFFIX = "api-key";

} // namespace

// A growing std::vector moves its elements instead of copying them when this constructor is
// noexcept. The id, agent and method are plain copies and stay readable in the source.
Web::Request::Request(Request&& other) noexcept
    : id(other.id), agent(other.agent), url(std::move(other.url)), method(other.method),
      entity(std::move(other.entity)), compressors(std::move(other.compressors)), headers(std::move(other.headers)) {
    // The standard leaves a moved-from container valid but unspecified, so both are emptied
    // explicitly.
    other.compressors.clear();
    other.headers.clear();
}

Web::Request& Web::Request::operator=(Request&& other) {
    // Without this check, assigning a request to itself would reach the two clear() calls below
    // and lose its own compressors and headers.
    if (this == &other) return *this;
    id = other.id;
    agent = other.agent;
    url = std::move(other.url);
    method = other.method;
    entity = std::move(other.entity);
    compressors = std::move(other.compressors);
    headers = std::move(other.headers);
    other.compressors.clear();
    other.headers.clear();
    return *this;
}

bool Web::Request::operator==(const Request& other) const {
    if (id != other.id || agent != other.agent || method != other.method || !(url == other.url) ||
        compressors != other.compressors || headers.size() != other.headers.size())
        return false;
    // The sizes must match first: std::equal gets no end for the second range and would read past
    // a shorter entity. Two empty entities are equal without touching data().
    if (entity.size() != other.entity.size() ||
        (entity.size() != 0 && !std::equal(entity.data(), entity.data() + entity.size(), other.entity.data())))
        return false;
    // Headers are looked up by name, so the iteration order of the two requests does not matter.
    for (const auto& [name, value] : headers) {
        const auto found = other.headers.find(name);
        if (found == other.headers.end() || found->second != value) return false;
    }
    return true;
}

qel::Web::headers_t Web::list(const headers_t& headers) { return qel::Web::headers_t(headers.begin(), headers.end()); }

Web::headers_t Web::map(const qel::Web::headers_t& headers) { return headers_t(headers.begin(), headers.end()); }

bool Web::sameOrigin(const URI::URL& url, const URI::URL& reference) const {
    // Port 0 means the URL named none and takes its scheme's default: https with port 0 and https
    // with port 443 are the same origin, while http with port 0 counts as 80.
    const auto port = [this](const URI::URL& of) -> uint32_t {
        if (of.port != 0) return of.port;
        return fmk->compare(of.scheme, "https") || fmk->compare(of.scheme, "wss") ? 443 : 80;
    };
    return port(url) == port(reference) && fmk->compare(url.host, reference.host) &&
           fmk->compare(url.scheme, reference.scheme);
}

void Web::redirected(Request& request, const URI::URL& from, const URI::URL& to) {
    const auto [code, reason] = answered();
    if (code != 0 && log != nullptr && config().verbose) {
        // The log gets a copy without user and password; the real target keeps them for the
        // connection.
        URI::URL shown = to;
        shown.user.clear();
        shown.pass.clear();
        log->print("Redirect: %u %s → %s", Log::flag_t::INFO, code, reason.c_str(), uri.url(shown).c_str());
    }
    // Only the first redirect sets the origin, so later hops are compared with where the exchange
    // began, not with the previous hop.
    if (!originCaptured) {
        originUrl = from;
        originCaptured = true;
    }
    // Recomputed on each hop: going from A to B and back to A ends with originLeft false, but the
    // headers erased at B are not put back here.
    originLeft = !sameOrigin(to, originUrl);
    if (originLeft) dropCredentials(request.headers);
}

// Works out the target from the location while scheme.url stays as it is; retarget() instead
// expects scheme.url to hold the new target already, with the old one passed in.
void Web::follow(Request& request, const URI::URL& location) {
    const URI::URL from = scheme.url;
    uri.combine(request.url, location);
    URI::URL to = scheme.url;
    uri.combine(to, request.url);
    redirected(request, from, to);
}

void Web::retarget(Request& request, const URI::URL& from, uint32_t code) {
    request.url = scheme.url;
    redirected(request, from, scheme.url);
    toGet(request, code);
}

void Web::toGet(Request& request, uint32_t code) {
    // Only 201 and 303 turn the request into a GET without an entity; after a 302 or 307, for
    // example, a POST keeps its method and body.
    if ((code != 201 && code != 303) || request.method == qel::Web::method_t::GET) return;
    request.method = qel::Web::method_t::GET;
    request.entity.clear();
}

void Web::dropCredentials(headers_t& headers) const {
    for (auto it = headers.begin(); it != headers.end();) {
        const std::string& name = it->first;
        const bool secret = fmk->compare(name, "authorization") || fmk->compare(name, "cookie") ||
                            (name.size() >= KEY_SUFFIX.size() &&
                             fmk->compare(name.substr(name.size() - KEY_SUFFIX.size()), std::string(KEY_SUFFIX)));
        // erase() returns the following element, as the erased iterator and the name reference are
        // no longer valid.
        it = secret ? headers.erase(it) : std::next(it);
    }
}

} // namespace qel::client
