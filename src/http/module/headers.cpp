// State questions, parts of the message, header sets, HTTP/2 fields, trailers and mapping.
#include "http/http.hpp"
#include "http/web/text.hpp"
#include "net/net.hpp"
#include "sys/framework.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

namespace qel {

namespace {

// When header2 reads an https :scheme, a missing or default plain port moves to its TLS partner,
// 80 to 443 and 3128 to 3129. Another port, such as 8080, is left as it was given.
constexpr uint32_t HTTP_PORT = 80;
constexpr uint32_t HTTPS_PORT = 443;
constexpr uint32_t PROXY_PORT = 3128;
constexpr uint32_t PROXY_TLS_PORT = 3129;

// Redirects after which the next request goes to the Location.
constexpr uint32_t RELOCATING[] = {201, 301, 302, 303, 307, 308};

// Names go into blocked through this function and are looked up and erased through it too, so
// "Accept" and "accept" are one entry.
std::string lowered(const std::string& text) { return web::lower(text.data(), text.size()); }

} // namespace

// GOOD, BROKEN and HANDSHAKE compare with the stored state, END asks about that group as a whole,
// and ALIVE is worked out afresh from the headers at each call.
bool Http::is(state_t asked) const {
    switch (asked) {
    case state_t::END:
        return stateValue == state_t::GOOD || stateValue == state_t::BROKEN || stateValue == state_t::HANDSHAKE;
    case state_t::GOOD:
    case state_t::BROKEN:
    case state_t::HANDSHAKE:
        return stateValue == asked;
    case state_t::TRAILERS:
        return acceptsTrailers;
    case state_t::ALIVE: {
        // With no identity set the connection counts as alive and the headers are not looked at.
        if (identityValue == identity_t::NONE) return true;
        if (identityValue == identity_t::PROXY) {
            // A proxy may answer in either header; HTTP/1.0 closes unless it says otherwise.
            for (const char* name : {"proxy-connection", "connection"}) {
                // Order matters: proxy-connection is asked first and its word is final, so
                // "Proxy-Connection: keep-alive" wins over "Connection: close". A header with
                // neither word passes the question on to the next one.
                if (!web.isHeader(name)) continue;
                const std::string& value = web.header(name);
                if (fmk->exists("close", value)) return false;
                if (fmk->exists("keep-alive", value)) return true;
            }
            // Neither header settled it. A record without a status code yet counts as alive; after
            // that the version decides, so 1.1 stays open and 1.0 closes.
            return web.response().code == 0 || web.response().version > 1.0;
        }
        const char* name = "connection";
        // Outside a proxy the connection lasts unless the header holds "close"; a missing header
        // means alive, whatever the version.
        if (!web.isHeader(name)) return true;
        return !fmk->exists("close", web.header(name));
    }
    default:
        return false;
    }
}

bool Http::is(suite_t part, const std::string& name) const {
    if (name.empty()) return false;
    switch (part) {
    case suite_t::BLACKLIST:
        return blocked.contains(lowered(name));
    case suite_t::HEADER:
        return web.isHeader(name);
    case suite_t::STANDARD:
        return web.isStandard(name);
    default:
        return false;
    }
}

// Const, yet it changes blocked and the stored headers. Parts other than BLACKLIST and HEADER are
// ignored.
void Http::rm(suite_t part, const std::string& name) const {
    if (name.empty()) return;
    if (part == suite_t::BLACKLIST)
        blocked.erase(lowered(name));
    else if (part == suite_t::HEADER)
        web.delHeader(name);
}

bool Http::empty(suite_t part) const {
    switch (part) {
    case suite_t::BODY:
        return web.body().empty();
    case suite_t::BLACKLIST:
        return blocked.empty();
    case suite_t::HEADER:
        return web.headers().empty();
    // STANDARD stands for the three parts together: body, blacklist and headers must all be empty.
    case suite_t::STANDARD:
        return web.body().empty() && blocked.empty() && web.headers().empty();
    default:
        return false;
    }
}

// The flags go with the part they describe. cryptedFlag and appliedCodec tell what was done to the
// bytes of the body, and left set they could make a later head announce an encryption or coding
// that a new body does not have.
void Http::clear(suite_t part) {
    if (part == suite_t::BODY) {
        web.clearBody();
        cryptedFlag = false;
        appliedCodec = compressor_t::NONE;
    } else if (part == suite_t::HEADER) {
        chunked = false;
        web.clearHeaders();
    }
}

// Drops the message together with queued trailers and the blacklist, but leaves stateValue,
// verdict and chosen alone; reset() deals with those.
void Http::clear() {
    web.clear();
    waiting.clear();
    blocked.clear();
    cryptedFlag = false;
    chunked = false;
    appliedCodec = compressor_t::NONE;
}

// Returns state and verdict to NONE while queued trailers and the blacklist stay. A server keeps
// chosen as well.
void Http::reset() {
    web.reset();
    stateValue = state_t::NONE;
    verdict = status_t::NONE;
    // The coding an answer came in is that answer's: a request is coded only as its caller asks.
    if (web.hid() == Web::hid_t::CLIENT) chosen = compressor_t::NONE;
}

// After the new set is handed over, a server whose peer takes trailers adds one Trailer header for
// every queued name, so trailers queued earlier are still announced.
void Http::headers(const Web::headers_t& entries) {
    web.headers(entries);
    if (web.hid() != Web::hid_t::SERVER || !acceptsTrailers) return;
    for (const auto& [name, value] : waiting)
        web.header("Trailer", fmk->transform(name, Framework::transform_t::SMART));
}

// Applies one HTTP/2 field. A pseudo-header changes the request or response record, or the
// protocol state, instead of becoming a plain header. A std::exception thrown on the way ends here
// as an ERROR callback and a log line, so headers2 goes on with the next field.
void Http::header2(const std::string& name, const std::string& value) {
    try {
        // Most fields of a block are regular ones: only a pseudo-header is looked at.
        if (name.empty() || name.front() != ':') return web.header(name, value);
        if (web::iequals(name, ":method")) {
            // The record is copied, changed and stored back, so what earlier pseudo-headers put
            // into it is kept.
            Web::Request record = web.request();
            record.version = 2.0;
            for (int at = 1; at <= static_cast<int>(Web::method_t::CONNECT); ++at) {
                // The index is cast straight to method_t, so the words must stand in the order of
                // that enum and reach up to CONNECT. "POST" matches at 4 and becomes method 4; a
                // word not in the list leaves the method unchanged.
                static const char* WORDS[] = {"",     "GET",   "PUT",   "DELETE",  "POST",
                                              "HEAD", "PATCH", "TRACE", "OPTIONS", "CONNECT"};
                if (web::iequals(value, WORDS[at])) record.method = static_cast<Web::method_t>(at);
            }
            web.request(std::move(record));
        } else if (web::iequals(name, ":path")) {
            Web::Request record = web.request();
            uri.create(record.url, uri.parse(value));
            web.request(std::move(record));
        } else if (web::iequals(name, ":protocol")) {
            if (web.hid() == Web::hid_t::CLIENT) {
                if (log != nullptr)
                    log->print("Client cannot support header [%s=%s]", Log::flag_t::WARNING, name.c_str(),
                               value.c_str());
            } else if (web.hid() == Web::hid_t::SERVER) {
                web.upgrade(value);
                // Only an HTTP identity turns into WEBSOCKET, so a proxy stays a proxy whatever
                // protocol is asked for.
                if (identityValue == identity_t::HTTP && web::iequals(value, "websocket"))
                    identityValue = identity_t::WEBSOCKET;
            }
        } else if (web::iequals(name, ":scheme")) {
            Web::Request record = web.request();
            record.url.scheme = value;
            if (web::iequals(value, "https")) {
                // Port 80 is treated like no port because :authority fills in 80 when none is
                // known. This lets :scheme come after :authority and still end at 443.
                if (record.url.port == 0 || record.url.port == HTTP_PORT)
                    record.url.port = HTTPS_PORT;
                else if (record.url.port == PROXY_PORT)
                    record.url.port = PROXY_TLS_PORT;
            }
            web.request(std::move(record));
        } else if (web::iequals(name, ":authority")) {
            // The authority is also kept as a Host header, so code that looks for Host finds it in
            // an HTTP/2 request too.
            if (!value.empty()) web.header("host", value);
            Web::Request record = web.request();
            URI::URL& url = record.url;
            url.host = value;
            // The defaults go in only while scheme or port is unknown. If ":scheme: https" came
            // first, the URL already holds https and 443, and both survive.
            if (url.scheme.empty() || url.port == 0) {
                url.scheme = "http";
                url.port = HTTP_PORT;
            }
            // The last colon is the one that may start a port. "example.org:8443" splits into host
            // "example.org" and port 8443, while "[::1]" stays whole because "1]" is not a number.
            const size_t colon = value.rfind(':');
            if (colon != std::string::npos && fmk->is(value.substr(colon + 1), Framework::check_t::NUMBER)) {
                uint32_t port = 0;
                const char* end = value.data() + value.size();
                const auto [last, failed] = std::from_chars(value.data() + colon + 1, end, port);
                if (failed == std::errc() && last == end) {
                    url.port = port;
                    url.host = value.substr(0, colon);
                    if (port == HTTPS_PORT) url.scheme = "https";
                } else {
                    // Digits that do not fit uint32_t, such as 4294967296, leave port 0 and the
                    // host unsplit.
                    url.port = 0;
                }
            }
            // The kind of host decides which fields are filled: an address sets family and ip, a
            // name sets domain in lower case while host keeps its spelling. An unrecognised host
            // leaves these fields as they were.
            Net address(log);
            switch (address.host(url.host)) {
            case Net::type_t::IPV6:
                if (address.parse(url.host, Net::type_t::IPV6)) {
                    url.family = platform::FAMILY_IPV6;
                    url.ip = static_cast<std::string>(address);
                }
                break;
            case Net::type_t::IPV4:
                url.family = platform::FAMILY_IPV4;
                url.ip = url.host;
                break;
            case Net::type_t::DOMAIN:
                url.domain = lowered(url.host);
                break;
            default:
                break;
            }
            web.request(std::move(record));
        } else if (web::iequals(name, ":status")) {
            uint32_t code = 0;
            const char* end = value.data() + value.size();
            const auto [last, failed] = std::from_chars(value.data(), end, code);
            // An empty or non-numeric status is taken as 500. HTTP/2 carries no reason text, so
            // message() supplies it from the code.
            if (value.empty() || failed != std::errc()) code = 500;
            // Every field of the record is set anew.
            web.response(Web::Response(2.0, code, message(code)));
        } else if (!name.empty() && !value.empty()) {
            web.header(name, value);
        }
    } catch (const std::exception& failure) {
        registry.call(ERROR, web.id(), Log::flag_t::CRITICAL, http::error_t::PROTOCOL, std::string(failure.what()));
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, failure.what());
    }
}

void Http::headers2(const list_t& fields) {
    for (const auto& [name, value] : fields) header2(name, value);
}

// Queues a trailer for a server whose peer asked for trailers and announces its name in a Trailer
// header. An empty name or value is ignored, and a client or an unwilling peer gets an error
// instead.
void Http::trailer(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    const std::string shown = "[" + name + "=" + value + "]";
    if (web.hid() == Web::hid_t::CLIENT) {
        return error("Add trailer " + shown + " failed because the client cannot send trailers");
    }
    if (web.hid() != Web::hid_t::SERVER) return;
    if (!acceptsTrailers) {
        return error("It is impossible to add a " + shown +
                     " trailer because the client did not request the transfer of trailers");
    }
    web.header("Trailer", name);
    // The queue holds lowercased names, so "X-Sum" and "x-sum" are the same trailer and the first
    // value is kept.
    const std::string key = lowered(name);
    for (const auto& [present, kept] : waiting)
        if (present == key) return;
    waiting.emplace_back(key, value);
}

// Hands out one trailer line per call, oldest first, and takes it off the queue. An empty buffer
// means there is nothing left to send.
Buffer Http::trailer() const {
    Buffer line(fmk, log);
    if (!acceptsTrailers || waiting.empty()) return line;
    // Copied rather than referenced, because the erase below destroys the queue's first entry.
    const auto [name, value] = waiting.front();
    waiting.erase(waiting.begin());
    std::string text = fmk->transform(name, Framework::transform_t::SMART) + ": " + value + "\r\n";
    // The last line also carries the blank line that ends the trailer section: of two queued
    // trailers, the first ends in one CRLF and the second in two.
    if (waiting.empty()) text += "\r\n";
    line.push(text.data(), text.size());
    return line;
}

// Gives the whole queue at once and empties it, so a second call returns nothing. The names are
// already in lower case, as HTTP/2 requires.
Http::list_t Http::trailers2() const {
    if (!acceptsTrailers || waiting.empty()) return {};
    list_t all(waiting.begin(), waiting.end());
    waiting.clear();
    return all;
}

// Carries this module's settings and headers over to another one. For a request it also prepares
// the next attempt: user agent, digest challenge and redirect target.
void Http::mapping(process_t kind, Http& other) {
    // Cleared first because headers are handed over below only when there are some; otherwise an
    // empty set here would leave the other module's old headers standing.
    other.web.clearHeaders();
    other.web.id(web.id());
    if (chunkSize >= MIN_CHUNK) other.chunkSize = chunkSize;
    other.teFlag = teFlag;
    // Must be set before other.headers() runs, which reads it to decide whether queued trailers
    // are announced.
    other.acceptsTrailers = acceptsTrailers;
    other.chunked = chunked;
    other.stateValue = stateValue;
    other.verdict = verdict;
    other.cryptedFlag = cryptedFlag;
    other.encryptionFlag = encryptionFlag;
    other.appliedCodec = appliedCodec;
    other.chosen = chosen;
    if (&other != this) other.preferred = preferred;
    if (!web.headers().empty()) other.headers(web.headers());
    other.ident(identId, identName, identVersion);
    if (kind != process_t::REQUEST) return;
    other.userAgent(agent);
    const uint32_t code = web.response().code;
    // A 401 brings its challenge in WWW-Authenticate and a 407 in Proxy-Authenticate. The other
    // module's client side takes it over so that its next request can answer it.
    if (clientAuth.type() == Authorization::type_t::DIGEST && (code == 401 || code == 407)) {
        const std::string& challenge = web.header(code == 401 ? "www-authenticate" : "proxy-authenticate");
        if (!challenge.empty()) other.clientAuth.header(challenge);
    }
    const std::string& location = web.header("location");
    // Location counts only with a listed code, so one sent with a 200 is ignored. The URL alone is
    // replaced; method and version come from the request already stored.
    if (!location.empty() && std::find(std::begin(RELOCATING), std::end(RELOCATING), code) != std::end(RELOCATING)) {
        Web::Request record = web.request();
        record.url = uri.parse(location);
        other.web.request(std::move(record));
    }
}

void Http::blacklist(const std::string& name) {
    if (!name.empty()) blocked.insert(lowered(name));
}

void Http::callback(const Callback& other) {
    // ERROR handlers are kept here as well, since header2 reports through registry; web receives
    // the whole callback in either case.
    if (other.is(ERROR)) registry.set(ERROR, other);
    web.callback(other);
}

} // namespace qel
