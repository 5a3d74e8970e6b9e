#pragma once
// Internals of qel::Http shared by its head and list builders: the writer that refuses what
// could inject a line, and the reading of the caller's headers.

#include "http/http.hpp"
#include "http/web/text.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace qel {

namespace http {
// Request methods by qel::Web::method_t value.
inline constexpr const char* METHOD_WORDS[] = {"",     "GET",   "PUT",   "DELETE",  "POST",
                                               "HEAD", "PATCH", "TRACE", "OPTIONS", "CONNECT"};
// The Accept value of a browser.
inline constexpr const char* ACCEPT =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
} // namespace http

class Http::Writer {
public:
    // What becomes of a caller header of an inspected name.
    enum class copy_t : uint8_t {
        NONE = 0, // not copied
        ALWAYS = 1,
        PLAIN = 2, // not for CONNECT (request) or a status without body (response)
        CODING = 3 // a response's Content-Encoding other than identity, on a status with body
    };

    // `list`: an HTTP/2 header list (lower-case names, pseudo-headers allowed), built in the
    // storage of `storage`, whose fields take the new texts.
    Writer(const Http& module, bool list, list_t storage = {})
        : module(module), list(list), fields(std::move(storage)) {}

    // The line "name: value" or the field (name, value), unless refused; `always` passes the
    // blacklist. False when nothing was added.
    bool add(std::string_view name, std::string_view value, bool always = false);
    // A field of the builder's own: a lower-case name and a value made of constants and
    // tokens, which cannot inject anything. Only the blacklist applies.
    bool own(std::string_view name, std::string_view value, bool always = false);
    bool blocked(std::string_view name) const {
        return !module.blocked.empty() && module.is(suite_t::BLACKLIST, std::string(name));
    }
    // Reads the caller's headers: their lower-case names into `given`, the first
    // Content-Length into `declared`.
    void inspect();
    bool gave(const char* name) const { return !given.empty() && given.contains(name); }
    // HTTP/2: the date (unless one is there), then codes the body and names its codings.
    void bodyFields(bool dated);

    Buffer head() const;
    // The next field: a "name: value" line of the head, or an entry of the list, lower-cased
    // when asked.
    void put(std::string_view name, std::string_view value, bool lowered);
    // The fields built, taken out; none when one was refused.
    list_t result();

    const Http& module;
    const bool list;
    bool refused = false;
    std::string text;
    list_t fields; // the first `used` are this list's
    size_t used = 0;
    std::unordered_set<std::string> given;
    uint64_t declared = 0;
};

} // namespace qel
