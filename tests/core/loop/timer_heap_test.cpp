/*
 * Tests a heap of timers that hands out handles, orders armed timers by deadline and drives one
 * kernel timer whose socket can be polled. Most cases pass the time in as a plain number and need
 * no waiting; the last one uses the real clock. A batch takes a mark and then calls `expire` until
 * it answers `NONE`. With the kernel timer the order is `sync` after arming, poll, `fired`, a
 * batch, and `sync` again.
 */
#include "core/loop/timer_heap.hpp"

#include "support/log.hpp"
#include "sys/platform/poll.hpp"
#include "sys/platform/timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using qel::TimerHeap;
constexpr uint64_t NONE = TimerHeap::NONE;
// Deadlines are in nanoseconds, so this is one millisecond.
constexpr uint64_t MS = 1'000'000;

// Everything due at `now`, in the order the heap gives it.
std::vector<uint64_t> expireAll(TimerHeap& heap, uint64_t now) {
    std::vector<uint64_t> due;
    // The mark is taken once, before the first `expire`, so that the whole batch shares it; a
    // fresh mark per call would also let in timers armed meanwhile.
    const uint64_t mark = heap.mark();
    for (uint64_t timer = heap.expire(now, mark); timer != NONE; timer = heap.expire(now, mark)) due.push_back(timer);
    return due;
}

// False covers a timeout, a failed poll and an entry that came back without the read flag. A bound
// of 0 asks for the present state without waiting.
bool readable(uint64_t socket, int32_t milliseconds) {
    qel::platform::PollEntry entry{static_cast<int32_t>(socket), qel::platform::POLL_READ, 0};
    return qel::platform::poll(&entry, 1, milliseconds) == 1 && (entry.returned & qel::platform::POLL_READ) != 0;
}

// `log` stands before `heap` because members are built in this order and destroyed in reverse, so
// the log exists for the heap's whole life.
class TimerHeapTest : public testing::Test {
protected:
    TimerHeapTest() : heap(&log) {}
    ezo::test::RecordingLog log;
    TimerHeap heap;
};

TEST_F(TimerHeapTest, HandlesClashWithNoDescriptorAndComeAgainOnlyWhenReleased) {
    ASSERT_NE(heap.socket(), NONE);
    std::set<uint64_t> handles;
    for (int i = 0; i < 100; ++i) {
        const uint64_t timer = heap.make();
        EXPECT_GE(timer, TimerHeap::FIRST);
        EXPECT_TRUE(heap.holds(timer));
        EXPECT_FALSE(heap.armed(timer));
        handles.insert(timer);
    }
    EXPECT_EQ(handles.size(), 100u);
    // The set is sorted, so this is the lowest handle made, with all the others still held.
    const uint64_t gone = *handles.begin();
    heap.release(gone);
    heap.release(gone); // twice: nothing
    EXPECT_FALSE(heap.holds(gone));
    heap.arm(gone, 1); // not held: ignored
    EXPECT_EQ(heap.size(), 0u);
    // Two numbers below `FIRST`, one far above the hundred handles made, and the `NONE` marker:
    // each call must leave the heap as it was and log nothing.
    for (const uint64_t stranger : {uint64_t{0}, uint64_t{5}, TimerHeap::FIRST + 1000, NONE}) {
        EXPECT_FALSE(heap.holds(stranger));
        heap.arm(stranger, 1);
        heap.disarm(stranger);
        heap.release(stranger);
    }
    EXPECT_EQ(heap.size(), 0u);
    EXPECT_EQ(heap.make(), gone); // the released handle, and no other, comes again
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TimerHeapTest, ExpiresInDeadlineOrderTheArmingOrderBreakingTies) {
    // Deadlines (ms) per timer, armed in this order; ties keep the arming order.
    const uint64_t deadlines[] = {30, 10, 20, 10, 50, 20, 40, 10};
    std::vector<uint64_t> timers;
    for (const uint64_t deadline : deadlines) {
        timers.push_back(heap.make());
        heap.arm(timers.back(), deadline * MS);
    }
    // The earliest deadline is 10 ms, so nothing is due yet at 9 ms.
    EXPECT_EQ(expireAll(heap, 9 * MS), std::vector<uint64_t>{});
    // A deadline equal to `now` counts as due. The three timers at 10 ms come first in arming
    // order (1, 3, 7), then the two at 20 ms (2, 5).
    EXPECT_EQ(expireAll(heap, 20 * MS), (std::vector<uint64_t>{timers[1], timers[3], timers[7], timers[2], timers[5]}));
    EXPECT_EQ(expireAll(heap, 100 * MS), (std::vector<uint64_t>{timers[0], timers[6], timers[4]}));
    EXPECT_EQ(heap.size(), 0u);
    for (const uint64_t timer : timers) EXPECT_FALSE(heap.armed(timer)); // an expired timer is disarmed
}

TEST_F(TimerHeapTest, ReArmingMovesATimerAndDisarmingTakesItOut) {
    std::vector<uint64_t> timers;
    // Timers 0 to 4 start with deadlines of 10, 20, 30, 40 and 50 ms.
    for (uint64_t i = 1; i <= 5; ++i) {
        timers.push_back(heap.make());
        heap.arm(timers.back(), i * 10 * MS);
    }
    heap.arm(timers[4], 5 * MS);  // the last becomes the first
    heap.arm(timers[0], 45 * MS); // the first moves back
    heap.disarm(timers[2]);       // one from the middle
    heap.disarm(timers[2]);
    heap.release(timers[3]); // released while armed
    EXPECT_EQ(heap.size(), 3u);
    // What is left is timer 4 at 5 ms, timer 1 at 20 ms and timer 0 at 45 ms.
    EXPECT_EQ(expireAll(heap, 100 * MS), (std::vector<uint64_t>{timers[4], timers[1], timers[0]}));
}

TEST_F(TimerHeapTest, ABatchLeavesWhatIsArmedAfterItsMark) {
    const uint64_t early = heap.make();
    const uint64_t late = heap.make();
    heap.arm(early, 1 * MS);
    heap.arm(late, 2 * MS);
    const uint64_t mark = heap.mark();
    ASSERT_EQ(heap.expire(10 * MS, mark), early);
    heap.arm(early, 1 * MS); // due at once, but armed within the batch
    // `late` was armed before the mark and is due, yet it is not given: the re-armed `early` has
    // the lower deadline and holds it back until the next batch.
    EXPECT_EQ(heap.expire(10 * MS, mark), NONE);
    EXPECT_EQ(expireAll(heap, 10 * MS), (std::vector<uint64_t>{early, late})); // the next batch
}

// Every operation checked against a plain ordered model.
TEST_F(TimerHeapTest, AgreesWithAnOrderedModel) {
    // The fixed seed makes each run take the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 random(11);
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> model; // timer -> (deadline, arming order)
    std::vector<uint64_t> held;
    uint64_t order = 0;
    uint64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        // Of ten values, 0 makes a timer, 1 to 5 arm one, 6 disarms, 7 releases, and 8 and 9 move
        // the time on and expire. Arming is the most frequent so that the heap fills and timers
        // are often re-armed.
        const unsigned what = random() % 10;
        if (held.empty() || what == 0) {
            held.push_back(heap.make());
        } else if (what < 6) {
            const uint64_t timer = held[random() % held.size()];
            const uint64_t deadline = now + random() % 1000;
            heap.arm(timer, deadline);
            // Arming again replaces the old entry and takes a new order number, which puts the
            // timer behind others with the same deadline.
            model[timer] = {deadline, ++order};
        } else if (what == 6) {
            const uint64_t timer = held[random() % held.size()];
            heap.disarm(timer);
            // The timer may not be armed at all; erasing a missing key does nothing, as the heap's
            // `disarm` must do as well.
            model.erase(timer);
        } else if (what == 7) {
            const size_t at = random() % held.size();
            heap.release(held[at]);
            model.erase(held[at]);
            held.erase(held.begin() + static_cast<ptrdiff_t>(at));
        } else {
            // Time advances by at most 199 while deadlines lie up to 999 ahead, so a batch usually
            // takes some timers and leaves others.
            now += random() % 200;
            // The deadline and order pair comes first so that the sort compares it first. Order
            // numbers are unique, so the handle never decides.
            std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> due;
            for (const auto& [timer, key] : model)
                if (key.first <= now) due.push_back({key, timer});
            std::sort(due.begin(), due.end());
            std::vector<uint64_t> expected;
            for (const auto& entry : due) {
                expected.push_back(entry.second);
                model.erase(entry.second);
            }
            ASSERT_EQ(expireAll(heap, now), expected) << "step " << step;
        }
        // The size counts armed timers only, so it is compared with the model and not with `held`.
        ASSERT_EQ(heap.size(), model.size()) << "step " << step;
    }
}

TEST_F(TimerHeapTest, TheKernelTimerIsReadableOnceTheEarliestDeadlineHasCome) {
    const uint64_t now = qel::platform::steadyNanoseconds();
    const uint64_t soon = heap.make();
    const uint64_t later = heap.make();
    // The far deadline is armed first, so `sync` has to pick the earliest one and not the first
    // armed.
    heap.arm(later, now + 60'000 * MS);
    heap.arm(soon, now + 30 * MS);
    heap.sync();
    EXPECT_FALSE(readable(heap.socket(), 0));
    ASSERT_TRUE(readable(heap.socket(), 5000));
    EXPECT_GE(qel::platform::steadyNanoseconds(), now + 30 * MS);
    heap.fired();
    EXPECT_EQ(expireAll(heap, qel::platform::steadyNanoseconds()), std::vector<uint64_t>{soon});
    heap.sync(); // set for `later`, which voids the firing seen
    EXPECT_FALSE(readable(heap.socket(), 0));

    // The earliest disarmed after the kernel timer was set: a wake-up that finds nothing due.
    heap.arm(soon, qel::platform::steadyNanoseconds() + 20 * MS);
    heap.sync();
    // There is no `sync` after this, so the kernel timer still fires at the old deadline.
    heap.disarm(soon);
    ASSERT_TRUE(readable(heap.socket(), 5000));
    heap.fired();
    EXPECT_EQ(expireAll(heap, qel::platform::steadyNanoseconds()), std::vector<uint64_t>{});
    heap.sync();
    EXPECT_FALSE(readable(heap.socket(), 0));

    // Nothing left to set: the firing is read instead.
    heap.release(later);
    // One nanosecond on the steady clock is long past, so the timer is due as soon as it is set.
    // With `later` released, the heap is empty after this batch.
    heap.arm(soon, 1);
    heap.sync();
    ASSERT_TRUE(readable(heap.socket(), 5000));
    heap.fired();
    EXPECT_EQ(expireAll(heap, qel::platform::steadyNanoseconds()), std::vector<uint64_t>{soon});
    heap.sync();
    EXPECT_FALSE(readable(heap.socket(), 0));
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
