// The URL reader: text to parts, parts to a record, bare authorities.

#include "net/uri.hpp"
#include "net/uri/tables.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

namespace qel {

namespace {

using flag_t = URI::flag_t;

// Group numbers of the split expression.
enum group_t : size_t { SCHEME = 2, AUTHORITY = 4, PATH = 5, QUERY = 7, FRAGMENT = 9 };

// A map insertion that never replaces: the first text of a part wins.
void put(URI::parts_t& parts, flag_t key, const std::string& text) { parts.emplace(key, text); }

bool has(const URI::parts_t& parts, flag_t key) { return parts.find(key) != parts.end(); }

} // namespace

// Compiles the three expressions once for use by the const methods. ICASE matters because their
// classes list only lower-case letters, such as [a-f\d], and UTF because the mailbox expression
// lists Cyrillic ones.
URI::URI(const Framework* fmk, const Log* log) : net(log), hash(log), fmk(fmk), log(log) {
    const std::vector<RegExp::option_t> options{RegExp::option_t::UTF, RegExp::option_t::ICASE};
    splitter = engine.build(uri::SPLIT_PATTERN, options);
    mailbox = engine.build(uri::MAILBOX_PATTERN, options);
    authority = engine.build(uri::AUTHORITY_PATTERN, options);
}

URI::~URI() = default;

// Matches the text, sorts the groups into parts, then fills in defaults and takes the credentials
// off the host. Since put() keeps the first text of a part, the order of the steps decides which
// source wins; places that must replace a part assign to it directly. Parts stay percent-coded,
// and an exception returns those gathered so far.
URI::parts_t URI::split(const std::string& text) const {
    parts_t parts;
    if (text.empty()) return parts;
    try {
        // A raw space is coded first; splitPath(), splitParams() and decode() turn it back into a
        // space later.
        const std::string spaced = fmk->replace(text, std::string(" "), std::string("%20"));
        const std::vector<std::string> groups = engine.exec(spaced, splitter);
        if (groups.empty()) return parts;
        // Returns a reference, so the fallback for a group past the end must outlive the call;
        // hence the static empty string.
        const auto group = [&groups](size_t index) -> const std::string& {
            static const std::string none;
            return index < groups.size() ? groups[index] : none;
        };
        const auto lower = [this](const std::string& value) {
            return fmk->transform(value, Framework::transform_t::LOWER);
        };
        const auto number = [this](const std::string& value) { return fmk->is(value, Framework::check_t::NUMBER); };

        // Text after "//" is plainly an authority. Without it, what stands before the first ":"
        // may be a scheme or a host, and the other branch has to work out which.
        if (!group(AUTHORITY).empty()) {
            if (!group(SCHEME).empty()) put(parts, flag_t::SCHEME, lower(group(SCHEME)));
            put(parts, flag_t::HOST, group(AUTHORITY));
            if (!group(PATH).empty()) put(parts, flag_t::PATH, group(PATH));
            if (!group(QUERY).empty()) put(parts, flag_t::QUERY, group(QUERY));
            if (!group(FRAGMENT).empty()) put(parts, flag_t::ANCHOR, group(FRAGMENT));
            std::string& host = parts[flag_t::HOST];
            const size_t colon = host.rfind(':');
            if (colon != std::string::npos && number(host.substr(colon + 1))) {
                put(parts, flag_t::PORT, host.substr(colon + 1));
                host.erase(colon);
            }
        } else {
            // Here the scheme group is just the text before the first colon: "localhost:8080/api"
            // gives the head "localhost" and the rest "8080/api".
            const std::string& head = group(SCHEME);
            const std::string& rest = group(PATH);
            // The cheap tests run first, so the costly mailbox expression never sees a long text,
            // an absolute path or a bare port number.
            const bool mail = !rest.empty() && rest.size() <= uri::MAX_MAILBOX_TEXT && rest.front() != '/' &&
                              !number(rest) && engine.test(rest, mailbox);
            // "mailto:name@host" names the scheme, not a host called "mailto".
            if (mail && fmk->compare(head, std::string("mailto")))
                put(parts, flag_t::SCHEME, "mailto");
            else if (!head.empty())
                put(parts, flag_t::HOST, head);
            bool stop = false;
            if (!rest.empty()) {
                if (number(rest)) {
                    put(parts, flag_t::PORT, rest);
                    stop = true;
                } else if (mail) {
                    put(parts, flag_t::PORT, "25");
                    put(parts, flag_t::SCHEME, "mailto");
                    put(parts, flag_t::HOST, rest);
                    stop = true;
                } else {
                    put(parts, flag_t::PATH, rest);
                }
            }
            if (!stop) {
                if (!group(QUERY).empty()) put(parts, flag_t::QUERY, group(QUERY));
                if (!group(FRAGMENT).empty()) put(parts, flag_t::ANCHOR, group(FRAGMENT));
            }
            // "host.test/index.html" and "localhost:8080/api": the first segment names the
            // host or the port.
            const auto path = parts.find(flag_t::PATH);
            // Only a slash after at least one character counts; a path that starts with "/" has no
            // host or port in front of it.
            const size_t slash = path == parts.end() ? std::string::npos : path->second.find('/');
            if (slash != std::string::npos && slash > 0) {
                const std::string first = path->second.substr(0, slash);
                // "localhost:8080/api" arrives with the path "8080/api" and leaves with the port
                // "8080" and the path "/api".
                if (number(first)) {
                    put(parts, flag_t::PORT, first);
                } else if (!has(parts, flag_t::HOST)) {
                    // With no host so far, as in "host.test/index.html", the classifier decides
                    // whether the first segment can be one. Names are lowered, addresses are kept
                    // as written.
                    switch (net.host(first)) {
                    case Net::type_t::DOMAIN:
                        put(parts, flag_t::HOST, lower(first));
                        break;
                    case Net::type_t::IPV4:
                    case Net::type_t::IPV6:
                        put(parts, flag_t::HOST, first);
                        break;
                    default:
                        break;
                    }
                }
                // The erase stops before the slash, so the path keeps its leading "/".
                path->second.erase(0, slash);
            }
        }

        // The defaults come after the parsing above, because put() would otherwise let them block
        // the real scheme and path.
        put(parts, flag_t::SCHEME, "http");
        put(parts, flag_t::PATH, "/");

        // "unix:/tmp/app.sock": the socket path is a file name, kept exactly as written.
        bool socket = false;
        // Without "//" the word "unix" was stored as a host. A dot in the path marks the socket
        // form; without one, "unix" stays an ordinary host name.
        if (has(parts, flag_t::HOST) && fmk->compare(parts[flag_t::HOST], std::string("unix")) &&
            parts[flag_t::PATH].find('.') != std::string::npos) {
            socket = true;
            put(parts, flag_t::PORT, "0");
            // Plain assignment, since put() would keep the default "http" set above. The scheme
            // must be read from the host before the next line overwrites it with the path.
            parts[flag_t::SCHEME] = lower(parts[flag_t::HOST]);
            parts[flag_t::HOST] = parts[flag_t::PATH];
        }

        std::string& scheme = parts[flag_t::SCHEME];
        const auto port = parts.find(flag_t::PORT);
        if (port != parts.end()) {
            // "host.test:443" has only the default scheme "http", so the port turns it into
            // "https"; a written "http" with port 443 changes in the same way.
            if (port->second == "443" && fmk->compare(scheme, std::string("http"))) scheme = "https";
        } else {
            uint32_t fallback = 80;
            // Only entries marked for the reader count, so "ftp" gets 21, while a scheme without
            // such an entry falls back to 80.
            for (const auto& entry : uri::schemePorts())
                if (entry.reader && fmk->compare(scheme, std::string(entry.scheme))) {
                    fallback = entry.port;
                    break;
                }
            put(parts, flag_t::PORT, std::to_string(fallback));
        }

        const auto host = parts.find(flag_t::HOST);
        // A socket path skips this step, since lowering it or cutting it at an "@" would name
        // another file.
        if (host != parts.end() && !socket) {
            const size_t at = host->second.rfind('@');
            if (at == std::string::npos) {
                fmk->transform(host->second, Framework::transform_t::LOWER);
            } else {
                const std::string credentials = host->second.substr(0, at);
                host->second = lower(host->second.substr(at + 1));
                const size_t colon = credentials.find(':');
                if (colon == std::string::npos) {
                    put(parts, flag_t::USER, credentials);
                } else {
                    put(parts, flag_t::USER, credentials.substr(0, colon));
                    put(parts, flag_t::PASS, credentials.substr(colon + 1));
                }
            }
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return parts;
}

// Turns the parts from split() into a typed record: path, query and anchor are decoded, the port
// is checked and the host is sorted into address or name. Empty text gives an empty record.
URI::URL URI::parse(const std::string& text) const {
    URL record;
    if (text.empty()) return record;
    try {
        const parts_t parts = split(text);
        if (parts.empty()) return record;
        // The pointer leads into `parts`, so it is good only while that map lives; null means the
        // part is absent.
        const auto part = [&parts](flag_t key) -> const std::string* {
            const auto found = parts.find(key);
            return found == parts.end() ? nullptr : &found->second;
        };
        const std::string* host = part(flag_t::HOST);

        if (const std::string* scheme = part(flag_t::SCHEME)) record.scheme = *scheme;
        const bool socket = fmk->compare(record.scheme, std::string("unix"));
        if (const std::string* path = part(flag_t::PATH)) {
            if (socket) {
                const std::string& file = (*path == "/" && host != nullptr) ? *host : *path;
                record.path = splitPath(file, '/');
                record.host = file;
            } else {
                record.path = splitPath(*path, '/');
                // The flag is set only with a non-empty path: "/a/" sets it, while "/" and "/a/.."
                // leave no segments and no flag.
                record.slash = !record.path.empty() && uri::trailingSlash(*path, '/');
            }
        }
        // The query goes in undecoded, because splitParams() must see the real "&" and "=" before
        // it decodes each piece.
        if (const std::string* query = part(flag_t::QUERY)) record.params = splitParams(*query);
        if (const std::string* anchor = part(flag_t::ANCHOR)) record.anchor = decode(*anchor);
        if (const std::string* port = part(flag_t::PORT)) {
            // Only the socket form goes without a port; a wrapped or zero port would send the
            // request somewhere the text never named.
            uint32_t value = 0;
            if (!uri::readPort(*port, value) || (value < uri::MIN_PORT && !socket)) {
                if (log != nullptr)
                    log->print("The port \"%.16s\" of a URL is out of range", Log::flag_t::WARNING, port->c_str());
                // Returns a fresh record, dropping the scheme, path and query already filled in,
                // so a bad port never leaves a half-usable URL.
                return URL();
            }
            record.port = value;
        }
        // Credentials are copied without decoding, and write() puts them back without coding, so
        // they survive a round trip unchanged.
        if (const std::string* user = part(flag_t::USER)) record.user = *user;
        if (const std::string* pass = part(flag_t::PASS)) record.pass = *pass;
        if (host != nullptr && socket) {
            // A socket path is a file name, whatever the classifier would make of it.
            if (record.host.empty()) record.host = *host;
        } else if (host != nullptr) {
            record.host = *host;
            switch (net.host(*host)) {
            case Net::type_t::IPV4:
                record.ip = *host;
                record.family = platform::FAMILY_IPV4;
                break;
            case Net::type_t::IPV6: {
                // The address is stored without brackets, "[::1]" as "::1"; hostText() adds them
                // again when writing.
                const bool brackets = host->size() >= 2 && host->front() == '[' && host->back() == ']';
                record.ip = brackets ? host->substr(1, host->size() - 2) : *host;
                record.family = platform::FAMILY_IPV6;
                break;
            }
            // A host the classifier can't place is still kept as a domain, so hostText() has a
            // name to write.
            case Net::type_t::NONE:
            case Net::type_t::DOMAIN:
                record.domain = *host;
                break;
            default:
                break;
            }
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return record;
}

URI::Params URI::params(const std::string& text, const std::string& scheme) const {
    Params result;
    if (text.empty() || text.size() > uri::MAX_AUTHORITY_TEXT) return result;
    try {
        const std::vector<std::string> groups = engine.exec(text, authority);
        if (groups.empty()) return result;
        const auto group = [&groups](size_t index) { return index < groups.size() ? groups[index] : std::string(); };
        result.user = group(1);
        // This group is whatever stands right before the "@", so for "name@host" it holds the
        // user's name until the end of the method moves it over.
        result.pass = group(2);
        result.host = fmk->transform(group(3), Framework::transform_t::LOWER);
        const std::string port = group(4);
        if (!port.empty()) {
            uint32_t value = 0;
            if (!uri::readPort(port, value) || value < uri::MIN_PORT) {
                if (log != nullptr)
                    log->print("The port \"%.16s\" of an authority is out of range", Log::flag_t::WARNING,
                               port.c_str());
                return Params();
            }
            result.port = value;
        } else if (scheme.empty()) {
            result.port = 80;
        } else {
            // The reader mark is not checked here, so "mailto" gets 25. For a scheme that isn't in
            // the table the port keeps its initial value.
            for (const auto& entry : uri::schemePorts())
                if (fmk->compare(scheme, std::string(entry.scheme))) {
                    result.port = entry.port;
                    break;
                }
        }
        // "name@host": the only name given is the user's.
        if (!result.pass.empty() && result.user.empty()) result.user = std::move(result.pass), result.pass.clear();
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return result;
}

} // namespace qel
