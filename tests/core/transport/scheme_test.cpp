/*
 * Checks the state held by a client scheme and by the connection records it owns, without a
 * network or an event loop. Tests put records into the scheme under keys they choose and read them
 * back through its lookups, or build a record alone to try its setters, timeouts, callbacks and
 * readiness switches. The remaining tests follow the choice between server and proxy as the next
 * peer, and what clear() resets.
 */
#include "core/transport/client_scheme.hpp"

#include "support/log.hpp"

#include "core/loop/callback.hpp"
#include "sys/framework.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qel::Engine;
using Broker = qel::Scheme::Broker;
using Client = qel::client::Scheme;
using peer_t = Client::peer_t;
using work_t = Client::work_t;

class SchemeTest : public testing::Test {
protected:
    SchemeTest() : log(&fmk), scheme(&fmk, &log) {}

    // Files the record under a key of the test's choosing instead of its own id, which makes
    // lookups predictable. The returned reference is valid while the entry stays in the scheme,
    // because the map owns the record.
    Broker& add(uint64_t key) {
        auto record = std::make_unique<Broker>(scheme.sid, &fmk, &log);
        Broker& held = *record;
        scheme.brokers.emplace(key, std::move(record));
        return held;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    Client scheme;
};

// The starting values matter to other code: sid 0 marks a scheme that is not registered, and bid()
// answers 0 as long as there are no records.
TEST_F(SchemeTest, NewClientSchemeState) {
    EXPECT_EQ(scheme.sid, 0);
    EXPECT_FALSE(scheme.alive);
    EXPECT_EQ(scheme.guard, Client::guard_t::FREE);
    EXPECT_EQ(scheme.pending, Client::mode_t::NONE);
    EXPECT_EQ(scheme.stage, Client::stage_t::NONE);
    EXPECT_EQ(scheme.peer, peer_t::SERVER);
    EXPECT_EQ(scheme.timeouts.wait, 0);
    EXPECT_EQ(scheme.timeouts.read, 60);
    EXPECT_EQ(scheme.timeouts.write, 1);
    EXPECT_EQ(scheme.timeouts.connect, 5);
    EXPECT_EQ(scheme.keepAlive.cnt, 3);
    EXPECT_EQ(scheme.keepAlive.idle, 1);
    EXPECT_EQ(scheme.keepAlive.intvl, 2);
    EXPECT_EQ(scheme.proxy.family, qel::Scheme::family_t::IPV4);
    EXPECT_EQ(scheme.bid(), 0u);
}

// The record's fields are filled so that a wrong hit would show. Ids 0 and 8 must give the neutral
// answer and not the values stored under 7.
TEST_F(SchemeTest, LookupsOfUnknownIds) {
    Broker& record = add(7);
    record.port(8080);
    record.ip("10.0.0.1");
    record.mac("00:11:22:33:44:55");
    for (const uint64_t id : {uint64_t{0}, uint64_t{8}}) {
        EXPECT_EQ(scheme.socket(id), qel::platform::INVALID_SOCKET);
        EXPECT_EQ(scheme.port(id), 0u);
        EXPECT_EQ(scheme.ip(id), "");
        EXPECT_EQ(scheme.mac(id), "");
    }
    EXPECT_EQ(scheme.socket(7), qel::platform::INVALID_SOCKET); // no socket yet
    EXPECT_EQ(scheme.port(7), 8080u);
    EXPECT_EQ(scheme.ip(7), "10.0.0.1");
    EXPECT_EQ(scheme.mac(7), "00:11:22:33:44:55");
}

// Port 0 and an empty string count as "nothing to set", so a later call without a value cannot
// wipe a known one: after 443 and then 0 the port is still 443.
TEST_F(SchemeTest, RecordSettersKeepValuesForEmptyInput) {
    Broker record(3, &fmk, &log);
    EXPECT_EQ(record.sid(), 3);
    record.port(443);
    record.port(0);
    record.ip("::1");
    record.ip("");
    record.mac("AA:BB:CC:DD:EE:FF");
    record.mac("");
    EXPECT_EQ(record.port(), 443u);
    EXPECT_EQ(record.ip(), "::1");
    EXPECT_EQ(record.mac(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(record.sonet(), qel::Scheme::sonet_t::TCP);
    record.sonet(qel::Scheme::sonet_t::DTLS);
    EXPECT_EQ(record.sonet(), qel::Scheme::sonet_t::DTLS);
}

// The expected values are listed as wait, read, write, connect, and a new record holds {0, 60, 1,
// 5}. Setting 10 replaces the one field of the given direction, so WRITE gives {0, 60, 10, 5}.
TEST_F(SchemeTest, RecordTimeoutsByDirection) {
    const struct {
        Engine::method_t method;
        qel::Scheme::timeouts_t expected;
    } cases[] = {
        {Engine::method_t::READ, {0, 10, 1, 5}},
        {Engine::method_t::WRITE, {0, 60, 10, 5}},
        {Engine::method_t::CONNECT, {0, 60, 1, 10}},
        {static_cast<Engine::method_t>(0), {0, 60, 1, 5}}, // no direction: nothing changes
    };
    for (const auto& c : cases) {
        Broker record(1, &fmk, &log);
        record.timeout(10, c.method);
        EXPECT_EQ(record.timeouts.wait, c.expected.wait);
        EXPECT_EQ(record.timeouts.read, c.expected.read);
        EXPECT_EQ(record.timeouts.write, c.expected.write);
        EXPECT_EQ(record.timeouts.connect, c.expected.connect);
    }
}

// Each record is destroyed before the next is made, so an id must not be used again after its
// owner is gone. Starting from 0 also proves that the first id is above 0, the value lookups treat
// as unknown.
TEST_F(SchemeTest, RecordIdsStrictlyIncrease) {
    uint64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        Broker record(1, &fmk, &log);
        ASSERT_GT(record.id(), last);
        last = record.id();
    }
}

TEST_F(SchemeTest, RecordRegistryTakesOnlyNamesGiven) {
    Broker record(1, &fmk, &log);
    std::vector<std::string> calls;
    record.registry.on(Broker::READ, [&](uint64_t) { calls.push_back("old read"); });
    record.registry.on(Broker::WRITE, [&](uint64_t) { calls.push_back("old write"); });
    qel::Callback empty(&log);
    // An empty registry must leave both handlers in place. The next one replaces only READ, which
    // is why "old write" is still called.
    record.callback(empty);
    qel::Callback other(&log);
    other.on(Broker::READ, [&](uint64_t) { calls.push_back("new read"); });
    record.callback(other);
    record.callback(0, qel::Base::event_type_t::READ);
    record.callback(0, qel::Base::event_type_t::WRITE);
    record.callback(0, qel::Base::event_type_t::TIMER); // not a readiness event
    // Without a "close" entry a CLOSE only stops the (unstarted) registration.
    record.callback(0, qel::Base::event_type_t::CLOSE);
    EXPECT_EQ(calls, (std::vector<std::string>{"new read", "old write"}));
}

// A record with neither socket nor event base ignores both switches. The empty log shows that this
// counts as a normal state and is not reported as an error.
TEST_F(SchemeTest, ReadinessSwitchesNeedSocketAndBase) {
    Broker record(1, &fmk, &log);
    record.events(qel::toggle_t::ENABLED, Engine::method_t::READ);
    record.events(qel::toggle_t::DISABLED, Engine::method_t::WRITE);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SchemeTest, ProxyAndPeerSwitches) {
    const struct {
        const char* what;
        bool mode;                  // proxy on before
        peer_t before;              // peer before
        // An optional separates "call switchConnect" from a work value of 0, which is itself one
        // of the cases for activateProxy.
        std::optional<work_t> work; // none: switchConnect instead
        bool modeAfter;
        peer_t after;
    } cases[] = {
        {"allow", false, peer_t::SERVER, work_t::ALLOW, true, peer_t::PROXY},
        {"disallow", true, peer_t::PROXY, work_t::DISALLOW, false, peer_t::SERVER},
        {"no work value", true, peer_t::PROXY, static_cast<work_t>(0), true, peer_t::PROXY},
        {"unknown work value", false, peer_t::SERVER, static_cast<work_t>(3), false, peer_t::SERVER},
        {"switch to server", true, peer_t::PROXY, std::nullopt, true, peer_t::SERVER},
        {"switch to proxy", true, peer_t::SERVER, std::nullopt, true, peer_t::PROXY},
        {"switch without proxy", false, peer_t::PROXY, std::nullopt, false, peer_t::SERVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client per row, since each row sets its own starting mode and peer.
        // switchConnect() flips the peer only while the proxy is on; with it off the peer ends as
        // SERVER, even from PROXY.
        Client client(&fmk, &log);
        client.proxy.mode = c.mode;
        client.peer = c.before;
        if (c.work)
            client.activateProxy(*c.work);
        else
            client.switchConnect();
        EXPECT_EQ(client.proxy.mode, c.modeAfter);
        EXPECT_EQ(client.peer, c.after);
        // isProxy() follows the peer and not the mode: after "switch to server" the proxy is still
        // on, yet the answer is false.
        EXPECT_EQ(client.isProxy(), c.after == peer_t::PROXY);
    }
}

TEST_F(SchemeTest, ClearForgetsTargetAndRecords) {
    for (const bool proxy : {true, false}) {
        Client client(&fmk, &log);
        client.url.domain = "example.com";
        client.proxy.mode = proxy;
        // Starts from the opposite of the expected peer, so the check at the end passes only if
        // clear() really sets it: PROXY when a proxy is on, SERVER otherwise.
        client.peer = proxy ? peer_t::SERVER : peer_t::PROXY;
        client.brokers.emplace(1, std::make_unique<Broker>(1, &fmk, &log));
        client.clear();
        EXPECT_TRUE(client.url.empty());
        EXPECT_TRUE(client.brokers.empty());
        EXPECT_EQ(client.peer, proxy ? peer_t::PROXY : peer_t::SERVER);
    }
}

// The larger key goes in first, which shows that bid() returns the smallest key and not the
// earliest entry.
TEST_F(SchemeTest, SmallestConnectionId) {
    add(5);
    add(3);
    EXPECT_EQ(scheme.bid(), 3u);
}

} // namespace
