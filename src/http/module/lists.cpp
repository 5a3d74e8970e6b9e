// HTTP/2 header lists: requests, responses, error pages and proxy CONNECT lists.
#include "http/module/writer.hpp"
#include "sys/framework.hpp"

#include <exception>

namespace qel {

namespace {

// Caller fields of a request that HTTP/2 never carries or that the builder writes itself.
const std::unordered_set<std::string> REQUEST_SKIPPED = {"te",
                                                         "host",
                                                         "connection",
                                                         "proxy-connection",
                                                         "content-length",
                                                         "content-encoding",
                                                         "transfer-encoding",
                                                         "x-qel-encryption"};
// Compared with lower-case names. Content-encoding is not in this set because responseList judges
// it by status and value. The connection fields that reject2 stores are kept out of a server's
// list through it.
const std::unordered_set<std::string> RESPONSE_SKIPPED = {"connection", "proxy-connection", "content-length",
                                                          "transfer-encoding", "x-qel-encryption"};
// Copied only on a status with a body.
const std::unordered_set<std::string> RESPONSE_PLAIN = {"date", "content-type", "www-authenticate",
                                                        "proxy-authenticate"};

// The fields a request list may gain besides the caller's: four pseudo-headers, accept,
// accept-language, accept-encoding, user-agent, the credential, te, date, x-qel-encryption and
// content-encoding.
constexpr size_t OWN_REQUEST_FIELDS = 13;

// The empty test comes first because front() on an empty string is undefined.
bool pseudo(const std::string& name) { return !name.empty() && name.front() == ':'; }

// The skip sets hold lower-case names and are searched by exact match, so a caller's name has to
// pass through here first.
std::string lowered(const std::string& text) { return web::lower(text.data(), text.size()); }

} // namespace

// Works on the module's own state through a const reference: besides adding fields it codes the
// stored body and sets chunked. Pass true for `dated` when the list already holds a date.
void Http::Writer::bodyFields(bool dated) {
    const Http& m = module;
    const std::string cipherText = std::to_string(static_cast<unsigned>(m.cipher));
    if (!dated) add("date", m.date(0));
    // With no body to code yet, the fields announce the configured codings, encryptionFlag and
    // chosen. With a body they report what was really applied, cryptedFlag and appliedCodec.
    if (m.web.body().empty()) {
        m.chunked = m.encryptionFlag || m.chosen != compressor_t::NONE;
        if (m.encryptionFlag) add("x-qel-encryption", cipherText);
        if (m.chosen != compressor_t::NONE) add("content-encoding", token(m.chosen));
        return;
    }
    // Compression goes first because encrypted bytes hardly compress. Both calls must precede the
    // fields below, which pass the blacklist: the body is already coded, and a receiver could not
    // read it without them.
    m.compress();
    m.encrypt();
    m.chunked = m.cryptedFlag || m.appliedCodec != compressor_t::NONE;
    if (m.cryptedFlag) add("x-qel-encryption", cipherText, true);
    if (m.appliedCodec != compressor_t::NONE) add("content-encoding", token(m.appliedCodec), true);
}

Http::list_t Http::process2(process_t kind, const Web::Provider& record) const { return process2(kind, record, {}); }

// The casts below trust `kind`, so it has to match the real type of `record`. An exception is
// reported through failure() and ends in an empty list. Only a request uses `storage`.
Http::list_t Http::process2(process_t kind, const Web::Provider& record, list_t&& storage) const {
    try {
        if (kind == process_t::REQUEST)
            return requestList(static_cast<const Web::Request&>(record), std::move(storage));
        if (kind == process_t::RESPONSE) return responseList(static_cast<const Web::Response&>(record));
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return {};
}

// Writes the pseudo-headers first, then splits by role: only a client goes on to defaults,
// credential and body codings. An empty URL or an unknown method gives an empty list.
Http::list_t Http::requestList(const Web::Request& record, list_t&& storage) const {
    const URI::URL& url = record.url;
    const auto method = static_cast<size_t>(record.method);
    // The method is an index into METHOD_WORDS: entry 0 is the empty word and there are ten
    // entries, so 1 to 9 pass.
    if (url.empty() || method == 0 || method >= std::size(http::METHOD_WORDS)) return {};
    const bool connect = record.method == Web::method_t::CONNECT;
    bool extended = false;
    // A caller's :protocol turns a CONNECT into the extended form, which carries a scheme and a
    // path as well. For other methods the result changes nothing.
    for (const auto& [name, value] : web.headers()) extended = extended || web::iequals(name, ":protocol");
    // A plain CONNECT names only the method and the authority.
    const bool located = !connect || extended;
    Writer out(*this, true, std::move(storage));
    // The caller's fields and as many as this builder writes: the list grows only once.
    out.fields.reserve(web.headers().size() + OWN_REQUEST_FIELDS);
    out.own(":method", http::METHOD_WORDS[method], true);
    // The target's own: a plain one reached through an HTTP/2 proxy is "http".
    const bool plain = web::iequals(url.scheme, "http") || web::iequals(url.scheme, "ws");
    if (located) out.own(":scheme", plain ? "http" : "https", true);
    // A CONNECT names its port even when it is the default: host example.org with https and 443
    // gives "example.org:443", while a GET gives "example.org" unless preciseFlag is set.
    out.add(":authority", authority(url, preciseFlag || connect), true);
    const std::string path = located ? target(url) : std::string();
    if (located) out.add(":path", path, true);
    // HTTP/2 wants every pseudo-header ahead of the ordinary fields, so the caller's own are
    // copied now and the rest in a later pass.
    for (const auto& [name, value] : web.headers())
        if (pseudo(name)) out.add(name, value, true);

    // A server role passes the remaining caller fields on past the blacklist, and any other role
    // stops at the pseudo-headers. Neither reaches the credential or the body.
    if (web.hid() != Web::hid_t::CLIENT) {
        if (web.hid() == Web::hid_t::SERVER)
            for (const auto& [name, value] : web.headers())
                if (!pseudo(name)) out.add(name, value, true);
        return out.result();
    }
    // A sender may build its record in the module's own.
    if (&record != &web.request()) web.request(record);
    web.asked(record.method);
    // Handed over before auth() is asked for the credential below. It is the same text as :path,
    // or host and port for a CONNECT, the extended one included.
    clientAuth.uri(connect ? authority(url, true) : path);

    // Has to run before the gave() tests. It also records names that the copy loop skips, which is
    // how a caller's te is noticed further down.
    out.inspect();
    for (const auto& [name, value] : web.headers())
        if (!pseudo(name) && !REQUEST_SKIPPED.contains(lowered(name))) out.add(name, value);
    // These defaults step back when the caller gave the field, and own() still applies the
    // blacklist to them.
    if (!out.gave("accept") && !connect) out.own("accept", http::ACCEPT);
    if (!out.gave("accept-language") && !connect) out.own("accept-language", "*");
    if (!out.gave("accept-encoding") && !connect) {
        const std::string offered = offers();
        if (!offered.empty()) out.own("accept-encoding", offered);
    }
    if (!out.gave("user-agent") && !out.blocked("user-agent")) {
        // The replacement is stored in `agent`, so later requests find it ready.
        if (web::iequals(agent, BROWSER_AGENT)) agent = ident(process_t::REQUEST);
        out.add("user-agent", agent);
    }
    const bool proxying = identityValue == identity_t::PROXY;
    const char* credential = proxying ? "proxy-authorization" : "authorization";
    // Asking the blacklist first avoids computing a credential that would then be dropped.
    if (!out.gave(credential) && !out.blocked(credential)) {
        const std::string value = clientAuth.auth(lowered(http::METHOD_WORDS[method]));
        if (!value.empty()) out.add(credential, value);
    }
    // The caller's te was not copied; its presence is answered with "trailers", the one value
    // HTTP/2 allows there.
    if (out.gave("te")) out.own("te", "trailers");

    if (carries(record.method)) {
        out.bodyFields(false);
    } else {
        chunked = encryptionFlag && !out.blocked("x-qel-encryption");
        if (chunked) out.add("x-qel-encryption", std::to_string(static_cast<unsigned>(cipher)));
        // The caller's content-encoding was skipped in the copy loop. Its presence only asks for
        // the chosen codec to be named, and with NONE the field stays out.
        if (out.gave("content-encoding") && !out.blocked("content-encoding")) {
            if (chosen != compressor_t::NONE) out.add("content-encoding", token(chosen));
            chunked = chosen != compressor_t::NONE;
        }
        dropBody();
    }
    return out.result();
}

// Works on a copy so that a missing message can be filled in. A code such as 418, which the table
// lacks, gives an empty list unless the caller supplied a message.
Http::list_t Http::responseList(const Web::Response& given) const {
    Web::Response record = given;
    if (record.message.empty()) record.message = message(record.code);
    if (record.message.empty()) return {};
    const uint32_t code = record.code;
    Writer out(*this, true);
    out.add(":status", std::to_string(code), true);
    // Only a server completes the response. A client role copies the stored headers unfiltered,
    // and any other role sends just :status.
    if (web.hid() != Web::hid_t::SERVER) {
        if (web.hid() == Web::hid_t::CLIENT)
            for (const auto& [name, value] : web.headers()) out.add(name, value, true);
        return out.result();
    }
    web.response(record);

    // Narrower than bodiless() below: a 304 or an answer to HEAD has no body either, yet keeps
    // fields such as content-type that describe the resource.
    const bool noBody = code < 200 || code == 204;
    out.inspect();
    for (const auto& [name, value] : web.headers()) {
        const std::string key = lowered(name);
        if (RESPONSE_SKIPPED.contains(key) || (noBody && RESPONSE_PLAIN.contains(key))) continue;
        // "identity" means no coding, so naming it is pointless. The value is trimmed and compared
        // without case, so " Identity " is dropped too.
        if (key == "content-encoding" && (noBody || web::iequals(web::trimmed(value), "identity"))) continue;
        out.add(name, value);
    }
    if (!out.gave("server")) out.add("server", identName);
    if (!out.gave("x-powered-by")) out.add("x-powered-by", identId + "/" + identVersion);
    // An empty challenge adds no field, and a caller's own challenge takes precedence.
    if ((code == 401 && !out.gave("www-authenticate")) || (code == 407 && !out.gave("proxy-authenticate"))) {
        const std::string challenge = static_cast<std::string>(serverAuth);
        if (!challenge.empty()) out.add(code == 401 ? "www-authenticate" : "proxy-authenticate", challenge);
    }
    bool dated = out.gave("date");
    // A WebSocket answer may be bodiless, such as a 101, and would return below before bodyFields
    // could write the date.
    if (identityValue == identity_t::WEBSOCKET && !dated) dated = out.add("date", date(0));
    // The caller has declared the body's coding, so it must not be compressed again. A skipped
    // "identity" counts as well, because gave() looks at the caller's names and not at the list.
    if (out.gave("content-encoding")) chosen = compressor_t::NONE;
    if (bodiless(code)) {
        dropBody();
        return out.result();
    }
    // Ordinary HTTP gets a default type for any status that reaches this point, other identities
    // only for errors: a proxy's 200 stays without one, its 502 gets text/html.
    if (!out.gave("content-type") && (identityValue == identity_t::HTTP || code >= 400))
        out.add("content-type", "text/html");
    out.bodyFields(dated);
    return out.result();
}

// Replaces the stored headers with a small fixed set, supplies an error page where the body is
// empty, and lets responseList build the list. A code without any message returns before the
// stored headers are touched.
Http::list_t Http::reject2(const Web::Response& given) const {
    try {
        Web::Response record = given;
        if (record.message.empty()) record.message = message(record.code);
        if (record.message.empty()) return {};
        web.clearHeaders();
        // After 401 and 407 the client is expected to repeat the request with a credential, so the
        // connection is marked to stay open.
        if (record.code == 401) {
            web.header("connection", "keep-alive");
        } else if (record.code == 407) {
            web.header("connection", "keep-alive");
            web.header("proxy-connection", "keep-alive");
        } else if (identityValue == identity_t::WEBSOCKET || identityValue == identity_t::HTTP) {
            web.header("connection", "close");
        } else if (identityValue == identity_t::PROXY) {
            web.header("connection", "close");
            web.header("proxy-connection", "close");
        }
        web.header("Content-type", "text/html; charset=utf-8");
        if (record.code >= 200 && record.code != 204 && record.code != 304 && web.body().empty()) {
            // The page is plain text, so marks left from an earlier body must go before bodyFields
            // codes it.
            cryptedFlag = false;
            appliedCodec = compressor_t::NONE;
            const std::string text = page(record);
            web.body(text.data(), text.size());
        }
        web.response(record);
        return process2(process_t::RESPONSE, record);
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return {};
}

// Needs a host, a port and the CONNECT method, otherwise the list is empty.
Http::list_t Http::proxy2(const Web::Request& record) const {
    try {
        if (record.url.host.empty() || record.url.port == 0 || record.method != Web::method_t::CONNECT) return {};
        // requestList writes no accept defaults for a CONNECT. The blacklist also stops the
        // caller's own accept fields when a client copies them.
        for (const char* name : {"accept", "accept-language", "accept-encoding"}) blocked.insert(name);
        clientAuth.uri(authority(record.url, true));
        web.request(record);
        return process2(process_t::REQUEST, record);
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return {};
}

} // namespace qel
