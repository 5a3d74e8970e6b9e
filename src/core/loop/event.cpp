/*
 * Keeps an owner's settings and turns them into calls on the event base. The setters for base,
 * handler and delay only store; start() registers what is stored under a new id, and mode(), del()
 * and stop() pass that id back to reach the registration. Setting the socket can itself stop and
 * start the event, so the mutex has to be recursive. Without a base start() returns silently, so
 * the base is set first.
 */
#include "core/loop/event.hpp"

#include "core/loop/freshid.hpp"
#include "sys/log.hpp"
#include "sys/platform/sockets.hpp"

namespace qel {

namespace {

// Must equal the initial socket value in the header, or a new event would count as having a
// socket.
constexpr uint64_t NONE = platform::INVALID_SOCKET;

} // namespace

Event::~Event() {
    // Calls into the base, which must therefore outlive a started event.
    if (started.load() && base != nullptr) stop();
}

bool Event::target() const noexcept { return socket != NONE || delay != 0; }

bool Event::untargeted() const {
    if (target()) return false;
    if (log != nullptr) log->print("File descriptor is not init", Log::flag_t::WARNING);
    return true;
}

void Event::set(Base* next) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    base = next;
}

Event& Event::operator=(Base* next) {
    set(next);
    return *this;
}

void Event::set(Base::handler_t next) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    handler = std::move(next);
}

Event& Event::operator=(Base::handler_t next) {
    set(std::move(next));
    return *this;
}

void Event::set(uint64_t next) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const bool restart = started.load() && socket != NONE && socket != next;
    // Runs before socket is overwritten, because the base is given the old socket with the id:
    // moving from 5 to 7 deletes 5, then registers 7.
    if (restart) stop();
    if (kind == type_t::TIMER) {
        if (log != nullptr) log->print("Socket for a event timeout cannot be set", Log::flag_t::WARNING);
    } else {
        socket = next;
    }
    // A socket event moved to no socket stays stopped: its old registration is gone with it.
    if (restart && (kind == type_t::TIMER || next != NONE)) start();
}

Event& Event::operator=(uint64_t next) {
    set(next);
    return *this;
}

void Event::timeout(uint32_t next, bool repeat) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (kind != type_t::TIMER) {
        if (log != nullptr) log->print("Timeout for event type cannot be set", Log::flag_t::WARNING);
        return;
    }
    delay = next;
    persist = repeat;
}

Event& Event::operator=(uint32_t next) {
    // Taken here as well as in timeout(), because persist is read before that call.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    timeout(next, persist);
    return *this;
}

void Event::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // untargeted() comes last, so its warning appears only when nothing else prevents the start.
    if (started.load() || base == nullptr || untargeted()) return;
    started = true;
    id = freshId();
    if (kind == type_t::TIMER) {
        if (!base->add(id, socket, handler, delay, persist) && log != nullptr)
            log->print("Failed activate timer", Log::flag_t::WARNING);
    } else if (!base->add(id, socket, handler) && log != nullptr) {
        log->print("Failed activate event for SOCKET=%d", Log::flag_t::WARNING, static_cast<int>(socket));
    }
}

void Event::stop() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (base == nullptr || !started.load() || untargeted()) return;
    started = false;
    base->del(id, socket);
}

bool Event::mode(Base::event_type_t type, Base::event_mode_t wanted) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Uses target(), not untargeted(): a missing target gives false without a warning.
    if (base == nullptr || !target()) return false;
    return base->mode(id, socket, type, wanted);
}

void Event::del(Base::event_type_t type) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (base == nullptr || !started.load() || untargeted()) return;
    base->del(id, socket, type);
}

} // namespace qel
