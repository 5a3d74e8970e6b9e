// The URL writer and the merging of records.

#include "net/uri.hpp"
#include "net/uri/tables.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/ascii.hpp"

#include <ostream>

namespace qel {

namespace {

// Writes records back as text and merges them. Full and masked URLs share one routine, which joins
// the scheme, credentials, host and port and leaves path, parameters and anchor to query(). The
// origin is built apart from it but follows the same host and port rules. Merging comes in three
// forms: from text, with the source winning, or by filling gaps from a base.
bool mailPort(uint32_t port) noexcept { return port == 25 || port == 465 || port == 587; }

bool secretKey(const std::string& name) {
    // Finds the words anywhere in the lowered name, so "X-Api-Key" matches "key". The word list
    // must therefore stay in lower case.
    const std::string key = platform::ascii::lowered(name);
    for (const char* word : uri::SECRET_KEY_WORDS)
        if (key.find(word) != std::string::npos) return true;
    return false;
}

} // namespace

// A domain wins over an address. IPv6 gets brackets, because the colon before a port would
// otherwise blend into the address.
std::string URI::hostText(const URL& record) const {
    if (!record.domain.empty()) return record.domain;
    if (record.family == platform::FAMILY_IPV4) return record.ip;
    if (record.family == platform::FAMILY_IPV6) return "[" + record.ip + "]";
    return {};
}

// Port 0 means none is set; 80 and 443 are left out only for their own schemes, so "https" on port
// 80 still shows ":80".
bool URI::portOmitted(const URL& record) const {
    const auto is = [&](const char* name) { return fmk->compare(record.scheme, std::string(name)); };
    return record.port == 0 || (record.port == 80 && (is("http") || is("ws"))) ||
           (record.port == 443 && (is("https") || is("wss")));
}

std::string URI::write(const URL& record, bool masked) const {
    if (record.scheme.empty() || record.host.empty()) return {};
    try {
        // The socket form has no "//", host or port: the path segments "tmp" and "app.sock" give
        // "unix:/tmp/app.sock".
        if (fmk->compare(record.scheme, std::string("unix"))) return record.scheme + ":" + query(record);
        std::string credentials;
        if (!record.pass.empty())
            credentials = record.user + ":" + (masked ? std::string(uri::PASSWORD_MASK) : record.pass) + "@";
        else if (!record.user.empty())
            credentials = record.user + "@";
        const std::string host = hostText(record);
        if (mailPort(record.port) && fmk->compare(record.scheme, std::string("mailto"))) return credentials + host;
        std::string text = record.scheme + "://" + credentials + host;
        if (!portOmitted(record)) text += ":" + std::to_string(record.port);
        if (!masked) return text + query(record);
        // The record is const, so the values are masked in a copy. joinParams() then codes the
        // mask, which shows as "%2A%2A%2A" in the query but as "***" in the credentials.
        URL shown = record;
        for (auto& [key, value] : shown.params)
            if (secretKey(key)) value = uri::PASSWORD_MASK;
        return text + query(shown);
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return {};
}

std::string URI::url(const URL& record) const { return write(record, false); }

std::string URI::mask(const URL& record) const { return write(record, true); }

// Leaves out credentials, path and query; only the mail form keeps the user, since the mailbox is
// its address.
std::string URI::origin(const URL& record) const {
    std::string text;
    if (record.scheme.empty() || record.host.empty()) return text;
    try {
        const std::string host = hostText(record);
        if (mailPort(record.port) && !record.user.empty() && fmk->compare(record.scheme, std::string("mailto")))
            return record.user + "@" + host;
        text = record.scheme + "://" + host;
        if (!portOmitted(record)) text += ":" + std::to_string(record.port);
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return text;
}

std::string URI::query(const URL& record) const {
    std::string text;
    if (record.empty()) return text;
    try {
        text = joinPath(record.path, '/');
        // An empty path is already written as "/", so the flag adds a slash only after real
        // segments. With path "a", the flag, q = "x y" and anchor "top" the text is
        // "/a/?q=x%20y#top".
        if (record.slash && !record.path.empty()) text.push_back('/');
        text += joinParams(record.params);
        if (record.extra) text += "&" + record.extra(&record, this);
        if (!record.anchor.empty()) text += "#" + encode(record.anchor);
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return text;
}

// Replaces only path, parameters and anchor, each only when the text names it; host, port and
// credentials found by split() are ignored. An empty record stays as it is.
void URI::append(URL& record, const std::string& text) const {
    if (record.empty() || text.empty()) return;
    try {
        const parts_t parts = split(text);
        if (parts.empty()) return;
        const bool socket = fmk->compare(record.scheme, std::string("unix"));
        const auto path = parts.find(flag_t::PATH);
        // split() fills in "/" when the text has no path, so "/" is read as "not given" and "?x=1"
        // keeps the old path.
        if (path != parts.end() && path->second != "/") {
            record.path = splitPath(path->second, '/');
            record.slash = !record.path.empty() && !socket && uri::trailingSlash(path->second, '/');
            // Keeps the host equal to the file name, as parse() does for sockets.
            if (socket) record.host = path->second;
        }
        if (const auto query = parts.find(flag_t::QUERY); query != parts.end())
            record.params = splitParams(query->second);
        if (const auto anchor = parts.find(flag_t::ANCHOR); anchor != parts.end())
            record.anchor = decode(anchor->second);
    } catch (const std::exception& error) {
        warn(error.what());
    }
}

void URI::combine(URL& dest, const URL& src) const {
    try {
        // The address fields move as one group, and only if the source has a domain or an address;
        // otherwise the destination keeps its own.
        if (!src.domain.empty() || !src.ip.empty()) {
            dest.ip = src.ip;
            dest.host = src.host;
            dest.port = src.port;
            dest.domain = src.domain;
            dest.scheme = src.scheme;
            dest.family = src.family;
        }
        dest.anchor = src.anchor;
        if (!src.user.empty()) {
            dest.user = src.user;
            dest.pass = src.pass;
        } else {
            // Path, parameters and anchor are replaced even by empty ones, and the old credentials
            // never outlive the merge either.
            dest.user.clear();
            dest.pass.clear();
        }
        dest.path = src.path;
        dest.slash = !dest.path.empty() && src.slash;
        dest.params = src.params;
        dest.extra = src.extra;
    } catch (const std::exception& error) {
        warn(error.what());
    }
}

// Fills gaps in the destination, but a port, scheme or user set in the base overrides it. The
// address fields, port and scheme are considered only when the base has a domain or an address.
void URI::create(URL& dest, const URL& base) const {
    try {
        if (!base.domain.empty() || !base.ip.empty()) {
            if (dest.ip.empty()) dest.ip = base.ip;
            if (dest.host.empty()) dest.host = base.host;
            if (dest.port == 0 || base.port != 0) dest.port = base.port;
            if (dest.domain.empty()) dest.domain = base.domain;
            if (dest.scheme.empty() || !base.scheme.empty()) dest.scheme = base.scheme;
            if (!base.ip.empty()) dest.family = base.family;
        }
        if (dest.anchor.empty() && !base.anchor.empty()) dest.anchor = base.anchor;
        if (!base.user.empty()) {
            // User and password change together, so a name is never paired with another record's
            // password.
            dest.user = base.user;
            dest.pass = base.pass;
        }
        if (dest.path.empty() && !base.path.empty()) {
            dest.path = base.path;
            // The slash flag describes the path, so it is taken only along with it.
            dest.slash = base.slash;
        }
        if (dest.params.empty() && !base.params.empty()) dest.params = base.params;
        if (!dest.extra) dest.extra = base.extra;
    } catch (const std::exception& error) {
        warn(error.what());
    }
}

URI::URL URI::concat(const URL& first, const URL& second) const {
    // Works on a copy, so both inputs stay unchanged. Of the first record only the address fields
    // can survive, when the second has no domain or address.
    URL result = first;
    combine(result, second);
    return result;
}

std::ostream& operator<<(std::ostream& stream, const URI::URL& record) {
    // Each call builds its own objects and compiles the expressions again, so printing many
    // records is costly. The URI keeps pointers to the other two, so they must be declared before
    // it.
    const Framework fmk;
    const Log log(&fmk);
    const URI uri(&fmk, &log);
    return stream << uri.mask(record);
}

} // namespace qel
