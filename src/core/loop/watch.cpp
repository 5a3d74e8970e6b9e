/*
 * Hands out kernel timers as descriptors and remembers, for each, when it was last armed. create()
 * enters a descriptor in the map, wait() stamps and arms it, and event() takes a firing and turns
 * the stamp into elapsed milliseconds. The map also decides ownership: calls naming a descriptor
 * that is not in it leave that descriptor untouched.
 */
#include "core/loop/watch.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/timers.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace qel {

namespace {

constexpr uint64_t NONE = ~uint64_t{0};
constexpr uint64_t NANOS_PER_MS = 1'000'000;

uint64_t steadyNow() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

Watch::Watch(const Framework*, const Log* log) : log(log) {}

Watch::~Watch() {
    for (const auto& [socket, since] : armed) platform::closeTimer(socket);
}

uint64_t Watch::create() noexcept {
    const uint64_t socket = platform::openTimer();
    try {
        if (socket == NONE) {
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
            return NONE;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // No wait() yet; the entry alone makes the socket known to the other calls.
        armed[socket] = 0;
        return socket;
    } catch (const std::exception& error) {
        // Entering the socket in the map can throw; without an entry nothing else would close the
        // descriptor.
        platform::closeTimer(socket);
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return NONE;
}

void Watch::wait(uint64_t socket, uint32_t milliseconds) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = armed.find(socket);
    if (found == armed.end()) return;
    // Stamped before arming, so the time event() reports includes the whole delay.
    found->second = steadyNow();
    // A delay of 0 would disarm: the shortest wait is a nanosecond.
    const uint64_t delay = milliseconds == 0 ? 1 : static_cast<uint64_t>(milliseconds) * NANOS_PER_MS;
    if (!platform::armTimer(socket, delay) && log != nullptr) {
        try {
            log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
        } catch (...) {
            // The timer stays disarmed either way.
        }
    }
}

void Watch::cancel(uint64_t socket) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    // The entry stays, so a later wait() can arm the same socket again.
    if (armed.count(socket) != 0) platform::armTimer(socket, 0);
}

void Watch::away(uint64_t socket) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = armed.find(socket);
    if (found == armed.end()) return;
    // Closed and erased under one lock: a create() that is given the same number can enter it only
    // after the old entry is gone.
    platform::closeTimer(socket);
    armed.erase(found);
}

bool Watch::holds(uint64_t socket) const noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    return armed.count(socket) != 0;
}

uint64_t Watch::event(uint64_t socket) const noexcept {
    uint64_t value = 0;
    return event(socket, value) ? value : 0;
}

bool Watch::event(uint64_t socket, uint64_t& value) const noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = armed.find(socket);
    // The map is asked first, so a foreign descriptor is never read.
    if (found == armed.end() || !platform::takeTimer(socket)) return false;
    // Whole milliseconds, rounded down: 250,900,000 ns gives 250, and 999,999 ns gives 0, raised
    // to 1 below.
    const uint64_t elapsed = (steadyNow() - found->second) / NANOS_PER_MS;
    // A value of 0 would read as "no such timer".
    value = elapsed == 0 ? 1 : elapsed;
    return true;
}

} // namespace qel
