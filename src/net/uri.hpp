#pragma once
// qel::URI: the URL codec. It reads URL text leniently into a URI::URL record (full URLs,
// "host:port", "host/path", bare mailboxes, bracketed IPv6 literals, the "unix:" socket form),
// filling in the scheme, the path and the scheme's default port when the text has none; it
// writes records back as URL text, origin and request target, percent-codes, merges records
// and makes weak entity tags.
//
// Every operation is const and keeps no state between calls; failures are logged as warnings
// and give the empty or partly built result, nothing is thrown. A port must lie in 1..65535:
// a text with any other port reads as an empty record.
//
// Credentials are kept as written and are meant only for building requests: url() writes
// them in full, mask() and operator<< write the password, and the values of query keys that
// name a secret ("api_key", "token", ...), as "***" for dumps and log lines.

#include "net/net.hpp"
#include "sys/hash.hpp"
#include "sys/platform/inet.hpp"
#include "sys/regexp.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class Framework;
class Log;

class URI {
public:
    // Keys of the part map that split() returns.
    enum class flag_t : uint8_t {
        NONE = 0,
        SCHEME = 1, // lower case when it came from the scheme group
        HOST = 2,   // the authority without port and credentials
        PATH = 3,   // still encoded
        QUERY = 4,  // the text after "?", still encoded
        ANCHOR = 5, // the text after "#", still encoded
        PORT = 6,   // decimal text
        PASS = 7,
        USER = 8
    };

    // One parsed URL: a plain value with public fields.
    //
    // The reader keeps these promises, and the writer relies on them: at most one of `ip` and
    // `domain` is set and `host` is set whenever either is; `family` is FAMILY_IPV6 exactly
    // when `ip` holds an IPv6 address; only `user`, `pass` and `host` hold text as written,
    // everything else is decoded.
    struct URL {
        // Extra query text appended after the pairs; called with the record being written
        // and the codec writing it.
        using extra_t = std::function<std::string(const URL*, const URI*)>;

        uint32_t port = 0;                      // 0: none
        int32_t family = platform::FAMILY_IPV4; // of `ip`; IPv4 also when there is no ip
        std::string ip;                         // IPv6 without brackets
        std::string host;                       // lower case, IPv6 in brackets; socket path
        std::string user;
        std::string pass;
        std::string domain; // the host when it is not an IP literal
        std::string scheme;
        std::string anchor;
        bool slash = false;                                      // a "/" follows the last segment
        std::vector<std::string> path;                           // no empty, "." or ".." segments
        std::vector<std::pair<std::string, std::string>> params; // in order, duplicates kept
        extra_t extra;

        URL() = default;
        URL(const URL&) = default;
        URL& operator=(const URL&) = default;
        // Texts and lists move; the numbers, the flag and the callable are copied, so the
        // source keeps its callable.
        URL(URL&& other);
        URL& operator=(URL&& other);
        ~URL() = default;

        // Back to the defaults, releasing the storage held.
        void clear();
        // Back to the defaults, keeping the storage for the next record's texts.
        void blank() noexcept;
        // Field by field, the callables too: no text is copied.
        void swap(URL& other) noexcept;
        // No address, credentials, anchor, path or pairs; port, family, scheme, slash and
        // extra are not looked at.
        bool empty() const noexcept;
        // Field by field, case-sensitive; `extra` is not compared.
        bool operator==(const URL& other) const;
    };

    // A bare authority read by params().
    struct Params {
        std::string host;
        std::string user;
        std::string pass;
        uint32_t port = 0; // 0: none
    };

    using parts_t = std::map<flag_t, std::string>;
    using pairs_t = std::vector<std::pair<std::string, std::string>>;

    // Both pointers must outlive the object; neither is owned.
    URI(const Framework* fmk, const Log* log);
    ~URI();
    URI(const URI&) = delete;
    URI& operator=(const URI&) = delete;

    // >>> reading
    parts_t split(const std::string& text) const;
    URL parse(const std::string& text) const;
    URL operator=(const std::string& text) const { return parse(text); }
    // Reads "user:pass@host:port"; the port falls back to the scheme's default.
    Params params(const std::string& authority, const std::string& scheme) const;
    // Decoded segments without empty, "." and ".." ones (".." drops the previous one).
    std::vector<std::string> splitPath(const std::string& text, char separator) const;
    // Pieces between "&", each cut at its first "="; a key without "=" has an empty value.
    pairs_t splitParams(const std::string& text) const;
    // "%XX" becomes its byte and "+" a space; a malformed "%" stays as it is.
    std::string decode(const std::string& text) const;

    // >>> writing
    std::string url(const URL& record) const;
    std::string operator=(const URL& record) const { return url(record); }
    // url() with the password replaced by "***": the form for dumps and log lines.
    std::string mask(const URL& record) const;
    // Scheme, host and port (or "user@host" for mail).
    std::string origin(const URL& record) const;
    // Path, pairs, extra text and fragment: the request target.
    std::string query(const URL& record) const;
    std::string joinPath(const std::vector<std::string>& segments, char separator) const;
    std::string joinParams(const pairs_t& pairs) const;
    // Everything but ASCII letters, digits and "-._~@" as "%XX".
    std::string encode(const std::string& text) const;
    // Weak entity tag W/"<first 8>-<last 5 SHA1 digits>".
    std::string etag(const std::string& text) const;

    // >>> composition
    // Folds the path, query and fragment of a text into a non-empty record.
    void append(URL& record, const std::string& text) const;
    // Copies src into dest, keeping dest's network part when src has none.
    void combine(URL& dest, const URL& src) const;
    // Fills what dest lacks from base.
    void create(URL& dest, const URL& base) const;
    URL concat(const URL& first, const URL& second) const;

private:
    std::string write(const URL& record, bool masked) const;
    std::string hostText(const URL& record) const;
    bool portOmitted(const URL& record) const;
    void warn(const char* text) const;

    Net net;
    Hash hash;
    RegExp engine;
    RegExp::expression_t splitter;
    RegExp::expression_t mailbox;
    RegExp::expression_t authority;
    const Framework* fmk;
    const Log* log;
};

// Writes the record for display, password masked.
std::ostream& operator<<(std::ostream& stream, const URI::URL& record);

} // namespace qel
