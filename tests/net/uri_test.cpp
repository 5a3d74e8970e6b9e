// The URL codec: reading, writing, percent coding, merging and round trips.

#include "net/uri.hpp"
#include "sys/framework.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <sstream>

using qel::URI;
using URL = URI::URL;
using pairs_t = URI::pairs_t;
using segments_t = std::vector<std::string>;

constexpr int32_t V4 = qel::platform::FAMILY_IPV4;
constexpr int32_t V6 = qel::platform::FAMILY_IPV6;

namespace qel {
// Readable failures: every field of the record.
void PrintTo(const URI::URL& url, std::ostream* out) {
    *out << "{scheme=" << url.scheme << " user=" << url.user << " pass=" << url.pass << " host=" << url.host
         << " ip=" << url.ip << " domain=" << url.domain << " family=" << url.family << " port=" << url.port
         << " path=[";
    for (const auto& segment : url.path) *out << segment << ",";
    *out << "] slash=" << url.slash << " params=[";
    for (const auto& [key, value] : url.params) *out << key << "=" << value << ",";
    *out << "] anchor=" << url.anchor << "}";
}
} // namespace qel

namespace {

// A record written compactly: R().scheme("http").host("h").port(80).
struct R {
    URL url;
    R& scheme(const std::string& v) { return url.scheme = v, *this; }
    R& host(const std::string& v) { return url.host = v, *this; }
    R& port(uint32_t v) { return url.port = v, *this; }
    R& ip(const std::string& v) { return url.ip = v, *this; }
    R& v6() { return url.family = V6, *this; }
    R& domain(const std::string& v) { return url.domain = v, *this; }
    R& path(const segments_t& v) { return url.path = v, *this; }
    R& slash(bool v = true) { return url.slash = v, *this; }
    R& params(const pairs_t& v) { return url.params = v, *this; }
    R& anchor(const std::string& v) { return url.anchor = v, *this; }
    R& user(const std::string& v) { return url.user = v, *this; }
    R& pass(const std::string& v) { return url.pass = v, *this; }
    operator URL() const { return url; }
};

class UriTest : public ::testing::Test {
protected:
    UriTest() : log(&fmk), uri(&fmk, &log) {}

    // Everything logged, a line end after each line.
    std::string lines() const {
        std::string all;
        for (const std::string& text : log.texts()) all += text + "\n";
        return all;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    URI uri;
};

// Domain records as the reader makes them.
R site(const std::string& scheme, const std::string& host, uint32_t port) {
    return R().scheme(scheme).host(host).domain(host).port(port);
}

TEST_F(UriTest, RecordDefaultsEqualityAndMoves) {
    URL plain;
    URL cleared = R().scheme("https").host("h").domain("h").port(9).path({"a"}).slash();
    cleared.extra = [](const URL*, const URI*) { return std::string("x=1"); };
    cleared.clear();
    EXPECT_EQ(plain, cleared);
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(cleared.empty());
    EXPECT_FALSE(cleared.extra);
    EXPECT_TRUE(URL(R().scheme("https").port(443)).empty());

    const URL lower = site("http", "host.test", 80);
    const URL upper = site("http", "HOST.test", 80).domain("host.test");
    EXPECT_FALSE(lower == upper);
    URL called = lower;
    called.extra = [](const URL*, const URI*) { return std::string("k=v"); };
    EXPECT_EQ(called, lower);

    URL source = site("http", "h", 81).v6().path({"p"}).slash().params({{"k", "v"}}).anchor("a").user("u").pass("p");
    source.extra = called.extra;
    URL moved(std::move(source));
    EXPECT_EQ(moved.host, "h");
    EXPECT_TRUE(source.host.empty() && source.scheme.empty() && source.user.empty() && source.path.empty() &&
                source.params.empty() && source.anchor.empty());
    EXPECT_EQ(source.port, 81u);
    EXPECT_EQ(source.family, V6);
    EXPECT_TRUE(source.slash);
    EXPECT_TRUE(source.extra);
    URL assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.path.empty());
    EXPECT_TRUE(moved.extra);
    EXPECT_EQ(assigned.path, segments_t{"p"});
}

TEST_F(UriTest, RecordBlankAndSwapTakeEveryField) {
    URL full = site("http", "h", 81).v6().path({"p"}).slash().params({{"k", "v"}}).anchor("a").user("u").pass("p");
    full.extra = [](const URL*, const URI*) { return std::string("x=1"); };
    URL other = site("https", "o", 443);
    const URL fullCopy = full;
    const URL otherCopy = other;
    full.swap(other);
    EXPECT_EQ(full, otherCopy);
    EXPECT_EQ(other, fullCopy);
    EXPECT_FALSE(full.extra);
    EXPECT_TRUE(other.extra);
    // Blank as a new record, the callable too.
    other.blank();
    EXPECT_EQ(other, URL());
    EXPECT_TRUE(other.empty());
    EXPECT_FALSE(other.extra);
    EXPECT_FALSE(other.slash);
}

TEST_F(UriTest, Reader) {
    const struct {
        std::string text;
        URL expected;
    } cases[] = {
        {"https://Host.TEST/a/b/?x=1&y=#Top",
         site("https", "host.test", 443).path({"a", "b"}).slash().params({{"x", "1"}, {"y", ""}}).anchor("Top")},
        {"HTTP://HOST.TEST", site("http", "host.test", 80)},
        {"http://host:443/", site("https", "host", 443)},
        {"http://host:abc/", site("http", "host:abc", 80)},
        {"http://host.test:65535", site("http", "host.test", 65535)},
        {"http://[::1]:8080/x", R().scheme("http").host("[::1]").port(8080).ip("::1").v6().path({"x"})},
        {"http://10.0.0.1/", R().scheme("http").host("10.0.0.1").port(80).ip("10.0.0.1")},
        {"localhost:8080/api", site("http", "localhost", 8080).path({"api"})},
        {"127.0.0.1:8080", R().scheme("http").host("127.0.0.1").port(8080).ip("127.0.0.1")},
        {"host.test/index.html", site("http", "host.test", 80).path({"index.html"})},
        {"/a?x=1", R().scheme("http").port(80).path({"a"}).params({{"x", "1"}})},
        {"name@mail.test", site("mailto", "mail.test", 25).user("name")},
        {"mailto:name@mail.test", site("mailto", "mail.test", 25).user("name")},
        {"имя@почта.рф", site("mailto", "почта.рф", 25).user("имя")},
        // credentials: without ":", with several ":", with several "@"
        {"http://name@host/", site("http", "host", 80).user("name")},
        {"ftp://u:p:w@Host/", site("ftp", "host", 21).user("u").pass("p:w")},
        {"http://a@b:c@host:81/", site("http", "host", 81).user("a@b").pass("c")},
        // the socket form keeps its file name exactly
        {"unix:/tmp/app.sock", R().scheme("unix").host("/tmp/app.sock").path({"tmp", "app.sock"})},
        {"unix:///tmp/App@1.sock", R().scheme("unix").host("/tmp/App@1.sock").path({"tmp", "App@1.sock"})},
        // paths
        {"http://h/a/./b/../c", site("http", "h", 80).path({"a", "c"})},
        {"http://h/a/b/..", site("http", "h", 80).path({"a"}).slash()},
        {"http://h/a%2Fb+c", site("http", "h", 80).path({"a/b c"})},
        {"http://h//a//b", site("http", "h", 80).path({"a", "b"})},
        {"http://h/a b", site("http", "h", 80).path({"a b"})},
        // query pairs: cut at "&" first; a key alone has an empty value
        {"http://h/?q=a%20b&flag", site("http", "h", 80).params({{"q", "a b"}, {"flag", ""}})},
        {"http://h/?a&b=2&&c==3&a=4", site("http", "h", 80).params({{"a", ""}, {"b", "2"}, {"c", "=3"}, {"a", "4"}})},
        {"http://h/#f%20g+h", site("http", "h", 80).anchor("f g h")},
        // default ports of the schemes
        {"wss://h", site("wss", "h", 443)},
        {"ws://h", site("ws", "h", 80)},
        {"mqtt://h", site("mqtt", "h", 1883)},
        {"redis://h", site("redis", "h", 6379)},
        {"socks5://h", site("socks5", "h", 1080)},
        {"postgresql://h", site("postgresql", "h", 5432)},
        {"gopher://h", site("gopher", "h", 80)},
    };
    for (const auto& c : cases) EXPECT_EQ(uri.parse(c.text), c.expected) << c.text;
    EXPECT_EQ(uri = std::string("HTTP://HOST.TEST"), URL(site("http", "host.test", 80)));
    EXPECT_TRUE(lines().empty()) << lines();
}

TEST_F(UriTest, ReaderRefusesPortsOutsideTheRange) {
    for (const char* text : {"http://host:0/", "http://host:65536/", "http://u:secret@host:99999999999/", "host:-1",
                             "http://host:-80/", "4294967297"}) {
        EXPECT_EQ(uri.parse(text), URL()) << text;
    }
    EXPECT_NE(lines().find("out of range"), std::string::npos);
    EXPECT_EQ(lines().find("secret"), std::string::npos) << lines();
    EXPECT_EQ(uri.parse(""), URL());
}

TEST_F(UriTest, LongTextsAreNeverTakenForMailboxes) {
    const std::string name(100000, 'a');
    const URL read = uri.parse(name + "@mail.test");
    EXPECT_EQ(read.scheme, "http");
    EXPECT_EQ(read.path, segments_t{name + "@mail.test"});
    EXPECT_EQ(uri.params(name + "@host", "http").host, "");
}

TEST_F(UriTest, Split) {
    using flag_t = URI::flag_t;
    const struct {
        std::string text;
        URI::parts_t parts;
    } cases[] = {
        {"", {}},
        {"HTTPS://u:p@Host:8443/a?b#c",
         {{flag_t::SCHEME, "https"},
          {flag_t::HOST, "host"},
          {flag_t::PATH, "/a"},
          {flag_t::QUERY, "b"},
          {flag_t::ANCHOR, "c"},
          {flag_t::PORT, "8443"},
          {flag_t::PASS, "p"},
          {flag_t::USER, "u"}}},
        {"8080", {{flag_t::SCHEME, "http"}, {flag_t::PATH, "/"}, {flag_t::PORT, "8080"}}},
        {"unix:/tmp/a.sock",
         {{flag_t::SCHEME, "unix"}, {flag_t::HOST, "/tmp/a.sock"}, {flag_t::PATH, "/tmp/a.sock"}, {flag_t::PORT, "0"}}},
        {"unix:/run/sock",
         {{flag_t::SCHEME, "http"}, {flag_t::HOST, "unix"}, {flag_t::PATH, "/run/sock"}, {flag_t::PORT, "80"}}},
        {"http://h/a b",
         {{flag_t::SCHEME, "http"}, {flag_t::HOST, "h"}, {flag_t::PATH, "/a%20b"}, {flag_t::PORT, "80"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(uri.split(c.text), c.parts) << c.text;
}

TEST_F(UriTest, Authority) {
    const struct {
        std::string authority, scheme;
        URI::Params expected;
    } cases[] = {
        {"name:secret@Host:8080", "", {"host", "name", "secret", 8080}},
        {"host", "", {"host", "", "", 80}},
        {"host", "gopher", {"host", "", "", 0}},
        {"host", "MAILTO", {"host", "", "", 25}},
        {"host", "postgresql", {"host", "", "", 5432}},
        {"name@host", "https", {"host", "name", "", 443}},
        {"[2001:db8::1]:53", "", {"[2001:db8::1]", "", "", 53}},
        {"host:70000", "", {}},
        {"", "http", {}},
    };
    for (const auto& c : cases) {
        const URI::Params got = uri.params(c.authority, c.scheme);
        EXPECT_EQ(got.host, c.expected.host) << c.authority;
        EXPECT_EQ(got.user, c.expected.user) << c.authority;
        EXPECT_EQ(got.pass, c.expected.pass) << c.authority;
        EXPECT_EQ(got.port, c.expected.port) << c.authority;
    }
}

TEST_F(UriTest, PercentCoding) {
    const struct {
        std::string plain, encoded;
    } both[] = {
        {"a b/é~@", "a%20b%2F%C3%A9~@"},
        {"-._~AZaz09", "-._~AZaz09"},
        {std::string("\n+%?&=#\x7f\x00", 9), "%0A%2B%25%3F%26%3D%23%7F%00"},
        {"", ""},
    };
    for (const auto& c : both) {
        EXPECT_EQ(uri.encode(c.plain), c.encoded);
        EXPECT_EQ(uri.decode(c.encoded), c.plain);
    }
    const struct {
        std::string encoded, plain;
    } lenient[] = {
        {"a+b%20c%zz%4", "a b c%zz%4"},
        {"%", "%"},
        {"%4a%4A", "JJ"},
        {"100%", "100%"},
    };
    for (const auto& c : lenient) EXPECT_EQ(uri.decode(c.encoded), c.plain) << c.encoded;
}

TEST_F(UriTest, PathsAndPairs) {
    EXPECT_EQ(uri.splitPath("/a/../../b/%2E%2E/c/", '/'), segments_t{"c"});
    EXPECT_EQ(uri.splitPath("a;b;;c", ';'), (segments_t{"a", "b", "c"}));
    EXPECT_TRUE(uri.splitPath("/a", '\0').empty());
    EXPECT_TRUE(uri.splitPath("", '/').empty());

    EXPECT_EQ(uri.joinPath({"", "a", ""}, '/'), "/a");
    EXPECT_EQ(uri.joinPath({}, '/'), "/");
    EXPECT_EQ(uri.joinPath({"", ""}, '/'), "");
    EXPECT_EQ(uri.joinPath({"a b", "c/d"}, '/'), "/a%20b/c%2Fd");

    EXPECT_EQ(uri.joinParams({}), "");
    EXPECT_EQ(uri.joinParams({{"", ""}, {"k", "v"}}), "?k=v");
    EXPECT_EQ(uri.joinParams({{"a", "1"}, {"a", ""}, {"b c", "d&e"}}), "?a=1&a&b%20c=d%26e");

    EXPECT_EQ(uri.splitParams("a=1&b"), (pairs_t{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(uri.splitParams("=v&k="), (pairs_t{{"", "v"}, {"k", ""}}));
    EXPECT_TRUE(uri.splitParams("").empty());
}

TEST_F(UriTest, Writer) {
    const R full =
        site("https", "host.test", 443).path({"a", "b"}).slash().params({{"q", "a b"}, {"flag", ""}}).anchor("top");
    const R mail = site("mailto", "mail.test", 25).user("name");
    const struct {
        URL record;
        std::string url, origin, query, masked;
    } cases[] = {
        {full, "https://host.test/a/b/?q=a%20b&flag#top", "https://host.test", "/a/b/?q=a%20b&flag#top", ""},
        {R(full).port(8443), "https://host.test:8443/a/b/?q=a%20b&flag#top", "https://host.test:8443",
         "/a/b/?q=a%20b&flag#top", ""},
        {site("http", "h", 443), "http://h:443/", "http://h:443", "/", ""},
        {site("ws", "h", 80), "ws://h/", "ws://h", "/", ""},
        {site("wss", "h", 0), "wss://h/", "wss://h", "/", ""},
        {R().scheme("http").host("[::1]").port(8080).ip("::1").v6(), "http://[::1]:8080/", "http://[::1]:8080", "/",
         ""},
        {R().scheme("http").host("10.0.0.1").port(80).ip("10.0.0.1"), "http://10.0.0.1/", "http://10.0.0.1", "/", ""},
        {mail, "name@mail.test", "name@mail.test", "/", ""},
        {R(mail).port(2525), "mailto://name@mail.test:2525/", "mailto://mail.test:2525", "/", ""},
        {R().anchor("top"), "", "", "/#top", ""},
        {R().scheme("unix").host("/tmp/app.sock").path({"tmp", "app.sock"}), "unix:/tmp/app.sock", "unix://",
         "/tmp/app.sock", ""},
        {site("https", "host.test", 443).user("name").pass("pw"), "https://name:pw@host.test/", "https://host.test",
         "/", "https://name:***@host.test/"},
        {site("http", "h", 80).pass("pw"), "http://:pw@h/", "http://h", "/", "http://:***@h/"},
        {site("https", "h", 443).params({{"x_cg_pro_api_key", "k1"}, {"ids", "btc"}, {"Token", "t"}}),
         "https://h/?x_cg_pro_api_key=k1&ids=btc&Token=t", "https://h", "/?x_cg_pro_api_key=k1&ids=btc&Token=t",
         "https://h/?x_cg_pro_api_key=%2A%2A%2A&ids=btc&Token=%2A%2A%2A"},
        {R().scheme("https").port(443), "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri.url(c.record), c.url);
        EXPECT_EQ(uri = c.record, c.url);
        EXPECT_EQ(uri.origin(c.record), c.origin) << c.url;
        EXPECT_EQ(uri.query(c.record), c.query) << c.url;
        EXPECT_EQ(uri.mask(c.record), c.masked.empty() ? c.url : c.masked);
    }

    URL extra = site("http", "h", 80);
    extra.extra = [](const URL* record, const URI* codec) { return "host=" + codec->encode(record->host + " x"); };
    EXPECT_EQ(uri.url(extra), "http://h/&host=h%20x");
    extra.params = {{"a", "1"}};
    EXPECT_EQ(uri.query(extra), "/?a=1&host=h%20x");
    extra.extra = [](const URL*, const URI*) -> std::string { throw std::runtime_error("no extra text"); };
    EXPECT_EQ(uri.query(extra), "/?a=1");
    EXPECT_NE(lines().find("no extra text"), std::string::npos);
}

TEST_F(UriTest, StreamMasksThePassword) {
    std::ostringstream out;
    out << URL(site("https", "h.test", 443).user("me").pass("hunter2"));
    EXPECT_EQ(out.str(), "https://me:***@h.test/");
}

TEST_F(UriTest, EntityTag) {
    EXPECT_EQ(uri.etag(""), "");
    // SHA1("abc") = a9993e364706816aba3e25717850c26c9cd0d89d
    EXPECT_EQ(uri.etag("abc"), "W/\"a9993e36-0d89d\"");
    EXPECT_EQ(uri.etag("another text").size(), 18u);
}

TEST_F(UriTest, Composition) {
    URL dest = site("https", "old.test", 8443).user("name").pass("pw").anchor("a").params({{"k", "v"}}).path({"p"});
    uri.combine(dest, R().path({"new"}));
    EXPECT_EQ(dest, URL(site("https", "old.test", 8443).path({"new"})));

    const URL moved =
        R().scheme("http").host("[::1]").port(81).ip("::1").v6().path({"x"}).slash().anchor("f").user("u");
    EXPECT_EQ(uri.concat(dest, moved), moved);

    const R base =
        site("https", "base.test", 443).user("u").pass("p").path({"a"}).slash().params({{"x", "1"}}).anchor("f");
    URL empty;
    uri.create(empty, base);
    EXPECT_EQ(empty, URL(base));

    URL own = R().path({"mine"}).anchor("g").port(8080);
    uri.create(own, R(base).port(0));
    EXPECT_EQ(own, URL(R(base).port(8080).path({"mine"}).slash(false).anchor("g")));
}

TEST_F(UriTest, Append) {
    URL record = site("http", "h", 80).path({"a"}).params({{"old", "1"}});
    uri.append(record, "/b/c/?x=1#f%20g");
    R expected = site("http", "h", 80).path({"b", "c"}).slash().params({{"x", "1"}}).anchor("f g");
    EXPECT_EQ(record, URL(expected));

    uri.append(record, "?y=2");
    EXPECT_EQ(record, URL(expected.params({{"y", "2"}})));

    uri.append(record, "https://elsewhere.test:9/d");
    EXPECT_EQ(record, URL(expected.path({"d"}).slash(false)));

    URL socket = uri.parse("unix:/tmp/a.sock");
    uri.append(socket, "/run/b.sock/");
    EXPECT_EQ(socket, URL(R().scheme("unix").host("/run/b.sock/").path({"run", "b.sock"})));

    URL nothing;
    uri.append(nothing, "/x?y=1");
    EXPECT_EQ(nothing, URL());
    uri.append(record, "");
    EXPECT_EQ(record, URL(expected));
}

TEST_F(UriTest, WrittenRecordsReadBack) {
    const URL shapes[] = {
        site("http", "host.test", 80),
        site("https", "host.test", 8443)
            .path({"a b", "c/d", "é"})
            .slash()
            .anchor("top #1+2")
            .params({{"q", "a b"}, {"flag", ""}, {"k&=", "v=&"}, {"flag", "2"}})
            .user("name")
            .pass("p:w"),
        R().scheme("http").host("[2001:db8::1]").port(8080).ip("2001:db8::1").v6().path({"x"}),
        R().scheme("https").host("10.1.2.3").port(443).ip("10.1.2.3").params({{"a", ""}}),
        site("mailto", "mail.test", 25).user("name"),
        site("mailto", "mail.test", 2525).user("name"),
        site("ftp", "files.test", 21).user("anon"),
        R().scheme("unix").host("/tmp/app.sock").path({"tmp", "app.sock"}),
        site("wss", "stream.test", 443),
        site("redis", "cache.test", 6380),
    };
    for (const auto& record : shapes) {
        const std::string text = uri.url(record);
        EXPECT_EQ(uri.parse(text), record) << text;
    }
    EXPECT_TRUE(lines().empty()) << lines();
}

} // namespace
