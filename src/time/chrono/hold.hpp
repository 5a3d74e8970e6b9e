#pragma once
// What the engine's sources share about the held date: the present moment it is refreshed
// from, and taking its lock where a failure to lock is reported rather than thrown.
#include "sys/platform/report.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

namespace qel::hold {

// The system clock in nanoseconds since 1970; 0 before it.
inline uint64_t nowNanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// The mutex locked, or, when locking fails, reported and not owned: the caller returns at once
// when owns_lock() is false.
//   const auto lock = hold::locked(dateMutex);
//   if (!lock.owns_lock()) return;
inline std::unique_lock<std::recursive_mutex> locked(std::recursive_mutex& mutex) {
    std::unique_lock<std::recursive_mutex> taken(mutex, std::defer_lock);
    try {
        taken.lock();
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
    return taken;
}

} // namespace qel::hold
