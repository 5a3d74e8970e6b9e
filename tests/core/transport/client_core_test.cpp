// The client core over plain TCP and UDP against socat and in-test listeners.
#include "core/transport/client_core_fixture.hpp"

#include "support/script_peer.hpp"
#include "support/transport_peers.hpp"

#include "net/dns.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace ezo::test;

using Strings = std::vector<std::string>;
using ezo::test::ScriptPeer;

class ClientCore : public CoreTest {
protected:
    TempDir dir{"transport"};
};

TEST_F(ClientCore, EchoesOverTcpAndUdp) {
    const struct {
        Echo::kind_t kind;
        sonet_t sonet;
    } cases[] = {{Echo::TCP, sonet_t::TCP}, {Echo::UDP, sonet_t::UDP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind == Echo::TCP ? "TCP" : "UDP");
        Echo echo(dir, c.kind);
        core.sonet(c.sonet);
        target(echo.port());
        seen.clear();
        received.clear();
        onConnect = [this](uint64_t bid) { EXPECT_TRUE(core.send("ping", 4, bid)); };
        onRead = [this](uint64_t bid) {
            if (got() == "ping") core.close(bid);
        };
        ASSERT_TRUE(run()) << transcript();
        EXPECT_EQ(got(), "ping");
        EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
    }
}

// Reads take buffers sized to them: an answer far larger than the first buffer comes whole and
// in order, in chunks that start small and grow; a datagram longer than that first buffer comes
// in one piece.
TEST_F(ClientCore, LargeAnswerAndLongDatagramArriveWhole) {
    constexpr uint64_t first = 16384;
    const std::string answer = pattern(1 << 20);
    ScriptPeer peer({{ScriptPeer::send(answer), ScriptPeer::close()}});
    target(peer.port());
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(got() == answer) << got().size() << " bytes";
    ASSERT_FALSE(chunks.empty());
    EXPECT_LE(chunks.front(), first);
    EXPECT_GT(*std::max_element(chunks.begin(), chunks.end()), first);

    const std::string datagram = pattern(40000);
    Echo echo(dir, Echo::UDP);
    core.sonet(sonet_t::UDP);
    target(echo.port());
    received.clear();
    chunks.clear();
    onConnect = [&](uint64_t bid) { EXPECT_TRUE(core.send(datagram.data(), datagram.size(), bid)); };
    onRead = [this](uint64_t bid) { core.close(bid); };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(chunks, std::vector<uint64_t>{datagram.size()});
    EXPECT_TRUE(got() == datagram);
}

TEST_F(ClientCore, SendPastTheQueueLimitIsKeptWhole) {
    // The socket takes a part of the block at once; the rest exceeds the queue's limit and must
    // still be kept, or the peer would see a hole while the send was refused.
    const std::string block = pattern(8 << 20);
    ScriptPeer peer(
        {{ScriptPeer::pause(), ScriptPeer::take(block.size()), ScriptPeer::send("ok"), ScriptPeer::close()}});
    target(peer.port());
    bool accepted = false;
    onConnect = [&](uint64_t bid) { accepted = core.send(block.data(), block.size(), bid); };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(accepted);
    ASSERT_EQ(peer.requests().size(), 1u) << transcript();
    EXPECT_TRUE(peer.requests()[0] == block);
    EXPECT_EQ(got(), "ok");
}

// Each readiness pass ends in one "readEnd" after its reads, while the connection stands: a
// handler that closes the connection in its read hears no end of that pass.
TEST_F(ClientCore, ReadPassEndsAfterItsReads) {
    const std::string answer = pattern(1 << 20);
    const struct {
        const char* name;
        bool closeOnRead; // the first read's handler closes
    } cases[] = {{"to the server's close", false}, {"closed by the first read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer peer({{ScriptPeer::send(answer), ScriptPeer::close()}});
        target(peer.port());
        received.clear();
        chunks.clear();
        size_t reads = 0;
        std::vector<size_t> ends; // the reads before each end
        onRead = [&](uint64_t bid) {
            ++reads;
            if (c.closeOnRead) core.close(bid);
        };
        qel::Callback passes(&log);
        passes.on(Core::READ_END, [&](uint64_t bid, uint16_t sid) {
            EXPECT_TRUE(core.has(bid));
            EXPECT_EQ(sid, scheme.sid);
            ends.push_back(reads);
        });
        core.callback(passes);
        ASSERT_TRUE(run()) << transcript();
        if (c.closeOnRead) {
            EXPECT_EQ(reads, 1u);
            EXPECT_TRUE(ends.empty());
            continue;
        }
        EXPECT_TRUE(got() == answer) << got().size() << " bytes";
        ASSERT_FALSE(ends.empty());
        EXPECT_LE(ends.size(), reads);
        EXPECT_TRUE(std::adjacent_find(ends.begin(), ends.end(), std::greater_equal<>()) == ends.end())
            << "a pass ends once, after reads of its own";
    }
}

TEST_F(ClientCore, ServerCloseDisconnects) {
    auto echo = std::make_unique<Echo>(dir, Echo::TCP, true);
    target(echo->port());
    onConnect = [this](uint64_t bid) { core.send("hello", 5, bid); };
    onRead = [&](uint64_t) {
        if (got() == "hello") echo.reset(); // the server goes away
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(got(), "hello");
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
    EXPECT_FALSE(core.has(scheme.bid()));
}

// The chunk a handler gets stays readable to its end: a stop from inside the handler frees the
// connection's record, never the bytes (the sanitizer build sees the difference).
TEST_F(ClientCore, HandlerThatStopsTheCoreStillReadsItsChunk) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    onConnect = [this](uint64_t bid) { core.send("ping", 4, bid); };
    std::string after;
    qel::Callback reading(&log);
    reading.on(Core::READ, [&](const char* data, uint64_t size, uint64_t, uint16_t) {
        core.stop();
        after.assign(data, size);
    });
    core.callback(reading);
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(after, "ping");
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

TEST_F(ClientCore, ClosedPortIsRefused) {
    const uint16_t port = freePort();
    target(port);
    ASSERT_TRUE(run()) << transcript();
    EXPECT_TRUE(
        raisedWith(flag_t::CRITICAL, kind_t::CONNECT, "Connecting to HOST=127.0.0.1, PORT=" + std::to_string(port)))
        << transcript();
    EXPECT_EQ(history(), (Strings{"disconnect"}));
    EXPECT_EQ(scheme.stage, qel::client::Scheme::stage_t::NONE);
}

TEST_F(ClientCore, SilentServerEndsInTheResponseTimer) {
    Silent silent;
    target(silent.port());
    scheme.timeouts.read = 1;
    onConnect = [this](uint64_t bid) { core.send("anyone?", 7, bid); };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
    // The close says why.
    ASSERT_EQ(raised.size(), 1u) << transcript();
    EXPECT_EQ(raised[0].text,
              "Reading from HOST=127.0.0.1, PORT=" + std::to_string(silent.port()) + ": no answer within 1 s");
    EXPECT_EQ(raised[0].flag, flag_t::WARNING);
    EXPECT_EQ(raised[0].kind, kind_t::TRANSFER);
    EXPECT_TRUE(log.holds(raised[0].text, flag_t::WARNING)) << transcript();
}

// A first byte ends the wait for the answer's start; a client that still awaits the rest says
// so, and each silence of the answer is then bounded by the read timeout too.
TEST_F(ClientCore, AwaitedAnswerKeepsItsReadTimeout) {
    const struct {
        const char* name;
        bool awaiting; // the read handler calls waitAnswer
    } cases[] = {{"awaited", true}, {"not awaited", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPeer half({{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 200"), ScriptPeer::silent()}});
        target(half.port());
        scheme.timeouts.read = 1;
        seen.clear();
        raised.clear();
        std::chrono::steady_clock::time_point heard;
        std::thread stopper;
        std::atomic<bool> late{false};
        onConnect = [&](uint64_t bid) {
            core.send("GET / HTTP/1.1\r\n\r\n", 18, bid);
            // Without the wait for the rest nothing closes it: the test does, later.
            stopper = std::thread([&] {
                std::this_thread::sleep_for(3s);
                late = true;
                core.stop();
            });
        };
        onRead = [&](uint64_t bid) {
            heard = std::chrono::steady_clock::now();
            if (c.awaiting) core.waitAnswer(bid);
        };
        std::chrono::steady_clock::time_point closed;
        bool early = false;
        onDisconnect = [&](uint64_t) {
            closed = std::chrono::steady_clock::now();
            early = !late;
            if (early) core.stop();
        };
        const bool ended = run();
        stopper.join();
        ASSERT_TRUE(ended) << transcript();
        EXPECT_EQ(got(), "HTTP/1.1 200");
        received.clear();
        if (c.awaiting) {
            EXPECT_TRUE(early) << "the silence after the first bytes ended it";
            EXPECT_LT(closed - heard, 2s);
            EXPECT_GE(closed - heard, 900ms);
            EXPECT_TRUE(raisedWith(flag_t::WARNING, kind_t::TRANSFER, "Reading from HOST=127.0.0.1")) << transcript();
        } else {
            EXPECT_FALSE(early) << "only the stop closed it";
            EXPECT_TRUE(raised.empty()) << transcript();
        }
    }
}

TEST_F(ClientCore, WithoutReadTimeoutNoResponseTimer) {
    Silent silent;
    target(silent.port());
    scheme.timeouts.read = 0;
    scheme.timeouts.wait = 1; // the wait timer comes only after a read pass
    std::atomic<bool> late{false};
    bool early = false;
    std::thread stopper;
    onConnect = [&](uint64_t bid) {
        core.send("anyone?", 7, bid);
        stopper = std::thread([&] {
            std::this_thread::sleep_for(2500ms);
            late = true;
            core.stop();
        });
    };
    onDisconnect = [&](uint64_t) { early = !late; };
    const bool ended = run();
    stopper.join();
    ASSERT_TRUE(ended) << transcript();
    EXPECT_FALSE(early); // only the stop closed it
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

TEST_F(ClientCore, PeerResettingMidSendDisconnects) {
    Silent resetting(true);
    target(resetting.port());
    const std::string block(256 * 1024, 'x');
    int rounds = 0;
    onConnect = [&](uint64_t bid) {
        // Far more than the peer takes before it resets: a write fails, never a signal.
        while (core.has(bid) && rounds < 200) {
            core.send(block.data(), block.size(), bid);
            ++rounds;
        }
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

TEST_F(ClientCore, AliveSchemeReconnectsAfterFiveSeconds) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    scheme.alive = true;
    std::chrono::steady_clock::time_point dropped;
    onConnect = [&](uint64_t bid) {
        if (history().size() == 1) return core.close(bid);
        EXPECT_GE(std::chrono::steady_clock::now() - dropped, 4900ms);
        scheme.alive = false;
        core.stop();
    };
    onDisconnect = [&](uint64_t) { dropped = std::chrono::steady_clock::now(); };
    ASSERT_TRUE(run()) << transcript();
    // The stop closes the second connection.
    EXPECT_EQ(history(), (Strings{"connect", "disconnect", "connect", "disconnect"}));
}

TEST_F(ClientCore, NameResolvedThroughTheResolver) {
    Echo echo(dir, Echo::TCP);
    qel::DNS dns(&fmk, &log);
    dns.setToCache(qel::platform::FAMILY_IPV4, "echo.test", "127.0.0.1", 600);
    core.resolver(&dns);
    scheme.url.domain = "echo.test";
    scheme.url.host = "echo.test";
    scheme.url.port = echo.port();
    onConnect = [this](uint64_t bid) { core.close(bid); };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
    EXPECT_EQ(scheme.url.ip, "127.0.0.1");
    EXPECT_TRUE(log.holds("Server host echo.test [127.0.0.1:" + std::to_string(echo.port()) + "]"));
}

TEST_F(ClientCore, UnresolvedNameEndsTheAttempt) {
    scheme.url.domain = "nowhere.test";
    scheme.url.host = "nowhere.test";
    scheme.url.port = 80;
    // No resolver: the name cannot be found, the attempt ends at once.
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"disconnect 0"}));
    EXPECT_EQ(scheme.pending, qel::client::Scheme::mode_t::CONNECT);
}

TEST_F(ClientCore, CallsBeforeStartAndOnUnknownIds) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    EXPECT_FALSE(core.send("x", 1, 1));
    EXPECT_EQ(core.write("x", 1, 1), 0);
    core.close(uint64_t{42});
    core.waitMessage(42, 3);
    core.waitTimeDetect(42, 1, 1, 1);
    core.switchProxy(42, true);
    core.reset(0); // resets every scheme: nothing held, nothing happens
    EXPECT_TRUE(history().empty());
    onConnect = [this](uint64_t bid) {
        EXPECT_FALSE(core.send("x", 1, bid + 1));
        EXPECT_FALSE(core.send(nullptr, 1, bid));
        core.reset(bid); // held: closes it
    };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

TEST_F(ClientCore, RemoveDropsConnectionsAndScheme) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    onConnect = [this](uint64_t) { core.remove(scheme.sid); };
    ASSERT_TRUE(run()) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
    EXPECT_FALSE(core.has(scheme.sid));
    EXPECT_TRUE(scheme.brokers.empty());
}

// Calls from another thread run on the loop thread: the handlers they cause run there too.
TEST_F(ClientCore, CallsFromAnotherThreadRunOnTheLoop) {
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    const std::thread::id loop = std::this_thread::get_id();
    std::thread other;
    onConnect = [&](uint64_t bid) { other = std::thread([this, bid] { EXPECT_TRUE(core.send("far", 3, bid)); }); };
    onRead = [&](uint64_t bid) {
        if (got() != "far") return;
        other.join();
        other = std::thread([this, bid] { core.close(bid); });
    };
    onDisconnect = [&](uint64_t) {
        EXPECT_EQ(std::this_thread::get_id(), loop);
        core.stop();
    };
    const bool ended = run();
    if (other.joinable()) other.join();
    ASSERT_TRUE(ended) << transcript();
    EXPECT_EQ(history(), (Strings{"connect", "disconnect"}));
}

// Eight threads send on one connection at once: the loop thread writes what they queue, the
// echo brings every byte back, and each thread's bytes keep their order.
TEST_F(ClientCore, EightThreadsSendOnOneConnection) {
    constexpr int THREADS = 8;
    constexpr int MESSAGES = 1000;
    Echo echo(dir, Echo::TCP);
    target(echo.port());
    std::vector<std::thread> senders;
    size_t expected = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int m = 0; m < MESSAGES; ++m) expected += ("T" + std::to_string(t) + ":" + std::to_string(m) + ";").size();
    onConnect = [&](uint64_t bid) {
        for (int t = 0; t < THREADS; ++t)
            senders.emplace_back([this, bid, t] {
                for (int m = 0; m < MESSAGES; ++m) {
                    const std::string message = "T" + std::to_string(t) + ":" + std::to_string(m) + ";";
                    // A full queue says so: wait for room, within the run's bound.
                    while (!core.send(message.data(), message.size(), bid)) {
                        if (!core.has(bid)) return;
                        std::this_thread::sleep_for(1ms);
                    }
                }
            });
    };
    onRead = [&](uint64_t bid) {
        if (got().size() >= expected) core.close(bid);
    };
    const bool ended = run(30s);
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(ended) << transcript();
    const std::string all = got();
    ASSERT_EQ(all.size(), expected);
    std::map<int, int> next;
    for (size_t at = 0; at < all.size();) {
        const size_t colon = all.find(':', at), end = all.find(';', at);
        const int thread = std::stoi(all.substr(at + 1, colon - at - 1));
        const int message = std::stoi(all.substr(colon + 1, end - colon - 1));
        ASSERT_EQ(message, next[thread]) << "thread " << thread;
        ++next[thread];
        at = end + 1;
    }
    EXPECT_EQ(next.size(), size_t{THREADS});
}

} // namespace
