/*
 * Tests two sources of readable sockets: a notifier that carries 64-bit values, and a watch that
 * makes a timer socket readable after a delay in milliseconds. The watch cases follow one path:
 * `create` gives the socket, `wait` sets its delay, a poll sees it fire, and `event` reads it.
 * Elapsed time is checked mainly from below, since a busy machine may be late but a timer must not
 * be early.
 */
#include "core/loop/notifier.hpp"
#include "core/loop/watch.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"
#include "sys/platform/poll.hpp"
#include "sys/platform/sockets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint64_t NONE = qel::platform::INVALID_SOCKET;

// Waits for the socket to become readable: true, and how long it took, or false at the bound.
bool readable(uint64_t socket, std::chrono::milliseconds bound, Clock::duration* took = nullptr) {
    qel::platform::PollEntry entry{static_cast<int32_t>(socket), qel::platform::POLL_READ, 0};
    const auto begin = Clock::now();
    const int ready = qel::platform::poll(&entry, 1, static_cast<int32_t>(bound.count()));
    if (took != nullptr) *took = Clock::now() - begin;
    return ready == 1 && (entry.returned & qel::platform::POLL_READ) != 0;
}

TEST(Notifier, CarriesValuesInOrderAndKeepsItsPair) {
    ezo::test::RecordingLog log;
    qel::Notifier notifier(nullptr, &log);
    // The odd starting value shows that a failed `event` leaves its argument untouched.
    uint64_t value = 7;
    EXPECT_FALSE(notifier.event(value)); // never built
    EXPECT_EQ(value, 7u);
    notifier.notify(1); // nothing to send into

    const uint64_t reader = notifier.init();
    ASSERT_NE(reader, NONE);
    EXPECT_EQ(notifier.init(), reader);  // a built pair stays
    EXPECT_FALSE(notifier.event(value)); // no data: false at once, no spin
    // Zero is among the values because it is a valid message; only the returned bool tells it from
    // an empty socket.
    for (const uint64_t sent : {1ULL, 0ULL, 0xFFFFFFFFFFFFFFFFULL, 42ULL}) notifier.notify(sent);
    for (const uint64_t sent : {1ULL, 0ULL, 0xFFFFFFFFFFFFFFFFULL, 42ULL}) {
        ASSERT_TRUE(notifier.event(value));
        EXPECT_EQ(value, sent);
    }
    // This form has no bool, so an empty socket reads as 0.
    EXPECT_EQ(notifier.event(), 0u);
    notifier.reset();
    EXPECT_FALSE(notifier.event(value));
    EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty());
}

class WatchTest : public testing::Test {
protected:
    // The log is declared before the watch, so it is built first and outlives it.
    WatchTest() : watch(nullptr, &log) { watch.start(); }
    ezo::test::RecordingLog log;
    qel::Watch watch;
};

TEST_F(WatchTest, LaterWaitReplacesTheEarlierOne) {
    const uint64_t timer = watch.create();
    ASSERT_NE(timer, NONE);
    // The clock is read before either request, so the time measured cannot come out shorter than
    // the real wait.
    const auto begin = Clock::now();
    watch.wait(timer, 50);
    watch.wait(timer, 80);
    ASSERT_TRUE(readable(timer, ezo::test::LOOP_BOUND));
    EXPECT_GE(Clock::now() - begin, 80ms);
    EXPECT_GE(watch.event(timer), 80u);
    // The 200 ms are longer than both delays, so a firing left over from the 50 ms request would
    // show here.
    EXPECT_FALSE(readable(timer, 200ms)); // one firing only
}

TEST_F(WatchTest, UnknownSocketsAndCancelledTimersStayQuiet) {
    const uint64_t timer = watch.create();
    ASSERT_NE(timer, NONE);
    watch.wait(timer + 1000, 1); // never made by create: ignored
    EXPECT_EQ(watch.event(timer + 1000), 0u);
    watch.wait(timer, 30);
    watch.cancel(timer); // before the thread took it up, too
    // The wait is five times the cancelled delay, so a cancel that had no effect would be seen.
    EXPECT_FALSE(readable(timer, 150ms));
    // Cancelling drops only the deadline; the same socket can be armed again.
    watch.wait(timer, 1);
    ASSERT_TRUE(readable(timer, ezo::test::LOOP_BOUND));
    EXPECT_GE(watch.event(timer), 1u); // a fired timer is never 0
}

TEST_F(WatchTest, ReusedDescriptorDoesNotInheritAStaleDeadline) {
    const uint64_t first = watch.create();
    watch.wait(first, 30);
    watch.away(first); // its request may still be queued
    // The system tends to hand out the lowest free descriptor, so this is likely the number just
    // given back. If the old request still applied, the socket would fire after about 30 ms
    // instead of 300.
    const uint64_t second = watch.create();
    ASSERT_NE(second, NONE);
    const auto begin = Clock::now();
    watch.wait(second, 300);
    ASSERT_TRUE(readable(second, ezo::test::LOOP_BOUND));
    EXPECT_GE(Clock::now() - begin, 300ms);
    EXPECT_GE(watch.event(second), 300u);
}

TEST_F(WatchTest, StopThenStartKeepsPendingDeadlines) {
    const uint64_t timer = watch.create();
    watch.wait(timer, 40);
    // The 40 ms request is still pending here and is not repeated after the restart, so the watch
    // itself must carry it over.
    watch.stop();
    watch.start();
    ASSERT_TRUE(readable(timer, ezo::test::LOOP_BOUND));
    EXPECT_GE(watch.event(timer), 40u);
    watch.away(timer);
    // After `away` the socket is answered like an unknown one.
    EXPECT_EQ(watch.event(timer), 0u);
}

} // namespace
