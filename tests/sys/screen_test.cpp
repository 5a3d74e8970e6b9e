/*
 * Checks a queue that hands pushed items to a subscriber on its own worker thread. Items may be
 * pushed before the worker starts or while it is stopped, and they wait in order for the next
 * start. Hooks run beside the test's own thread, so what they record is kept in atomics or behind
 * a mutex, and results are awaited by polling instead of fixed sleeps. Several tests aim at the
 * moments when starting, stopping and destruction meet a worker that is still busy.
 */
#include "sys/screen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or a generous deadline passes.
template <typename F> bool eventually(F&& condition) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The worker appends while the test thread reads, so both sides take the lock, and readers get a
// copy they can use after it is released.
struct Recorder {
    std::mutex lock;
    std::vector<int> seen;
    void add(int value) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(value);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

TEST(Screen, ItemsQueuedBeforeStartArriveInOrderAndStartStopAreIdempotent) {
    Recorder recorder;
    qel::Screen<int> screen;
    // Naming the hook type selects which kind of hook is being set, as the same method takes all
    // of them.
    screen.on(qel::Screen<int>::subscriber_t([&](const int& value) { recorder.add(value); }));
    for (int i = 0; i < 100; ++i) screen.push(i);
    screen.stop(); // stopping a stopped queue does nothing
    EXPECT_FALSE(screen.running());
    screen.start();
    screen.start(); // a second start must not add a worker
    ASSERT_TRUE(eventually([&] { return recorder.get().size() == 100; }));
    screen.stop();
    screen.stop();

    // Pushed while stopped: kept for the next start.
    screen.push(100);
    // This gives a worker that wrongly survived the stop some time to deliver the item and be
    // noticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.get().size(), 100u);
    screen.start();
    ASSERT_TRUE(eventually([&] { return recorder.get().size() == 101; }));

    std::vector<int> expected(101);
    for (int i = 0; i < 101; ++i) expected[i] = i;
    // The exact sequence 0 to 100 also shows that the restart lost, repeated or reordered nothing.
    EXPECT_EQ(recorder.get(), expected);
}

TEST(Screen, IdleWorkerTicksOncePerWaitPeriodWithoutSpinning) {
    std::atomic<int> ticks{0};
    // The wait period is given in nanoseconds.
    qel::Screen<int> screen(20'000'000); // 20 ms
    screen.on(qel::Screen<int>::wake_t([&] { ++ticks; }));
    screen.start();
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    const int before = ticks.load();
    std::this_thread::sleep_for(100ms);
    // About five more; a worker that ignores its period would count thousands.
    EXPECT_LT(ticks.load() - before, 40);
    screen.stop();
}

TEST(Screen, ThrowingSubscriberIsReportedAndItsItemDropped) {
    Recorder recorder;
    qel::Screen<int> screen;
    std::atomic<int> offers{0};
    screen.on(qel::Screen<int>::subscriber_t([&](const int& value) {
        if (value == 2) {
            ++offers;
            throw std::runtime_error("bad item");
        }
        recorder.add(value);
    }));
    // Capturing starts before the worker does and ends after stop(), so the report cannot slip out
    // at either side.
    testing::internal::CaptureStderr();
    screen.start();
    for (int i = 1; i <= 3; ++i) screen.push(i);
    const bool done = eventually([&] { return recorder.get().size() == 2; });
    screen.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    // The outcome of the wait is checked only now because a failed ASSERT leaves the test at once,
    // and stderr would stay captured.
    ASSERT_TRUE(done);
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 3}));
    // One offer means that the item which threw was not tried again.
    EXPECT_EQ(offers.load(), 1);
    EXPECT_EQ(err, "ERROR! bad item\n\n");
}

TEST(Screen, StatusHookSeesLengthsAfterPushAndPop) {
    using Screen = qel::Screen<int>;
    std::mutex lock;
    std::vector<std::pair<Screen::status_t, uint64_t>> events;
    Screen screen;
    screen.on(Screen::status_hook_t([&](Screen::status_t status, uint64_t length) {
        std::lock_guard<std::mutex> guard(lock);
        events.emplace_back(status, length);
    }));
    screen.push(7);
    screen.push(8);
    // Starting after both pushes fixes the order of events: lengths 1 and 2 while pushing, then 1
    // and 0 while popping.
    screen.start();
    ASSERT_TRUE(eventually([&] { return screen.size() == 0; }));
    // The events are read after stop(), because an empty queue alone does not tell that the last
    // hook has returned.
    screen.stop();
    const std::vector<std::pair<Screen::status_t, uint64_t>> expected = {{Screen::status_t::PUSH, 1},
                                                                         {Screen::status_t::PUSH, 2},
                                                                         {Screen::status_t::POP, 1},
                                                                         {Screen::status_t::POP, 0}};
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(events, expected);
}

TEST(Screen, StopFromInsideAHookDetachesInsteadOfDeadlocking) {
    std::atomic<bool> stopped{false};
    auto screen = std::make_unique<qel::Screen<int>>();
    screen->on(qel::Screen<int>::subscriber_t([&](const int&) {
        // This runs on the worker itself, and a thread cannot join itself, so stop() has to let it
        // go. The flag is set afterwards and therefore proves that the call came back.
        screen->stop();
        stopped = true;
    }));
    screen->start();
    screen->push(1);
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_FALSE(screen->running());
    // Destruction waits for the detached worker to leave the object.
    screen.reset();
}

TEST(Screen, RestartAfterASelfStopNeverRunsTwoPassesAtOnce) {
    Recorder recorder;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    qel::Screen<int> screen;
    screen.on(qel::Screen<int>::subscriber_t([&](const int& value) {
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // pass is already inside the subscriber.
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (value == 0) screen.stop(); // the detached worker still finishes this pass
        // The pause keeps the old worker inside its pass long enough for the restart below to
        // overlap with it if nothing held the new one back.
        std::this_thread::sleep_for(2ms);
        recorder.add(value);
        inside.fetch_sub(1);
    }));
    for (int i = 0; i < 20; ++i) screen.push(i);
    screen.start();
    // Item 0 stops the queue from within, so running() can turn false while that pass is still
    // sleeping; the restart is meant to hit that moment.
    ASSERT_TRUE(eventually([&] { return !screen.running(); }));
    screen.start();
    ASSERT_TRUE(eventually([&] { return recorder.get().size() == 20; }));
    screen.stop();
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(recorder.get(), expected);
}

TEST(Screen, StopRacingStartNeverLeavesAnUnjoinedWorker) {
    // A stop() that sees the worker running must find its handle, or the queue's
    // destruction meets a joinable thread and ends the process.
    for (int i = 0; i < 500; ++i) {
        qel::Screen<int> screen;
        std::thread stopper([&] {
            while (!screen.running()) std::this_thread::yield();
            screen.stop();
        });
        std::thread starter([&] { screen.start(); });
        // The starter can be joined first because it waits for nothing. The stopper leaves its
        // loop once it sees the worker running, and nobody else stops the queue before that.
        starter.join();
        stopper.join();
    }
}

TEST(Screen, DestructionFreesQueuedItemsUndelivered) {
    auto item = std::make_shared<int>(5);
    std::atomic<int> delivered{0};
    {
        qel::Screen<std::shared_ptr<int>> screen;
        screen.on(qel::Screen<std::shared_ptr<int>>::subscriber_t([&](const std::shared_ptr<int>&) { ++delivered; }));
        for (int i = 0; i < 3; ++i) screen.push(item);
        // Three queued copies and the local pointer make 4. Once the queue is gone the count must
        // be back at 1, although the worker was never started.
        EXPECT_EQ(item.use_count(), 4);
    }
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_EQ(item.use_count(), 1);
}

TEST(Screen, DrainWaitsUntilEveryItemIsDelivered) {
    std::atomic<int> delivered{0};
    qel::Screen<int> screen;
    screen.on(qel::Screen<int>::subscriber_t([&](const int&) {
        std::this_thread::sleep_for(1ms);
        ++delivered;
    }));
    for (int i = 0; i < 50; ++i) screen.push(i);
    EXPECT_FALSE(screen.drain(10ms)); // not started: nothing can drain
    screen.start();
    EXPECT_TRUE(screen.drain(10s));
    // There is no polling here, so drain() must also wait for the item in delivery; an empty queue
    // could still leave the count at 49.
    EXPECT_EQ(delivered.load(), 50);
    screen.stop();
}

} // namespace
