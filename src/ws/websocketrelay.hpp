#pragma once
// qel::WebsocketRelay: carries work between a WebSocket client's worker threads and its event
// loop. Worker to loop: forward() queues a task and wakes the loop through an upstream of the
// event base, where the tasks run in the order they came. Loop to worker: per-id queues of
// received messages, filled on the loop thread and drained by one worker chain at a time.
//
//     relay.activation(&core);                                  // on the loop thread
//     if (!relay.forward(&core, [=] { send(text); })) send(text); // from any thread
//     if (relay.push(0, std::move(bytes), true)) start a worker;   // on the loop thread
//     while (relay.pop(0, bytes, text)) deliver(bytes, text);      // on that worker, then
//     if (relay.next(0)) start the next worker;
//
// push() answers true exactly when it made the id's queue, and pop() and next() erase a queue
// only when they find it empty, so exactly one chain drains an id and no message is left
// behind. Tasks never run under a lock; those pending at deactivation() or destruction are
// dropped unrun, and a wake-up reaching a destroyed relay does nothing. An exception leaving
// a task is logged and the next task runs. Every operation may be called from any thread,
// but activation() registers only on the loop thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qel {

class Base;
class Core;
class Log;

class WebsocketRelay {
public:
    // The upstream id of an inactive relay.
    static constexpr uint64_t NONE = UINT64_MAX;

    // The tasks waiting for the loop, shared with the upstream callback by a weak reference.
    struct Tasks {
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        // Counts the drops: tasks taken for a run before one are dropped too.
        std::atomic<uint64_t> drops{0};
    };

    explicit WebsocketRelay(const Log* log = nullptr);
    ~WebsocketRelay();
    WebsocketRelay(const WebsocketRelay&) = delete;
    WebsocketRelay& operator=(const WebsocketRelay&) = delete;

    // On the loop thread: registers the upstream unless one of this process on the core's
    // base is active already. Elsewhere the base refuses and the relay stays inactive.
    void activation(Core* core);
    // Removes the upstream (null core: only forgets it) and drops the pending tasks.
    void deactivation(Core* core);
    // Active, in this process, and called on another thread than the loop's.
    bool remote() const;
    // Hands the task to the loop when remote(); false leaves it to the caller.
    bool forward(Core* core, std::function<void()> task);

    // True when the id had no queue, which this message made.
    bool push(uint64_t id, std::vector<char>&& payload, bool text);
    // The oldest message of the id; false, erasing the queue, when it is empty.
    bool pop(uint64_t id, std::vector<char>& payload, bool& text);
    // Whether a message waits; an empty queue is erased.
    bool next(uint64_t id);
    void clear();

private:
    using queue_t = std::deque<std::pair<std::vector<char>, bool>>;

    // Runs on the loop thread at each wake-up.
    static void run(const std::weak_ptr<Tasks>& weak, const Log* log);
    void drop();

    int64_t processId = 0;
    uint64_t upstreamId = NONE;
    std::thread::id threadId;
    Base* base = nullptr;
    mutable std::mutex activationMutex;
    std::shared_ptr<Tasks> tasks;
    std::mutex queuesMutex;
    std::map<uint64_t, queue_t> queues;
    const Log* log;
};

} // namespace qel
