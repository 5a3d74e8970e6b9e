/*
 * Tests the event loop Base, and the Event wrapper over it, against real socket pairs, a loopback
 * TCP connection, regular files and timers. A test registers a handler with add() under an owner
 * id, switches on the wanted kinds with mode(), and then runs the loop until a handler or another
 * thread calls stop(). For a timer the order matters, because add() writes the handle that mode()
 * needs. Rules of the registration table are mostly read from the bool results of add(), mode()
 * and del(), while firings are judged from Seen or from locals the handlers capture by reference.
 * The recording log shows which refusals warn and which stay silent.
 */
#include "core/loop/base.hpp"
#include "core/loop/event.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The tests open loopback TCP connections, regular files and descriptor copies of their own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qel::Base;
using type_t = Base::event_type_t;
using mode_t = Base::event_mode_t;
// Passed to add() as the socket, this asks for a timer: with a delay above zero add() replaces it
// with the new handle, and with delay 0 add() refuses.
constexpr uint64_t NONE = qel::platform::INVALID_SOCKET;

// A socket pair closed at the end of the test.
struct Pair {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    Pair() { EXPECT_TRUE(qel::platform::socketPair(a, b)); }
    ~Pair() {
        qel::platform::closeSocket(a);
        qel::platform::closeSocket(b);
    }
    // A test that closes an end itself sets the field to NONE, so that the destructor does not
    // close that number a second time.
    uint64_t a = NONE;
    uint64_t b = NONE;
};

// What handlers saw, from the loop thread.
struct Seen {
    void add(uint64_t socket, type_t kind) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(socket, kind);
    }
    size_t count(type_t kind) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t found = 0;
        for (const auto& event : events) found += event.second == kind ? 1 : 0;
        return found;
    }
    // Guards add() and count(). The tests read `events` directly as well, but not before run() has
    // returned.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, type_t>> events;
};

class BaseTest : public testing::Test {
protected:
    BaseTest() : base(nullptr, &log) {}

    // Runs start() with stop() as the way to end it from outside. The tests require true, so a
    // loop that nobody stops becomes a failed test and not an endless one.
    bool run() {
        return ezo::test::runBounded([this] { base.start(); }, [this] { base.stop(); });
    }
    // The handler holds a pointer to the fixture, so it may be used as long as the fixture lives.
    Base::handler_t recorder() {
        return [this](uint64_t socket, type_t kind) { seen.add(socket, kind); };
    }

    // Declared before `base`, which is built with its address: members are destroyed in reverse
    // order, so the log outlives the loop that writes to it.
    ezo::test::RecordingLog log;
    Base base;
    Seen seen;
};

TEST_F(BaseTest, RegistrationTable) {
    Pair pair;
    uint64_t none = NONE;
    EXPECT_FALSE(base.add(1, none, recorder(), 0)); // no socket, no delay
    EXPECT_EQ(log.lines().size(), 0u);

    uint64_t socket = pair.a;
    ASSERT_TRUE(base.add(7, socket, recorder()));
    // The rows are evaluated from top to bottom while the array is initialized, so each call meets
    // the table the row above left. False means refused or nothing changed: "READ kept its mode"
    // expects false because the second add() left READ enabled. In the last rows CLOSE is still
    // enabled, yet once both WRITE and READ are deleted the registration is gone, so CLOSE alone
    // does not keep one.
    const struct {
        const char* what;
        bool result;
        bool expected;
    } cases[] = {
        {"enable READ", base.mode(7, pair.a, type_t::READ, mode_t::ENABLED), true},
        {"enable READ again", base.mode(7, pair.a, type_t::READ, mode_t::ENABLED), false},
        {"another owner", base.mode(8, pair.a, type_t::WRITE, mode_t::ENABLED), false},
        {"kind NONE", base.mode(7, pair.a, type_t::NONE, mode_t::ENABLED), false},
        {"no TIMER on a socket", base.mode(7, pair.a, type_t::TIMER, mode_t::ENABLED), false},
        {"re-add swaps the handler only", base.add(7, socket, recorder()), true},
        {"READ kept its mode", base.mode(7, pair.a, type_t::READ, mode_t::ENABLED), false},
        {"enable CLOSE", base.mode(7, pair.a, type_t::CLOSE, mode_t::ENABLED), true},
        {"delete WRITE", base.del(7, pair.a, type_t::WRITE), true},
        {"delete WRITE again", base.del(7, pair.a, type_t::WRITE), false},
        {"delete NONE", base.del(7, pair.a, type_t::NONE), true},
        {"delete STREAM", base.del(7, pair.a, type_t::STREAM), true},
        {"delete READ leaves CLOSE alone: gone", base.del(7, pair.a, type_t::READ), true},
        {"so the registration is", base.del(7, pair.a), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // Refusals of this sort are told by the result alone and leave the log empty.
    EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(BaseTest, RefusesRegistrationsPastTheLimit) {
    // Numbers only: the loop never runs, so they are never polled.
    for (uint64_t i = 0; i < Base::MAX_REGISTRATIONS; ++i) {
        // With the limit of 16384 the numbers run from 100000 to 116383, so 999999 below is
        // certainly a new one.
        uint64_t socket = 100000 + i;
        ASSERT_TRUE(base.add(1, socket, nullptr));
    }
    uint64_t extra = 999999;
    EXPECT_FALSE(base.add(1, extra, nullptr));
    ASSERT_EQ(log.texts(qel::Log::flag_t::WARNING).size(), 1u);
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING)[0],
              "SOCKET=999999 cannot be added because the number of events being monitored has "
              "already reached the limit of 16384");
    // The table is still full here, which shows that the limit is applied to new sockets and not
    // to each call of add().
    uint64_t again = 100000;
    EXPECT_TRUE(base.add(1, again, nullptr)); // a registration that exists is no new one
}

TEST_F(BaseTest, ReadWriteAndAResetPeerGivesCloseOnce) {
    // A loopback connection whose far side ends with a reset.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel choose a free port; getsockname() then reads it back for connect().
    ASSERT_TRUE(qel::platform::bindLoopback(static_cast<uint64_t>(listener), AF_INET, 0));
    ASSERT_EQ(::listen(listener, 1), 0);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The kernel completes the connection against the listen backlog, so one thread can connect
    // first and accept afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    ::close(listener);

    uint64_t socket = static_cast<uint64_t>(server);
    int writes = 0;
    ASSERT_TRUE(base.add(5, socket, [&](uint64_t fired, type_t kind) {
        seen.add(fired, kind);
        // A fresh connection is writable at once, so WRITE comes without any traffic. It is
        // disabled on its first firing, since a socket that stays writable would be reported again
        // and the test expects a count of one. Lingering for zero seconds makes close() send a
        // reset instead of an orderly end.
        if (kind == type_t::WRITE && ++writes == 1) {
            base.mode(5, fired, type_t::WRITE, mode_t::DISABLED);
            // Now the peer resets the connection.
            const linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            ::close(client);
        }
        // A reset can make the socket readable too. What recv() returns does not matter, because
        // the test waits for CLOSE and does not count READ.
        if (kind == type_t::READ) {
            char buffer[16];
            ::recv(static_cast<int>(fired), buffer, sizeof(buffer), 0);
        }
        if (kind == type_t::CLOSE) base.stop();
    }));
    ASSERT_TRUE(base.mode(5, socket, type_t::WRITE, mode_t::ENABLED));
    ASSERT_TRUE(base.mode(5, socket, type_t::READ, mode_t::ENABLED));
    ASSERT_TRUE(base.mode(5, socket, type_t::CLOSE, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_EQ(seen.count(type_t::WRITE), 1u);
    EXPECT_EQ(seen.count(type_t::CLOSE), 1u);
    EXPECT_FALSE(base.del(5, socket));                                   // removed before its handler ran
    EXPECT_EQ(seen.events.front().first, static_cast<uint64_t>(server)); // handlers get the socket
    ::close(server);
}

TEST_F(BaseTest, SocketClosedWhileRegisteredLeavesAtOnce) {
    uint64_t first = NONE;
    uint64_t second = NONE;
    ASSERT_TRUE(qel::platform::socketPair(first, second));
    uint64_t socket = first;
    // The handler stops the loop whatever the kind is, so the size and kind checks after the run
    // tell whether CLOSE was really the first and sole event.
    ASSERT_TRUE(base.add(3, socket, [&](uint64_t fired, type_t kind) {
        seen.add(fired, kind);
        base.stop();
    }));
    ASSERT_TRUE(base.mode(3, first, type_t::READ, mode_t::ENABLED));
    ASSERT_TRUE(base.mode(3, first, type_t::CLOSE, mode_t::ENABLED));
    // The other end stays open until the last line of the test, so the CLOSE seen here comes from
    // the closed number itself and not from a peer hanging up.
    qel::platform::closeSocket(first); // still registered
    ASSERT_TRUE(run());
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].second, type_t::CLOSE);
    // False without any earlier del(): the loop removed the registration by itself.
    EXPECT_FALSE(base.del(3, first));
    qel::platform::closeSocket(second);
}

TEST_F(BaseTest, HangUpWithCloseDisabledRemovesSilently) {
    Pair pair;
    uint64_t socket = pair.a;
    // No kind is enabled for this socket, neither READ nor CLOSE, so the recorder must stay empty
    // even though the peer hangs up.
    ASSERT_TRUE(base.add(4, socket, recorder()));
    qel::platform::closeSocket(pair.b);
    pair.b = NONE;
    // Gone from the table at the first pass; a timer then ends the loop.
    uint64_t timer = NONE;
    // NONE with a delay of 50 ms makes a timer. Its handle is written into `timer`, which the
    // mode() call below then names.
    ASSERT_TRUE(base.add(
        9, timer, [&](uint64_t, type_t) { base.stop(); }, 50));
    ASSERT_TRUE(base.mode(9, timer, type_t::TIMER, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_TRUE(seen.events.empty());
    EXPECT_FALSE(base.del(4, pair.a));
}

TEST_F(BaseTest, AHandlerChangesWhatLaterEntriesOfItsBatchRun) {
    // All three are readable before the loop starts, so one wait reports them together. The
    // first handler to run removes one of the others and gives the last a new handler.
    Pair pairs[3];
    std::vector<uint64_t> sockets;
    std::vector<std::string> ran;
    for (uint64_t id = 0; id < 3; ++id) {
        uint64_t socket = pairs[id].a;
        sockets.push_back(socket);
        // `id` is captured by value because the loop variable changes, while `sockets` is captured
        // by reference and is complete by the time a handler runs. If id 0 runs first, it removes
        // 1 and replaces 2, so `ran` must end as "first 0", "new 2".
        ASSERT_TRUE(base.add(40 + id, socket, [&, id](uint64_t fired, type_t) {
            ran.push_back("first " + std::to_string(id));
            char byte;
            // Takes the waiting byte, so that this socket is not readable again at the next pass.
            qel::platform::receiveBytes(fired, &byte, 1);
            // Reached with more than one entry only if a second old handler ran; it changes
            // nothing more, and the size check after the run fails.
            if (ran.size() > 1) return;
            const uint64_t removed = (id + 1) % 3;
            const uint64_t replaced = (id + 2) % 3;
            EXPECT_TRUE(base.del(40 + removed, sockets[removed]));
            // add() for a socket its owner already holds swaps the handler and keeps READ enabled,
            // so no new mode() call is needed.
            uint64_t again = sockets[replaced];
            EXPECT_TRUE(base.add(40 + replaced, again, [&, replaced](uint64_t, type_t) {
                ran.push_back("new " + std::to_string(replaced));
                base.stop();
            }));
        }));
        ASSERT_TRUE(base.mode(40 + id, socket, type_t::READ, mode_t::ENABLED));
        ASSERT_EQ(qel::platform::sendBytes(pairs[id].b, "x", 1), 1);
    }
    ASSERT_TRUE(run());
    ASSERT_EQ(ran.size(), 2u);
    // Which of the three runs first is not fixed, so the expectation is worked out from the digit
    // at the end of the first entry.
    const uint64_t first = static_cast<uint64_t>(ran[0].back() - '0');
    EXPECT_EQ(ran[1], "new " + std::to_string((first + 2) % 3));
}

TEST_F(BaseTest, ChildThreadValuesArriveInOrder) {
    constexpr uint64_t COUNT = 2000;
    std::vector<uint64_t> values;
    // Called on the thread that made `base`, as it must be; the returned id is what the child
    // passes to upstream(). The handler runs in the loop, so `values` needs no lock.
    const uint64_t id = base.activationUpstream([&](uint64_t value) {
        values.push_back(value);
        if (values.size() == COUNT) base.stop();
    });
    ASSERT_NE(id, NONE);
    std::thread child([&] {
        for (uint64_t i = 1; i <= COUNT; ++i) base.upstream(id, i);
    });
    // The result is kept and checked after join(): an ASSERT that returned while the thread was
    // still joinable would end the whole program.
    const bool finished = run();
    child.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(values.size(), COUNT);
    // The child sends 1 to 2000, so index 0 must hold 1. A lost, doubled or swapped value shows as
    // a mismatch here or in the size.
    for (uint64_t i = 0; i < COUNT; ++i) ASSERT_EQ(values[i], i + 1);
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty());
    base.deactivationUpstream(id);
    base.upstream(id, 1); // from this thread: warned, nothing sent
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING),
              std::vector<std::string>{"Method \"upstream\" cannot be called in a main thread"});
}

TEST_F(BaseTest, WrongThreadCallsOnlyWarn) {
    std::thread child([&] {
        // The refused call returns NONE in place of an id, so a caller can tell it failed without
        // reading the log.
        EXPECT_EQ(base.activationUpstream([](uint64_t) {}), NONE);
        base.deactivationUpstream(1);
        base.rebase();
        EXPECT_TRUE(base.isChildThread());
    });
    child.join();
    EXPECT_FALSE(base.isChildThread());
    // Three warnings in the order of the calls; isChildThread() may be asked from either thread
    // and adds none.
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING),
              (std::vector<std::string>{
                  "Method \"activationUpstream\" cannot be called in a child thread",
                  "Method \"deactivationUpstream\" cannot be called in a child thread",
                  "Method \"rebase\" cannot be called in a child thread",
              }));
}

TEST_F(BaseTest, StopFromAnotherThreadEndsAnUnboundedWait) {
    Pair pair;
    uint64_t socket = pair.a;
    ASSERT_TRUE(base.add(2, socket, recorder()));
    ASSERT_TRUE(base.mode(2, pair.a, type_t::READ, mode_t::ENABLED)); // nothing ever arrives
    std::thread stopper([&] {
        // Waits until the loop reports itself launched, so that stop() meets a running loop and
        // has to end its wait from outside.
        ezo::test::eventually([&] { return base.launched(); });
        base.stop();
    });
    EXPECT_TRUE(run());
    stopper.join();
    EXPECT_FALSE(base.launched());
}

TEST_F(BaseTest, RegistrationFromAnotherThreadWakesTheLoop) {
    Pair pair;
    // The byte is there before anything is registered, so no later traffic can be what wakes the
    // loop.
    ASSERT_EQ(qel::platform::sendBytes(pair.b, "x", 1), 1); // readable from the start
    std::thread adder([&] {
        // The loop is already running with nothing registered when add() and mode() are called.
        // They have to wake it themselves, or the handler that stops it would not run.
        ezo::test::eventually([&] { return base.launched(); });
        uint64_t socket = pair.a;
        base.add(6, socket, [&](uint64_t, type_t) { base.stop(); });
        base.mode(6, pair.a, type_t::READ, mode_t::ENABLED);
    });
    EXPECT_TRUE(run());
    adder.join();
}

TEST_F(BaseTest, OneShotAndPersistentTimers) {
    int persistent = 0;
    int oneShot = 0;
    uint64_t once = NONE;
    uint64_t repeat = NONE;
    ASSERT_TRUE(base.add(
        11, once,
        [&](uint64_t socket, type_t kind) {
            // `once` is captured by reference, so the handler compares against the handle add()
            // wrote into it and not the NONE it held before.
            EXPECT_EQ(socket, once);
            EXPECT_EQ(kind, type_t::TIMER);
            ++oneShot;
        },
        5, false));
    ASSERT_TRUE(base.add(
        12, repeat,
        [&](uint64_t, type_t) {
            // The fifth firing comes after about 50 ms, time enough for the 5 ms one-shot timer to
            // fire again if it wrongly repeated.
            if (++persistent == 5) base.stop();
        },
        10, true));
    ASSERT_NE(once, NONE);
    ASSERT_NE(repeat, once);
    ASSERT_TRUE(base.mode(11, once, type_t::TIMER, mode_t::ENABLED));
    ASSERT_TRUE(base.mode(12, repeat, type_t::TIMER, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(persistent, 5);
    EXPECT_TRUE(base.del(11, once)); // a one-shot registration stays until removed
}

TEST_F(BaseTest, ExceptionEndsTheLoopWhichStartsAgain) {
    uint64_t timer = NONE;
    ASSERT_TRUE(base.add(
        13, timer, [](uint64_t, type_t) { throw std::runtime_error("handler failed"); }, 5));
    ASSERT_TRUE(base.mode(13, timer, type_t::TIMER, mode_t::ENABLED));
    // The exception does not leave start(): the loop logs its text as critical and returns, so
    // run() still gives true with no call of stop() from a handler.
    ASSERT_TRUE(run());
    EXPECT_EQ(log.texts(qel::Log::flag_t::CRITICAL), std::vector<std::string>{"handler failed"});
    EXPECT_FALSE(base.launched());
    // A second timer on the same Base shows that an exception leaves the loop able to start again.
    uint64_t next = NONE;
    ASSERT_TRUE(base.add(
        14, next, [&](uint64_t, type_t) { base.stop(); }, 5));
    ASSERT_TRUE(base.mode(14, next, type_t::TIMER, mode_t::ENABLED));
    EXPECT_TRUE(run());
}

TEST_F(BaseTest, EventRegistrations) {
    using qel::Event;
    Pair pair;
    {
        Event unattached(Event::type_t::EVENT, nullptr, &log);
        unattached.start(); // no base: nothing, not even a warning
        EXPECT_FALSE(unattached.mode(type_t::READ, mode_t::ENABLED));
    }
    EXPECT_EQ(log.lines().size(), 0u);

    Event event(Event::type_t::EVENT, nullptr, &log);
    // Event takes its parts by assignment, told apart by type: a Base pointer, a handler or a
    // socket number.
    event = &base;
    event.start(); // no socket
    event.timeout(10, true);
    // One warning from each of the two calls above, in that order: start() had no socket, and a
    // delay belongs to timers alone.
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING),
              (std::vector<std::string>{"File descriptor is not init", "Timeout for event type cannot be set"}));
    // Cleared so that the warning checks further down see only what comes after this point.
    log.clear();

    event = recorder();
    event = pair.a;
    event.start();
    event.start(); // registers once
    EXPECT_TRUE(event.mode(type_t::READ, mode_t::ENABLED));
    event = pair.a; // the same socket: nothing restarts
    EXPECT_FALSE(event.mode(type_t::READ, mode_t::ENABLED));
    event = pair.b; // another socket: restarted there under a new id
    // True again because the registration on pair.b is a new one, which begins with READ disabled;
    // false two lines earlier meant the old one was still in place.
    EXPECT_TRUE(event.mode(type_t::READ, mode_t::ENABLED));
    uint64_t old = pair.a;
    EXPECT_TRUE(base.add(1, old, nullptr)); // pair.a is free for another owner
    event.stop();
    EXPECT_FALSE(event.mode(type_t::READ, mode_t::ENABLED)); // no registration any more
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty());

    Event timer(Event::type_t::TIMER, nullptr, &log);
    timer = &base;
    timer = Base::handler_t([&](uint64_t, type_t) { base.stop(); });
    // Set before start(), which is when the timer is registered with its delay.
    timer.timeout(5, false);
    // Refused with the warning checked at the end, and the timer still starts and fires on the
    // handle the base gives it.
    timer = pair.a; // a timer keeps the socket the base makes
    timer.start();
    EXPECT_TRUE(timer.mode(type_t::TIMER, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING),
              std::vector<std::string>{"Socket for a event timeout cannot be set"});
}

} // namespace

namespace {

TEST_F(BaseTest, ARegularFileIsAlwaysReadyAsPollSeesIt) {
    char name[] = "/tmp/base_test_XXXXXX";
    // mkstemp() fills in the X characters of `name`. The name is unlinked at once, so the file
    // disappears when its descriptor is closed.
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    uint64_t socket = static_cast<uint64_t>(file);
    int reads = 0;
    ASSERT_TRUE(base.add(31, socket, [&](uint64_t fired, type_t kind) {
        seen.add(fired, kind);
        // Nothing is written or read, yet three firings are wanted: the file must be reported anew
        // at each pass. This needs care from the loop because epoll refuses regular files, while
        // poll() calls them ready.
        if (++reads == 3) base.stop();
    }));
    ASSERT_TRUE(base.mode(31, socket, type_t::READ, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_EQ(seen.count(type_t::READ), 3u);
    EXPECT_EQ(seen.events.front().first, socket);
    EXPECT_TRUE(base.del(31, socket));
    ::close(file);
}

TEST_F(BaseTest, ADescriptorClosedWhileAnotherHandleKeepsItOpenDoesNotKeepTheLoopBusy) {
    Pair pair;
    uint64_t socket = pair.a;
    ASSERT_TRUE(base.add(32, socket, recorder()));
    ASSERT_TRUE(base.mode(32, pair.a, type_t::READ, mode_t::ENABLED));
    int copy = -1;
    // The timer fires twice, 300 ms apart. The first firing sets up the orphaned copy, and the
    // second measures the processor time used since then and ends the loop.
    int firings = 0;
    std::clock_t busyFrom = 0;
    std::clock_t busy = 0;
    uint64_t timer = NONE;
    ASSERT_TRUE(base.add(
        33, timer,
        [&](uint64_t, type_t) {
            if (++firings == 1) {
                // The registered number closes first while a copy keeps the socket open, so the
                // kernel's set cannot lose it, and only then is the registration removed.
                copy = ::dup(static_cast<int>(pair.a));
                qel::platform::closeSocket(pair.a);
                EXPECT_TRUE(base.del(32, pair.a));
                // Keeps Pair from closing the number again at the end of the test.
                pair.a = NONE;
                ASSERT_EQ(qel::platform::sendBytes(pair.b, "x", 1), 1); // readable from now on
                // std::clock() counts processor time and not elapsed time, so a loop asleep in its
                // wait adds almost nothing. The bound of 0.15 s is half of the interval between
                // the firings.
                busyFrom = std::clock();
                return;
            }
            busy = std::clock() - busyFrom;
            base.stop();
        },
        300, true));
    ASSERT_TRUE(base.mode(33, timer, type_t::TIMER, mode_t::ENABLED));
    ASSERT_TRUE(run());
    EXPECT_EQ(firings, 2);
    // The byte was sent after del(), so the recorder must not hear of it, although the copy keeps
    // the socket open and readable.
    EXPECT_TRUE(seen.events.empty());
    // A loop spinning on the copy would burn the whole 300 ms between the firings.
    EXPECT_LT(static_cast<double>(busy) / CLOCKS_PER_SEC, 0.15);
    ::close(copy);
}

// Timers made, each armed at once; all are due `delay` ms after.
struct Timers {
    // Owners are numbered upwards from `firstOwner`, and `handles` keeps the order of `handlers`:
    // four handlers from 60 belong to owners 60 to 63, with handles[1] held by 61.
    Timers(Base& base, uint64_t firstOwner, uint32_t delay, const std::vector<Base::handler_t>& handlers) {
        for (size_t i = 0; i < handlers.size(); ++i) {
            // Starts from NONE each time; a handle left from the round before would not ask for a
            // new timer.
            uint64_t timer = NONE;
            EXPECT_TRUE(base.add(firstOwner + i, timer, handlers[i], delay));
            EXPECT_TRUE(base.mode(firstOwner + i, timer, type_t::TIMER, mode_t::ENABLED));
            handles.push_back(timer);
        }
    }
    std::vector<uint64_t> handles;
};

TEST_F(BaseTest, EveryTimerDueAtAWakeUpFiresInIt) {
    // A regular file is reported at every pass, so its handler counts the passes.
    char name[] = "/tmp/base_test_XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    constexpr size_t COUNT = 1000; // several batches of ready descriptors
    std::vector<int> passOf;       // the pass each timer fired in
    int passes = 0;
    uint64_t socket = static_cast<uint64_t>(file);
    ASSERT_TRUE(base.add(50, socket, [&](uint64_t, type_t) {
        ++passes;
        // Stops once all 1000 timers have fired, even if they needed several passes, so that a
        // spread shows in the comparison below and not as a run without end.
        if (passOf.size() == COUNT) base.stop();
    }));
    ASSERT_TRUE(base.mode(50, socket, type_t::READ, mode_t::ENABLED));
    const Timers timers(base, 1000, 5,
                        std::vector<Base::handler_t>(COUNT, [&](uint64_t, type_t) { passOf.push_back(passes); }));
    std::this_thread::sleep_for(30ms); // all are due before the loop looks
    ASSERT_TRUE(run());
    ASSERT_EQ(passOf.size(), COUNT);
    // All entries must equal the first. If some timers were put off to a later pass, the file's
    // handler would have raised `passes` in between and their entries would differ.
    EXPECT_EQ(static_cast<size_t>(std::count(passOf.begin(), passOf.end(), passOf.front())), COUNT);
    ::close(file);
}

TEST_F(BaseTest, ATimerRemovedOrReArmedByAnEarlierHandlerOfItsBatchDoesNotFireInIt) {
    std::vector<std::string> ran;
    std::chrono::steady_clock::time_point rearmedAt;
    std::chrono::steady_clock::time_point rearmedRan;
    // The handlers capture this vector by reference. It is filled after the timers are made but
    // before run(), so they find the handles in it when they fire.
    std::vector<uint64_t> handles;
    // Armed in this order with one delay, so they are due in this order.
    const Timers timers(base, 60, 5,
                        {
                            [&](uint64_t, type_t) {
                                // The four belong to owners 60 to 63: this one removes 61,
                                // disables 62 and arms 63 afresh. What remains is "first" and, in
                                // a later batch, "re-armed".
                                ran.push_back("first");
                                EXPECT_TRUE(base.del(61, handles[1]));
                                EXPECT_TRUE(base.mode(62, handles[2], type_t::TIMER, mode_t::DISABLED));
                                EXPECT_TRUE(base.mode(63, handles[3], type_t::TIMER, mode_t::DISABLED));
                                EXPECT_TRUE(base.mode(63, handles[3], type_t::TIMER, mode_t::ENABLED));
                                rearmedAt = std::chrono::steady_clock::now();
                            },
                            [&](uint64_t, type_t) { ran.push_back("removed"); },
                            [&](uint64_t, type_t) { ran.push_back("disabled"); },
                            [&](uint64_t, type_t) {
                                ran.push_back("re-armed");
                                rearmedRan = std::chrono::steady_clock::now();
                                base.stop();
                            },
                        });
    handles = timers.handles;
    std::this_thread::sleep_for(20ms); // one batch holds all four
    ASSERT_TRUE(run());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "re-armed"}));
    // Had the old due time been kept, the last timer would have run almost at once, as it was
    // already overdue when it was armed again.
    EXPECT_GE(rearmedRan - rearmedAt, 5ms); // counted from its re-arming
}

TEST_F(BaseTest, ADisabledTimerStaysQuietAndReEnablingCountsFromThen) {
    std::vector<std::string> ran;
    std::chrono::steady_clock::time_point rearmedAt;
    std::chrono::steady_clock::time_point rearmedRan;
    const Timers quiet(base, 70, 10, {[&](uint64_t, type_t) { ran.push_back("disabled"); }});
    ASSERT_TRUE(base.mode(70, quiet.handles[0], type_t::TIMER, mode_t::DISABLED));
    // It is already disabled, so nothing changes and the result is false.
    EXPECT_FALSE(base.mode(70, quiet.handles[0], type_t::TIMER, mode_t::DISABLED));
    const Timers again(base, 71, 40, {[&](uint64_t, type_t) {
                           ran.push_back("re-enabled");
                           rearmedRan = std::chrono::steady_clock::now();
                       }});
    // Uses up 30 of the 40 ms. Counted from its first arming the timer would fire about 10 ms
    // after being enabled again; the check at the end wants the full 40.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(base.mode(71, again.handles[0], type_t::TIMER, mode_t::DISABLED));
    ASSERT_TRUE(base.mode(71, again.handles[0], type_t::TIMER, mode_t::ENABLED));
    rearmedAt = std::chrono::steady_clock::now();
    // At 150 ms both other timers would long have been due, so a disabled timer that fired anyway
    // would be in `ran`.
    const Timers end(base, 72, 150, {[&](uint64_t, type_t) { base.stop(); }});
    ASSERT_TRUE(run());
    EXPECT_EQ(ran, std::vector<std::string>{"re-enabled"});
    EXPECT_GE(rearmedRan - rearmedAt, 40ms);
}

TEST_F(BaseTest, TimerHandlesAreNoDescriptorsAndAGivenBackOneServesOnlyItsNewOwner) {
    Pair pair;
    uint64_t socket = pair.a;
    ASSERT_TRUE(base.add(80, socket, recorder()));
    // With a delay of 60 s none of these comes due during the test, so anything in `seen` would be
    // a misdirected event.
    const Timers timers(base, 100, 60000, std::vector<Base::handler_t>(100, recorder()));
    const std::set<uint64_t> handles(timers.handles.begin(), timers.handles.end());
    EXPECT_EQ(handles.size(), 100u);
    // A descriptor is an int: a handle above them all can be none.
    for (const uint64_t handle : handles) EXPECT_GT(handle, static_cast<uint64_t>(INT32_MAX));

    // Given back, a handle may serve a new timer; its old owner reaches it no more.
    const uint64_t old = timers.handles[0];
    ASSERT_TRUE(base.del(100, old));
    std::vector<uint64_t> fired;
    const Timers next(base, 300, 5, {[&](uint64_t timer, type_t kind) {
                          EXPECT_EQ(kind, type_t::TIMER);
                          fired.push_back(timer);
                          base.stop();
                      }});
    EXPECT_TRUE(next.handles[0] == old || handles.count(next.handles[0]) == 0); // the one given back, or new
    // Owner 100 gave its timer back, and the new one belongs to owner 300. The calls are refused
    // whether or not the handle is the same number, since the owner has to match.
    EXPECT_FALSE(base.mode(100, next.handles[0], type_t::TIMER, mode_t::DISABLED));
    EXPECT_FALSE(base.del(100, next.handles[0]));
    ASSERT_TRUE(run());
    EXPECT_EQ(fired, std::vector<uint64_t>{next.handles[0]}); // its handler gets its handle
    // The recorder serves the socket and the 99 timers left, and none of them may be called for
    // the new timer's firing.
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(base.del(80, pair.a)); // the socket's registration is untouched
}

} // namespace
