// HTTP/1.1 heads: requests, responses, error pages and proxy CONNECT heads.
#include "http/module/writer.hpp"
#include "sys/framework.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

namespace qel {

namespace {

using copy_t = Http::Writer::copy_t;

// Caller headers of a request the head builder looks at.
const std::unordered_map<std::string, copy_t>& requestNames() {
    // Built once, on first use. NONE marks headers requestHead does not copy because it works them
    // out itself. Keys must be in lower case, since names are lowered before the lookup.
    static const std::unordered_map<std::string, copy_t> table = {
        {"te", copy_t::NONE},
        {"host", copy_t::PLAIN},
        {"connection", copy_t::NONE},
        {"proxy-connection", copy_t::NONE},
        {"content-length", copy_t::NONE},
        {"content-encoding", copy_t::NONE},
        {"transfer-encoding", copy_t::NONE},
        {"x-qel-encryption", copy_t::NONE},
    };
    return table;
}

// Caller headers of a response the head builder looks at.
const std::unordered_map<std::string, copy_t>& responseNames() {
    // PLAIN headers are copied unless the status is 1xx or 204. CODING adds a further test on the
    // value: "identity" is not sent.
    static const std::unordered_map<std::string, copy_t> table = {
        {"date", copy_t::PLAIN},
        {"content-type", copy_t::PLAIN},
        {"content-length", copy_t::NONE},
        {"content-encoding", copy_t::CODING},
        {"transfer-encoding", copy_t::NONE},
        {"x-qel-encryption", copy_t::NONE},
        {"www-authenticate", copy_t::PLAIN},
        {"proxy-authenticate", copy_t::PLAIN},
    };
    return table;
}

// An unlisted name is ALWAYS, so unknown caller headers pass through. A header the builder starts
// to write itself needs an entry in the table, or it could be sent twice.
copy_t rule(const std::unordered_map<std::string, copy_t>& table, const std::string& name) {
    const auto found = table.find(name);
    return found == table.end() ? copy_t::ALWAYS : found->second;
}

// The version as the parser reads it back: major digit, full stop, minor digit.
std::string version(double value) {
    // Rounded rather than cut off, because a double such as 1.1 is not exact: 1.1 gives 11 and
    // then "1.1", 2.0 gives 20 and then "2.0".
    const long tenths = std::lround(value * 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The name as it may be logged: anything but a token character shown as '?'.
std::string shown(std::string_view name) {
    // Cut to 64 characters to keep the log line short. The colon is spared so that pseudo-header
    // names stay readable.
    std::string text(name.substr(0, 64));
    for (char& c : text)
        if (!web::isToken(c) && c != ':') c = '?';
    return text;
}

// A CR or LF within a value would end the line early, and the rest would be read as a line of its
// own. Empty text returns at once because its data pointer may be null, which memchr must not be
// given.
bool sendable(std::string_view text) {
    // Looked through a word at a time: a long value (a User-Agent, a cookie) goes quickly.
    if (text.empty()) return true;
    return std::memchr(text.data(), '\r', text.size()) == nullptr &&
           std::memchr(text.data(), '\n', text.size()) == nullptr &&
           std::memchr(text.data(), '\0', text.size()) == nullptr;
}

} // namespace

// Checks and writes a header that may come from the caller, and returns whether it was written.
// One bad header sets refused for good: later calls write nothing and the finished head is empty.
// With always set, the blacklist is passed over but the checks still apply.
bool Http::Writer::add(std::string_view name, std::string_view value, bool always) {
    if (refused || (!always && blocked(name))) return false;
    // In list mode one leading colon is skipped, so ":path" is checked as "path"; a lone ":" has
    // nothing after it and fails.
    const size_t start = list && !name.empty() && name.front() == ':' ? 1 : 0;
    bool token = name.size() > start;
    for (size_t at = start; token && at < name.size(); ++at) token = web::isToken(name[at]);
    if (!token || !sendable(value)) {
        refused = true;
        module.error("Header [" + shown(name) +
                     "] cannot be sent: " + (token ? "its value holds CR, LF or NUL" : "its name is not a token"));
        return false;
    }
    put(name, value, true);
    return true;
}

// Like add(), but without checks and without lowering the name. The caller must therefore pass a
// valid name and value, and for a list a name already in lower case.
bool Http::Writer::own(std::string_view name, std::string_view value, bool always) {
    if (refused || (!always && blocked(name))) return false;
    put(name, value, false);
    return true;
}

void Http::Writer::put(std::string_view name, std::string_view value, bool lowered) {
    if (!list) {
        text.append(name).append(": ").append(value).append("\r\n");
        return;
    }
    // Existing slots are overwritten before new ones are made, so their strings can reuse the
    // memory they hold. used, not fields.size(), is the number of fields written.
    if (used == fields.size()) fields.emplace_back();
    auto& [key, field] = fields[used++];
    key.assign(name.data(), name.size());
    if (lowered)
        for (char& c : key) c = web::lower(c);
    field.assign(value.data(), value.size());
}

// Slots past used hold no field of this message and are cut off. The list is moved out, so this is
// to be called once, at the end.
Http::list_t Http::Writer::result() {
    if (refused) return {};
    fields.resize(used);
    return std::move(fields);
}

// Notes the lowercased names the caller set and the length it declared, so it must run before the
// head builders decide which defaults to add. The first Content-Length counts; one that is not a
// number gives 0.
void Http::Writer::inspect() {
    bool length = false;
    for (const auto& [name, value] : module.web.headers()) {
        std::string key = web::lower(name.data(), name.size());
        if (key == "content-length" && !length) {
            length = true;
            const char* end = value.data() + value.size();
            const auto [last, failed] = std::from_chars(value.data(), end, declared);
            if (failed != std::errc()) declared = 0;
        }
        given.insert(std::move(key));
    }
}

// A refused head comes back empty, so a partly written one does not leave the writer.
Buffer Http::Writer::head() const {
    Buffer result(module.fmk, module.log);
    if (!refused) result.push(text.data(), text.size());
    return result;
}

// The casts are unchecked: REQUEST must come with a Web::Request and RESPONSE with a
// Web::Response. Other kinds, and exceptions after being passed to failure(), give an empty
// buffer.
Buffer Http::process(process_t kind, const Web::Provider& record) const {
    try {
        if (kind == process_t::REQUEST) return requestHead(static_cast<const Web::Request&>(record));
        if (kind == process_t::RESPONSE) return responseHead(static_cast<const Web::Response&>(record));
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return Buffer(fmk, log);
}

// Builds the request line and headers. Though const, for a client it also stores the record, may
// code or drop the body, and sets chunked to match what the head says.
Buffer Http::requestHead(const Web::Request& record) const {
    const URI::URL& url = record.url;
    const auto method = static_cast<size_t>(record.method);
    // The method number is used as an index into METHOD_WORDS, hence the range check; 0 means no
    // method was set.
    if (url.empty() || method == 0 || method >= std::size(http::METHOD_WORDS)) return Buffer(fmk, log);
    const bool connect = record.method == Web::method_t::CONNECT;
    // Three forms of target: the authority alone for CONNECT, scheme and authority before the path
    // when absoluteFlag is set, and otherwise the path by itself.
    const std::string path = connect        ? authority(url, true)
                             : absoluteFlag ? url.scheme + "://" + authority(url, true) + target(url)
                                            : target(url);
    Writer out(*this, false);
    // The request line is split at blanks, so a target such as "/a b" would shift the version out
    // of its place.
    if (!sendable(path) || path.find(' ') != std::string::npos) {
        out.refused = true;
        error("The request target cannot be sent: it holds a blank, CR, LF or NUL");
        return out.head();
    }
    out.text = std::string(http::METHOD_WORDS[method]) + " " + path + " HTTP/" + version(record.version) + "\r\n";
    const auto smart = [this](const std::string& name) { return fmk->transform(name, Framework::transform_t::SMART); };

    // Without the client role no defaults are added: a server writes out the headers it holds,
    // blacklist or not, and a module with no role gives just the request line.
    if (web.hid() != Web::hid_t::CLIENT) {
        if (web.hid() == Web::hid_t::SERVER) {
            for (const auto& [name, value] : web.headers())
                if (!(connect && web::iequals(name, "host"))) out.add(smart(name), value, true);
        }
        out.text += "\r\n";
        return out.head();
    }
    web.request(record);
    web.asked(record.method);
    // Digest credentials cover the request target, so it must be set before clientAuth.auth() is
    // asked below.
    clientAuth.uri(path);

    out.inspect();
    for (const auto& [name, value] : web.headers()) {
        const copy_t copy = rule(requestNames(), web::lower(name.data(), name.size()));
        if (copy == copy_t::ALWAYS || (copy == copy_t::PLAIN && !connect)) out.add(smart(name), value);
    }
    // CONNECT names its authority in Host too, as every HTTP/1.1 request must.
    if (!out.gave("host")) out.add("Host", authority(url, preciseFlag || connect));
    if (!out.gave("accept") && !connect) out.add("Accept", http::ACCEPT);
    // TE concerns this one connection, so HTTP/1.1 wants it named in Connection as well. A
    // caller's "close" becomes "TE, close", and a value that already names TE is left alone.
    const bool te = out.gave("te") && !out.blocked("TE");
    if (!out.gave("connection")) {
        out.add("Connection", te ? "TE, keep-alive" : "keep-alive");
    } else {
        const std::string& given = web.header("connection");
        out.add("Connection", te && !fmk->exists("TE", given) ? "TE, " + given : given);
    }
    if (out.gave("proxy-connection"))
        out.add("Proxy-Connection", web.header("proxy-connection"));
    else if (identityValue == identity_t::PROXY)
        out.add("Proxy-Connection", "keep-alive");
    if (!out.gave("accept-language") && !connect) out.add("Accept-Language", "*");
    if (!out.gave("accept-encoding") && !connect) {
        const std::string offered = offers();
        if (!offered.empty()) out.add("Accept-Encoding", offered);
    }
    if (!out.gave("user-agent") && !out.blocked("User-Agent")) {
        // This overwrites the member, so later requests, and modules filled by mapping(), get the
        // new agent too.
        if (web::iequals(agent, BROWSER_AGENT)) agent = ident(process_t::REQUEST);
        out.add("User-Agent", agent);
    }
    const bool proxying = identityValue == identity_t::PROXY;
    const char* credential = proxying ? "Proxy-Authorization" : "Authorization";
    // A header from the caller wins over the module's own credentials, and an empty answer from
    // auth() means there are none to send.
    if (!out.gave(proxying ? "proxy-authorization" : "authorization") && !out.blocked(credential)) {
        std::string word = http::METHOD_WORDS[method];
        const std::string value = clientAuth.auth(web::lower(word.data(), word.size()));
        if (!value.empty()) out.add(credential, value);
    }
    if (te) {
        // Several TE headers are joined into one in lower case: "Trailers" and "gzip" become
        // "trailers, gzip".
        std::string values;
        for (const auto& [name, value] : web.headers())
            if (web::iequals(name, "te"))
                values += (values.empty() ? "" : ", ") + web::lower(value.data(), value.size());
        if (!values.empty()) out.add("TE", values);
    }

    // Zero is ambiguous: it can mean no length was given or a length of 0. It is therefore written
    // only when the caller named Content-Length itself.
    const auto contentLength = [&out] {
        if (out.declared != 0)
            out.add("Content-Length", std::to_string(out.declared));
        else if (out.gave("content-length"))
            out.add("Content-Length", "0");
    };
    // For a method that carries no body, a stored one is dropped and the head gets neither
    // Content-Length nor Transfer-Encoding.
    if (!carries(record.method)) {
        chunked = encryptionFlag && !out.blocked("X-QEL-Encryption");
        if (chunked) out.add("X-QEL-Encryption", std::to_string(static_cast<unsigned>(cipher)));
        if (out.gave("content-encoding") && !out.blocked("Content-Encoding")) {
            if (chosen != compressor_t::NONE) out.add("Content-Encoding", token(chosen));
            chunked = chosen != compressor_t::NONE;
        }
        dropBody();
    } else {
        out.add("Date", date(0));
        // HTTP/1.0 has no chunks: a coded body goes with the length of its coded bytes.
        const bool chunks = record.version > 1.0 && !out.blocked("Transfer-Encoding");
        // With no body stored, the head announces what is wanted, encryptionFlag and chosen. With
        // one, it announces what was really done to it, cryptedFlag and appliedCodec.
        if (web.body().empty()) {
            chunked = encryptionFlag || chosen != compressor_t::NONE;
            if (encryptionFlag) out.add("X-QEL-Encryption", std::to_string(static_cast<unsigned>(cipher)));
            if (chosen != compressor_t::NONE) out.add("Content-Encoding", token(chosen));
            if (record.version <= 1.0) chunked = false;
            if (chunked && chunks && out.gave("transfer-encoding"))
                out.add("Transfer-Encoding", "chunked");
            else
                contentLength();
        } else {
            // Compression must come first, since encrypted bytes hardly shrink. Both change the
            // stored body, so its size may be read only after them.
            compress();
            encrypt();
            chunked = cryptedFlag || appliedCodec != compressor_t::NONE;
            // The bytes are already changed at this point, so the receiver has to be told even if
            // the name is on the blacklist; the same goes for Content-Encoding below.
            if (cryptedFlag) out.add("X-QEL-Encryption", std::to_string(static_cast<unsigned>(cipher)), true);
            if (appliedCodec != compressor_t::NONE) out.add("Content-Encoding", token(appliedCodec), true);
            if (!chunks) chunked = false;
            // Replaces the caller's length by the real one. A body of 1000 bytes compressed to 300
            // and sent over HTTP/1.0 is declared as 300.
            if (!chunked) out.declared = web.body().size();
            if (chunked)
                out.add("Transfer-Encoding", "chunked");
            else
                contentLength();
        }
    }
    out.text += "\r\n";
    return out.head();
}

// Builds the status line and headers. Like requestHead it changes the module on a server: the
// record is stored, the body may be coded or dropped, and chosen and chunked are updated.
Buffer Http::responseHead(const Web::Response& given) const {
    Web::Response record = given;
    if (record.message.empty()) record.message = message(record.code);
    // A code without a known reason text, and none given, yields no head at all.
    if (record.message.empty()) return Buffer(fmk, log);
    const uint32_t code = record.code;
    Writer out(*this, false);
    if (!sendable(record.message)) {
        out.refused = true;
        error("The reason text cannot be sent: it holds CR, LF or NUL");
        return out.head();
    }
    out.text = "HTTP/" + version(record.version) + " " + std::to_string(code) + " " + record.message + "\r\n";
    const auto smart = [this](const std::string& name) { return fmk->transform(name, Framework::transform_t::SMART); };
    // Without the server role the stored headers are written unchanged by a client, and left out
    // by a module with no role.
    if (web.hid() != Web::hid_t::SERVER) {
        if (web.hid() == Web::hid_t::CLIENT)
            for (const auto& [name, value] : web.headers()) out.add(smart(name), value, true);
        out.text += "\r\n";
        return out.head();
    }
    web.response(record);

    // For these codes, headers that describe a body, such as Content-Type, are not copied. A 304
    // is not among them and keeps them.
    const bool noBody = code < 200 || code == 204;
    out.inspect();
    for (const auto& [name, value] : web.headers()) {
        const copy_t copy = rule(responseNames(), web::lower(name.data(), name.size()));
        if (copy == copy_t::ALWAYS || (copy == copy_t::PLAIN && !noBody) ||
            (copy == copy_t::CODING && !noBody && !web::iequals(web::trimmed(value), "identity")))
            out.add(smart(name), value);
    }
    if (!out.gave("server")) out.add("Server", identName);
    if (!out.gave("connection")) out.add("Connection", "keep-alive");
    if (!out.gave("proxy-connection") && identityValue == identity_t::PROXY) out.add("Proxy-Connection", "keep-alive");
    if (!out.gave("x-powered-by")) out.add("X-Powered-By", identId + "/" + identVersion);
    // The server's own challenge is a fallback: one set by the caller is kept, and an empty one is
    // not sent.
    if ((code == 401 && !out.gave("www-authenticate")) || (code == 407 && !out.gave("proxy-authenticate"))) {
        const std::string challenge = static_cast<std::string>(serverAuth);
        if (!challenge.empty()) out.add(code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", challenge);
    }
    bool dated = out.gave("date");
    // A WebSocket answer gets its Date here because a bodiless one returns before the Date lines
    // further down; dated then prevents a second header.
    if (identityValue == identity_t::WEBSOCKET && !dated) dated = out.add("Date", date(0));
    // A caller that names a coding has settled the matter, "identity" included, so the module must
    // not announce one of its own on top.
    if (out.gave("content-encoding")) chosen = compressor_t::NONE;
    // Such an answer ends here, without type, length or transfer coding, and a stored body is
    // dropped.
    if (bodiless(code)) {
        dropBody();
        out.text += "\r\n";
        return out.head();
    }
    if (!out.gave("content-type") && (identityValue == identity_t::HTTP || code >= 400))
        out.add("Content-Type", "text/html");

    const auto contentLength = [&out] {
        if (out.declared != 0)
            out.add("Content-Length", std::to_string(out.declared));
        else if (out.gave("content-length"))
            out.add("Content-Length", "0");
    };
    // HTTP/1.0 has neither chunks nor transfer codings.
    const bool modern = record.version > 1.0;
    // With te the coding is named in Transfer-Encoding, and without it in Content-Encoding.
    const bool te = teFlag && modern;
    const bool chunks = modern && !out.blocked("Transfer-Encoding");
    const bool announced = out.gave("transfer-encoding");
    if (web.body().empty()) {
        // Trailers can follow only the last chunk of a chunked body, so a peer that takes them
        // gets chunks even without coding or encryption.
        chunked = (encryptionFlag || acceptsTrailers || chosen != compressor_t::NONE) && modern;
        if (!dated) out.add("Date", date(0));
        if (encryptionFlag) out.add("X-QEL-Encryption", std::to_string(static_cast<unsigned>(cipher)));
        const std::string coding = token(chosen);
        if (!coding.empty()) {
            if (te && chunks)
                out.add("Transfer-Encoding", chunked ? coding + ", chunked" : coding);
            else
                out.add("Content-Encoding", coding);
        } else if (te && chunked && announced) {
            out.add("Transfer-Encoding", "chunked");
        }
        if (chunked && announced && chunks) {
            // With te, one of the branches above has already written Transfer-Encoding; a second
            // one would name chunked twice.
            if (!te) out.add("Transfer-Encoding", "chunked");
        } else {
            contentLength();
        }
    } else {
        compress();
        encrypt();
        chunked = cryptedFlag || acceptsTrailers || appliedCodec != compressor_t::NONE;
        // Covers both HTTP/1.0 and a blacklisted Transfer-Encoding: the body then goes whole, with
        // the length it has after coding.
        if (!chunks) chunked = false;
        if (!chunked) out.declared = web.body().size();
        if (!dated) out.add("Date", date(0));
        if (cryptedFlag) out.add("X-QEL-Encryption", std::to_string(static_cast<unsigned>(cipher)), true);
        const std::string coding = token(appliedCodec);
        if (!coding.empty()) {
            // Content-Encoding is forced past the blacklist because the body is already coded and
            // could not be read without it.
            if (te && chunked)
                out.add("Transfer-Encoding", coding + ", chunked");
            else
                out.add("Content-Encoding", coding, true);
        } else if (te && chunked) {
            out.add("Transfer-Encoding", "chunked");
        }
        // Ends with one kind of framing: a length for a whole body, or chunked, which the te
        // branches above have already written.
        if (!chunked)
            contentLength();
        else if (!te)
            out.add("Transfer-Encoding", "chunked");
    }
    out.text += "\r\n";
    return out.head();
}

// Builds the head for an error answer and leaves the page in web's body for the caller to fetch.
// Connection headers are filled in only where the caller set none; the head itself then comes from
// process().
Buffer Http::reject(const Web::Response& given) const {
    try {
        Web::Response record = given;
        if (record.message.empty()) record.message = message(record.code);
        if (record.message.empty()) return Buffer(fmk, log);
        const auto missing = [this](const char* name, const char* value) {
            if (!web.isHeader(name)) web.header(name, value);
        };
        // 401 and 407 keep the connection open so the client can repeat the request with
        // credentials; other answers of an HTTP, WebSocket or proxy module close it.
        if (record.code == 401) {
            missing("Connection", "keep-alive");
        } else if (record.code == 407) {
            missing("Connection", "keep-alive");
            missing("Proxy-Connection", "keep-alive");
        } else if (identityValue == identity_t::WEBSOCKET || identityValue == identity_t::HTTP) {
            missing("Connection", "close");
        } else if (identityValue == identity_t::PROXY) {
            missing("Connection", "close");
            missing("Proxy-Connection", "close");
        }
        web.header("Content-type", "text/html; charset=utf-8");
        if (record.code >= 200 && record.code != 204 && record.code != 304) {
            if (web.body().empty()) {
                // The generated page is plain text, so flags left from an earlier body must not
                // describe it.
                cryptedFlag = false;
                appliedCodec = compressor_t::NONE;
                const std::string text = page(record);
                web.body(text.data(), text.size());
            }
            // responseHead does not copy this value: it writes the size found after compression
            // and encryption, or no length when the body is chunked.
            web.header("Content-Length", std::to_string(web.body().size()));
        }
        web.response(record);
        return process(process_t::RESPONSE, record);
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return Buffer(fmk, log);
}

// Prepares a CONNECT request to a proxy. Without a host, a port or the CONNECT method the result
// is empty.
Buffer Http::proxy(const Web::Request& record) const {
    try {
        if (record.url.host.empty() || record.url.port == 0 || record.method != Web::method_t::CONNECT)
            return Buffer(fmk, log);
        for (const char* name : {"Accept", "Accept-Language", "Accept-Encoding"})
            blocked.insert(web::lower(name, std::strlen(name)));
        for (const char* name : {"Connection", "Proxy-Connection"})
            if (!web.isHeader(name)) web.header(name, "keep-alive");
        clientAuth.uri(authority(record.url, true));
        web.request(record);
        return process(process_t::REQUEST, record);
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return Buffer(fmk, log);
}

// Gives the bare header value without building a head: the server's challenge for RESPONSE, the
// client's credentials for REQUEST. The kind must match the record's real type, as the cast is
// unchecked.
std::string Http::auth(process_t kind, const Web::Provider& record) const {
    try {
        if (kind == process_t::RESPONSE) return static_cast<std::string>(serverAuth);
        if (kind != process_t::REQUEST) return {};
        const auto& request = static_cast<const Web::Request&>(record);
        const auto method = static_cast<size_t>(request.method);
        if (request.url.empty() || method == 0 || method >= std::size(http::METHOD_WORDS)) return {};
        // Set before auth() is called, so that the credentials are made for this request's target
        // and not for the one before.
        clientAuth.uri(request.method == Web::method_t::CONNECT ? authority(request.url, true) : target(request.url));
        const std::string word = http::METHOD_WORDS[method];
        return clientAuth.auth(web::lower(word.data(), word.size()));
    } catch (const std::exception& failure) {
        this->failure(failure.what());
    }
    return {};
}

} // namespace qel
