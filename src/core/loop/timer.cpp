/*
 * Turns each timer into an event in the core's base and routes its firing to a stored callback.
 * Both kinds are made by make(), which enters a broker under a free id; when the event fires,
 * event() looks that id up again and runs what is bound to it. Brokers and callbacks are separate
 * maps under one recursive mutex, so a timer without a callback simply fires into nothing.
 */
#include "core/loop/timer.hpp"

#include "sys/log.hpp"

#include <exception>
#include <limits>

namespace qel {

namespace {

constexpr uint16_t LAST_ID = std::numeric_limits<uint16_t>::max();

} // namespace

// The event handlers hold this object's pointer, so they are stopped before the maps they look
// into are destroyed.
Timer::~Timer() { clear(); }

uint16_t Timer::timeout(uint32_t milliseconds) { return make(milliseconds, false); }

uint16_t Timer::interval(uint32_t milliseconds) { return make(milliseconds, true); }

uint16_t Timer::freeId() const noexcept {
    if (brokers.empty()) return 1;
    const uint16_t highest = brokers.rbegin()->first;
    // Gaps lower down are left alone here: with 1 and 7 in use the next id is 8.
    if (highest < LAST_ID) return static_cast<uint16_t>(highest + 1);
    // The ids have run up to the top: the first gap from below.
    uint16_t expected = 1;
    // The map runs in ascending order, so the first mismatch is the smallest gap: 1, 2 and 65535
    // in use give 3.
    for (const auto& [id, broker] : brokers) {
        if (id != expected) return expected;
        // One more step would wrap the 16-bit counter to 0.
        if (expected == LAST_ID) break;
        ++expected;
    }
    return 0;
}

uint16_t Timer::make(uint32_t milliseconds, bool persist) {
    if (milliseconds == 0) return 0;
    // The timer is made and started under the mutex, so a clear() elsewhere cannot slip in.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const uint16_t id = freeId();
    if (id == 0) {
        if (log != nullptr)
            log->print("No timer id is free: %u timers exist", Log::flag_t::WARNING, static_cast<unsigned>(LAST_ID));
        return 0;
    }
    auto& broker = brokers[id];
    broker = std::make_unique<Broker>(fmk, log);
    broker->persist = persist;
    Event& event = broker->event;
    event.timeout(milliseconds, persist);
    event = base();
    // The handler carries the id, not the broker: a firing delivered after clear() finds no entry
    // and is dropped.
    event = Base::handler_t([this, id](uint64_t socket, Base::event_type_t kind) { this->event(id, socket, kind); });
    event.start();
    event.mode(Base::event_type_t::TIMER, Base::event_mode_t::ENABLED);
    return id;
}

void Timer::event(uint16_t id, uint64_t, Base::event_type_t kind) {
    if (kind != Base::event_type_t::TIMER) return;
    try {
        std::function<void()> run;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            const auto broker = brokers.find(id);
            if (broker == brokers.end()) return;
            const auto callback = callbacks.find(id);
            if (broker->second->persist) {
                if (callback != callbacks.end()) run = callback->second;
            } else {
                // A one-shot timer is gone before its callback runs.
                broker->second->event.stop();
                brokers.erase(broker);
                // The callback leaves with its broker, or a later timer given the same id would
                // inherit it.
                if (callback != callbacks.end()) {
                    run = std::move(callback->second);
                    callbacks.erase(callback);
                }
            }
        }
        // The mutex is released by now, so a slow callback does not hold up threads that make or
        // clear timers.
        if (run) run();
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

void Timer::clear(uint16_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto broker = brokers.find(id);
    if (broker == brokers.end()) return;
    broker->second->event.stop();
    callbacks.erase(id);
    brokers.erase(broker);
}

void Timer::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto& [id, broker] : brokers) broker->event.stop();
    callbacks.clear();
    brokers.clear();
}

void Timer::closedown(bool mode, bool status) {
    if (mode) clear(); // a loop run or a start ended, not an unbind
    Core::closedown(mode, status);
}

} // namespace qel
