/*
 * Passes tasks from worker threads to the event loop and received messages the other way, with
 * separate locks for registration, tasks and messages. forward() reads the upstream id, queues the
 * task and then wakes the loop, where run() takes the whole queue at once. A drop counter lets
 * run() notice a deactivation that happens between two of its tasks. On the message side, the mere
 * existence of an id's queue means that a worker chain is draining it.
 */
#include "ws/websocketrelay.hpp"

#include "core/loop/core.hpp"
#include "sys/log.hpp"
#include "sys/platform/logfile.hpp"

#include <exception>

namespace qel {

WebsocketRelay::WebsocketRelay(const Log* log) : tasks(std::make_shared<Tasks>()), log(log) {}

WebsocketRelay::~WebsocketRelay() { drop(); }

void WebsocketRelay::run(const std::weak_ptr<Tasks>& weak, const Log* log) {
    // Holding the shared pointer keeps the queue and counter alive even if a task destroys the
    // relay.
    const std::shared_ptr<Tasks> shared = weak.lock();
    if (shared == nullptr) return;
    std::deque<std::function<void()>> taken;
    uint64_t drops = 0;
    {
        const std::lock_guard hold(shared->mutex);
        taken.swap(shared->queue);
        // Read under the same lock as the swap, so a later drop() always shows as a changed count.
        drops = shared->drops.load();
    }
    for (auto& task : taken) {
        // A task before this one deactivated or destroyed the relay: the rest were pending.
        if (shared->drops.load() != drops) break;
        try {
            task();
        } catch (const std::exception& error) {
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        }
        // Releases what the task captured before the next one runs.
        task = nullptr;
    }
}

// Swaps the tasks out so that their captures are destroyed after the lock is released; a
// destructor calling forward() would otherwise block on the same mutex.
void WebsocketRelay::drop() {
    std::deque<std::function<void()>> taken;
    {
        const std::lock_guard hold(tasks->mutex);
        taken.swap(tasks->queue);
        ++tasks->drops;
    }
}

void WebsocketRelay::activation(Core* core) {
    if (core == nullptr) return;
    Base* shared = core->base();
    const int64_t self = platform::logfile::processId();
    const std::lock_guard hold(activationMutex);
    // The process id is compared because a forked child inherits these fields without having
    // registered itself.
    if (upstreamId != NONE && processId == self && base == shared) return;
    const uint64_t id =
        core->activationUpstream([weak = std::weak_ptr<Tasks>(tasks), log = log](uint64_t) { run(weak, log); });
    if (id == NONE) return;
    upstreamId = id;
    base = shared;
    processId = self;
    threadId = std::this_thread::get_id();
}

void WebsocketRelay::deactivation(Core* core) {
    uint64_t removed = NONE;
    {
        const std::lock_guard hold(activationMutex);
        // An upstream of another process or another base is forgotten, not removed.
        if (core != nullptr && upstreamId != NONE && processId == platform::logfile::processId() &&
            base == core->base())
            removed = upstreamId;
        upstreamId = NONE;
        base = nullptr;
    }
    if (removed != NONE) core->deactivationUpstream(removed);
    drop();
}

bool WebsocketRelay::remote() const {
    const std::lock_guard hold(activationMutex);
    return upstreamId != NONE && processId == platform::logfile::processId() && threadId != std::this_thread::get_id();
}

bool WebsocketRelay::forward(Core* core, std::function<void()> task) {
    if (core == nullptr || !task) return false;
    uint64_t id = NONE;
    {
        const std::lock_guard hold(activationMutex);
        if (upstreamId == NONE || processId != platform::logfile::processId() || threadId == std::this_thread::get_id())
            return false;
        id = upstreamId;
    }
    {
        const std::lock_guard hold(tasks->mutex);
        tasks->queue.push_back(std::move(task));
    }
    // The wake-up follows the push, so run() finds the task. One run may take several tasks,
    // leaving later wake-ups an empty queue.
    core->upstream(id, 0);
    return true;
}

bool WebsocketRelay::push(uint64_t id, std::vector<char>&& payload, bool text) {
    const std::lock_guard hold(queuesMutex);
    const auto [queue, made] = queues.try_emplace(id);
    queue->second.emplace_back(std::move(payload), text);
    return made;
}

// Taking the last message leaves the empty queue in place, so a push() at that moment answers
// false and starts no second chain. The following pop() or next() erases it.
bool WebsocketRelay::pop(uint64_t id, std::vector<char>& payload, bool& text) {
    const std::lock_guard hold(queuesMutex);
    const auto queue = queues.find(id);
    if (queue == queues.end()) return false;
    if (queue->second.empty()) {
        queues.erase(queue);
        return false;
    }
    payload = std::move(queue->second.front().first);
    text = queue->second.front().second;
    queue->second.pop_front();
    return true;
}

bool WebsocketRelay::next(uint64_t id) {
    const std::lock_guard hold(queuesMutex);
    const auto queue = queues.find(id);
    if (queue == queues.end()) return false;
    if (!queue->second.empty()) return true;
    queues.erase(queue);
    return false;
}

void WebsocketRelay::clear() {
    const std::lock_guard hold(queuesMutex);
    queues.clear();
}

} // namespace qel
