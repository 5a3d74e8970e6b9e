// The standard header names and their tags.
#include "http/web.hpp"

namespace qel::http {

// Builds the table on the first call and hands out the same object afterwards, so callers share
// one copy and may keep the reference until static objects are destroyed. Names are spelled in
// lower case throughout, and a new one has to follow that.
const Web::standard_t& standardHeaders() {
    using enum Web::proto_t;
    // A local static is initialised once even when threads race to the first call; if the lambda
    // throws, the table stays unbuilt and the next call tries again.
    static const Web::standard_t table = [] {
        Web::standard_t names;
        // One tag set serves a whole list, so moving a name to another list changes all its tags
        // at once.
        const auto add = [&names](std::set<Web::proto_t> tags, std::initializer_list<const char*> list) {
            for (const char* name : list) names.emplace(name, tags);
        };
        add({HTTP10}, {"date",
                       "link",
                       "allow",
                       "server",
                       "accept",
                       "cookie",
                       "pragma",
                       "referer",
                       "expires",
                       "location",
                       "user-agent",
                       "retry-after",
                       "content-type",
                       "last-modified",
                       "authorization",
                       "accept-charset",
                       "content-length",
                       "accept-encoding",
                       "accept-language",
                       "content-encoding",
                       "content-language",
                       "www-authenticate",
                       "if-modified-since",
                       "proxy-authenticate",
                       "proxy-authorization"});
        // Tags do not add up across versions: "date" carries HTTP10 alone and "host" HTTP11 alone,
        // so a test that wants both names has to accept both tags.
        add({HTTP11}, {"age",
                       "dnt",
                       "host",
                       "etag",
                       "from",
                       "vary",
                       "range",
                       "origin",
                       "upgrade",
                       "warning",
                       "if-match",
                       "if-range",
                       "accept-ch",
                       "negotiate",
                       "set-cookie",
                       "alternates",
                       "connection",
                       "set-cookie2",
                       "max-forwards",
                       "variant-vary",
                       "content-range",
                       "accept-ranges",
                       "cache-control",
                       "last-event-id",
                       "if-none-match",
                       "accept-features",
                       "x-frame-options",
                       "content-location",
                       "transfer-encoding",
                       "x-content-duration",
                       "if-unmodified-since",
                       "x-dnsprefetch-control",
                       "access-control-max-age",
                       "content-security-policy",
                       "x-content-security-policy",
                       "strict-transport-security",
                       "access-control-allow-origin",
                       "access-control-allow-methods",
                       "access-control-allow-headers",
                       "access-control-expose-headers",
                       "access-control-request-method",
                       "access-control-request-headers",
                       "access-control-allow-credentials"});
        // Each of these names gets both tags, so "te" answers to CONTROL as well as to HTTP11; the
        // order inside the braces has no effect on a set.
        add({CONTROL, HTTP11}, {"te", "tcn", "expect", "trailer"});
        add({PROXY}, {"via"});
        add({WEBSOCKET}, {"sec-websocket-key", "sec-websocket-origin", "sec-websocket-version",
                          "sec-websocket-protocol", "sec-websocket-extensions"});
        // NONE is stored as an element, so the tag set of these names is not empty.
        add({NONE}, {"content-md5", "x-requested-with"});
        return names;
    }();
    return table;
}

} // namespace qel::http
