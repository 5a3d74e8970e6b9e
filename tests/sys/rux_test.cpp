/*
 * Checks the finder of web, mail and network addresses in free text. Parsing returns the first
 * item with its parts split out, while the range search returns the byte positions of all items in
 * a text. Both are expected to pass over a bare host name and go on to what follows it. The finder
 * also carries settings between calls, namely a set of extra zones and the letters allowed beyond
 * the Latin ones, and the last two tests pin down when these change.
 */
#include "sys/rux.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using qel::RUX;
using type_t = RUX::type_t;

// Sets only the fields that every kind of item has; the others keep their defaults, so a
// comparison with a parsed item also expects those parts to be absent.
RUX::URL item(type_t type, std::string text, std::string host) {
    RUX::URL url;
    url.type = type;
    url.text = std::move(text);
    url.host = std::move(host);
    return url;
}

// Adds the zone and path of a web address to the common fields. Callers set port, scheme, user and
// the rest themselves when a case needs them.
RUX::URL web(std::string text, std::string host, std::string zone, std::string path = "") {
    RUX::URL url = item(type_t::URL, std::move(text), std::move(host));
    url.zone = std::move(zone);
    url.path = std::move(path);
    return url;
}

TEST(RUX, ParseFindsEachKind) {
    RUX rux;
    struct Case {
        std::string text;
        RUX::URL expected;
    };
    RUX::URL credentials = web("bob:secret@example.com", "example.com", "com");
    credentials.user = "bob";
    credentials.password = "secret";
    RUX::URL mail = item(type_t::EMAIL, "bob@example.com", "example.com");
    mail.user = "bob";
    mail.zone = "com";
    // A numeric host has no zone. The port is what turns the plain IPv4 item into a URL.
    RUX::URL withPort = web("192.168.1.1:8080", "192.168.1.1", "");
    withPort.port = 8080;
    RUX::URL full = web("https://x.org:8443/a/b?q=1&r=2#top", "x.org", "org", "/a/b");
    full.scheme = "https";
    full.port = 8443;
    full.params = "q=1&r=2";
    full.anchor = "top";
    RUX::URL otherScheme = web("example.com/file", "example.com", "com", "/file");
    // The digits stay in the item's text although they give no port, and the slash after them
    // still becomes the path.
    RUX::URL hugePort = web("example.com:99999999999/", "example.com", "com", "/");
    RUX::URL russianMail = item(type_t::EMAIL, "иван@почта.рф", "почта.рф");
    russianMail.user = "иван";
    russianMail.zone = "рф";

    // A host needs something beside it, such as a path, a port or a user, to count as a URL.
    // Brackets around an IPv6 address stay in the text but not in the host. The extra letters are
    // accepted in hosts and user names but not in paths, so the last row ends right after the
    // slash.
    const Case cases[] = {
        {"", RUX::URL()},
        {"no items at all", RUX::URL()},
        {"example.com", RUX::URL()},   // a bare host is not a URL
        {"example.com:0", RUX::URL()}, // port 0 counts as none
        {"example.com/", web("example.com/", "example.com", "com", "/")},
        {"bob:secret@example.com", credentials},
        {"write to bob@example.com today", mail},
        {"192.168.1.1", item(type_t::IPV4, "192.168.1.1", "192.168.1.1")},
        {"192.168.1.1:8080", withPort},
        {"10.0.0.0/24", web("10.0.0.0/24", "10.0.0.0", "", "/24")}, // the URL test runs first
        {"2001:db8::/32", item(type_t::NETWORK, "2001:db8::/32", "2001:db8::/32")},
        {"::1", item(type_t::IPV6, "::1", "::1")},
        {"[::1]", item(type_t::IPV6, "[::1]", "::1")},
        {"00:1a:2b:3c:4d:5e", item(type_t::MAC, "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e")},
        {"go https://x.org:8443/a/b?q=1&r=2#top now", full},
        {"ftp://example.com/file", otherScheme}, // only http and https are schemes
        {"example.com:99999999999/", hugePort},  // a port past 32 bits is none
        {"иван@почта.рф", russianMail},
        {"пример.рф/", web("пример.рф/", "пример.рф", "рф", "/")},
        {"ПРИМЕР.РФ/", web("ПРИМЕР.РФ/", "ПРИМЕР.РФ", "РФ", "/")},
        {"example.com/путь", web("example.com/", "example.com", "com", "/")},
    };
    for (const auto& c : cases) {
        const RUX::URL found = rux.parse(c.text);
        // Types are compared as integers so that a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(found.type), static_cast<int>(c.expected.type)) << c.text;
        EXPECT_EQ(found.text, c.expected.text) << c.text;
        EXPECT_EQ(found.host, c.expected.host) << c.text;
        EXPECT_TRUE(found == c.expected) << c.text << ": path " << found.path << ", zone " << found.zone << ", port "
                                         << found.port << ", user " << found.user;
    }
}

TEST(RUX, RejectedUrlShapeDoesNotHideLaterItems) {
    RUX rux;
    struct Case {
        std::string text;
        type_t type;
        std::string found;
    };
    const Case cases[] = {
        {"see example.com then https://x.org/p", type_t::URL, "https://x.org/p"},
        {"mail bob@example.com or https://x.org/p", type_t::EMAIL, "bob@example.com"},
        {"a.com b.org c.net 10.1.2.3", type_t::IPV4, "10.1.2.3"},
        {"a.com b.org c.net", type_t::NONE, ""},
    };
    for (const auto& c : cases) {
        const auto found = rux.parse(c.text);
        EXPECT_EQ(static_cast<int>(found.type), static_cast<int>(c.type)) << c.text;
        EXPECT_EQ(found.text, c.found) << c.text;
    }
}

TEST(RUX, ShortLastPathSegmentIsKept) {
    RUX rux;
    struct Case {
        std::string text;
        std::string found, path, params, anchor;
    };
    // Segments of one character are the edge case here: "/c" has to survive before "?", before "#"
    // and at the end of the item. The path keeps its slashes, while params and anchor lose their
    // leading mark.
    const Case cases[] = {
        {"example.com/ab/c?x=1", "example.com/ab/c?x=1", "/ab/c", "x=1", ""},
        {"example.com/c#top", "example.com/c#top", "/c", "", "top"},
        {"example.com/ab/cd?x=1", "example.com/ab/cd?x=1", "/ab/cd", "x=1", ""},
        {"see x.org/p and more", "x.org/p", "/p", "", ""},
        {"x.org/a/b/", "x.org/a/b/", "/a/b/", "", ""},
    };
    for (const auto& c : cases) {
        const auto found = rux.parse(c.text);
        EXPECT_EQ(found.text, c.found) << c.text;
        EXPECT_EQ(found.path, c.path) << c.text;
        EXPECT_EQ(found.params, c.params) << c.text;
        EXPECT_EQ(found.anchor, c.anchor) << c.text;
    }
}

TEST(RUX, RangesFindEveryItemInOrder) {
    RUX rux;
    const std::string text = "00:1a:2b:3c:4d:5e then http://x.org/ and bob@y.org, also 10.0.0.1 and example.com.";
    const std::map<uint64_t, uint64_t> expected = {
        {0, 17},  // an address before a URL is not skipped
        {23, 36}, // http://x.org/
        {41, 50}, // bob@y.org
        {57, 65}, // 10.0.0.1
    };
    EXPECT_EQ(rux.ranges(text), expected);
    EXPECT_TRUE(rux.ranges("").empty());
    EXPECT_TRUE(rux.ranges("nothing here.").empty());
}

TEST(RUX, LongTextsFindTheSameItems) {
    // Items around every offset, long runs without blanks, and lines.
    struct Piece {
        std::string text;
        // Both values count bytes, not characters: two Cyrillic letters and a blank put the
        // address at offset 5, and the Cyrillic host with its slash is 18 bytes long. A length of
        // 0 marks a piece with nothing to find, such as the bare "x.org".
        size_t offset, length; // of the item inside the piece
    };
    std::string filler;
    while (filler.size() < 230) filler += "lorem ";
    const Piece pieces[] = {
        {filler, 0, 0},
        {"see https://example.com/a/b?x=1 ", 4, 27},
        {filler, 0, 0},
        {"mail bob@example.org\n", 5, 15},
        {"host 10.1.2.3:8080/x\r\n", 5, 15},
        {std::string(300, 'w') + " ", 0, 0},
        {std::string(700, '-') + "http://x.io/" + std::string(5, 'q') + "\t", 700, 17},
        {"x.org\t", 0, 0},
        {"\u0436\u0436 00:1a:2b:3c:4d:5e ", 5, 17},
        {"<a href=\"http://q.org/?a=(1)\">", 9, 19},
        {"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/ ", 0, 18},
    };
    // Each round moves everything 7 bytes further, up to 273, so items fall at many different
    // distances from the start of the text. The blank added below keeps the run of letters apart
    // from the first piece.
    for (size_t shift = 0; shift < 40; ++shift) {
        std::string text(shift * 7, 'a');
        text += ' ';
        std::map<uint64_t, uint64_t> expected;
        for (int round = 0; round < 10; ++round) {
            for (const auto& piece : pieces) {
                // The text's size is the start of the coming piece only until that piece is
                // appended, so the expected range has to be noted first.
                if (piece.length != 0)
                    expected.emplace(text.size() + piece.offset, text.size() + piece.offset + piece.length);
                text += piece.text;
            }
        }
        RUX rux;
        EXPECT_EQ(rux.ranges(text), expected) << shift;
    }
}

TEST(RUX, LongIllFormedTextIsSafe) {
    // Runs of stray continuation bytes and a text that never forms UTF-8.
    RUX rux;
    const std::string stray(5000, '\x80');
    const std::string mixed = stray + " x.org/a " + stray;
    // Which items are found next to broken bytes is left open; the ranges only have to be
    // non-empty and stay inside the text.
    for (const auto& [start, end] : rux.ranges(mixed)) {
        EXPECT_LT(start, end);
        EXPECT_LE(end, mixed.size());
    }
    EXPECT_EQ(static_cast<int>(rux.parse(stray).type), static_cast<int>(type_t::NONE));
    const std::string good = std::string(400, ' ') + "http://ok.org/p " + std::string(400, ' ');
    // The same object must still work after the broken texts: 400 blanks precede the item, which
    // is 15 bytes long, giving 400 to 415.
    EXPECT_EQ(rux.ranges(good), (std::map<uint64_t, uint64_t>{{400, 415}}));
}

TEST(RUX, Zones) {
    RUX rux;
    // Zones the finder already knows, and an empty name, are not stored; only new ones such as
    // "corp" enter the set.
    for (const std::string known : {"com", "рф", "photography", "ac", ""}) rux.zone(known);
    EXPECT_TRUE(rux.zones().empty());
    rux.zone("corp");
    rux.zone("corp");
    EXPECT_EQ(rux.zones(), (std::set<std::string>{"corp"}));
    // Passing an empty set is no way to reset: it leaves the stored zones as they are. clear()
    // empties them, as the end of this test shows.
    rux.zones(std::set<std::string>{});
    EXPECT_EQ(rux.zones(), (std::set<std::string>{"corp"}));
    // The object has to cope with being handed its own set.
    rux.zones(rux.zones());
    EXPECT_EQ(rux.zones(), (std::set<std::string>{"corp"}));

    rux.parse(""); // an empty text changes nothing
    EXPECT_EQ(rux.zones().size(), 1u);
    // Added zones last only until the next parse of a non-empty text. This call drops "corp" even
    // though it finds nothing.
    rux.parse("no item");
    EXPECT_TRUE(rux.zones().empty());

    // Unlike adding a single zone, this does not filter out known ones, so "com" counts and the
    // size is 2.
    rux.zones(std::set<std::string>{"com", "lan"}); // a whole set is taken as given
    EXPECT_EQ(rux.zones().size(), 2u);
    rux.clear();
    EXPECT_TRUE(rux.zones().empty());
}

TEST(RUX, Letters) {
    // Without extra letters the Cyrillic address is not found, while Latin ones still work.
    RUX plain{std::string()};
    EXPECT_EQ(static_cast<int>(plain.parse("иван@почта.рф").type), static_cast<int>(type_t::NONE));
    EXPECT_EQ(plain.parse("bob@example.com").user, "bob");

    RUX greek{std::string("αβγ")};
    EXPECT_EQ(greek.parse("αβ@γα.com").user, "αβ");

    // Letters that break the bracket expressions leave those tests out; nothing throws.
    RUX broken{std::string("]")};
    EXPECT_EQ(static_cast<int>(broken.parse("10.0.0.1").type), static_cast<int>(type_t::IPV4));
    // Letters can be replaced on a live object, and doing so brings back the tests that the broken
    // set had left out.
    broken.letters(std::string(RUX::defaultLetters));
    EXPECT_EQ(static_cast<int>(broken.parse("иван@почта.рф").type), static_cast<int>(type_t::EMAIL));
}

} // namespace
