#include "core/loop/core.hpp"
#include "core/loop/timer.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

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
    explicit Watched(const qel::Log* log) : core(nullptr, log), registry(log) {
        registry.on(Core::STATUS, [this](status_t status) { statuses.push_back(status); });
        core.callback(registry);
    }
    Core core;
    qel::Callback registry;
    std::vector<status_t> statuses;
};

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
    stopper.on(Core::STATUS, [&](status_t status) {
        owner.statuses.push_back(status);
        if (status == status_t::START) owner.core.stop();
    });
    owner.core.callback(stopper);
    ASSERT_TRUE(runBounded(owner.core));
    EXPECT_FALSE(owner.core.working());
    EXPECT_EQ(owner.statuses, (std::vector<status_t>{status_t::START, status_t::STOP}));
}

TEST_F(CoreTest, SecondCoreSharesTheBaseAndStartsAtOnce) {
    Core owner(nullptr, &log);
    Watched second(&log);
    EXPECT_EQ(second.core.base(), owner.base());
    second.core.start(); // returns: no loop of its own
    EXPECT_TRUE(second.core.working());
    second.core.start(); // working: ignored
    second.core.freeze(true);
    second.core.rate(5);
    second.core.kick();
    EXPECT_TRUE(second.statuses.empty()); // launching(true, false) leaves the status alone
    second.core.stop();
    EXPECT_FALSE(second.core.working());
    EXPECT_TRUE(log.texts(qel::Log::flag_t::INFO).empty());
}

TEST_F(CoreTest, CoreBuiltWhileATimerLivesShares) {
    qel::Timer timer(nullptr, &log); // the first core: it owns the base
    Core later(nullptr, &log);
    EXPECT_EQ(later.base(), timer.base());
    later.start();
    EXPECT_TRUE(later.working());
    later.stop();
}

TEST_F(CoreTest, BindReportsTheSubordinatesStatus) {
    Core owner(nullptr, &log);
    Watched bound(&log);
    bound.core.verbose(false);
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
    core.bind(&follower);
    EXPECT_EQ(statuses, 1);
}

TEST_F(CoreTest, OwnersEndNullsTheBase) {
    auto owner = std::make_unique<Core>(nullptr, &log);
    Core sharer(nullptr, &log);
    ASSERT_NE(sharer.base(), nullptr);
    owner.reset();
    EXPECT_EQ(sharer.base(), nullptr);
    EXPECT_EQ(sharer.activationUpstream([](uint64_t) {}), qel::platform::INVALID_SOCKET);
    Core next(nullptr, &log); // the next core owns a new one
    EXPECT_NE(next.base(), nullptr);
}

TEST_F(CoreTest, RestartsAfterAHandlersException) {
    Core owner(nullptr, &log);
    const uint64_t id = owner.activationUpstream([](uint64_t) { throw std::runtime_error("upstream failed"); });
    std::thread child([&] {
        ezo::test::eventually([&] { return owner.base()->launched(); });
        owner.upstream(id, 1);
    });
    ASSERT_TRUE(runBounded(owner));
    child.join();
    EXPECT_EQ(log.texts(qel::Log::flag_t::CRITICAL), std::vector<std::string>{"upstream failed"});
    EXPECT_FALSE(owner.working());

    qel::Timer timer(nullptr, &log);
    timer.on(timer.timeout(5), [&] { owner.stop(); });
    EXPECT_TRUE(runBounded(owner));
}

} // namespace
