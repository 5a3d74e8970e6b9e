/*
 * Drives a network address value through reading, writing, copying, comparing, masking and
 * classifying, mostly with tables that pair an input with the expected answer. The fixture makes
 * values from plain text and gives them one recording logger, so a test can also check whether a
 * refusal logs a line or stays silent. Many results are fed back into a fresh value, which proves
 * that a written form, a number or a reverse lookup name leads to the same address again. A probe
 * struct in the tested class's namespace passes calls on to its private helpers and reports the
 * size of its lazily built table.
 */
#include "net/net.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace qel {

// Reaches the private helpers and the table of a value.
struct NetProbe {
    // Forwarders like this one add no checks, so the bad arguments used in the Helpers test reach
    // the private method unchanged.
    static std::string itoa(const Net& net, int64_t number, uint8_t radix) { return net.itoa(number, radix); }
    static std::string zerro(const Net& net, const std::string& text, uint8_t width) { return net.zerro(text, width); }
    static std::vector<std::string> split(const Net& net, const std::string& text, const std::string& delimiter) {
        // The output list starts with a leftover entry. A split that appended instead of replacing
        // would return "stale" first, and even an empty text has to remove it.
        std::vector<std::string> pieces{"stale"};
        net.split(text, delimiter, pieces);
        return pieces;
    }
    // Only the size of the first array is passed on, so both arrays must have the same length. The
    // count is narrowed to eight bits, which limits them to 255 bytes.
    static bool compare(const Net& net, std::vector<uint8_t> a, std::vector<uint8_t> b) {
        return net.compare(a.data(), b.data(), static_cast<uint8_t>(a.size()));
    }
    static size_t table(const Net& net) { return net.table.size(); }
};

} // namespace qel

namespace {

using qel::Net;
using type_t = Net::type_t;
using endian_t = Net::endian_t;
using format_t = Net::format_t;
using addr_t = Net::addr_t;
using mode_t = Net::mode_t;

// Values on a recording logger whose critical lines the tests read.
class NetTest : public testing::Test {
protected:
    // No kind is given, so parse() works it out from the text. The check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value; on a refusal the test
    // goes on with an empty value.
    Net make(const std::string& text) {
        Net net(&log);
        EXPECT_TRUE(net.parse(text)) << text;
        return net;
    }

    // The critical lines logged so far.
    std::vector<std::string> errors() const { return log.texts(qel::Log::flag_t::CRITICAL); }

    // Values keep working with this logger through its address, so they must not outlive the
    // fixture. Each test gets a new fixture and therefore starts with no recorded lines.
    ezo::test::RecordingLog log;
};

TEST_F(NetTest, ClassifiesHostTexts) {
    const struct {
        const char* text;
        type_t kind;
    } cases[] = {
        {"", type_t::NONE},
        {"1.2.3.4", type_t::IPV4},
        {"1.2.3.4:8080", type_t::IPV4},
        {"999.1.1.1", type_t::IPV4},
        {"::1", type_t::IPV6},
        {"[::1]", type_t::IPV6},
        {"[::1]:443", type_t::IPV6},
        {"::ffff:10.0.0.1", type_t::IPV6},
        {"1::2::3", type_t::IPV6},
        {"00:1A:2b:3C:4d:5E", type_t::MAC},
        {"00-1A-2B-3C-4D-5E", type_t::NONE},
        {"10.0.0.0/8", type_t::NETWORK},
        {"192.168.0.0/255.255.0.0", type_t::NETWORK},
        {"fe80::/10", type_t::NETWORK},
        {"::/0", type_t::NETWORK},
        {"2001:db8::1/64", type_t::NETWORK},
        {"::1/128", type_t::NONE},
        {"HTTPS://h/x", type_t::URL},
        {"http://example.com/a?b=c", type_t::URL},
        {"/usr/lib", type_t::PATH},
        {"./a/b", type_t::PATH},
        {"../a", type_t::PATH},
        {"example.com", type_t::DOMAIN},
        {"*.mail.example.org:25", type_t::DOMAIN},
        {"xn--e1afmkfd.xn--p1ai", type_t::DOMAIN},
        {"localhost", type_t::NONE},
        {"1.2.3.4 ", type_t::NONE},
        {"http://a b", type_t::NONE},
    };
    // One value serves the whole table, so an answer must not depend on the text classified before
    // it.
    Net net(&log);
    for (const auto& c : cases) EXPECT_EQ(net.host(c.text), c.kind) << c.text;
    // Apart from its 5000 letters this text has the form of example.com, so its length is what
    // turns the answer into NONE.
    EXPECT_EQ(net.host(std::string(5000, 'a') + ".com"), type_t::NONE) << "over-long texts are no host";
    const Net copy(net);
    EXPECT_EQ(copy.host("example.com"), type_t::DOMAIN) << "a copy shares the classifier";
}

// The kind is named by the caller here, so parse() must refuse what does not fit it. A "::" has to
// stand for at least one group: 1:2:3:4:5:6:7:: is read, while 1:2:3:4::5:6:7:8 already has eight
// groups and is refused.
TEST_F(NetTest, ReadsAddressTexts) {
    const struct {
        const char* text;
        type_t kind;
        bool ok;
        const char* middle; // MIDDLE form of the value read
    } cases[] = {
        {"1.2.3.4", type_t::IPV4, true, "1.2.3.4"},
        {"001.020.255.0", type_t::IPV4, true, "1.20.255.0"},
        {"1.2.3.4:8080", type_t::IPV4, true, "1.2.3.4"},
        {"0.0.0.0", type_t::IPV4, true, "0.0.0.0"},
        {"300.1.1.1", type_t::IPV4, false, ""},
        {"1.2", type_t::IPV4, false, ""},
        {"1.2.3.4.5", type_t::IPV4, false, ""},
        {"1.x.3.4", type_t::IPV4, false, ""},
        {"1..3.4", type_t::IPV4, false, ""},
        {"1.2.3.0004", type_t::IPV4, false, ""},
        {" 1.2.3.4", type_t::IPV4, false, ""},
        {"1.2.3.4:99999", type_t::IPV4, false, ""},
        {"2001:db8::1", type_t::IPV6, true, "2001:DB8:0:0:0:0:0:1"},
        {"fe80::", type_t::IPV6, true, "FE80:0:0:0:0:0:0:0"},
        {"::", type_t::IPV6, true, "0:0:0:0:0:0:0:0"},
        {"::1", type_t::IPV6, true, "0:0:0:0:0:0:0:1"},
        {"[::1]", type_t::IPV6, true, "0:0:0:0:0:0:0:1"},
        {"[2001:db8::2]:443", type_t::IPV6, true, "2001:DB8:0:0:0:0:0:2"},
        {"1:2:3:4:5:6:7:8", type_t::IPV6, true, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", type_t::IPV6, true, "1:2:3:4:5:6:7:0"},
        {"::ffff:1.2.3.4", type_t::IPV6, true, "0:0:0:0:0:FFFF:1.2.3.4"},
        {"64:ff9b::1.2.3.4", type_t::IPV6, true, "64:FF9B:0:0:0:0:102:304"},
        {"1:2:3:4:5:6:1.2.3.4", type_t::IPV6, true, "1:2:3:4:5:6:102:304"},
        {"1::2::3", type_t::IPV6, false, ""},
        {"1:::2", type_t::IPV6, false, ""},
        {"::12345", type_t::IPV6, false, ""},
        {"12345::", type_t::IPV6, false, ""},
        {"1:2:3:4:5:6:7:8:9", type_t::IPV6, false, ""},
        {"1:2:3:4::5:6:7:8", type_t::IPV6, false, ""},
        {"1:2:3:4:5:6:7", type_t::IPV6, false, ""},
        {":1::", type_t::IPV6, false, ""},
        {"1.2.3.4::", type_t::IPV6, false, ""},
        {"::1.2.3.4:5", type_t::IPV6, false, ""},
        {"::g", type_t::IPV6, false, ""},
        {"[::1", type_t::IPV6, false, ""},
        {"aa:bb:cc:dd:ee:ff", type_t::MAC, true, "AA:BB:CC:DD:EE:FF"},
        {"a:b:c:d:e:f", type_t::MAC, true, "0A:0B:0C:0D:0E:0F"},
        {"00:00:00:00:00:00", type_t::MAC, true, "00:00:00:00:00:00"},
        {"aa:bb:cc:dd:ee", type_t::MAC, false, ""},
        {"aa:bb:cc:dd:ee:ff:00", type_t::MAC, false, ""},
        {"aaa:bb:cc:dd:ee:ff", type_t::MAC, false, ""},
        {"0x1:bb:cc:dd:ee:ff", type_t::MAC, false, ""},
    };
    for (const auto& c : cases) {
        // A fresh value per row means a refusal must leave it empty: the text is "" and the type
        // NONE, not the kind that was asked for.
        Net net(&log);
        EXPECT_EQ(net.parse(c.text, c.kind), c.ok) << c.text;
        EXPECT_EQ(net.get(format_t::MIDDLE), c.middle) << c.text;
        EXPECT_EQ(net.type(), c.ok ? c.kind : type_t::NONE) << c.text;
    }
}

TEST_F(NetTest, RefusalLogsOnceAndKeepsTheValue) {
    // At 200 characters this is longer than the 120 allowed for the whole log line below, so a
    // logger call that repeated the full text would be noticed.
    const std::string longText(200, '1');
    for (const std::string& bad :
         {std::string("300.1.1.1"), std::string("1::2::3"), longText, std::string("1.2.3.\n4")}) {
        // The value holds a good address before each bad text, so the checks below can tell a kept
        // value from a cleared or half-written one.
        Net net = make("10.0.0.1");
        log.clear();
        // A colon decides the kind to ask for, which sends 1::2::3 to the IPv6 reader and the
        // other three texts to the IPv4 reader.
        EXPECT_FALSE(net.parse(bad, bad.find(':') != std::string::npos ? type_t::IPV6 : type_t::IPV4));
        EXPECT_EQ(net.get(format_t::SHORT), "10.0.0.1") << bad;
        EXPECT_EQ(net.type(), type_t::IPV4);
        ASSERT_EQ(errors().size(), 1u) << bad;
        EXPECT_LT(errors()[0].size(), 120u) << "the log line repeats a bounded part of the text";
        EXPECT_EQ(errors()[0].find('\n'), std::string::npos) << "control characters are not logged";
    }
    // Kinds that carry no bytes and empty texts are refused silently.
    Net net = make("10.0.0.1");
    // The last round of the loop left its refusal in the log. Without this call the final check
    // for an empty log would fail.
    log.clear();
    EXPECT_FALSE(net.parse("example.com", type_t::DOMAIN));
    EXPECT_FALSE(net.parse("", type_t::IPV4));
    EXPECT_FALSE(net.parse("example.com"));
    net = std::string("10.0.0.0/8");
    EXPECT_EQ(net.get(format_t::SHORT), "10.0.0.1");
    EXPECT_EQ(net.type(), type_t::IPV4);
    EXPECT_TRUE(errors().empty());
}

TEST_F(NetTest, NumericForms) {
    Net net = make("::ffff:1.2.3.4");
    // In BIG order the first word is the low half of the address. The last four groups
    // 0000:FFFF:0102:0304 give 0x0000FFFF01020304, and the high half is zero.
    EXPECT_EQ(net.v6(endian_t::BIG), (Net::words_t{0x0000FFFF01020304ull, 0}));
    // In LITTLE order the halves trade places and the four groups of a half are reversed, but the
    // two bytes inside a group keep their order. The groups 0000, FFFF, 0102, 0304 therefore give
    // 0x03040102FFFF0000, not a plain byte swap.
    EXPECT_EQ(net.v6(endian_t::LITTLE), (Net::words_t{0, 0x03040102FFFF0000ull}));
    EXPECT_EQ(net.v4(endian_t::BIG), 0u) << "the IPv4 getter of an IPv6 value";

    net = make("2001:db8::ff00:42:8329");
    const Net::words_t big = net.v6(endian_t::BIG), little = net.v6(endian_t::LITTLE);
    EXPECT_EQ(big, (Net::words_t{0x0000FF0000428329ull, 0x20010DB800000000ull}));
    // The setter must undo the getter in both orders. Passing words with the wrong order would
    // give a different address, so the pair and its order travel together.
    for (const endian_t order : {endian_t::BIG, endian_t::LITTLE}) {
        Net back(&log);
        back.v6(order == endian_t::BIG ? big : little, order);
        EXPECT_EQ(back, net);
    }

    const struct {
        uint32_t number;
        endian_t order;
        const char* text;
    } v4s[] = {
        {0x01020304, endian_t::BIG, "1.2.3.4"},
        {0x01020304, endian_t::LITTLE, "4.3.2.1"},
        {0, endian_t::BIG, "0.0.0.0"},
    };
    for (const auto& c : v4s) {
        Net value(&log);
        value.v4(c.number, c.order);
        EXPECT_EQ(value.get(format_t::SHORT), c.text);
        EXPECT_EQ(value.v4(c.order), c.number);
    }

    Net mac(&log);
    // A hardware address takes the low 48 bits of the number. In BIG order the first octet, 00, is
    // the top one of those, and in LITTLE order it becomes the lowest, hence 0x5E4D3C2B1A00.
    mac.mac(0x001A2B3C4D5Eull, endian_t::BIG);
    EXPECT_EQ(mac.get(format_t::SHORT), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(mac.mac(endian_t::BIG), 0x001A2B3C4D5Eull);
    EXPECT_EQ(mac.mac(endian_t::LITTLE), 0x5E4D3C2B1A00ull);
    // The width of the integer picks the kind: 64 bits make a hardware address, 32 bits an IPv4
    // one. That is why the literals are typed. Zero is stored as an address and does not empty the
    // value.
    mac = uint64_t{0};
    EXPECT_EQ(mac.get(format_t::SHORT), "00:00:00:00:00:00");

    Net v4(&log);
    // Plain assignment reads the number in LITTLE order: the lowest byte, 0x7F, becomes the first
    // octet, 127.
    v4 = uint32_t{0x0100007F};
    EXPECT_EQ(std::string(v4), "127.0.0.1");
}

TEST_F(NetTest, CopiesAddressesIncludingZero) {
    for (const char* text : {"00:1A:2B:3C:4D:5E", "0.0.0.0", "::", "00:00:00:00:00:00", "2001:db8::1"}) {
        Net source = make(text);
        Net target = make("10.0.0.1");
        target = source;
        EXPECT_EQ(target, source) << text;
        EXPECT_EQ(target.type(), source.type()) << text;
        Net copied(source);
        EXPECT_EQ(copied.get(format_t::LONG), source.get(format_t::LONG)) << text;
    }
    Net target = make("10.0.0.1");
    // Assignment from an empty value is no way to reset a target; clear() is, as the following
    // lines show.
    target = Net(&log);
    EXPECT_EQ(std::string(target), "10.0.0.1") << "an empty value copies nothing";
    target.clear();
    EXPECT_EQ(target.type(), type_t::NONE);
    EXPECT_EQ(std::string(target), "");
}

TEST_F(NetTest, WritesEveryTextForm) {
    // The tables are indexed by the numeric value of format_t, so their order must follow the
    // enum. Slot 0 is a filler because the forms start at 1. In the IPv6 forms 192.168 becomes
    // C0A8 and 1.5 becomes 0105, or 105 without padding.
    const char* v4[] = {
        "",           "192.168.001.005", "192.168.1.5", "192.168.1.5", "192.168.001.005", "::C0A8:0105", "192.168.1.5",
        "::C0A8:105", "192.168.1.5",     "::C0A8:105"};
    const char* v6[] = {"",
                        "2001:0DB8:0000:0000:0000:FF00:0042:8329",
                        "2001:DB8::FF00:42:8329",
                        "2001:DB8:0:0:0:FF00:42:8329",
                        "2001:0DB8:0000:0000:0000:FF00:000.066.131.041",
                        "2001:DB8:0:0:0:FF00:42:8329",
                        "2001:DB8::FF00:0.66.131.41",
                        "2001:DB8:0:0:0:FF00:42:8329",
                        "2001:DB8:0:0:0:FF00:0.66.131.41",
                        "2001:DB8:0:0:0:FF00:42:8329"};
    // A mapped address keeps its dotted tail in all nine forms, also in those that write other
    // IPv6 addresses in hex throughout.
    const char* mapped[] = {"",
                            "0000:0000:0000:0000:0000:FFFF:192.168.001.005",
                            "::FFFF:192.168.1.5",
                            "0:0:0:0:0:FFFF:192.168.1.5",
                            "0000:0000:0000:0000:0000:FFFF:192.168.001.005",
                            "0:0:0:0:0:FFFF:192.168.1.5",
                            "::FFFF:192.168.1.5",
                            "0:0:0:0:0:FFFF:192.168.1.5",
                            "0:0:0:0:0:FFFF:192.168.1.5",
                            "0:0:0:0:0:FFFF:192.168.1.5"};
    const struct {
        const char* text;
        const char* const* forms;
    } values[] = {{"192.168.1.5", v4}, {"2001:db8::ff00:42:8329", v6}, {"::ffff:192.168.1.5", mapped}};
    for (const auto& value : values) {
        const Net net = make(value.text);
        for (uint8_t form = 1; form <= 9; ++form) {
            const std::string text = net.get(static_cast<format_t>(form));
            // The cast to int matters for the message: a uint8_t would be streamed as a character.
            EXPECT_EQ(text, value.forms[form]) << value.text << " form " << int(form);
            // Every form reads back to the same address, as IPv6 where it is written so.
            Net back(&log);
            ASSERT_TRUE(back.parse(text, text.find(':') == std::string::npos ? type_t::IPV4 : type_t::IPV6)) << text;
            // An IPv4 value written as ::C0A8:105 reads back as IPv6. Values of different kinds
            // are not equal, so the comparison is made only when the kinds agree.
            if (back.type() == net.type()) {
                EXPECT_EQ(back, net) << text;
            }
        }
        EXPECT_EQ(net.get(static_cast<format_t>(0)), value.forms[3]) << "unknown forms write MIDDLE";
    }
    const Net mac = make("00:1a:2b:3c:4d:5e");
    // The form has no effect on a hardware address. The loop goes one step past each end of the
    // valid range to cover unknown forms as well.
    for (uint8_t form = 0; form <= 10; ++form) EXPECT_EQ(mac.get(static_cast<format_t>(form)), "00:1A:2B:3C:4D:5E");
    const Net empty(&log);
    for (uint8_t form = 1; form <= 9; ++form) EXPECT_EQ(empty.get(static_cast<format_t>(form)), "");
}

// The longest run of zero groups is replaced by "::", and of two equally long runs the first:
// 1:0:2:0:0:3:0:4 loses the pair in the middle, 1:0:0:2:0:0:3:4 the one after the 1. A single zero
// group is shortened too, as in 7::.
TEST_F(NetTest, CompressesTheFirstLongestZeroRun) {
    const struct {
        const char* text;
        format_t form;
        const char* written;
    } cases[] = {
        {"::1", format_t::SHORT, "::1"},
        {"::", format_t::SHORT, "::"},
        {"fe80::", format_t::SHORT, "FE80::"},
        {"1:2:3:4:5:6:7:0", format_t::SHORT, "1:2:3:4:5:6:7::"},
        {"1:0:2:0:0:3:0:4", format_t::SHORT, "1:0:2::3:0:4"},
        {"1:0:0:2:0:0:3:4", format_t::SHORT, "1::2:0:0:3:4"},
        {"1:2:3:4:5:6:7:8", format_t::SHORT, "1:2:3:4:5:6:7:8"},
        {"::1", format_t::SHORT_IPV4, "::0.0.0.1"},
        {"2001:db8:0:1:0:0:0:1", format_t::SHORT_IPV4, "2001:DB8:0:1::0.0.0.1"},
        {"0.0.1.2", format_t::SHORT_IPV6, "::102"},
        {"1.2.0.0", format_t::SHORT_IPV6, "::102:0"},
        {"0.0.0.0", format_t::SHORT_IPV6, "::"},
        {"0.0.0.0", format_t::LONG_IPV6, "::0000:0000"},
        {"0.0.0.0", format_t::MIDDLE_IPV6, "::0:0"},
    };
    for (const auto& c : cases) {
        const Net net = make(c.text);
        const std::string text = net.get(c.form);
        EXPECT_EQ(text, c.written) << c.text;
        Net back(&log);
        // The kind is named so that each compressed text must pass the IPv6 reader itself, without
        // help from the classifier.
        EXPECT_TRUE(back.parse(text, type_t::IPV6)) << text;
    }
    std::ostringstream out;
    // Streaming writes the compressed form, the same text as the conversion to a string.
    out << make("2001:db8::1") << ' ' << make("10.1.2.3");
    EXPECT_EQ(out.str(), "2001:DB8::1 10.1.2.3");
    // Blanks around the word must not reach the value.
    std::istringstream in("  fe80::1  ");
    Net read(&log);
    in >> read;
    EXPECT_EQ(std::string(read), "FE80::1");
}

TEST_F(NetTest, ReverseLookupNamesBothWays) {
    // An IPv6 name has 32 nibbles, lowest first. For 2001:db8::1 these are the 1, then 23 zeros,
    // then 8.b.d.0.1.0.0.2, which is 2001:0db8 backwards.
    const std::string v6name = "1." + [] {
        std::string zeros;
        for (int i = 0; i < 23; ++i) zeros += "0.";
        return zeros;
    }() + "8.b.d.0.1.0.0.2.ip6.arpa";
    const struct {
        const char* address;
        std::string name;
    } names[] = {
        {"10.1.2.3", "3.2.1.10.in-addr.arpa"},
        {"192.168.1.5", "5.1.168.192.in-addr.arpa"},
        {"0.0.0.0", "0.0.0.0.in-addr.arpa"},
        {"2001:db8::1", v6name},
        {"fe80::abcd:1234", "4.3.2.1.d.c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa"},
    };
    for (const auto& c : names) {
        const Net net = make(c.address);
        // Each name is checked in both directions: arpa() without an argument writes it, and with
        // one it sets the value from it.
        EXPECT_EQ(net.arpa(), c.name);
        Net back(&log);
        EXPECT_TRUE(back.arpa(c.name)) << c.name;
        EXPECT_EQ(back, net) << c.name;
    }
    std::string upper = v6name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The suffix is nine characters long and goes back to lower case here, so this case says
    // something about the nibbles alone and nothing about an upper-case suffix.
    upper.replace(upper.size() - 9, 9, ".ip6.arpa");
    Net mixed(&log);
    EXPECT_TRUE(mixed.arpa(upper)) << "nibbles read in either case";
    EXPECT_EQ(std::string(mixed), "2001:DB8::1");

    // Malformed names empty the value; foreign suffixes and short names leave it.
    for (const std::string& bad : {std::string("1.2.3.in-addr.arpa"), std::string("1.2.3.256.in-addr.arpa"),
                                   std::string("1.2.3.0004.in-addr.arpa"), std::string("1..2.3.in-addr.arpa"),
                                   v6name.substr(2), "0." + v6name, std::string("x") + v6name.substr(1)}) {
        // Both families are covered: too few octets, 256, four digits and an empty label for IPv4;
        // 31 nibbles, 33 nibbles and a non-hex "x" for IPv6.
        Net net = make("10.0.0.1");
        EXPECT_FALSE(net.arpa(bad)) << bad;
        // This differs from parse(), which keeps the old address when it refuses a text. A caller
        // that needs the old address must save it before calling arpa().
        EXPECT_EQ(net.type(), type_t::NONE) << bad;
        EXPECT_EQ(std::string(net), "") << bad;
    }
    // A bare suffix with nothing in front counts as foreign and leaves the value, whereas
    // 1.2.3.in-addr.arpa above, one octet short, empties it.
    for (const std::string& foreign :
         {std::string("1.2.3.4.example.arpa"), std::string(".in-addr.arpa"), std::string()}) {
        Net net = make("10.0.0.1");
        EXPECT_FALSE(net.arpa(foreign)) << foreign;
        EXPECT_EQ(std::string(net), "10.0.0.1") << foreign;
    }
}

TEST_F(NetTest, ComparesAndOrders) {
    const struct {
        const char* a;
        const char* b;
        bool eq, ne, lt, gt, le, ge;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", false, true, true, false, true, false},
        {"10.0.0.2", "10.0.0.1", false, true, false, true, false, true},
        {"10.0.0.1", "10.0.0.1", true, false, false, false, true, true},
        {"9.255.255.255", "10.0.0.0", false, true, true, false, true, false},
        {"10.0.0.1", "::a00:1", false, true, false, false, false, false},
        {"0.0.0.0", "::", false, true, false, false, false, false},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true, false, false, false, true, true},
        {"fe90::1", "fe80::", false, true, false, true, false, true},
        {"fe90::1", "febf::", false, true, true, false, true, false},
        {"ff80::", "febf::", false, true, false, true, false, true},
        {"1::", "::ffff", false, true, false, true, false, true},
        {"00:00:00:00:00:01", "00:00:00:00:01:00", false, true, true, false, true, false},
    };
    for (const auto& c : cases) {
        const Net a = make(c.a), b = make(c.b);
        EXPECT_EQ(a == b, c.eq) << c.a << " == " << c.b;
        EXPECT_EQ(a != b, c.ne) << c.a << " != " << c.b;
        EXPECT_EQ(a < b, c.lt) << c.a << " < " << c.b;
        EXPECT_EQ(a > b, c.gt) << c.a << " > " << c.b;
        EXPECT_EQ(a <= b, c.le) << c.a << " <= " << c.b;
        EXPECT_EQ(a >= b, c.ge) << c.a << " >= " << c.b;
    }
    // Two empty values are neither equal nor unequal, so code must test the type to find out
    // whether a value is set.
    const Net none(&log), other(&log);
    EXPECT_FALSE(none == other);
    EXPECT_FALSE(none != other);
    EXPECT_FALSE(none <= other);
}

TEST_F(NetTest, MasksAndPrefixes) {
    const struct {
        const char* address;
        // A prefix may cut through an octet. With 20 bits the third octet 31 is split into 16 for
        // the network part and 15 for the host part. In febf the first 10 bits leave six ones,
        // which is 3F.
        uint8_t prefix;
        addr_t part;
        const char* result;
    } imposes[] = {
        {"192.168.1.77", 24, addr_t::NETWORK, "192.168.1.0"},
        {"192.168.1.77", 24, addr_t::HOST, "0.0.0.77"},
        {"10.1.31.5", 20, addr_t::NETWORK, "10.1.16.0"},
        {"10.1.31.5", 20, addr_t::HOST, "0.0.15.5"},
        {"10.1.31.5", 0, addr_t::NETWORK, "10.1.31.5"},
        {"10.1.31.5", 33, addr_t::NETWORK, "10.1.31.5"},
        {"10.1.31.5", 32, addr_t::NETWORK, "10.1.31.5"},
        {"2001:db8:1:2:3:4:5:6", 64, addr_t::NETWORK, "2001:DB8:1:2::"},
        {"fe80::1", 10, addr_t::NETWORK, "FE80::"},
        {"febf::1", 10, addr_t::HOST, "3F::1"},
        {"2001:db8::1", 129, addr_t::HOST, "2001:DB8::1"},
    };
    for (const auto& c : imposes) {
        Net net = make(c.address);
        // Prefix 0 and prefixes wider than the address change nothing; 0 does not wipe the address
        // to zeros.
        net.impose(c.prefix, c.part);
        EXPECT_EQ(std::string(net), c.result) << c.address << "/" << int(c.prefix);
    }
    const struct {
        const char* mask;
        const char* result;
    } masked[] = {{"255.255.255.0", "192.168.1.0"},
                  {"0.0.0.0", "192.168.1.77"},
                  {"255.255", "192.168.1.77"},
                  {"ffff::", "192.168.1.77"},
                  {"", "192.168.1.77"}};
    for (const auto& c : masked) {
        Net net = make("192.168.1.77");
        net.impose(c.mask, addr_t::NETWORK);
        EXPECT_EQ(std::string(net), c.result) << c.mask;
    }

    const Net v4 = make("10.0.0.1");
    const struct {
        const char* mask;
        type_t kind;
        uint8_t prefix;
    } prefixes[] = {
        {"255.255.255.0", type_t::IPV4, 24},
        {"255.0.255.0", type_t::IPV4, 16},
        {"ffff:ffff:ffff:ffff::", type_t::IPV6, 64},
        {"ffff:ffff:ffff:ffff::", type_t::IPV4, 0},
        {"", type_t::IPV4, 0},
        {"255.255.255.255", type_t::MAC, 0},
    };
    for (const auto& c : prefixes) EXPECT_EQ(v4.mask2Prefix(c.mask, c.kind), c.prefix) << c.mask;
    EXPECT_EQ(v4.mask2Prefix("255.255.0.0"), 16);

    const struct {
        uint8_t prefix;
        type_t kind;
        const char* mask;
    } masks[] = {
        {32, type_t::IPV4, "255.255.255.255"},
        {24, type_t::IPV4, "255.255.255.0"},
        {20, type_t::IPV4, "255.255.240.0"},
        {1, type_t::IPV4, "128.0.0.0"},
        {64, type_t::IPV6, "FFFF:FFFF:FFFF:FFFF::"},
        {10, type_t::IPV6, "FFC0::"},
        {128, type_t::IPV6, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
        {0, type_t::IPV4, ""},
        {33, type_t::IPV4, ""},
        {129, type_t::IPV6, ""},
        {8, type_t::MAC, ""},
    };
    for (const auto& c : masks) EXPECT_EQ(v4.prefix2Mask(c.prefix, c.kind), c.mask) << int(c.prefix);
    EXPECT_EQ(v4.prefix2Mask(8), "255.0.0.0");
}

TEST_F(NetTest, NetworkMembership) {
    const struct {
        const char* address;
        const char* pattern;
        bool inside;
    } wildcards[] = {
        {"192.168.44.3", "192.168.0.0", true},
        {"192.169.0.1", "192.168.0.0", false},
        {"10.20.30.5", "0.0.0.5", true},
        {"10.20.30.6", "0.0.0.5", false},
        {"8.8.8.8", "0.0.0.0", true},
        {"10.0.0.1", "::", false},
        {"2001:db8::7", "2001:db8::", true},
        {"2001:db9::7", "2001:db8::", false},
        {"2001:db8::100", "::1", false},
        {"aa:bb:cc:dd:ee:ff", "aa:00:00:00:00:ff", true},
        {"aa:bb:cc:dd:ee:fe", "aa:00:00:00:00:ff", false},
        {"10.0.0.1", "", false},
        {"10.0.0.1", "not an address", false},
    };
    for (const auto& c : wildcards)
        EXPECT_EQ(make(c.address).mapping(c.pattern), c.inside) << c.address << " ~ " << c.pattern;

    const struct {
        const char* address;
        const char* network;
        uint8_t prefix;
        const char* mask;
        bool inside;
    } networks[] = {
        {"10.200.0.1", "10.0.0.0", 8, "255.0.0.0", true},
        {"11.0.0.1", "10.0.0.0", 8, "255.0.0.0", false},
        {"10.1.2.3", "10.0.0.1", 8, "255.0.0.0", false},
        {"172.31.0.1", "172.16.0.0", 12, "255.240.0.0", true},
        {"2001:db8:ffff::1", "2001:db8::", 32, "ffff:ffff::", true},
        {"2001:db9::1", "2001:db8::", 32, "ffff:ffff::", false},
        {"10.0.0.1", "2001:db8::", 32, "ffff:ffff::", false},
    };
    for (const auto& c : networks) {
        const Net net = make(c.address);
        // Prefix and mask are two ways into the same question and must agree on every row.
        EXPECT_EQ(net.mapping(c.network, c.prefix, addr_t::NETWORK), c.inside) << c.address << " in " << c.network;
        EXPECT_EQ(net.mapping(c.network, c.mask, addr_t::NETWORK), c.inside) << c.address << " in " << c.network;
    }
    const Net net = make("192.168.7.9");
    EXPECT_TRUE(net.mapping("0.0.7.9", 16, addr_t::HOST));
    // Prefix 0 and an all-zero mask are not interchangeable here: the prefix matches as if the
    // whole address were compared, while the mask on the next line lets every address in.
    EXPECT_FALSE(net.mapping("10.0.0.0", 0, addr_t::NETWORK));
    EXPECT_TRUE(net.mapping("10.0.0.0", "0.0.0.0", addr_t::NETWORK)) << "an all-zero mask holds everything";
    // Fail closed: masks that do not read, or read as another kind, hold nothing.
    for (const char* mask : {"255.255", "ffff::", "garbage", "300.0.0.0"})
        EXPECT_FALSE(net.mapping("192.168.0.0", mask, addr_t::NETWORK)) << mask;
    // The mask is readable as IPv4 but is declared as IPv6, so even an all-zero mask does not open
    // the network.
    EXPECT_FALSE(net.mapping("192.168.0.0", "0.0.0.0", addr_t::NETWORK, type_t::IPV6));
    EXPECT_FALSE(net.mapping("", "0.0.0.0", addr_t::NETWORK));
}

TEST_F(NetTest, Ranges) {
    const struct {
        const char* address;
        uint8_t prefix;
        bool inside;
    } cases[] = {
        {"10.0.0.10", 0, true}, {"10.0.0.50", 0, true},  {"10.0.0.100", 0, true}, {"10.0.0.101", 0, false},
        {"10.0.0.9", 0, false}, {"10.9.9.50", 0, false}, {"10.9.9.50", 24, true}, {"10.9.9.101", 24, false},
    };
    const Net begin = make("10.0.0.10"), end = make("10.0.0.100");
    for (const auto& c : cases) {
        const Net net = make(c.address);
        EXPECT_EQ(net.range(begin, end, c.prefix), c.inside) << c.address << " /" << int(c.prefix);
        EXPECT_EQ(net.range("10.0.0.10", "10.0.0.100", c.prefix), c.inside) << c.address;
    }
    const Net net = make("10.9.9.50");
    EXPECT_TRUE(net.range(begin, end, "255.255.255.0"));
    EXPECT_TRUE(net.range("10.0.0.10", "10.0.0.100", "255.255.255.0"));
    EXPECT_FALSE(net.range(begin, end, "0.0.0.0"));
    EXPECT_FALSE(net.range(begin, make("::1"), 0)) << "a bound of another kind";
    EXPECT_FALSE(net.range("10.0.0.10", "::1", 0));
    EXPECT_FALSE(net.range("", "10.0.0.100", 0));
    EXPECT_TRUE(net.range("0.0.0.0", "10.9.9.50", 0)) << "the zero address is a bound like any other";
    EXPECT_FALSE(make("10.9.9.51").range("0.0.0.0", "10.9.9.50", 0));
    EXPECT_TRUE(make("fe90::1").range("fe80::", "febf::", 0));
    EXPECT_FALSE(make("ff80::").range("fe80::", "febf::", 0));
    EXPECT_FALSE(Net(&log).range("0.0.0.0", "255.255.255.255", 0));

    EXPECT_TRUE(make("::ffff:10.0.0.1").broadcastIPv6ToIPv4());
    Net compatible(&log);
    // The older form without FFFF has zeros before the IPv4 part. The check looks for the ::ffff:
    // prefix, so a dotted tail alone is not enough.
    ASSERT_TRUE(compatible.parse("::10.0.0.1", type_t::IPV6));
    EXPECT_FALSE(compatible.broadcastIPv6ToIPv4());
    EXPECT_FALSE(make("10.0.0.1").broadcastIPv6ToIPv4());
    EXPECT_FALSE(Net(&log).broadcastIPv6ToIPv4());
}

// Neighbours on both sides of a block edge pin down its width: 172.31 is local and 172.32 global,
// 100.127 reserved and 100.128 global, 198.19 local and 198.20 global. A hardware address counts
// as global.
TEST_F(NetTest, ClassifiesSpecialPurposeAddresses) {
    const struct {
        const char* address;
        mode_t mode;
    } cases[] = {
        {"10.1.2.3", mode_t::LOCAL},
        {"127.0.0.1", mode_t::LOCAL},
        {"172.31.255.255", mode_t::LOCAL},
        {"192.168.200.1", mode_t::LOCAL},
        {"192.0.2.77", mode_t::LOCAL},
        {"198.19.0.1", mode_t::LOCAL},
        {"203.0.113.9", mode_t::LOCAL},
        {"192.88.99.1", mode_t::LOCAL},
        {"172.32.0.1", mode_t::GLOBAL},
        {"198.20.0.1", mode_t::GLOBAL},
        {"0.0.0.0", mode_t::RESERVED},
        {"0.1.2.3", mode_t::RESERVED},
        {"100.64.1.1", mode_t::RESERVED},
        {"100.127.0.1", mode_t::RESERVED},
        {"169.254.10.20", mode_t::RESERVED},
        {"224.0.0.251", mode_t::RESERVED},
        {"239.255.255.250", mode_t::RESERVED},
        {"240.0.0.1", mode_t::RESERVED},
        {"255.255.255.255", mode_t::RESERVED},
        {"100.128.0.1", mode_t::GLOBAL},
        {"11.22.33.44", mode_t::GLOBAL},
        {"::", mode_t::RESERVED},
        {"::1", mode_t::LOCAL},
        {"::2", mode_t::GLOBAL},
        {"2001::1", mode_t::RESERVED},
        {"2001:db8::1", mode_t::LOCAL},
        {"2001:db9::1", mode_t::GLOBAL},
        {"64:ff9b::102:304", mode_t::RESERVED},
        {"2002:abcd::1", mode_t::RESERVED},
        {"fe80::1", mode_t::LOCAL},
        {"fe90::1", mode_t::LOCAL},
        {"febf::1", mode_t::LOCAL},
        {"febf:ffff::1", mode_t::LOCAL},
        {"fec0::1", mode_t::LOCAL},
        {"feff::1", mode_t::LOCAL},
        {"fd12::1", mode_t::LOCAL},
        {"ff02::1", mode_t::RESERVED},
        {"2a00::1", mode_t::GLOBAL},
        {"00:1a:2b:3c:4d:5e", mode_t::GLOBAL},
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.address).mode(), c.mode) << c.address;
    EXPECT_EQ(Net(&log).mode(), mode_t::NONE);

    Net net = make("10.0.0.1");
    EXPECT_EQ(qel::NetProbe::table(net), 0u) << "built on first use";
    // The first call builds the table. The second one and the explicit initLocalNet() must find it
    // filled and add nothing, or the count below would grow.
    net.mode();
    net.mode();
    net.initLocalNet();
    // This number has to be changed together with the table whenever a block is added or removed.
    EXPECT_EQ(qel::NetProbe::table(net), 34u);
    net = std::string("8.8.8.8");
    EXPECT_EQ(net.mode(), mode_t::GLOBAL) << "the table outlives the address";

    // A shorter address set over a longer one leaves nothing of the old bytes behind.
    Net reused = make("2001:db8::1");
    // The value shrinks from 16 bytes to 6 and then to 4, and 0x0A000001 is 10.0.0.1. The checks
    // after it go through the classifier, the prefix and the mask, since each could pick up
    // leftover bytes.
    reused.mac(0x001122334455ull, endian_t::BIG);
    reused.v4(0x0A000001u, endian_t::BIG);
    EXPECT_EQ(reused.mode(), mode_t::LOCAL);
    EXPECT_TRUE(reused.mapping("10.0.0.0", 8, addr_t::NETWORK));
    EXPECT_TRUE(reused.mapping("10.0.0.0", "255.0.0.0", addr_t::NETWORK));
    // Covers the whole test: classifying and matching valid addresses must not log critical lines.
    EXPECT_TRUE(errors().empty());
}

TEST_F(NetTest, Helpers) {
    const Net net(&log);
    using qel::NetProbe;
    EXPECT_EQ(NetProbe::itoa(net, 255, 16), "FF");
    EXPECT_EQ(NetProbe::itoa(net, -10, 10), "-10");
    EXPECT_EQ(NetProbe::itoa(net, 0, 2), "0");
    // The magnitude of INT64_MIN does not fit in int64_t, so a conversion that simply negated the
    // number would overflow.
    EXPECT_EQ(NetProbe::itoa(net, INT64_MIN, 16), "-8000000000000000");
    // Digits run from 0 to 9 and then A to Z, which makes 36 the largest radix; 37 and 1 give an
    // empty text.
    EXPECT_EQ(NetProbe::itoa(net, 35, 36), "Z");
    EXPECT_EQ(NetProbe::itoa(net, 5, 37), "");
    EXPECT_EQ(NetProbe::itoa(net, 5, 1), "");
    EXPECT_EQ(NetProbe::zerro(net, "DB8", 4), "0DB8");
    // The width is a minimum: longer texts are returned whole, not cut.
    EXPECT_EQ(NetProbe::zerro(net, "12345", 4), "12345");
    // Pieces are trimmed, and one that is blank stays as an empty entry. Group counting depends on
    // such entries being visible, and a delimiter at the end yields one as well.
    EXPECT_EQ(NetProbe::split(net, " a : :b ", ":"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(NetProbe::split(net, " abc ", ":"), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(NetProbe::split(net, "a:", ":"), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(NetProbe::split(net, "", ":").empty());
    // The comparison is strict: swapping the arrays turns true into false, and equal or
    // zero-length arrays give false.
    EXPECT_TRUE(NetProbe::compare(net, {0, 2}, {9, 1}));
    EXPECT_FALSE(NetProbe::compare(net, {9, 1}, {0, 2}));
    EXPECT_FALSE(NetProbe::compare(net, {1, 2}, {1, 2}));
    EXPECT_FALSE(NetProbe::compare(net, {}, {}));
}

} // namespace
