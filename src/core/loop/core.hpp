#pragma once
// qel::Core: the base of every network core. It gives a core its start and stop with the
// "status" event, its callback registry, the binding of subordinate cores, the tuning of its
// loop, the passage of upstream values and, when switched on, the interception of fatal
// signals ("crash" event).
//
// Each core that runs a loop has an event base of its own, so several cores work in one
// process, one after the other or at once on threads of their own: start() runs the core's
// loop in the calling thread and returns after stop() (or after a handler's exception, after
// which it may start again). The first core built makes the process's base, which a timer
// core (one that never runs a loop) uses unless it is bound to a core; once that first core
// is gone, such a timer core's base() answers null until the next core built makes a new one.
// A bound core uses the base of the core it is bound to.
//
//   qel::Core core(&fmk, &log);
//   core.start(); // returns once another thread, a handler or a timer calls core.stop()
//
// A core bound to another runs no loop of its own: its start() says so in a warning and only
// marks it working; a start() on another thread while the loop runs says so too, and returns.
// Subclasses override launching and closedown (true mode: a loop run; false: binding), and
// may override start, stop and callback; "status" handlers run under the status mutex, which
// is recursive, so they may call back into the core.

#include "core/loop/base.hpp"
#include "core/loop/callback.hpp"
#include "core/loop/toggle.hpp"
#include "core/loop/signals.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qel {

class Framework;
class Log;

class Core {
public:
    enum class status_t : uint8_t { NONE = 0, START = 1, STOP = 2 };

    // Events of the core's registry: its start and stop, and a caught fatal signal.
    using status_event_t = void(status_t);
    using crash_event_t = void(int);
    static constexpr Callback::Event<status_event_t> STATUS{"status"};
    static constexpr Callback::Event<crash_event_t> CRASH{"crash"};

    // The dispatcher: it holds the core's base and runs the loop over it.
    class Dispatch {
    public:
        // `loops`: the core runs loops of its own (every core but a timer core).
        Dispatch(const Framework* fmk, const Log* log, bool loops = true);
        ~Dispatch();
        Dispatch(const Dispatch&) = delete;
        Dispatch& operator=(const Dispatch&) = delete;

        // Sets the launching (START) or closedown (STOP) function; other values are ignored.
        void on(status_t status, std::function<void(bool, bool)> fn);
        // True when it ran a loop, which has ended now; `bound`: the core uses another's base.
        bool start(bool bound = false);
        void stop();
        void kick();
        void rebase();
        void reinit();
        void freeze(bool flag);
        void easily(bool flag);
        void rate(uint8_t milliseconds);
        // Its own base, else the process's.
        Base* base() const noexcept;
        bool loops() const noexcept { return looper; }
        // Its loop runs on a thread other than the caller's.
        bool elsewhere() const noexcept;

    private:
        // Makes the base anew (the process's too when this dispatcher made that one); the
        // creation lock is held when it does.
        void renew();

        int64_t pid;
        std::mutex mutex; // every call into the base, but the run of the loop
        const bool looper;
        std::atomic<bool> started{false}; // a loop runs, and no stop() came yet
        std::atomic<bool> looping{false}; // start() is in a loop run
        std::atomic<bool> passive{false}; // start() ran no loop, and no stop() came yet
        std::atomic<bool> initialised{false};
        std::atomic<bool> publisher{false}; // its base is the process's
        std::atomic<Base*> own{nullptr};
        std::function<void(bool, bool)> launching;
        std::function<void(bool, bool)> closedown;
        const Framework* fmk;
        const Log* log;
    };

    Core(const Framework* fmk, const Log* log);
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    virtual void stop();
    virtual void start();
    virtual void launching(bool mode, bool status);
    virtual void closedown(bool mode, bool status);
    // Takes "crash" and "status" from the registry, by sharing.
    virtual void callback(const Callback& registry);

    bool working() const;
    // The base of the core this one is bound to, else its own, else the process's (or null).
    Base* base() const noexcept;

    // A subordinate core reports started and stopped with this one and uses its base, without
    // a loop of its own; binding a core this one is (however far up) bound to leaves its base.
    void bind(Core* core);
    void unbind(Core* core);

    void easily(bool flag);
    void freeze(bool flag);
    void rate(uint8_t milliseconds);
    void kick();
    void rebase();
    void reinit();
    void verbose(bool flag);

    void signalInterception(toggle_t mode);
    // What the interceptor runs for a caught signal.
    void signal(int signal);

    // Through the core's base; all bits set (or nothing) without one.
    uint64_t activationUpstream(std::function<void(uint64_t)> callback);
    void upstream(uint64_t id, uint64_t value);
    void deactivationUpstream(uint64_t id);

protected:
    // A core that never runs a loop (a timer core): start() only marks it working.
    struct Subordinate {};
    Core(const Framework* fmk, const Log* log, Subordinate);

    int64_t pid;
    // Changed under the status mutex; read without it, as every request asks.
    std::atomic<bool> isWorking{false};
    bool isVerbose = true;
    Dispatch dispatch;
    Callback events; // "status", "crash" and the subclasses' events
    Signals signals;
    mutable std::recursive_mutex settingsMutex;
    std::recursive_mutex bindMutex;
    mutable std::recursive_mutex statusMutex;
    status_t status = status_t::STOP;
    toggle_t interception = toggle_t::DISABLED;
    // The core this one is bound to, and the cores bound to this one (under one process-wide
    // lock, so that either side may go first).
    std::atomic<Core*> leader{nullptr};
    std::vector<Core*> followers;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
