/*
 * Turns requests from the loop thread into timed sends on notifier sockets. wait() stamps a
 * request with the time and a fresh ticket and queues it on the screen; process() takes it up on
 * the timer thread, files a deadline and lets fire() send what is due, as trigger() does when a
 * sleep ends. One mutex guards the notifiers, tickets and deadlines. A deadline counts only while
 * its ticket is the latest of its socket, so cancelling needs no search through the pending set.
 */
#include "core/watch.hpp"

#include "sys/log.hpp"
#include "sys/platform/sockets.hpp"

#include <chrono>
#include <exception>

namespace qel {

namespace {

constexpr uint64_t NANOS_PER_MS = 1'000'000;
// The longest sleep of the timer thread with nothing due.
constexpr int64_t IDLE_WAIT = Screen<Watch::Unit>::DEFAULT_WAIT;

uint64_t steadyNow() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

Watch::Watch(const Framework* fmk, const Log* log) : fmk(fmk), log(log), screen(IDLE_WAIT) {
    screen.on(Screen<Unit>::wake_t([this] { trigger(); }));
    screen.on(Screen<Unit>::subscriber_t([this](const Unit& unit) { process(unit); }));
}

Watch::~Watch() { screen.stop(); }

uint64_t Watch::create() noexcept {
    try {
        auto notifier = std::make_unique<Notifier>(fmk, log);
        const uint64_t socket = notifier->init();
        if (socket == platform::INVALID_SOCKET) return socket;
        std::lock_guard<std::mutex> lock(mutex);
        notifiers[socket] = std::move(notifier);
        return socket;
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return platform::INVALID_SOCKET;
}

void Watch::wait(uint64_t socket, uint32_t milliseconds) noexcept {
    try {
        // The milliseconds are widened before the product: 5000 ms make 5,000,000,000 ns, more
        // than 32 bits hold. The time is taken here, so time spent in the queue counts towards the
        // delay.
        Unit unit{socket, static_cast<uint64_t>(milliseconds) * NANOS_PER_MS, 0, steadyNow()};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (notifiers.count(socket) == 0) return;
            // Numbers only go up, so a request queued for an earlier owner of the descriptor
            // cannot match. The ticket is stored before the push because process() drops a request
            // whose ticket it does not find.
            unit.ticket = ++lastTicket;
            tickets[socket] = unit.ticket;
        }
        screen.push(unit);
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

void Watch::cancel(uint64_t socket) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    tickets.erase(socket); // voids its deadline and its queued requests alike
}

void Watch::away(uint64_t socket) noexcept {
    std::unique_ptr<Notifier> gone;
    std::lock_guard<std::mutex> lock(mutex);
    tickets.erase(socket);
    const auto found = notifiers.find(socket);
    if (found == notifiers.end()) return;
    // Closed under the mutex: the timer thread sends only while it holds it.
    gone = std::move(found->second);
    notifiers.erase(found);
    gone.reset();
}

const Notifier* Watch::find(uint64_t socket) const noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = notifiers.find(socket);
    return found != notifiers.end() ? found->second.get() : nullptr;
}

uint64_t Watch::event(uint64_t socket) const noexcept {
    uint64_t value = 0;
    return event(socket, value) ? value : 0;
}

bool Watch::event(uint64_t socket, uint64_t& value) const noexcept {
    // Only the loop thread destroys notifiers, so the one found outlives this read.
    const Notifier* notifier = find(socket);
    return notifier != nullptr && notifier->event(value);
}

void Watch::start() { screen.start(); }

void Watch::stop() noexcept {
    try {
        screen.stop();
    } catch (...) {
        // A thread that cannot be joined is left to end by itself.
    }
}

void Watch::fire(uint64_t now) noexcept {
    // Deadlines of replaced or cancelled requests stay in the set until due and are dropped here.
    // A socket armed at 0 ms for 100 ms (ticket 1) and at 50 ms for 300 ms (ticket 2) gets nothing
    // at 100 ms; at 350 ms it is sent 300.
    while (!deadlines.empty() && deadlines.begin()->deadline <= now) {
        const Deadline due = *deadlines.begin();
        deadlines.erase(deadlines.begin());
        const auto ticket = tickets.find(due.socket);
        if (ticket == tickets.end() || ticket->second != due.ticket) continue; // voided
        // Without its ticket the timer is disarmed: it fires once per wait().
        tickets.erase(ticket);
        const auto notifier = notifiers.find(due.socket);
        if (notifier == notifiers.end()) continue;
        const uint64_t elapsed = (now - due.start) / NANOS_PER_MS;
        // A value of 0 would read as "no such timer".
        notifier->second->notify(elapsed == 0 ? 1 : elapsed);
    }
    const int64_t sleep =
        deadlines.empty() ? IDLE_WAIT : static_cast<int64_t>(deadlines.begin()->deadline - now);
    screen.wait(sleep < IDLE_WAIT ? sleep : IDLE_WAIT);
}

void Watch::trigger() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    fire(steadyNow());
}

void Watch::process(const Unit& unit) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t now = steadyNow();
        const auto ticket = tickets.find(unit.socket);
        // A cancel() or newer wait() since the push leaves no matching ticket, and no deadline is
        // filed. A delay of 0 is already due in the fire() below.
        if (ticket != tickets.end() && ticket->second == unit.ticket)
            deadlines.insert(Deadline{unit.requested + unit.delay, unit.requested, unit.socket, unit.ticket});
        fire(now);
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

} // namespace qel
