/*
 * Drives the client side of a SOCKS5 handshake purely as bytes in and bytes out, with no sockets.
 * A test sets target and credentials, passes what the proxy said to parse(), then reads the next
 * message from get() and the outcome from is() and code(). Byte strings are written as hex with
 * quoted text and turned into binary by a helper. Whole conversations run from a table; separate
 * tests cover replies that arrive in pieces, reset, message texts and address conversion.
 */
#include "core/transport/client_socks5.hpp"

#include "support/log.hpp"

#include "net/uri.hpp"
#include "sys/framework.hpp"
#include "sys/platform/inet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using state_t = qel::Socks5::state_t;
using Bytes = std::vector<uint8_t>;

constexpr int32_t V4 = qel::platform::FAMILY_IPV4;
constexpr int32_t V6 = qel::platform::FAMILY_IPV6;

// "05 02 'ab' 00": hex bytes, with quoted runs taken as they stand.
Bytes bytes(const std::string& text) {
    Bytes out;
    // The loop header has no step because each branch moves on by the length of what it read: one
    // for a space, two for a hex pair, the whole run for quoted text.
    for (size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
        } else if (text[at] == '\'') {
            // A closing quote has to exist, since the result of find() is used unchecked. For
            // "'ab'" at 0, end is 3, the characters at 1 and 2 are copied and reading goes on at
            // 4.
            const size_t end = text.find('\'', at + 1);
            out.insert(out.end(), text.begin() + static_cast<long>(at) + 1, text.begin() + static_cast<long>(end));
            at = end + 1;
        } else {
            // Each byte needs both digits, so zero is written "00". Text that does not start with
            // a hex digit makes stoul throw, which fails the test.
            out.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
            at += 2;
        }
    }
    return out;
}

// Fills only the fields the handshake needs. An empty ip together with a domain makes a name
// target, an ip makes an address target, and the family tells how the ip is to be read.
qel::URI::URL target(const std::string& ip, const std::string& domain, uint32_t port, int32_t family = V4) {
    qel::URI::URL url;
    url.ip = ip;
    url.domain = domain;
    url.port = port;
    url.family = family;
    return url;
}

// The state's name, for failure messages.
const char* name(state_t state) {
    switch (state) {
    case state_t::AUTH:
        return "AUTH";
    case state_t::METHOD:
        return "METHOD";
    case state_t::BROKEN:
        return "BROKEN";
    case state_t::REQUEST:
        return "REQUEST";
    case state_t::CONNECTED:
        return "CONNECTED";
    default:
        return "END";
    }
}

// The shared client serves the tests that follow one object through several calls; the table tests
// build their own for each row, so no state passes from one row to the next.
class Socks5Test : public testing::Test {
protected:
    Socks5Test() : log(&fmk), socks(&log) {}

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::client::Socks5 socks;
};

// One exchange: what the proxy said ("-" for none), what the client must send next, and the
// state and code after it.
struct Step {
    std::string in;
    // Empty when the client must have nothing to send after this step.
    std::string out;
    state_t state;
    uint8_t code;
};

// One row of the handshake table: the settings made before the first step, then the steps run in
// order on the same client.
struct Script {
    const char* what;
    qel::URI::URL target;
    std::string user;
    std::string password;
    std::vector<Step> steps;
};

// The length of a name or credential travels in a single byte, so 255 is the longest that fits and
// 256 the shortest that must be refused.
const std::string LONG(256, 'x');
const std::string LONGEST(255, 'x');

TEST_F(Socks5Test, Handshakes) {
    const std::string greeting = "05 02 00 02";
    // Ends in the port, high byte first: 0x01 * 256 + 0xBB = 256 + 187 = 443.
    const std::string request4 = "05 01 00 01 0A 00 00 01 01 BB"; // 10.0.0.1:443
    const std::string bound4 = "05 00 00 01 7F 00 00 01 1F 90";
    // Many rows begin with the proxy's choice of method and no "-" step: a new client already
    // waits in METHOD and takes the choice without having been asked for its greeting. "reply code
    // without text" shows that even a refusal is judged only from the fifth byte on; with four
    // bytes the client keeps waiting. Credentials are measured only when a login is asked for, so
    // overlong ones do no harm otherwise.
    const Script scripts[] = {
        {"no authentication, IPv4 target",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"-", greeting, state_t::METHOD, 0},
          {"05 00", request4, state_t::REQUEST, 0},
          {"-", "", state_t::REQUEST, 0}, // no greeting outside METHOD
          {bound4, "", state_t::CONNECTED, 0},
          {"05 00", "", state_t::CONNECTED, 0}}}, // finished: bytes ignored
        {"domain target",
         target("", "example.com", 80),
         "",
         "",
         {{"-", greeting, state_t::METHOD, 0},
          {"05 00", "05 01 00 03 0B 'example.com' 00 50", state_t::REQUEST, 0},
          {"05 00 00 03 04 'host' 00 50", "", state_t::CONNECTED, 0}}},
        {"IPv6 target in brackets, IPv6 bound address",
         target("[::1]", "", 8080, V6),
         "",
         "",
         {{"05 00", "05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 1F 90", state_t::REQUEST, 0},
          {"05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 50", "", state_t::CONNECTED, 0}}},
        {"login",
         target("10.0.0.1", "", 443),
         "u",
         "pw",
         {{"05 02", "01 01 'u' 02 'pw'", state_t::AUTH, 0},
          {"01 00", request4, state_t::REQUEST, 0},
          {bound4, "", state_t::CONNECTED, 0}}},
        {"login of the longest fields",
         target("10.0.0.1", "", 443),
         LONGEST,
         "p",
         {{"05 02", "01 FF '" + LONGEST + "' 01 'p'", state_t::AUTH, 0}}},
        {"refused login",
         target("10.0.0.1", "", 443),
         "u",
         "bad",
         {{"05 02", "01 01 'u' 03 'bad'", state_t::AUTH, 0}, {"01 01", "", state_t::BROKEN, 18}}},
        {"wrong sub-negotiation version",
         target("10.0.0.1", "", 443),
         "u",
         "p",
         {{"05 02", "01 01 'u' 01 'p'", state_t::AUTH, 0}, {"02 00", "", state_t::BROKEN, 19}}},
        {"login asked, none set", target("10.0.0.1", "", 443), "", "", {{"05 02", "", state_t::BROKEN, 16}}},
        {"login asked, password missing", target("10.0.0.1", "", 443), "u", "", {{"05 02", "", state_t::BROKEN, 16}}},
        {"no acceptable method", target("10.0.0.1", "", 443), "", "", {{"05 FF", "", state_t::BROKEN, 7}}},
        {"other method", target("10.0.0.1", "", 443), "", "", {{"05 01", "", state_t::BROKEN, 7}}},
        {"wrong greeting version", target("10.0.0.1", "", 443), "", "", {{"04 00", "", state_t::BROKEN, 17}}},
        {"wrong reply version",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"05 00", request4, state_t::REQUEST, 0}, {"04 00 00 01 00 00 00 00 00 00", "", state_t::BROKEN, 17}}},
        {"connection denied",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"05 00", request4, state_t::REQUEST, 0}, {"05 05 00 01 00 00 00 00 00 00", "", state_t::BROKEN, 5}}},
        {"reply code without text",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"05 00", request4, state_t::REQUEST, 0},
          {"05 0C 00 01", "", state_t::REQUEST, 0},
          {"05 0C 00 01 00", "", state_t::BROKEN, 12}}},
        {"unknown bound address type",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"05 00", request4, state_t::REQUEST, 0}, {"05 00 00 07 00", "", state_t::BROKEN, 8}}},
        {"empty bound name",
         target("10.0.0.1", "", 443),
         "",
         "",
         {{"05 00", request4, state_t::REQUEST, 0}, {"05 00 00 03 00 00 50", "", state_t::BROKEN, 8}}},
        {"user name too long", target("10.0.0.1", "", 443), LONG, "p", {{"05 02", "", state_t::BROKEN, 20}}},
        {"password too long", target("10.0.0.1", "", 443), "u", LONG, {{"05 02", "", state_t::BROKEN, 20}}},
        {"long credentials unused without login",
         target("10.0.0.1", "", 443),
         LONG,
         LONG,
         {{"05 00", request4, state_t::REQUEST, 0}}},
        {"domain too long", target("", LONG, 443), "", "", {{"05 00", "", state_t::BROKEN, 20}}},
        {"target IP of the wrong family", target("10.0.0.1", "", 443, V6), "", "", {{"05 00", "", state_t::BROKEN, 8}}},
        {"target IP that is no address", target("10.0.0", "", 443), "", "", {{"05 00", "", state_t::BROKEN, 8}}},
        {"no target", target("", "", 443), "", "", {{"05 00", "", state_t::REQUEST, 0}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        qel::client::Socks5 client(&log);
        client.url(script.target);
        client.user(script.user, script.password);
        for (const Step& step : script.steps) {
            // "-" becomes a null pointer with size 0, the call that makes a client in METHOD
            // produce its greeting.
            const Bytes input = step.in == "-" ? Bytes{} : bytes(step.in);
            // Cut to 40 characters to keep failure messages short.
            SCOPED_TRACE(step.in.substr(0, 40));
            client.parse(input.empty() ? nullptr : reinterpret_cast<const char*>(input.data()), input.size());
            // Checked after each step, so a message from the step before must be gone once new
            // input has been handled.
            EXPECT_EQ(client.get(), bytes(step.out));
            EXPECT_EQ(client.code(), step.code);
            // END is answered with true for both ways of finishing, success and failure.
            EXPECT_EQ(client.is(state_t::END), step.state == state_t::BROKEN || step.state == state_t::CONNECTED)
                << name(step.state);
            EXPECT_EQ(client.is(state_t::CONNECTED), step.state == state_t::CONNECTED) << name(step.state);
            // Holds even after a failure. Callers have to recognise one as END without CONNECTED
            // and take the reason from code().
            EXPECT_FALSE(client.is(state_t::BROKEN));
        }
    }
}

// The caller hands over everything received since it last sent: a reply cut anywhere changes
// nothing until its last byte is there.
TEST_F(Socks5Test, RepliesSplitAnywhere) {
    const struct {
        const char* what;
        qel::URI::URL target;
        const char* reply;
    } cases[] = {
        {"IPv4 bound address", target("10.0.0.1", "", 443), "05 00 00 01 7F 00 00 01 1F 90"},
        {"name bound address", target("", "example.com", 443), "05 00 00 03 05 'proxy' 1F 90"},
        {"IPv6 bound address", target("10.0.0.1", "", 443),
         "05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 1F 90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The complete reply, from which the loop below passes ever longer prefixes.
        const Bytes whole = bytes(c.reply);
        qel::client::Socks5 client(&log);
        client.url(c.target);
        client.user("u", "p");
        // Asks for the greeting first, as a real exchange does, so that the empty get() further
        // down also shows the greeting is no longer offered.
        client.parse(nullptr, 0);
        const Bytes choice = bytes("05 02");
        // The same buffer is passed again from its start, first one byte and then two. The client
        // does not join pieces itself; the caller must keep what has arrived.
        client.parse(reinterpret_cast<const char*>(choice.data()), 1);
        EXPECT_TRUE(client.get().empty());
        client.parse(reinterpret_cast<const char*>(choice.data()), 2);
        EXPECT_EQ(client.get(), bytes("01 01 'u' 01 'p'"));
        const Bytes ok = bytes("01 00");
        client.parse(reinterpret_cast<const char*>(ok.data()), 1);
        EXPECT_TRUE(client.get().empty());
        client.parse(reinterpret_cast<const char*>(ok.data()), 2);
        // The login has been accepted, so the connect request is now due and the client waits for
        // the reply that is cut up below.
        EXPECT_FALSE(client.get().empty());
        // Stops one short of the full size. The IPv4 reply has 10 bytes, so prefixes of 1 to 9 are
        // tried, and none may finish the handshake, fail it or produce output.
        for (size_t cut = 1; cut < whole.size(); ++cut) {
            client.parse(reinterpret_cast<const char*>(whole.data()), cut);
            EXPECT_FALSE(client.is(state_t::END)) << "cut after " << cut;
            EXPECT_TRUE(client.get().empty());
        }
        client.parse(reinterpret_cast<const char*>(whole.data()), whole.size());
        EXPECT_TRUE(client.is(state_t::CONNECTED));
    }
}

// reset() returns the client to the start of the handshake and clears the code, but target and
// credentials stay, so the same object can be used for another attempt.
TEST_F(Socks5Test, ResetKeepsTargetAndCredentials) {
    socks.url(target("10.0.0.1", "", 443));
    socks.user("u", "p");
    const Bytes refused = bytes("05 FF");
    socks.parse(reinterpret_cast<const char*>(refused.data()), refused.size());
    ASSERT_EQ(socks.code(), 7);
    socks.reset();
    EXPECT_EQ(socks.code(), 0);
    EXPECT_FALSE(socks.is(state_t::END));
    socks.parse(nullptr, 0);
    // The greeting comes out only in METHOD, so getting it again proves that the state went back
    // as well.
    EXPECT_EQ(socks.get(), bytes("05 02 00 02"));
    const Bytes login = bytes("05 02");
    socks.parse(reinterpret_cast<const char*>(login.data()), login.size());
    EXPECT_EQ(socks.get(), bytes("01 01 'u' 01 'p'"));
    socks.clearUser();
    // Needed before the next parse: the client is waiting for the answer to its login and would
    // read these bytes as that answer, not as a choice of method.
    socks.reset();
    socks.parse(reinterpret_cast<const char*>(login.data()), login.size());
    // With the credentials cleared, the same choice that produced a login before now ends in code
    // 16.
    EXPECT_EQ(socks.code(), 16);
}

// Codes without a text of their own, such as 12 and 255, give an empty string and not an error.
TEST_F(Socks5Test, Messages) {
    const struct {
        uint8_t code;
        const char* text;
    } cases[] = {
        {0, "successful"},
        {5, "connection denied"},
        {9, "until X'FF' are undefined"},
        {12, ""},
        {16, "login or password is not set"},
        {18, "login or password is not correct"},
        {20, "field is longer than 255 bytes"},
        {255, ""},
    };
    // The cast makes a failure print the number; a uint8_t would be written to the stream as a
    // character.
    for (const auto& c : cases) EXPECT_EQ(socks.message(c.code), c.text) << int(c.code);
}

// Converts in both directions. The family decides how the text is read, so a valid address under
// the wrong family fails just as a host name does.
TEST_F(Socks5Test, AddressConversions) {
    const struct {
        const char* ip;
        int32_t family;
        const char* hex; // "" when it does not convert
    } cases[] = {
        {"10.0.0.1", V4, "0A 00 00 01"},
        {"::1", V6, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"[fe80::2]", V6, "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 02"},
        {"[10.0.0.1]", V4, ""}, // brackets belong to IPv6
        {"::1", V4, ""},
        {"10.0.0.1", V6, ""},
        {"host", V4, ""},
        {"10.0.0.1", qel::platform::FAMILY_UNIX, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        // Emptied for each row, so that the message looked for below cannot come from an earlier
        // one.
        log.clear();
        const Bytes binary = socks.ipToHex(c.ip, c.family);
        // A row that must fail has "" as its hex, which bytes() turns into an empty vector, the
        // same value a failed conversion returns.
        EXPECT_EQ(binary, bytes(c.hex));
        if (binary.empty()) {
            EXPECT_TRUE(
                log.holds(std::string("Not in presentation format: [") + c.ip + "]", qel::Log::flag_t::CRITICAL));
        } else {
            std::string ip = c.ip;
            // Brackets are accepted on the way in but not written on the way out, so they are
            // removed before comparing: "[fe80::2]" has 9 characters and the 7 from index 1
            // remain.
            if (ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
            EXPECT_EQ(socks.hexToIp(binary.data(), binary.size(), c.family), ip);
        }
    }
    const Bytes three = bytes("01 02 03");
    // An IPv4 address takes four bytes; with three the result is empty and a critical message is
    // logged.
    EXPECT_EQ(socks.hexToIp(three.data(), three.size(), V4), "");
    EXPECT_TRUE(log.holds("IP-address could not be obtained", qel::Log::flag_t::CRITICAL));

    // The first byte gives the length of the text after it. Surplus bytes are left out, so 3 with
    // "abcd" gives "abc", while a text shorter than announced gives nothing instead of a part.
    const struct {
        const char* in;
        const char* text;
    } texts[] = {
        {"03 'abc'", "abc"}, {"03 'abcd'", "abc"}, {"03 'ab'", ""}, {"00 'abc'", ""}, {"", ""},
    };
    for (const auto& t : texts) {
        const Bytes in = bytes(t.in);
        // The row without bytes is passed as a null pointer with size 0, which must give an empty
        // text.
        EXPECT_EQ(socks.text(in.empty() ? nullptr : in.data(), in.size()), t.text) << t.in;
    }
}

} // namespace
