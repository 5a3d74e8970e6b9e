#pragma once
// qel::Core: the base of every network core. It gives a core its start and stop with the
// "status" event, its callback registry, the binding of subordinate cores, the tuning of the
// shared loop, the passage of upstream values and, when switched on, the interception of
// fatal signals ("crash" event).
//
// The process has one event base. The first core built while none exists builds it and owns
// it: its start() runs the loop in the calling thread and returns after stop() (or after a
// handler's exception, after which it may start again). Every core built while a base exists
// shares it and never runs a loop: its start() returns at once. Destroying the owner destroys
// the base, and base() answers null until the next core is built.
//
//   qel::Core core(&fmk, &log);
//   core.start(); // returns once another thread, a handler or a timer calls core.stop()
//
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

    // The dispatcher: it holds the process-wide base and runs the loop for an owning core.
    class Dispatch {
    public:
        Dispatch(const Framework* fmk, const Log* log);
        ~Dispatch();
        Dispatch(const Dispatch&) = delete;
        Dispatch& operator=(const Dispatch&) = delete;

        // Sets the launching (START) or closedown (STOP) function; other values are ignored.
        void on(status_t status, std::function<void(bool, bool)> fn);
        // True when it ran a loop (an owner), which has ended now.
        bool start();
        void stop();
        void kick();
        void rebase();
        void reinit();
        void freeze(bool flag);
        void easily(bool flag);
        void rate(uint8_t milliseconds);

    private:
        int64_t pid;
        std::mutex mutex; // every call into the base, but the run of the loop
        std::atomic<bool> started{false};
        std::atomic<bool> initialised{false};
        std::atomic<bool> nonOwner{false};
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
    Base* base() const noexcept;

    // A subordinate core reports started and stopped with this one, without a loop of its own.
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

    // Through the shared base; all bits set (or nothing) without one.
    uint64_t activationUpstream(std::function<void(uint64_t)> callback);
    void upstream(uint64_t id, uint64_t value);
    void deactivationUpstream(uint64_t id);

protected:
    int64_t pid;
    bool isWorking = false;
    bool isVerbose = true;
    Dispatch dispatch;
    Callback events; // "status", "crash" and the subclasses' events
    Signals signals;
    mutable std::recursive_mutex settingsMutex;
    std::recursive_mutex bindMutex;
    mutable std::recursive_mutex statusMutex;
    status_t status = status_t::STOP;
    toggle_t interception = toggle_t::DISABLED;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
