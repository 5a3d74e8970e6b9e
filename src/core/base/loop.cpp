// The poll loop: passes, the dispatch of what the poll reported, and the switches of the loop.
#include "core/base.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/sockets.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qel {

namespace {

using event_type_t = Base::event_type_t;
using event_mode_t = Base::event_mode_t;

// Sleep steps while frozen, and of easy mode without a rate.
constexpr int32_t FROZEN_STEP_MS = 100;
constexpr int32_t EASY_STEP_MS = 10;

bool enabled(const Base::Peer& peer, event_type_t kind) {
    const auto found = peer.kinds.find(kind);
    return found != peer.kinds.end() && found->second == event_mode_t::ENABLED;
}

// The handler to run for kind, if it is set and the kind enabled.
std::shared_ptr<const Base::handler_t> runnable(const Base::Peer& peer, event_type_t kind) {
    if (!peer.handler || !*peer.handler || !enabled(peer, kind)) return {};
    return peer.handler;
}

} // namespace

uint64_t Base::wid() const noexcept { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

bool Base::isChildThread() const noexcept { return wid() != loopThread.load(std::memory_order_acquire); }

bool Base::wrongThread(const char* method, bool child) const {
    if (isChildThread() != child) return false;
    if (log != nullptr)
        log->print(child ? "Method \"%s\" cannot be called in a child thread"
                         : "Method \"%s\" cannot be called in a main thread",
                   Log::flag_t::WARNING, method);
    return true;
}

void Base::start() {
    if (started.exchange(true)) return;
    const uint64_t run = runs.fetch_add(1, std::memory_order_acq_rel) + 1;
    try {
        watch.start();
        loopThread = wid();
        isLaunched = true;
        while (started.load(std::memory_order_acquire)) pass(run);
    } catch (const std::exception& error) {
        if (started.load() && log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    } catch (...) {
        if (started.load() && log != nullptr) log->print("%s", Log::flag_t::CRITICAL, "unknown failure in a handler");
    }
    // Also after a failure, so the loop can start again.
    started = false;
    watch.stop();
    isLaunched = false;
}

void Base::pass(uint64_t run) {
    if (frozen.load(std::memory_order_acquire)) {
        nap(FROZEN_STEP_MS);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(table);
        if (dirty) {
            polled.resize(1);
            polled.insert(polled.end(), entries.begin(), entries.end());
            dirty = false;
        }
    }
    const bool paced = easy.load(std::memory_order_acquire);
    const int32_t rate = timeout.load(std::memory_order_acquire);
    const int ready = platform::poll(polled.data(), polled.size(), paced ? 0 : rate);
    if (ready < 0) {
        const std::string text = platform::errorText(platform::error());
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    } else if (ready > 0) {
        const size_t count = polled.size();
        int left = ready; // entries with news; the rest need no visit
        for (size_t i = 0; i < count && i < polled.size() && left > 0; ++i) {
            const int16_t returned = std::exchange(polled[i].returned, 0);
            if (returned == 0) continue;
            --left;
            if (i == 0) {
                drainWake();
                continue;
            }
            serve(static_cast<uint64_t>(polled[i].socket), returned);
            // A handler ran a loop of its own (rebase): that one served the rest.
            if (runs.load(std::memory_order_acquire) != run) return;
        }
    }
    if (paced)
        nap(rate < 1 ? EASY_STEP_MS : rate);
    else if (frozen.load(std::memory_order_acquire))
        nap(FROZEN_STEP_MS);
}

void Base::serve(uint64_t socket, int16_t returned) {
    uint64_t owner = 0;
    bool seen = false;
    std::unique_lock<std::recursive_mutex> lock(table);
    if ((returned & platform::POLL_READ) != 0) {
        if (const Peer* peer = polledPeer(socket)) {
            owner = peer->id;
            seen = true;
            switch (peer->kind) {
            case event_type_t::TIMER: {
                uint64_t value = 0;
                if (!watch.event(socket, value) || value == 0) {
                    erase(owner, socket);
                    break;
                }
                const auto handler = runnable(*peer, event_type_t::TIMER);
                if (handler) {
                    lock.unlock();
                    (*handler)(socket, event_type_t::TIMER);
                    lock.lock();
                }
                const Peer* after = polledPeer(socket);
                if (after != nullptr && after->id == owner && after->persist && enabled(*after, event_type_t::TIMER))
                    watch.wait(socket, after->delay);
                break;
            }
            case event_type_t::STREAM:
                lock.unlock();
                readUpstream(socket, owner);
                lock.lock();
                break;
            default:
                if (const auto handler = runnable(*peer, event_type_t::READ)) {
                    lock.unlock();
                    (*handler)(socket, event_type_t::READ);
                    lock.lock();
                }
                break;
            }
        }
    }
    if ((returned & platform::POLL_WRITE) != 0) {
        const Peer* peer = polledPeer(socket);
        if (peer != nullptr && (!seen || peer->id == owner)) {
            owner = peer->id;
            seen = true;
            if (const auto handler = runnable(*peer, event_type_t::WRITE)) {
                lock.unlock();
                (*handler)(socket, event_type_t::WRITE);
                lock.lock();
            }
        }
    }
    if ((returned & platform::POLL_HANGUP) != 0) {
        const auto found = peers.find(socket);
        if (found == peers.end()) {
            dropEntry(socket);
        } else if (found->second.polled && (!seen || found->second.id == owner)) {
            // The registration goes first, so its handler sees the socket gone from the base.
            const auto handler = runnable(found->second, event_type_t::CLOSE);
            erase(found->second.id, socket);
            lock.unlock();
            if (handler) (*handler)(socket, event_type_t::CLOSE);
        }
    }
}

void Base::stop() {
    if (!started.exchange(false)) return;
    clear();
    wake();
}

void Base::rebase() {
    if (wrongThread("rebase", true) || !started.load()) return;
    started = false;
    start();
}

void Base::kick() {
    if (started.load()) wake();
}

void Base::recreate() { wake(); }

void Base::freeze(bool flag) {
    frozen = flag;
    if (!flag) wake();
}

void Base::easily(bool flag) {
    easy = flag;
    if (!flag) timeout = -1;
    wake();
}

void Base::rate(uint32_t milliseconds) {
    timeout = milliseconds == 0 ? -1 : static_cast<int32_t>(milliseconds > INT32_MAX ? INT32_MAX : milliseconds);
}

void Base::wake() noexcept {
    const unsigned char byte = 1;
    // A full pair already holds a wake-up: a failed send loses nothing.
    platform::sendBytes(wakeWriter, &byte, 1);
    {
        std::lock_guard<std::mutex> lock(napMutex);
        napWoken = true;
    }
    napSignal.notify_all();
}

void Base::drainWake() noexcept {
    unsigned char bytes[64];
    while (platform::receiveBytes(wakeReader, bytes, sizeof(bytes)) > 0) {
    }
}

void Base::nap(int32_t milliseconds) {
    std::unique_lock<std::mutex> lock(napMutex);
    napSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return napWoken; });
    napWoken = false;
}

} // namespace qel
