#pragma once
// qel::Signals: catches SIGINT, SIGFPE, SIGILL, SIGABRT, SIGTERM and SIGSEGV and hands the
// signal's number to one callback, on a watcher thread rather than inside the handler (which
// only writes the number to a pipe). The first signal caught puts all six back to their
// default action before the callback runs, so a second one takes the default course. For a
// fault (SIGSEGV, SIGFPE, SIGILL) the handler waits, bounded, for the callback and then lets
// the signal end the process: it never returns into the fault.
//
// The handlers are process-wide: the interceptor that called on() last is the one served. A
// forked child gets a watcher of its own. Each core owns one interceptor; on, start and stop
// are called under the core's settings mutex.

#include <atomic>
#include <functional>

namespace qel {

class Framework;
class Log;

class Signals {
public:
    Signals(const Framework* fmk, const Log* log) noexcept;
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Sets the callback and makes this interceptor the one the handlers serve.
    void on(std::function<void(int)> callback);
    // Installs the handlers (once) and starts the watcher of this process.
    void start();
    // Gives the six signals back their default action.
    void stop();
    // What the watcher runs for a caught signal.
    void callback(int signal);

private:
    std::atomic<bool> started{false};
    std::function<void(int)> fn;
};

} // namespace qel
