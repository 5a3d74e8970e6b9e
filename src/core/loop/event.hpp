#pragma once
// qel::Event: one registration in the event base seen from its owner: a socket event (EVENT)
// or a timer (TIMER). It keeps the socket or the timer's delay and the handler, and turns
// start, stop and per-kind switches into calls on the base under its own mutex. Each start
// registers under a fresh id (ids strictly increase), so a restarted event is a new owner.
//
//   qel::Event event(qel::Event::type_t::EVENT, fmk, log);
//   event = base;
//   event = handler;
//   event = static_cast<uint64_t>(socket);
//   event.start();                                                  // registered, nothing watched
//   event.mode(qel::Base::event_type_t::READ, qel::Base::event_mode_t::ENABLED);
//
// A timer: timeout(delay, persist), start() (the base makes its timer socket), then
// mode(TIMER, ENABLED) arms it. Failures are warnings through the logger.

#include "core/loop/base.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qel {

class Framework;
class Log;

class Event {
public:
    enum class type_t : uint8_t { NONE = 0, EVENT = 1, TIMER = 2 };

    Event(type_t type, const Framework* fmk, const Log* log) noexcept : kind(type), fmk(fmk), log(log) {}
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    type_t type() const noexcept { return kind; }

    void set(Base* base);
    Event& operator=(Base* base);
    // A started event keeps the handler it was registered with until it starts again.
    void set(Base::handler_t handler);
    Event& operator=(Base::handler_t handler);
    // Moving a started socket event to another socket restarts it there; a timer keeps the
    // socket the base made for it.
    void set(uint64_t socket);
    Event& operator=(uint64_t socket);
    // Timers only; neither restarts a started timer.
    void timeout(uint32_t delay, bool persist);
    Event& operator=(uint32_t delay);

    void start();
    void stop();
    bool mode(Base::event_type_t kind, Base::event_mode_t mode);
    void del(Base::event_type_t kind);

private:
    bool target() const noexcept;
    bool untargeted() const; // warns when there is neither socket nor delay

    bool persist = false;
    uint64_t socket = ~uint64_t{0};
    uint64_t id = 0;
    const type_t kind;
    uint32_t delay = 0;
    mutable std::recursive_mutex mutex;
    std::atomic<bool> started{false};
    Base::handler_t handler;
    Base* base = nullptr;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
