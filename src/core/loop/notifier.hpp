#pragma once
// qel::Notifier: a pipe inside this process carrying 8-byte values from child threads to the
// loop. init() builds it (no listener another process could reach, buffers of the system's)
// and answers the read end, which the loop watches; notify() writes one value into the write
// end, which blocks while the pipe is full; event() reads one value from the non-blocking read
// end. A value is one write well below the pipe's atomic size, so values from several senders
// never interleave and arrive in the order written.
//
// A read retries only a call cut short by a signal: no data, a closed writer or a failure give
// false at once. Failures are logged (critical when the pipe cannot be built, a warning when a
// value cannot be sent) and never thrown.

#include <cstdint>

namespace qel {

class Framework;
class Log;

class Notifier {
public:
    Notifier(const Framework* fmk, const Log* log) noexcept : fmk(fmk), log(log) {}
    ~Notifier() { reset(); }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The read end (built on the first call), or all bits set when the pair cannot be made.
    uint64_t init() noexcept;
    void notify(uint64_t value) const noexcept;
    bool event(uint64_t& value) const noexcept;
    // The value read, or 0 when none was.
    uint64_t event() const noexcept;
    void reset() noexcept;

private:
    uint64_t reader = ~uint64_t{0};
    uint64_t writer = ~uint64_t{0};
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
