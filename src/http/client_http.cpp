// The client's verdict on a response: accept, follow a redirect, answer a challenge or fail.
#include "http/client_http.hpp"
#include "http/web/text.hpp"

namespace qel::client {

namespace {

// Turns the status code of a response into a verdict and prepares the next request when that
// verdict is RETRY. A redirect rewrites the request record held by the parser, while a challenge
// is read into clientAuth, from which the next Authorization value is built. Judging has side
// effects, such as counting challenges, so status() should run once for each response.
constexpr uint8_t STALE_RETRIES = 2; // further answers while the server says the nonce was stale

// Default ports by scheme, for comparing origins.
uint32_t port(const URI::URL& url) {
    if (url.port != 0) return url.port;
    return url.scheme == "https" || url.scheme == "wss" ? 443 : 80;
}

bool sameOrigin(const URI::URL& first, const URI::URL& second) {
    return web::iequals(first.scheme, second.scheme) && web::iequals(first.host, second.host) &&
           port(first) == port(second);
}

} // namespace

Http::Http(const Framework* fmk, const Log* log) : qel::Http(fmk, log) {
    identity(identity_t::HTTP);
    web.hid(Web::hid_t::CLIENT);
}

void Http::user(const std::string& login, const std::string& password) {
    if (login.empty() || password.empty()) return;
    clientAuth.user(login);
    clientAuth.pass(password);
    // New credentials have not been refused yet, so the next challenge may be answered again.
    challenged = 0;
}

qel::Http::status_t Http::status() {
    const uint32_t code = web.response().code;
    if (code == 401) return challenge("www-authenticate");
    if (code == 407) return challenge("proxy-authenticate");
    // A response other than 401 or 407 ends the run, so only consecutive challenges add up.
    challenged = 0;
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) return redirect();
    // An upgrade nobody asked for is a fault here; WebSocket judges its own.
    if ((code >= 200 && code <= 206)) return status_t::GOOD;
    return status_t::FAULT;
}

qel::Http::status_t Http::redirect() {
    const std::string& location = web.header("location");
    if (location.empty()) return status_t::FAULT;
    // Works on a copy, because located() still resolves against the old URL in the parser's
    // record; the new record is stored last.
    Web::Request record = web.request();
    URI::URL next = located(location);
    elsewhere = !sameOrigin(record.url, next);
    if (elsewhere) clientAuth.forget();
    record.url = std::move(next);
    // The other redirect codes keep the method and body as they are.
    if (web.response().code == 303) {
        record.method = Web::method_t::GET;
        dropBody();
    }
    web.request(std::move(record));
    return status_t::RETRY;
}

URI::URL Http::located(const std::string& location) const {
    const URI::URL& base = web.request().url;
    // A scheme before the first '/', '?' or '#' makes the Location absolute.
    const size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?#") && colon > 0 &&
        location.compare(colon, 3, "://") == 0)
        return uri.parse(location);
    if (location.starts_with("//")) return uri.parse(base.scheme + ":" + location);
    std::string path = location;
    if (location.starts_with("?") || location.starts_with("#")) {
        // Only the query or fragment is replaced, so the whole path is kept with its trailing
        // slash, if it had one.
        path = uri.joinPath(base.path, '/') + (base.slash && !base.path.empty() ? "/" : "") + location;
    } else if (!location.starts_with("/")) {
        // Relative to the request's directory.
        std::string directory = uri.joinPath(base.path, '/');
        // With "/a/b" the last segment goes, leaving "/a/", so "c" resolves to "/a/c". With
        // base.slash set, "b" is itself the directory and the result is "/a/b/c".
        if (!base.slash && !base.path.empty()) directory.erase(directory.rfind('/') + 1);
        if (!directory.ends_with("/")) directory += '/';
        path = directory + location;
    }
    return uri.parse(uri.origin(base) + path);
}

qel::Http::status_t Http::challenge(const char* header) {
    std::vector<std::string> offered;
    for (const auto& [name, value] : web.headers())
        if (web::iequals(name, header) && !value.empty()) offered.push_back(value);
    const std::string chosen = clientAuth.choose(offered);
    if (chosen.empty()) return status_t::FAULT;
    // Has to precede the stale() test, since header() sets that flag from this very challenge.
    clientAuth.header(chosen);
    // The count is tested before it is raised: 0 always retries, 1 and 2 retry only on a stale
    // nonce, and 3 fails.
    const bool retry = challenged == 0 || (clientAuth.stale() && challenged <= STALE_RETRIES);
    ++challenged;
    return retry ? status_t::RETRY : status_t::FAULT;
}

} // namespace qel::client
