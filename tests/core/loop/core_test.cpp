/*
 * Checks which loop base a core or timer core gets, which thread runs it, and how starts, stops
 * and failures are reported. A plain core makes a base of its own, an unbound timer core shares
 * one that exists already, and bind moves a core onto the base of another. The tests start a loop,
 * let a timer or another thread end it, then compare the collected "status" events and log lines.
 * Helper structs tie a core to its registry and timer.
 */
#include "core/loop/core.hpp"
#include "core/loop/timer.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qel::Core;
using status_t = Core::status_t;

// A name no core takes.
constexpr qel::Callback::Event<void(int)> OTHER{"other"};

// A core whose "status" events are kept.
struct Watched {
    // The lambda writes through this, so a Watched has to stay where it was made. The entry is
    // stored before callback, so that it is there for the core to take.
    explicit Watched(const qel::Log* log) : core(nullptr, log), registry(log) {
        registry.on(Core::STATUS, [this](status_t status) { statuses.push_back(status); });
        core.callback(registry);
    }
    Core core;
    qel::Callback registry;
    std::vector<status_t> statuses;
};

// start keeps the calling thread until the loop ends, so the helper is given the stop as well. The
// tests expect true from a run that ended properly.
bool runBounded(Core& core) {
    return ezo::test::runBounded([&] { core.start(); }, [&] { core.stop(); });
}

class CoreTest : public testing::Test {
protected:
    ezo::test::RecordingLog log;
};

TEST_F(CoreTest, OwnerRunsTheLoopAndReportsItsStatus) {
    Watched owner(&log);
    ASSERT_NE(owner.core.base(), nullptr);
    // Built after the owner and not bound to it, the timer still lands on the owner's base, so its
    // timeout fires inside the owner's loop and can stop it.
    qel::Timer timer(nullptr, &log);
    EXPECT_EQ(timer.base(), owner.core.base()); // shared, never a second base
    const uint16_t id = timer.timeout(10);
    timer.on(id, [&] { owner.core.stop(); });
    ASSERT_TRUE(runBounded(owner.core));
    EXPECT_FALSE(owner.core.working());
    EXPECT_EQ(owner.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
    const std::string pid = std::to_string(::getpid());
    const auto info = log.texts(qel::Log::flag_t::INFO);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "[+] Start service: PID=" + pid);
    EXPECT_EQ(info[1], "[-] Stop service: PID=" + pid);

    owner.core.stop(); // not working: nothing
    EXPECT_EQ(owner.statuses.size(), 2u);
}

TEST_F(CoreTest, StopWhileLaunchingEndsTheRun) {
    Watched owner(&log);
    qel::Callback stopper(&log);
    // Takes the place of the "status" entry from Watched but writes to the same list. No timer is
    // set, so the run depends on the stop made during START taking effect: if it were lost,
    // nothing in the loop would end it.
    stopper.on(Core::STATUS, [&](status_t status) {
        owner.statuses.push_back(status);
        if (status == status_t::START) owner.core.stop();
    });
    owner.core.callback(stopper);
    ASSERT_TRUE(runBounded(owner.core));
    EXPECT_FALSE(owner.core.working());
    EXPECT_EQ(owner.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
}

// A core and the timer core bound to it, whose timer stops the core's loop.
struct Stopping {
    Stopping(const qel::Log* log, uint32_t ms) : watched(log), timer(nullptr, log) {
        watched.core.verbose(false);
        // Without this the timer would stay on whatever base it shared when it was built. Binding
        // comes before timeout, so the timeout is set on the loop that this core will run.
        watched.core.bind(&timer);
        timer.on(timer.timeout(ms), [this] {
            thread = std::this_thread::get_id();
            watched.core.stop();
        });
    }
    Watched watched;
    qel::Timer timer;
    std::thread::id thread; // where the timer ran
};

TEST_F(CoreTest, EveryCoreRunsALoopOfItsOwn) {
    Core first(nullptr, &log);
    first.verbose(false);
    Stopping second(&log, 5);
    ASSERT_NE(second.watched.core.base(), nullptr);
    EXPECT_NE(second.watched.core.base(), first.base());
    EXPECT_EQ(second.timer.base(), second.watched.core.base()); // bound: the timer follows
    ASSERT_TRUE(runBounded(second.watched.core));
    EXPECT_EQ(second.thread, std::this_thread::get_id());
    EXPECT_EQ(second.watched.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
    // The first one's loop runs after it, and the second one's again.
    qel::Timer unbound(nullptr, &log);
    EXPECT_EQ(unbound.base(), first.base());
    unbound.on(unbound.timeout(5), [&] { first.stop(); });
    EXPECT_TRUE(runBounded(first));
    second.timer.on(second.timer.timeout(5), [&] { second.watched.core.stop(); });
    EXPECT_TRUE(runBounded(second.watched.core));
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty());
}

TEST_F(CoreTest, CoresRunTheirLoopsOnTwoThreadsAtOnce) {
    Stopping first(&log, 60);
    Stopping second(&log, 60);
    std::atomic<bool> firstRan{false};
    // The thread writes firstRan and the first core's thread id and statuses. They are read after
    // the join, which makes those writes visible here. The 60 ms leave time for both loops to be
    // running together.
    std::thread other([&] { firstRan = runBounded(first.watched.core); });
    const bool secondRan = runBounded(second.watched.core);
    other.join();
    EXPECT_TRUE(firstRan.load());
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(second.thread, std::this_thread::get_id());
    EXPECT_NE(first.thread, second.thread); // each on the thread that started its core
    EXPECT_EQ(first.watched.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
    EXPECT_EQ(second.watched.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
}

TEST_F(CoreTest, AStartOnAnotherThreadThanTheLoopsSaysSo) {
    Core core(nullptr, &log);
    core.verbose(false);
    std::atomic<bool> ran{false};
    std::thread loop([&] { ran = runBounded(core); });
    // Wait for the other thread to be inside the loop. A start made here too early could run the
    // loop on this thread and block the test.
    const bool launched = ezo::test::eventually([&] { return core.base()->launched(); });
    EXPECT_TRUE(launched);
    if (launched) core.start(); // returns at once: the loop is the other thread's
    // A stop from this thread ends the loop that the other one runs, so that the join can return.
    core.stop();
    loop.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING),
              std::vector<std::string>{"The core's loop runs on another thread: this start does nothing"});
}

TEST_F(CoreTest, BoundOrTimerCoresRunNoLoop) {
    Core owner(nullptr, &log);
    Watched bound(&log);
    bound.core.verbose(false);
    owner.bind(&bound.core);
    EXPECT_EQ(bound.core.base(), owner.base());
    // Drops the START that bind raised, so that the list shows whether start adds one of its own.
    bound.statuses.clear();
    bound.core.start(); // returns: bound to another
    EXPECT_TRUE(bound.core.working());
    bound.core.start();                  // working: ignored
    EXPECT_TRUE(bound.statuses.empty()); // launching(true, false) leaves the status alone
    bound.core.stop();
    EXPECT_FALSE(bound.core.working());
    EXPECT_EQ(
        log.texts(qel::Log::flag_t::WARNING),
        std::vector<std::string>{"A core bound to another runs no loop of its own: its start only marks it working"});
    qel::Timer timer(nullptr, &log);
    timer.start(); // a timer core: quietly
    EXPECT_TRUE(timer.working());
    timer.stop();
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING).size(), 1u);
    owner.bind(&timer);
    // Would close a circle, as the timer is already bound below owner. The request changes no
    // base.
    timer.bind(&owner); // owner is above the timer: it keeps its own base
    EXPECT_EQ(owner.base(), timer.base());
    owner.unbind(&bound.core);
    EXPECT_NE(bound.core.base(), owner.base());
}

TEST_F(CoreTest, ATimerCoreBuiltFirstMakesTheProcesssBase) {
    // With no base to share, a timer core makes one, and later timer cores join it. A plain core
    // still gets its own. When the maker goes, the sharer's base turns null, while a core that was
    // bound to it falls back to a base of its own.
    auto first = std::make_unique<qel::Timer>(nullptr, &log);
    ASSERT_NE(first->base(), nullptr);
    Core later(nullptr, &log);
    EXPECT_NE(later.base(), first->base());
    qel::Timer sharer(nullptr, &log);
    EXPECT_EQ(sharer.base(), first->base());
    {
        Watched bound(&log); // a core bound to a timer core that goes first
        first->bind(&bound.core);
        first.reset();
        EXPECT_NE(bound.core.base(), nullptr); // its own again
    }
    EXPECT_EQ(sharer.base(), nullptr);
}

TEST_F(CoreTest, BindReportsTheSubordinatesStatus) {
    Core owner(nullptr, &log);
    Watched bound(&log);
    bound.core.verbose(false);
    // Binding raises START on the subordinate and unbinding raises STOP, though no loop has run.
    // The two calls in between add nothing to the list.
    owner.bind(&bound.core);
    owner.bind(&owner);  // itself: nothing
    owner.bind(nullptr); // nothing
    owner.unbind(&bound.core);
    EXPECT_EQ(bound.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
    EXPECT_TRUE(log.texts(qel::Log::flag_t::INFO).empty()); // quiet, yet "status" was raised
}

TEST_F(CoreTest, CallbackTakesOnlyWhatTheRegistryHolds) {
    Core core(nullptr, &log);
    qel::Callback empty(&log);
    core.callback(empty);
    qel::Callback some(&log);
    int statuses = 0;
    some.on(Core::STATUS, [&](status_t) { ++statuses; });
    some.on(OTHER, [](int) {});
    core.callback(some);
    Core follower(nullptr, &log);
    core.bind(&follower); // the follower has no entries: nothing to count
    follower.callback(some);
    // Bound a second time, now with an entry to tell. The handler has run once over both binds,
    // although core holds the same entry.
    core.bind(&follower);
    EXPECT_EQ(statuses, 1);
}

TEST_F(CoreTest, OwnersEndNullsTheBase) {
    auto owner = std::make_unique<Core>(nullptr, &log);
    qel::Timer sharer(nullptr, &log);
    ASSERT_NE(sharer.base(), nullptr);
    owner.reset();
    EXPECT_EQ(sharer.base(), nullptr);
    // With the base gone there is no loop to attach to, so the caller gets an invalid socket
    // instead of an id.
    EXPECT_EQ(sharer.activationUpstream([](uint64_t) {}), qel::platform::INVALID_SOCKET);
    Core next(nullptr, &log); // the next core makes a new one
    EXPECT_NE(next.base(), nullptr);
    qel::Timer after(nullptr, &log);
    EXPECT_EQ(after.base(), next.base());
}

TEST_F(CoreTest, RestartsAfterAHandlersException) {
    Core owner(nullptr, &log);
    const uint64_t id = owner.activationUpstream([](uint64_t) { throw std::runtime_error("upstream failed"); });
    std::thread child([&] {
        // Waits until the loop runs, so that the handler throws inside it and not before the
        // start.
        ezo::test::eventually([&] { return owner.base()->launched(); });
        owner.upstream(id, 1);
    });
    // No one calls stop in this run: the handler's exception ends it and is logged. The core must
    // then be able to start again, which the timer below checks.
    ASSERT_TRUE(runBounded(owner));
    child.join();
    EXPECT_EQ(log.texts(qel::Log::flag_t::CRITICAL), std::vector<std::string>{"upstream failed"});
    EXPECT_FALSE(owner.working());

    qel::Timer timer(nullptr, &log);
    timer.on(timer.timeout(5), [&] { owner.stop(); });
    EXPECT_TRUE(runBounded(owner));
}

} // namespace
