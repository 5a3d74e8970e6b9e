#pragma once
// qel::FDS: room for many sockets. limit(n) raises this process's descriptor limit to n and
// never lowers it; the probe measures how many sockets really open; help() explains, as a
// warning, how to raise the limit. Holds the logger only (not owned); const, never throws.
//
// The event base asks for limit(16384) once when it is built and probes only when refused.

#include <cstdint>
#include <utility>

namespace qel {

class Log;

class FDS {
public:
    explicit FDS(const Log* log) noexcept : log(log) {}

    // True when the soft limit is at least count afterwards; else the warning
    // "setrlimit(RLIMIT_NOFILE, %llu) failed" and false.
    bool limit(uint64_t count) const noexcept;
    // Asks for 65,536, then counts the sockets that open (at most 100,000, never more than
    // 1,000 held at once): (65536, count), or (0, 0) when the request was refused.
    std::pair<uint64_t, uint64_t> limit() const noexcept;
    void help(uint64_t current, uint64_t wanted) const noexcept;

private:
    const Log* log;
};

} // namespace qel
