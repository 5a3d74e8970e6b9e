#pragma once
// qel::Notifier: a connected pair of local stream sockets carrying 8-byte values from one
// thread to the poll loop. init() builds the pair (a Unix socket pair: no listener another
// process could reach first) and answers the read end, which the loop watches; notify() sends
// one value into the write end, which blocks when the pair is full; event() reads one value
// from the non-blocking read end.
//
// A read retries only a call cut short by a signal: no data, a closed peer or a failure give
// false at once. Failures are logged (critical when the pair cannot be built, a warning when a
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
