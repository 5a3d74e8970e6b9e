// The HTTP/2 client base without a connection: the SETTINGS it would announce, the request
// settings it keeps for every stream, the switches, and the sends it refuses.
#include "support/log.hpp"

#include "client/web2.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

namespace {

using qel::Http2;
using flag_t = qel::client::Web::flag_t;
using key_t = qel::Http2::settings_t;
using Settings = qel::client::Web2::settings_map_t;

// The smallest complete client: every session signal answers 0.
class Probe : public qel::client::Web2 {
public:
    using Web2::login;
    using Web2::password;
    using Web2::Web2;
    // What the settings record holds.
    const bool& pingEnabled = config().pingEnabled;
    // These references are bound once, after the base is constructed, and then show each later
    // change made through the setters. That works only while config() returns a reference to one
    // record that lives as long as the client.
    const bool& redirects = config().redirects;
    const bool& stopCore = config().stopCore;
    const bool& tlsDisabled = config().tlsDisabled;
    const uint64_t& chunkSize = config().chunk;
    const std::string& identId = config().identId;
    const std::string& identName = config().identName;
    const std::string& identVersion = config().identVersion;
    const std::string& userAgentText = config().userAgent;

    void authType(qel::Authorization::type_t, qel::Authorization::hash_t) override {}
    void waitPong(uint16_t) override {}
    void pingInterval(uint16_t) override {}

protected:
    // The handlers do nothing because no test here opens a connection; they exist so that the
    // class can be instantiated.
    void disconnectEvent(uint64_t, uint16_t) override {}
    void readEvent(const char*, uint64_t, uint64_t, uint16_t) override {}
    void callbackEvent(qel::Callback::event_t, uint64_t, const std::shared_ptr<qel::Callback::Function>&) override {}
    void flush() override {}
    void pinging(uint16_t) override {}
    int prepare(int32_t, uint64_t) override { return 0; }
    int frameSignal(int32_t, qel::Http2::direct_t, qel::Http2::frame_t, const std::set<qel::Http2::flag_t>&) override {
        return 0;
    }
    int chunkSignal(int32_t, const uint8_t*, uint64_t) override { return 0; }
    int beginSignal(int32_t) override { return 0; }
    int closedSignal(int32_t, qel::Http2::error_t) override { return 0; }
    int headerSignal(int32_t, const std::string&, const std::string&) override { return 0; }
};

// Tests compare whole maps with this one, so a missing or additional key fails just as a wrong
// value does. The frame size 16384 is the smallest HTTP/2 permits, and 268435455 is 2^28 - 1.
const Settings DEFAULTS = {
    {key_t::STREAMS, 128},           {key_t::FRAME_SIZE, 16384},       {key_t::ENABLE_PUSH, 0},
    {key_t::WINDOW_SIZE, 268435455}, {key_t::PAYLOAD_SIZE, 268435455}, {key_t::HEADER_TABLE_SIZE, 4096}};

class Web2Base : public testing::Test {
protected:
    // The defaults with some keys changed or added.
    static Settings with(const Settings& changes) {
        // Working on a copy keeps DEFAULTS intact for the other tests. Assigning by key overwrites
        // or adds: changing STREAMS leaves six entries, adding HEADER_LIST_SIZE makes seven.
        Settings all = DEFAULTS;
        for (const auto& [key, value] : changes) all[key] = value;
        return all;
    }

    // The client receives pointers to fmk and log, so both are declared before it and outlive it.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    Probe client{&fmk, &log};
};

// The map is already filled before any call to the setter, and the default chunk is 32768 bytes.
TEST_F(Web2Base, FreshClientHoldsTheSixDefaults) {
    EXPECT_EQ(client.settings(), DEFAULTS);
    EXPECT_FALSE(client.sessionActive());
    EXPECT_EQ(client.chunkSize, 32768u);
}

// Only the frame size is clamped, to the range HTTP/2 permits, 16384 to 16777215: 1 is raised to
// 16384, and 16777216 is lowered by one. Keys left out are filled in from the defaults, so a map
// with a single key is held as at least six.
TEST_F(Web2Base, SettingsReplaceClampAndRefill) {
    const struct {
        Settings given;
        Settings held;
    } cases[] = {
        {{{key_t::FRAME_SIZE, 1}}, DEFAULTS},
        {{{key_t::FRAME_SIZE, 16383}}, DEFAULTS},
        {{{key_t::FRAME_SIZE, 16384}}, DEFAULTS},
        {{{key_t::FRAME_SIZE, 16777215}}, with({{key_t::FRAME_SIZE, 16777215}})},
        {{{key_t::FRAME_SIZE, 16777216}}, with({{key_t::FRAME_SIZE, 16777215}})},
        {{{key_t::FRAME_SIZE, 0xffffffffu}}, with({{key_t::FRAME_SIZE, 16777215}})},
        // Present values of the other defaults stay as given, zero included.
        {{{key_t::STREAMS, 0}, {key_t::WINDOW_SIZE, 2147483647}},
         with({{key_t::STREAMS, 0}, {key_t::WINDOW_SIZE, 2147483647}})},
        {{{key_t::ENABLE_PUSH, 1}, {key_t::CONNECT, 1}}, with({{key_t::ENABLE_PUSH, 1}, {key_t::CONNECT, 1}})},
        {{{key_t::HEADER_LIST_SIZE, 0}}, with({{key_t::HEADER_LIST_SIZE, 0}})},
    };
    for (const auto& [given, held] : cases) {
        // A new client for each case keeps a value held from the previous one from hiding a
        // missing refill.
        Probe fresh(&fmk, &log);
        fresh.settings(given);
        // The failure message reads the first key, so a case must give at least one; the empty map
        // is tested separately below.
        EXPECT_EQ(fresh.settings(), held)
            << "case with " << given.size() << " keys, first " << int(given.begin()->first);
    }
}

// A non-empty map replaces the held one instead of merging into it: after STREAMS is given alone,
// HEADER_LIST_SIZE and ENABLE_ALTSVC are gone. An empty map changes nothing, so it cannot be used
// to return to the defaults.
TEST_F(Web2Base, ANewMapDropsEarlierKeysAndAnEmptyOneKeepsThem) {
    client.settings({{key_t::HEADER_LIST_SIZE, 4096}, {key_t::ENABLE_ALTSVC, 1}});
    EXPECT_EQ(client.settings(), with({{key_t::HEADER_LIST_SIZE, 4096}, {key_t::ENABLE_ALTSVC, 1}}));
    client.settings({});
    EXPECT_EQ(client.settings(), with({{key_t::HEADER_LIST_SIZE, 4096}, {key_t::ENABLE_ALTSVC, 1}}));
    client.settings({{key_t::STREAMS, 10}});
    EXPECT_EQ(client.settings(), with({{key_t::STREAMS, 10}}));
    // The held map given back to itself is only refilled.
    client.settings(client.settings());
    // STREAMS must still be 10. Had the held map been emptied before it was read, the refill would
    // have put 128 here.
    EXPECT_EQ(client.settings(), with({{key_t::STREAMS, 10}}));
}

TEST_F(Web2Base, RequestSettingsKeepOnlyWhatIsGiven) {
    // A chunk below 100 is ignored, not raised to the minimum: 99 leaves the default of 32768 in
    // place.
    client.chunk(99);
    EXPECT_EQ(client.chunkSize, 32768u);
    client.chunk(100);
    EXPECT_EQ(client.chunkSize, 100u);

    // Login and password are kept separately, and an empty one leaves the held value alone. The
    // password "other" therefore survives the change to "bob", and passing empty strings does not
    // clear either of them.
    client.user("alice", "secret");
    client.user("", "other");
    EXPECT_EQ(client.login, "alice");
    EXPECT_EQ(client.password, "other");
    client.user("bob", "");
    EXPECT_EQ(client.login, "bob");
    EXPECT_EQ(client.password, "other");

    client.userAgent("");
    EXPECT_EQ(client.userAgentText, "");
    client.userAgent("probe/1");
    EXPECT_EQ(client.userAgentText, "probe/1");

    // The identity is taken as a whole or not at all: with an empty name, even the valid id is not
    // stored.
    client.ident("ID", "", "1.0");
    EXPECT_EQ(client.identId, "");
    client.ident("ID", "NAME", "1.0");
    EXPECT_EQ(client.identId, "ID");
    EXPECT_EQ(client.identName, "NAME");
    EXPECT_EQ(client.identVersion, "1.0");
}

// Each call states the full set of switches, so a flag left out is reset; to change one, pass the
// others again. NOT_STOP and NOT_PING turn their fields false, whereas NOT_TLS turns tlsDisabled
// true.
TEST_F(Web2Base, EverySwitchTakesItsFlagAndAnEmptySetRestores) {
    client.mode({flag_t::NOT_STOP, flag_t::NOT_PING, flag_t::REDIRECTS, flag_t::NOT_TLS, flag_t::ALIVE});
    EXPECT_FALSE(client.stopCore);
    EXPECT_FALSE(client.pingEnabled);
    EXPECT_TRUE(client.redirects);
    EXPECT_TRUE(client.tlsDisabled);
    EXPECT_TRUE(client.connection().alive);
    client.mode({});
    EXPECT_TRUE(client.stopCore);
    EXPECT_TRUE(client.pingEnabled);
    EXPECT_FALSE(client.redirects);
    EXPECT_FALSE(client.tlsDisabled);
    EXPECT_FALSE(client.connection().alive);
}

// Refusals show only in the return value, since the log must stay empty. Sending headers reports
// failure as -1 where a stream id would be, sending data reports false, even for zero bytes, and
// closing a stream that does not exist has no effect.
TEST_F(Web2Base, WithoutARunningCoreNothingIsSent) {
    const uint8_t byte = 'x';
    EXPECT_EQ(client.send(-1, {{":method", "GET"}}, qel::Http2::flag_t::END_STREAM), -1);
    EXPECT_EQ(client.send(-1, {}, qel::Http2::flag_t::END_STREAM), -1);
    EXPECT_FALSE(client.send(1, &byte, 1, qel::Http2::flag_t::END_STREAM));
    EXPECT_FALSE(client.send(1, &byte, 0, qel::Http2::flag_t::END_STREAM));
    EXPECT_TRUE(client.ping()) << "no session: nothing to ping, nothing failed";
    client.close(1);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
