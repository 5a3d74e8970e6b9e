#pragma once
// qel::Timer: a core that owns one-shot and repeating timers, each known by a 16-bit id and
// carrying a callback that runs on the loop thread. Each timer is an Event of type TIMER in
// the base of the core the timer core is bound to (unbound: the process's first base); a timer
// core runs no loop of its own: bind it to the core whose loop runs its timers.
//
//   const uint16_t id = timer.timeout(250);  // 0 for a delay of 0
//   timer.on(id, &Client::retry, this);     // before the delay runs out
//
// Ids start at 1 and follow the highest one in use; past 65535 the smallest free id is taken,
// and only when all are taken does a new timer get 0 (with a warning). A callback runs as a
// copy, so it may clear its own timer or make new ones; its exception is logged as critical.
// Stopping the core (or a closedown of a loop run) clears every timer; unbind keeps them.

#include "core/loop/core.hpp"
#include "core/loop/event.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qel {

class Timer : public Core {
public:
    // One timer.
    struct Broker {
        Broker(const Framework* fmk, const Log* log) : event(Event::type_t::TIMER, fmk, log) {}
        bool persist = false;
        Event event;
    };

    Timer(const Framework* fmk, const Log* log) : Core(fmk, log, Subordinate{}) {}
    ~Timer() override;

    uint16_t timeout(uint32_t milliseconds);
    uint16_t interval(uint32_t milliseconds);

    // Binds the callback of an existing timer to fn called with args; id 0 or no such timer: nothing.
    template <typename F, typename... A> void on(uint16_t id, F&& fn, A&&... args) {
        if (id == 0) return;
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (brokers.count(id) == 0) return;
        callbacks[id] = std::bind(std::forward<F>(fn), std::forward<A>(args)...);
    }

    void clear(uint16_t id);
    void clear();

    // The handler of every timer's event, bound with its id.
    void event(uint16_t id, uint64_t socket, Base::event_type_t kind);

    void closedown(bool mode, bool status) override;

private:
    uint16_t make(uint32_t milliseconds, bool persist);
    // The id for a new timer, 0 when all are taken; the mutex held.
    uint16_t freeId() const noexcept;

    mutable std::recursive_mutex mutex; // both maps
    std::map<uint16_t, std::unique_ptr<Broker>> brokers;
    std::map<uint16_t, std::function<void()>> callbacks;
};

} // namespace qel
