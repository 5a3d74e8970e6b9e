/*
 * Checks the node's bookkeeping without running an event loop: scheme ids, connection records,
 * queued bytes, datagram lengths, settings and use from several threads. Tests register schemes,
 * put records into the node by hand and then call it directly. A send is charged both to its
 * record and to a budget shared by all connections; erasing or removing gives the bytes back, so
 * most accounting tests compare both figures after a step. Refusals for lack of room and
 * announcements of new room come back through callbacks that the fixture records.
 */
#include "core/transport/node.hpp"

#include "support/log.hpp"

#include "core/loop/callback.hpp"
#include "sys/framework.hpp"
#include "sys/platform/inet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using qel::Node;
using Broker = qel::Scheme::Broker;
using sonet_t = qel::Scheme::sonet_t;
using family_t = qel::Scheme::family_t;
using flag_t = qel::Log::flag_t;

// A node whose tables the test fills itself, as the client core does.
class TestNode : public Node {
public:
    using Node::Node;
    using Node::operator=;
    using Node::remove;

    // Enters one record in two tables: the scheme owns it, the node keeps a plain pointer. The
    // scheme should be registered first, since the record copies its sid on creation.
    Broker& add(qel::Scheme& scheme) {
        auto record = std::make_unique<Broker>(scheme.sid, fmk, log);
        // Taken before the move below, which leaves the unique_ptr empty. The reference stays good
        // because moving the pointer does not move the record on the heap; it ends when the
        // scheme's entry is erased.
        Broker& held = *record;
        std::lock_guard<std::recursive_mutex> hold(nodeLock);
        brokers.emplace(held.id(), &held);
        scheme.brokers.emplace(held.id(), std::move(record));
        return held;
    }
    // Gives the record a socket (not connected) and the plain road through its context.
    void socket(Broker& record) {
        // The address has to be set up before wrap(), which receives a pointer to it. Nothing is
        // connected, yet the record now has a descriptor on which socket options can be set.
        record.address.network = {"127.0.0.1"};
        record.address.init("127.0.0.1", 9, qel::platform::FAMILY_IPV4, qel::Engine::type_t::CLIENT, false);
        engine.wrap(record.context, &record.address, "127.0.0.1");
    }
    // Opens the node's protected address list to the tests, which compare it in full.
    const std::vector<std::string>& binds() const { return networks; }
};

// Supplies a node with one registered scheme and records the two room events. The handlers only
// store their arguments, so tests can count events and compare them in order.
class NodeTest : public testing::Test {
protected:
    NodeTest() : log(&fmk), node(&fmk, &log), scheme(&fmk, &log), events(&log) {
        events.on(qel::Node::UNAVAILABLE,
                  [this](uint64_t bid, const char* data, uint64_t size) { unavailable.emplace_back(bid, data, size); });
        events.on(qel::Node::AVAILABLE, [this](uint64_t bid, uint64_t room) { available.emplace_back(bid, room); });
        // The handlers are entered before the registry is handed over, so both are there whatever
        // the node takes from it.
        node.callback(events);
        // The first registration yields id 1, and tests below rely on that number when they remove
        // the scheme or look up a record's sid.
        node.scheme(&scheme);
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    TestNode node;
    qel::Scheme scheme;
    qel::Callback events;
    // Keeps the data pointer as it came, so a test can tell whether the event carries the caller's
    // own buffer.
    std::vector<std::tuple<uint64_t, const char*, uint64_t>> unavailable;
    std::vector<std::pair<uint64_t, uint64_t>> available;
};

// Ids are filled from the bottom. With 1, 2 and 3 taken and 2 removed, the next scheme gets 2 and
// not 4, while 3 keeps its place.
TEST_F(NodeTest, SchemeIdsAreTheSmallestFree) {
    qel::Scheme second(&fmk, &log), third(&fmk, &log), fourth(&fmk, &log);
    EXPECT_EQ(scheme.sid, 1);
    EXPECT_EQ(node.scheme(&second), 2);
    EXPECT_EQ(second.sid, 2);
    // A null scheme is answered with 0, which is no valid id: numbering begins at 1.
    EXPECT_EQ(node.scheme(nullptr), 0);
    EXPECT_EQ(node.scheme(&second), 2); // already registered
    EXPECT_EQ(node.scheme(&third), 3);
    // The argument type picks the overload: uint16_t removes a scheme, uint64_t removes one
    // connection. The braces keep a bare literal from being ambiguous.
    node.remove(uint16_t{2});
    EXPECT_FALSE(node.has(uint16_t{2}));
    EXPECT_EQ(node.scheme(&fourth), 2); // never the id of a registered scheme
    EXPECT_TRUE(node.has(uint16_t{3}));
}

// Empty data, a null pointer, id 0 and an unknown id are turned down as unusable calls. The
// UNAVAILABLE event is kept for lack of room, so a listener does not wait for space that was never
// the problem.
TEST_F(NodeTest, RefusedSendsRaiseNothing) {
    Broker& record = node.add(scheme);
    const char data[] = "abc";
    EXPECT_FALSE(node.send(data, 0, record.id()));
    EXPECT_FALSE(node.send(nullptr, 3, record.id()));
    EXPECT_FALSE(node.send(data, 3, 0));
    EXPECT_FALSE(node.send(data, 3, record.id() + 1));
    EXPECT_TRUE(unavailable.empty());
    EXPECT_EQ(node.brokerQueuedSize(record.id()), 0u);
}

// The limit is inclusive and a send is all or nothing. One byte over is refused whole and charges
// nothing, exactly the limit is taken, and after that not even one byte fits.
TEST_F(NodeTest, PerConnectionLimit) {
    Broker& record = node.add(scheme);
    const std::vector<char> bytes(Node::BROKER_LIMIT + 1, 'x');
    EXPECT_FALSE(node.send(bytes.data(), bytes.size(), record.id()));
    ASSERT_EQ(unavailable.size(), 1u);
    // The tuple holds a const char*, so this compares addresses and not text: the event must hand
    // back the very buffer that was refused.
    EXPECT_EQ(unavailable[0], std::make_tuple(record.id(), bytes.data(), uint64_t{bytes.size()}));
    EXPECT_EQ(node.brokerQueuedSize(record.id()), 0u);
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET);
    EXPECT_TRUE(node.send(bytes.data(), Node::BROKER_LIMIT, record.id())); // the room exactly
    EXPECT_EQ(node.brokerQueuedSize(record.id()), Node::BROKER_LIMIT);
    EXPECT_FALSE(node.send(bytes.data(), 1, record.id()));
}

// The budget is shared. From 1500 the first record takes 1000, so 600 for the second is refused
// although its own queue is empty; 500 then fits and leaves exactly 0.
TEST_F(NodeTest, MemoryBudgetOverAllConnections) {
    node.memoryAvailableSize(1500);
    Broker& first = node.add(scheme);
    Broker& second = node.add(scheme);
    const std::string bytes(1000, 'x');
    EXPECT_TRUE(node.send(bytes.data(), 1000, first.id()));
    EXPECT_FALSE(node.send(bytes.data(), 600, second.id()));
    EXPECT_TRUE(node.send(bytes.data(), 500, second.id()));
    EXPECT_EQ(node.memoryAvailableSize(), 0u);
}

TEST_F(NodeTest, EraseGivesBytesBack) {
    Broker& record = node.add(scheme);
    const std::string bytes(1000, 'x');
    ASSERT_TRUE(node.send(bytes.data(), bytes.size(), record.id()));
    EXPECT_EQ(node.brokerQueuedSize(record.id()), 1000u);
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET - 1000);
    node.erase(record.id(), 400);
    EXPECT_EQ(node.brokerQueuedSize(record.id()), 600u);
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET - 600);
    ASSERT_EQ(available.size(), 1u);
    // The announced room is what the record can still take: its limit less the 600 bytes left of
    // 1000 after 400 were erased.
    EXPECT_EQ(available[0], std::make_pair(record.id(), Node::BROKER_LIMIT - 600));
    // Only the 600 queued bytes go back to the budget, not the 5000 asked for; otherwise the
    // budget would grow beyond its full size.
    node.erase(record.id(), 5000); // never more than is queued
    EXPECT_EQ(node.brokerQueuedSize(record.id()), 0u);
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET);
    // Also with nothing queued, the room is announced.
    node.memoryAvailableSize(100);
    node.erase(record.id(), 10);
    ASSERT_EQ(available.size(), 3u);
    // Here the shared budget of 100 is the tighter bound, so it is announced in place of the
    // record's own limit. The index is 2 because each of the three erase calls raised one event.
    EXPECT_EQ(available[2], std::make_pair(record.id(), uint64_t{100}));
}

// Removes at three scopes, one connection, one scheme and everything, and checks after each that
// just the bytes of the removed records return. The budget therefore climbs from 300 missing to
// 200, 100 and none.
TEST_F(NodeTest, RemovalGivesQueuedBytesBack) {
    qel::Scheme other(&fmk, &log);
    node.scheme(&other);
    Broker& a = node.add(scheme);
    Broker& b = node.add(scheme);
    Broker& c = node.add(other);
    const std::string bytes(100, 'x');
    for (Broker* record : {&a, &b, &c}) ASSERT_TRUE(node.send(bytes.data(), bytes.size(), record->id()));
    // Copied while the records exist: removal destroys the record of a, so its reference must not
    // be used afterwards.
    const uint64_t aid = a.id(), cid = c.id();
    node.remove(aid);
    EXPECT_FALSE(node.has(aid));
    EXPECT_EQ(scheme.brokers.size(), 1u);
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET - 200);
    node.remove(uint16_t{1});
    EXPECT_TRUE(scheme.brokers.empty());
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET - 100);
    node.remove();
    EXPECT_FALSE(node.has(cid));
    EXPECT_EQ(other.brokers.size(), 1u); // the records stay with their schemes
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET);
}

// Two datagrams of 100 and 50 bytes are queued. Erasing 120 consumes the first and 20 bytes of the
// second, so 30 is the next length; erasing exactly 100 leaves 50.
TEST_F(NodeTest, DatagramLengths) {
    const struct {
        uint64_t erased;
        std::vector<uint64_t> next; // datagram() after the erase, then after erasing that
    } cases[] = {
        {100, {50, 0}},
        {120, {30, 0}},
        {0, {100, 50}},
    };
    // The type is set before anything is sent, because lengths are noted at the time of queueing
    // and only for datagram sockets.
    node.sonet(sonet_t::UDP);
    for (const auto& c : cases) {
        // A new record for each case, so no lengths can carry over from the case before.
        Broker& record = node.add(scheme);
        const std::string bytes(100, 'x');
        ASSERT_TRUE(node.send(bytes.data(), 100, record.id()));
        ASSERT_TRUE(node.send(bytes.data(), 50, record.id()));
        EXPECT_EQ(node.datagram(record.id()), 100u);
        if (c.erased != 0) node.erase(record.id(), c.erased);
        for (const uint64_t expected : c.next) {
            const uint64_t length = node.datagram(record.id());
            EXPECT_EQ(length, expected) << "after " << c.erased;
            node.erase(record.id(), length);
        }
    }
    node.sonet(sonet_t::TCP);
    Broker& stream = node.add(scheme);
    ASSERT_TRUE(node.send("abc", 3, stream.id()));
    EXPECT_EQ(node.datagram(stream.id()), 0u); // streams keep no lengths
}

// An id without a record gets a neutral answer: NONE, 0, null or false. The calls that return
// nothing are checked just by coming back.
TEST_F(NodeTest, PerConnectionCallsOnUnknownIds) {
    EXPECT_EQ(node.proto(uint64_t{0}), qel::Engine::proto_t::NONE);
    EXPECT_EQ(node.proto(uint64_t{42}), qel::Engine::proto_t::NONE);
    EXPECT_EQ(node.sid(uint64_t{42}), 0);
    EXPECT_EQ(node.broker(uint64_t{42}), nullptr);
    EXPECT_FALSE(node.cork(42, qel::Engine::mode_t::ENABLED));
    EXPECT_FALSE(node.nodelay(42, qel::Engine::mode_t::ENABLED));
    node.events(42, qel::toggle_t::ENABLED, qel::Engine::method_t::READ);
    node.bandwidth(42, "", "");
    node.initBuffer(42);
    Broker& record = node.add(scheme);
    EXPECT_EQ(node.sid(record.id()), 1);
    EXPECT_EQ(node.broker(record.id()), &record);
    EXPECT_FALSE(node.cork(record.id(), qel::Engine::mode_t::ENABLED)); // no socket
    // A marker value: had initBuffer() measured a socket, 7 would have been replaced.
    record.readLimit = 7;
    node.initBuffer(record.id()); // a record without socket keeps its sizes
    EXPECT_EQ(record.readLimit, 7);
}

TEST_F(NodeTest, BandwidthSizesTheReadBuffer) {
    Broker& record = node.add(scheme);
    node.socket(record);
    // Stops the test here, since without a descriptor none of the buffer sizes below would mean
    // anything.
    ASSERT_NE(record.address.fd, -1) << log.texts().size();
    node.bandwidth(record.id(), "", "");
    // The kernel doubles what it is asked for.
    EXPECT_EQ(record.context.buffer(qel::Engine::method_t::READ), 2 * Node::DEFAULT_SOCKET_BUFFER);
    EXPECT_EQ(record.context.buffer(qel::Engine::method_t::WRITE), 2 * Node::DEFAULT_SOCKET_BUFFER);
    // The limits follow the size the kernel reports back and not the size requested, so they are
    // doubled too.
    EXPECT_EQ(record.readLimit, 2 * Node::DEFAULT_SOCKET_BUFFER);
    EXPECT_EQ(record.sendLimit, 2 * Node::DEFAULT_SOCKET_BUFFER);
    EXPECT_EQ(node.proto(record.id()), qel::Engine::proto_t::HTTP1_1); // no TLS
    EXPECT_TRUE(node.nodelay(record.id(), qel::Engine::mode_t::ENABLED));
}

// Both wildcard addresses come first in each expected list, whatever the family. Literal addresses
// are appended in the order given, also when they belong to the other family, and a host name is
// left out.
TEST_F(NodeTest, BindAddresses) {
    const struct {
        std::vector<std::string> list;
        family_t family;
        std::vector<std::string> binds;
    } cases[] = {
        {{}, family_t::IPV6, {"0.0.0.0", "[::]"}},
        {{"10.0.0.1"}, family_t::IPV4, {"0.0.0.0", "[::]", "10.0.0.1"}},
        {{"::1", "10.0.0.2"}, family_t::IPV4, {"0.0.0.0", "[::]", "::1", "10.0.0.2"}},
        {{"host.test"}, family_t::IPV4, {"0.0.0.0", "[::]"}}, // a name needs a resolver
    };
    for (const auto& c : cases) {
        TestNode fresh(&fmk, &log);
        fresh.network(c.list, c.family, sonet_t::UDP);
        EXPECT_EQ(fresh.binds(), c.binds);
        EXPECT_EQ(fresh.family(), c.family);
        EXPECT_EQ(fresh.sonet(), sonet_t::UDP);
    }
}

TEST_F(NodeTest, PlatformRefusals) {
    // Values are set first so that a refusal which changed them would show. The log is cleared
    // afterwards, so the count of five below covers just the five refused calls.
    node.sonet(sonet_t::DTLS);
    node.family(family_t::IPV6);
    log.clear();
    node.sonet(sonet_t::SCTP);
    node = family_t::UNIX;
    node.sockname("socket");
    node.sockpath("/tmp");
    // Refused as a whole because of its family: the address is not added, leaving two binds, and
    // the TCP type is not taken either, leaving DTLS.
    node.network({"10.0.0.1"}, family_t::UNIX, sonet_t::TCP);
    EXPECT_EQ(node.sonet(), sonet_t::DTLS);
    EXPECT_EQ(node.family(), family_t::IPV6);
    EXPECT_EQ(node.binds().size(), 2u);
    EXPECT_EQ(log.texts(flag_t::CRITICAL).size(), 5u);
    EXPECT_TRUE(log.holds("SCTP sockets are not available", flag_t::CRITICAL));
    EXPECT_TRUE(log.holds("Unix sockets are not available", flag_t::CRITICAL));
}

TEST_F(NodeTest, SettingsRoundTrip) {
    // The assignment operator is overloaded by type; here it sets the protocol, further down the
    // TLS settings.
    node = qel::Engine::proto_t::HTTP2;
    EXPECT_EQ(static_cast<qel::Engine::proto_t>(node), qel::Engine::proto_t::HTTP2);
    node.sending(Node::sending_t::QUEUED);
    EXPECT_EQ(node.sending(), Node::sending_t::QUEUED);
    node.brokerAvailableSize(10);
    EXPECT_EQ(node.brokerAvailableSize(), 10u);
    Node::SSL settings;
    settings.ciphers = {"HIGH"};
    Node::SSL same = settings;
    EXPECT_EQ(settings, same);
    same.ciphers.push_back("MEDIUM");
    // Equality has to take the cipher list into account: the two objects differ in that one added
    // entry only.
    EXPECT_FALSE(settings == same);
    node = settings;
}

// Senders, erasers, corkers and a remover on several threads at once: every call finishes,
// the sanitizers see no race, and once everything is removed the budget is whole again.
TEST_F(NodeTest, ThreadsSendEraseCorkAndRemoveAtOnce) {
    constexpr int CONNECTIONS = 8;
    constexpr int ROUNDS = 2000;
    // The threads share ids and not references, because the remover destroys records while others
    // still work. A call with an id that has gone is simply refused.
    std::vector<uint64_t> ids;
    for (int i = 0; i < CONNECTIONS; ++i) {
        Broker& record = node.add(scheme);
        node.socket(record);
        ids.push_back(record.id());
    }
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    // The four senders offer 4 * 2000 * 64 = 512000 bytes in all, 64000 for each connection. The
    // thread number is captured by value because the loop variable changes while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string bytes(64, static_cast<char>('a' + t));
            for (int round = 0; round < ROUNDS; ++round)
                if (node.send(bytes.data(), bytes.size(), ids[static_cast<size_t>(round % CONNECTIONS)])) ++sent;
        });
    threads.emplace_back([&] {
        // Erases 100 bytes at a time against sends of 64, so erasing regularly cuts through the
        // middle of a queued piece.
        for (int round = 0; round < ROUNDS; ++round) node.erase(ids[static_cast<size_t>(round % CONNECTIONS)], 100);
    });
    threads.emplace_back([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            const uint64_t bid = ids[static_cast<size_t>(round % CONNECTIONS)];
            node.cork(bid, round % 2 == 0 ? qel::Engine::mode_t::ENABLED : qel::Engine::mode_t::DISABLED);
            node.nodelay(bid, qel::Engine::mode_t::ENABLED);
            node.datagram(bid);
        }
    });
    threads.emplace_back([&] {
        // The short wait lets the other threads get going, so the removal falls among calls in
        // progress. Four of the eight connections go; the rest are left to the final remove().
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < CONNECTIONS / 2; ++i) node.remove(ids[static_cast<size_t>(i)]);
    });
    // Joining comes before any check: the lambdas refer to locals of this test, and the budget
    // settles only when no thread is sending any more.
    for (auto& thread : threads) thread.join();
    // Guards against an empty success, in which every send was refused and the budget stayed whole
    // for that reason.
    EXPECT_GT(sent.load(), 0);
    node.remove();
    EXPECT_EQ(node.memoryAvailableSize(), Node::MEMORY_BUDGET);
}

} // namespace
