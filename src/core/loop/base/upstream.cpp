// Upstreams: the road by which a child thread hands a 64-bit value to the loop thread.
#include "core/loop/base.hpp"

#include "sys/log.hpp"
#include "sys/platform/sockets.hpp"

#include <exception>
#include <mutex>

namespace qel {

namespace {

using event_type_t = Base::event_type_t;
using event_mode_t = Base::event_mode_t;

constexpr uint64_t NONE = platform::INVALID_SOCKET;

} // namespace

// Compares the owner as well as the socket, so a number since taken over by another owner does not
// count. Each call takes the table lock anew and sees a change made between two values.
bool Base::streaming(uint64_t owner, uint64_t id) {
    std::lock_guard<std::mutex> lock(table);
    const Peer* peer = peers.find(id);
    return peer != nullptr && peer->id == owner && peer->kinds.enabled(event_type_t::STREAM);
}

// Hands out a shared copy: the record outlives the lock, even if deactivationUpstream erases it
// from the map meanwhile.
std::shared_ptr<Base::Upstream> Base::findUpstream(uint64_t id) {
    std::lock_guard<std::mutex> lock(upstreamMutex);
    const auto found = upstreams.find(id);
    return found != upstreams.end() ? found->second : nullptr;
}

// The number from the notifier serves as map key, registration owner and socket at once, which is
// why deactivationUpstream can remove it with del(id, id).
uint64_t Base::activationUpstream(std::function<void(uint64_t)> callback) {
    if (wrongThread("activationUpstream", true)) return NONE;
    try {
        auto record = std::make_shared<Upstream>(fmk, log);
        record->callback = std::move(callback);
        const uint64_t id = record->notifier.init();
        if (id == NONE) return NONE;
        {
            std::lock_guard<std::mutex> lock(upstreamMutex);
            upstreams.emplace(id, std::move(record));
        }
        if (id == 0) {
            if (log != nullptr) log->print("Failed create upstream event for SOCKET=%d", Log::flag_t::WARNING, 0);
            return id;
        }
        uint64_t socket = id;
        // No handler is given, since values reach the callback kept in the record. After this the
        // registration exists with its kinds disabled and no bits watched.
        if (!add(id, socket, nullptr)) {
            if (log != nullptr)
                log->print("Failed activate upstream event for SOCKET=%d", Log::flag_t::WARNING, static_cast<int>(id));
            return id;
        }
        // Taken only now because add() locks the same mutex itself; holding it across that call
        // would deadlock.
        std::lock_guard<std::mutex> lock(table);
        changed();
        Peer* peer = peers.find(id);
        bool enabled = false;
        if (peer != nullptr && peer->kinds.set(event_type_t::STREAM, event_mode_t::ENABLED)) {
            peer->kind = event_type_t::STREAM;
            // Queues the socket, and the next sync() passes the new bits to the kernel's set.
            watchBits(*peer, platform::POLL_READ);
            enabled = true;
        }
        if (!enabled && log != nullptr)
            log->print("Failed enabled read upstream event for SOCKET=%d", Log::flag_t::WARNING, static_cast<int>(id));
        return id;
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return NONE;
}

void Base::upstream(uint64_t id, uint64_t value) {
    if (wrongThread("upstream", false)) return;
    try {
        const std::shared_ptr<Upstream> record = findUpstream(id);
        if (!record) return;
        // Only the senders share this lock: the loop reads the other end without it, so a
        // sender waiting on a full pair never holds the loop up.
        std::lock_guard<std::mutex> lock(record->mutex);
        record->notifier.notify(value);
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

void Base::deactivationUpstream(uint64_t id) {
    if (wrongThread("deactivationUpstream", true)) return;
    try {
        // Declared outside the inner block so that this reference lasts until del() has run: the
        // descriptor must still be open when dropEntry takes it out of the kernel's set.
        std::shared_ptr<Upstream> record;
        {
            std::lock_guard<std::mutex> lock(upstreamMutex);
            const auto found = upstreams.find(id);
            if (found == upstreams.end()) return;
            record = std::move(found->second);
            upstreams.erase(found);
        }
        if (!del(id, id) && log != nullptr)
            log->print("Failed remove upstream event for SOCKET=%d", Log::flag_t::WARNING, static_cast<int>(id));
        // A sender still holding the record closes its pair when it lets go.
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

// Delivers a value the caller already holds. No lock is held during the callback, so it may
// deactivate its own upstream, and the local reference keeps the record alive until it returns.
void Base::stream(uint64_t id, uint64_t value) {
    const std::shared_ptr<Upstream> record = findUpstream(id);
    if (record && record->callback) record->callback(value);
}

void Base::streams(uint64_t owner, uint64_t id) {
    const std::shared_ptr<Upstream> record = findUpstream(id);
    if (!record) return;
    uint64_t value = 0;
    // The check comes before the read: once a callback disables or removes the upstream, no
    // further value is taken out.
    while (streaming(owner, id) && record->notifier.event(value)) {
        if (record->callback) record->callback(value);
    }
}

void Base::readUpstream(uint64_t socket, uint64_t owner) {
    const std::shared_ptr<Upstream> record = findUpstream(socket);
    if (!record) return;
    uint64_t value = 0;
    // Here the read comes first, so a value that arrives while the stream is disabled is taken out
    // and dropped.
    if (record->notifier.event(value) && streaming(owner, socket) && record->callback) record->callback(value);
}

} // namespace qel
