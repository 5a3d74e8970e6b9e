// The relay between worker threads and the event loop: message queues, tasks handed to a real
// loop running on a thread of its own, and what deactivation and destruction drop.
#include "ws/websocketrelay.hpp"

#include "core/loop/core.hpp"
#include "core/loop/threadpool.hpp"
#include "support/log.hpp"
#include "support/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ezo::test::eventually;
using qel::WebsocketRelay;

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// A core built, its relay activated and its loop run on a thread of its own.
class Loop {
public:
    Loop(WebsocketRelay& relay, const qel::Log* log) {
        std::promise<void> ready;
        thread = std::thread([&, log] {
            core = std::make_unique<qel::Core>(nullptr, log);
            core->verbose(false);
            relay.activation(core.get());
            relay.activation(core.get()); // active already: kept as it is
            id = std::this_thread::get_id();
            ready.set_value();
            bounded = ezo::test::runBounded([this] { core->start(); }, [this] { core->stop(); });
        });
        ready.get_future().wait();
    }
    ~Loop() { stop(); }

    void stop() {
        if (!thread.joinable()) return;
        // Once the loop runs: stop() before start() would be forgotten.
        eventually([this] { return core->working(); });
        core->stop();
        thread.join();
    }

    qel::Core* get() const { return core.get(); }

    std::thread::id id;
    std::atomic<bool> bounded{true};

private:
    std::unique_ptr<qel::Core> core;
    std::thread thread;
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { pool.init(4); }
    void TearDown() override { pool.stop(); }

    // Runs on a worker and waits for it.
    template <typename F> auto onWorker(F&& fn) { return pool.push(std::forward<F>(fn)).get(); }

    ezo::test::RecordingLog log;
    qel::ThreadPool pool;
    std::unique_ptr<WebsocketRelay> relay = std::make_unique<WebsocketRelay>(&log);
};

TEST_F(RelayTest, QueuesPushPopAndNext) {
    // op: 'u' push, 'o' pop, 'n' next; what each answers and the pop gives.
    struct Step {
        char op;
        std::string payload; // pushed, or expected from a pop
        bool text;
        bool answer;
    };
    const Step steps[] = {
        {'n', "", false, false},                                     // no queue
        {'o', "", false, false},       {'u', "first", true, true},   // makes the queue
        {'u', "second", false, false},                               // the queue exists
        {'n', "", false, true},                                      // a message waits, kept
        {'o', "first", true, true},    {'o', "second", false, true}, // the queue stays, empty
        {'u', "third", true, false},                                 // into the queue still there
        {'o', "third", true, true},    {'n', "", false, false},      // empty: erased
        {'u', "fourth", false, true},                                // a new queue
        {'o', "fourth", false, true},  {'o', "", false, false},      // empty: erased
        {'u', "fifth", true, true},
    };
    int at = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << at++ << " " << step.op << " " << step.payload);
        if (step.op == 'u') {
            EXPECT_EQ(relay->push(0, bytes(step.payload), step.text), step.answer);
        } else if (step.op == 'n') {
            EXPECT_EQ(relay->next(0), step.answer);
        } else {
            std::vector<char> payload = bytes("earlier content");
            bool text = !step.text;
            ASSERT_EQ(relay->pop(0, payload, text), step.answer);
            if (step.answer) {
                EXPECT_EQ(payload, bytes(step.payload));
                EXPECT_EQ(text, step.text);
            }
        }
    }
    EXPECT_TRUE(relay->push(7, bytes("other id"), false)) << "ids have queues of their own";
    relay->clear();
    EXPECT_FALSE(relay->next(0));
    EXPECT_FALSE(relay->next(7));
}

TEST_F(RelayTest, InactiveRelayForwardsNothing) {
    qel::Core core(nullptr, &log);
    EXPECT_FALSE(relay->remote());
    bool ran = false;
    EXPECT_FALSE(onWorker([&] { return relay->forward(&core, [&] { ran = true; }); }));
    EXPECT_FALSE(relay->forward(nullptr, [] {}));
    EXPECT_FALSE(relay->forward(&core, nullptr));
    EXPECT_FALSE(ran);
    // Registration only on the loop thread: from a worker the base refuses.
    onWorker([&] { relay->activation(&core); });
    EXPECT_FALSE(onWorker([&] { return relay->remote(); }));
}

TEST_F(RelayTest, ForwardedTasksRunOnTheLoopInOrder) {
    Loop loop(*relay, &log);
    EXPECT_TRUE(relay->remote()) << "any thread but the loop's";
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> offLoop{0};
    std::promise<bool> fromLoop;
    constexpr int COUNT = 100;
    EXPECT_TRUE(onWorker([&] {
        bool all = relay->remote();
        for (int at = 0; at < COUNT; ++at)
            all = relay->forward(loop.get(), [&, at] {
                if (std::this_thread::get_id() != loop.id) ++offLoop;
                const std::lock_guard hold(mutex);
                ran.push_back(at);
            }) && all;
        // A task on the loop thread is not remote: its own forward is refused.
        relay->forward(loop.get(), [&] { fromLoop.set_value(relay->forward(loop.get(), [] {})); });
        return all;
    }));
    EXPECT_FALSE(fromLoop.get_future().get());
    std::vector<int> expected;
    for (int at = 0; at < COUNT; ++at) expected.push_back(at);
    const std::lock_guard hold(mutex);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(offLoop.load(), 0);
}

TEST_F(RelayTest, MessagesReachTheWorkersInOrderOneChainAtATime) {
    Loop loop(*relay, &log);
    constexpr int COUNT = 1000;
    std::mutex mutex;
    std::vector<std::string> delivered;
    std::atomic<int> busy{0};
    std::atomic<bool> overlapped{false};
    // The client's chain: a worker delivers one message and starts the next while one waits.
    std::function<void()> worker = [&] {
        if (busy.fetch_add(1) != 0) overlapped = true;
        std::vector<char> payload;
        bool text = false;
        if (relay->pop(0, payload, text)) {
            const std::lock_guard hold(mutex);
            delivered.emplace_back(payload.begin(), payload.end());
        }
        busy.fetch_sub(1);
        if (relay->next(0)) pool.push(worker);
    };
    // Received on the loop thread, as the client pushes them.
    onWorker([&] {
        for (int at = 0; at < COUNT; ++at)
            relay->forward(loop.get(), [&, at] {
                if (relay->push(0, bytes(std::to_string(at)), true)) pool.push(worker);
            });
    });
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard hold(mutex);
        return delivered.size() == COUNT;
    }));
    EXPECT_FALSE(overlapped.load());
    for (int at = 0; at < COUNT; ++at) ASSERT_EQ(delivered[at], std::to_string(at));
    loop.stop();
    pool.stop(); // no chain may still hold the relay
}

TEST_F(RelayTest, TasksPendingAtDeactivationNeverRun) {
    Loop loop(*relay, &log);
    std::promise<void> queued;
    std::atomic<bool> late{false};
    std::promise<void> done;
    onWorker([&] {
        relay->forward(loop.get(), [&] {
            // On the loop thread: wait for the next task to be queued, then deactivate.
            queued.get_future().wait();
            relay->deactivation(loop.get());
            done.set_value();
        });
        relay->forward(loop.get(), [&] { late = true; });
        queued.set_value();
    });
    done.get_future().wait();
    EXPECT_FALSE(onWorker([&] { return relay->remote(); }));
    EXPECT_FALSE(onWorker([&] { return relay->forward(loop.get(), [&] { late = true; }); }));
    loop.stop();
    EXPECT_FALSE(late.load());
    EXPECT_TRUE(loop.bounded.load());
}

TEST_F(RelayTest, AWakeUpAfterDestructionDoesNothing) {
    Loop loop(*relay, &log);
    std::promise<void> queued;
    std::atomic<bool> late{false};
    std::promise<void> done;
    onWorker([&] {
        relay->forward(loop.get(), [&] {
            queued.get_future().wait();
            relay.reset(); // on the loop thread, the wake-up of the next task still pending
            done.set_value();
        });
        relay->forward(loop.get(), [&] { late = true; });
        queued.set_value();
    });
    done.get_future().wait();
    // One more turn of the loop: the pending wake-up has been read by then.
    qel::Core* core = loop.get();
    EXPECT_TRUE(eventually([&] { return core->working(); }));
    loop.stop();
    EXPECT_FALSE(late.load());
}

TEST_F(RelayTest, DeactivationWithoutACoreOnlyForgets) {
    Loop loop(*relay, &log);
    relay->deactivation(nullptr);
    EXPECT_FALSE(onWorker([&] { return relay->remote(); }));
    EXPECT_FALSE(onWorker([&] { return relay->forward(loop.get(), [] {}); }));
    loop.stop();
    EXPECT_FALSE(log.holds("cannot be called")) << "the base was not touched from this thread";
}

} // namespace
