#include "core/loop/core.hpp"
#include "core/loop/timer.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owning core for the loop and a timer core that shares it.
class TimerTest : public testing::Test {
protected:
    TimerTest() : owner(nullptr, &log), timer(nullptr, &log) { owner.verbose(false); }

    bool run() {
        return ezo::test::runBounded([this] { owner.start(); }, [this] { owner.stop(); });
    }

    ezo::test::RecordingLog log;
    qel::Core owner;
    qel::Timer timer;
};

TEST_F(TimerTest, IdsFollowTheHighestInUse) {
    EXPECT_EQ(timer.timeout(0), 0);
    EXPECT_EQ(timer.interval(0), 0);
    EXPECT_EQ(timer.timeout(60000), 1);
    EXPECT_EQ(timer.interval(60000), 2);
    EXPECT_EQ(timer.timeout(60000), 3);
    timer.clear(3);
    timer.clear(3);  // no such timer: nothing
    timer.clear(77); // nor here
    EXPECT_EQ(timer.timeout(60000), 3);
    timer.clear(1);
    EXPECT_EQ(timer.timeout(60000), 4); // the highest plus one, gaps below stay
    timer.on(0, [] {});
    timer.on(99, [] {});
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty());
}

TEST_F(TimerTest, OneShotFiresOnceAndIntervalUntilCleared) {
    int once = 0;
    int repeated = 0;
    std::vector<Clock::time_point> ticks;
    const auto begin = Clock::now();
    const uint16_t single = timer.timeout(20);
    timer.on(single, [&] { ++once; });
    const uint16_t repeat = timer.interval(10);
    timer.on(repeat, [&] {
        ticks.push_back(Clock::now());
        if (++repeated == 4) timer.clear(repeat); // a callback may clear its own timer
    });
    const uint16_t last = timer.timeout(150);
    timer.on(last, [&] { owner.stop(); });
    const uint16_t silent = timer.timeout(5); // no callback: fires and goes quietly
    ASSERT_NE(silent, 0);
    ASSERT_TRUE(run());
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeated, 4);
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_GE(ticks.back() - begin, 40ms);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 10ms);
    EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty());
}

TEST_F(TimerTest, IntervalsFiringInOneBatchEachKeepTheirPeriod) {
    // All come due together and fire in the same batches. Each is re-armed when its own
    // callback returns, neither from the batch's start nor from its old deadline: so none runs
    // again within a period of its last run, and none loses a run to the others.
    constexpr size_t COUNT = 200;
    constexpr size_t RUNS = 5;
    constexpr auto PERIOD = 10ms;
    std::vector<std::vector<Clock::time_point>> ticks(COUNT);
    size_t done = 0;
    const auto begin = Clock::now();
    for (size_t i = 0; i < COUNT; ++i) {
        const uint16_t id = timer.interval(10);
        timer.on(id, [&, i, id] {
            ticks[i].push_back(Clock::now());
            if (ticks[i].size() < RUNS) return;
            timer.clear(id);
            if (++done == COUNT) owner.stop();
        });
    }
    ASSERT_TRUE(run());
    for (const auto& runs : ticks) {
        ASSERT_EQ(runs.size(), RUNS);
        EXPECT_GE(runs.front() - begin, PERIOD);
        for (size_t k = 1; k < RUNS; ++k) EXPECT_GE(runs[k] - runs[k - 1], PERIOD);
    }
}

TEST_F(TimerTest, IntervalEndsWhenTheTimerCoreStops) {
    int runs = 0;
    const uint16_t repeat = timer.interval(5);
    timer.on(repeat, [&] {
        if (++runs == 3) timer.stop(); // its closedown clears every timer
    });
    timer.start();                                             // no loop of its own: marks it working
    const uint16_t end = qel::Timer(nullptr, &log).timeout(0); // a zero delay makes nothing
    EXPECT_EQ(end, 0);
    qel::Timer other(nullptr, &log);
    other.on(other.timeout(120), [&] { owner.stop(); });
    ASSERT_TRUE(run());
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(timer.timeout(60000), 1); // every id is free again
}

TEST_F(TimerTest, CallbackFailureIsLoggedAndTheLoopGoesOn) {
    timer.on(timer.timeout(5), [] { throw std::runtime_error("timer failed"); });
    timer.on(timer.timeout(40), [&] { owner.stop(); });
    ASSERT_TRUE(run());
    EXPECT_EQ(log.texts(qel::Log::flag_t::CRITICAL), std::vector<std::string>{"timer failed"});
}

// In a child with few descriptors: timers whose registration fails still take their ids.
int exhaustsIds() {
    ezo::test::RecordingLog sink;
    sink.level(qel::Log::level_t::WARNING);
    qel::Core owner(nullptr, &sink);
    qel::Timer timer(nullptr, &sink);
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    std::set<uint16_t> ids;
    for (uint32_t i = 0; i < 65535; ++i) ids.insert(timer.timeout(600000));
    if (ids.size() != 65535 || ids.count(0) != 0) return 3;
    sink.clear();
    if (timer.timeout(600000) != 0) return 4;
    const auto warnings = sink.texts(qel::Log::flag_t::WARNING);
    if (warnings.size() != 1 || warnings[0] != "No timer id is free: 65535 timers exist") return 5;
    timer.clear(700);
    timer.clear(70);
    if (timer.timeout(600000) != 70) return 6; // past the top: the smallest free id
    if (timer.timeout(600000) != 700) return 7;
    return 0;
}

TEST(TimerIds, PastTheTopTakeTheSmallestFreeOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(exhaustsIds()), testing::ExitedWithCode(0), "");
}

} // namespace
