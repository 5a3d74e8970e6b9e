// A core's start and stop, status, binding, tuning, upstreams and signals.
#include "core/loop/core.hpp"

#include "sys/log.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/signals.hpp"
#include "sys/platform/sockets.hpp"

#include <mutex>
#include <vector>

namespace qel {

namespace {

// How a signal ends a process other than the one that built the core.
struct Farewell {
    int32_t signal;
    const char* name;
};
// Scanned in order by signal() for a child process. A signal that has no row here gets no log line
// but still leaves with code 1.
constexpr Farewell FAREWELLS[] = {
    {platform::SIGNAL_ILL, "SIGILL"},   {platform::SIGNAL_FPE, "SIGFPE"},   {platform::SIGNAL_SEGV, "SIGSEGV"},
    {platform::SIGNAL_TERM, "SIGTERM"}, {platform::SIGNAL_ABRT, "SIGABRT"},
};

// The events callback() takes, in this order.
constexpr const Callback::Name* SHARED_EVENTS[] = {&Core::CRASH, &Core::STATUS};

// Who is bound to whom, across all cores.
std::mutex binding;

} // namespace

Core::Core(const Framework* fmk, const Log* log)
    : pid(platform::logfile::processId()), dispatch(fmk, log), events(log), signals(fmk, log), fmk(fmk), log(log) {
    // Through the virtual slots, so a subclass's versions run.
    dispatch.on(status_t::START, [this](bool mode, bool status) { launching(mode, status); });
    dispatch.on(status_t::STOP, [this](bool mode, bool status) { closedown(mode, status); });
}

// The false handed to the dispatcher means its start() takes the passive branch and returns at
// once, so isWorking stays true until stop() is called.
Core::Core(const Framework* fmk, const Log* log, Subordinate)
    : pid(platform::logfile::processId()), dispatch(fmk, log, false), events(log), signals(fmk, log), fmk(fmk),
      log(log) {
    dispatch.on(status_t::START, [this](bool mode, bool status) { launching(mode, status); });
    dispatch.on(status_t::STOP, [this](bool mode, bool status) { closedown(mode, status); });
}

Core::~Core() {
    {
        std::lock_guard<std::recursive_mutex> lock(statusMutex);
        status = status_t::STOP;
    }
    // The interceptor's handler captures this, so it is stopped while the members it uses still
    // exist.
    if (interception == toggle_t::ENABLED) signals.stop();
    // By now the subclass part is gone, so the virtual closedown reached from here is Core's own
    // version.
    if (working()) Core::stop();
    std::lock_guard<std::mutex> lock(binding);
    // Both directions of the link are undone under one lock: followers fall back to their
    // dispatcher's base, and the leader's list no longer holds a pointer to this core.
    for (Core* follower : followers) follower->leader = nullptr;
    if (Core* lead = leader.exchange(nullptr)) std::erase(lead->followers, this);
}

// Climbs the chain of leaders: with A bound to B and B bound to C, A answers what C's dispatcher
// holds. The recursion ends because bind() refuses to close a circle.
Base* Core::base() const noexcept {
    const Core* lead = leader.load(std::memory_order_acquire);
    return lead != nullptr ? lead->base() : dispatch.base();
}

void Core::start() {
    {
        std::lock_guard<std::recursive_mutex> lock(statusMutex);
        if (isWorking) {
            // This thread cannot join that loop: its caller would go on as if it had run.
            if (dispatch.elsewhere() && log != nullptr)
                log->print("The core's loop runs on another thread: this start does nothing", Log::flag_t::WARNING);
            return;
        }
        // Claimed under the lock, which is released before the loop runs; held for the whole run,
        // it would block a stop() from another thread.
        isWorking = true;
    }
    const bool bound = leader.load() != nullptr;
    if (bound && log != nullptr && dispatch.loops())
        log->print("A core bound to another runs no loop of its own: its start only marks it working",
                   Log::flag_t::WARNING);
    // False means that no loop ran, and the core then stays marked as working until stop().
    if (dispatch.start(bound)) {
        // The loop has ended, by stop() or by a handler's failure.
        std::lock_guard<std::recursive_mutex> lock(statusMutex);
        isWorking = false;
    }
}

// The flag is cleared first, so a repeated stop() returns early. After a passive start, closedown
// runs inside this call; after a loop run, Dispatch::start() calls it once the loop has ended.
void Core::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(statusMutex);
        if (!isWorking) return;
        isWorking = false;
    }
    dispatch.stop();
}

// A passive start arrives here with started false and raises no event. For a bound core the START
// event comes from bind(), which passes true.
void Core::launching(bool, bool started) {
    std::lock_guard<std::recursive_mutex> lock(statusMutex);
    if (!started) return;
    status = status_t::START;
    events.call(STATUS, status_t::START);
    if (isVerbose && log != nullptr)
        log->print("[+] Start service: PID=%u", Log::flag_t::INFO, static_cast<unsigned>(pid));
}

void Core::closedown(bool, bool stopped) {
    std::lock_guard<std::recursive_mutex> lock(statusMutex);
    if (!stopped) return;
    status = status_t::STOP;
    events.call(STATUS, status_t::STOP);
    if (isVerbose && log != nullptr)
        log->print("[-] Stop service: PID=%u", Log::flag_t::INFO, static_cast<unsigned>(pid));
}

void Core::callback(const Callback& registry) {
    std::lock_guard<std::recursive_mutex> lock(settingsMutex);
    // An event without an entry in the given registry leaves this core's own entry in place.
    for (const Callback::Name* event : SHARED_EVENTS) events.set(*event, registry);
}

bool Core::working() const { return isWorking.load(std::memory_order_acquire); }

void Core::bind(Core* core) {
    if (core == nullptr || core == this) return;
    {
        std::lock_guard<std::mutex> lock(binding);
        // A core this one is bound to, however far up, keeps its own base.
        bool above = false;
        // The walk begins at this core. If A is bound to B, A.bind(B) finds B on the way up and
        // makes no link, yet B's launching still runs below.
        for (const Core* lead = this; lead != nullptr && !above; lead = lead->leader.load()) above = lead == core;
        if (!above) {
            // Leaving the old leader's list first also covers binding twice to the same leader, so
            // the core is listed once.
            if (Core* old = core->leader.exchange(this)) std::erase(old->followers, core);
            followers.push_back(core);
        }
    }
    std::lock_guard<std::recursive_mutex> lock(core->bindMutex);
    // Runs after the binding lock is released, since that mutex is not recursive and a status
    // handler may itself bind or unbind a core.
    core->launching(false, true);
}

void Core::unbind(Core* core) {
    if (core == nullptr || core == this) return;
    {
        std::lock_guard<std::mutex> lock(binding);
        Core* expected = this;
        // Detaches only when this core is the current leader; a core bound elsewhere keeps its
        // link, though its closedown runs either way.
        if (core->leader.compare_exchange_strong(expected, nullptr)) std::erase(followers, core);
    }
    std::lock_guard<std::recursive_mutex> lock(core->bindMutex);
    core->closedown(false, true);
}

void Core::easily(bool flag) {
    if (!working()) {
        dispatch.easily(flag);
        return;
    }
    // A working core is stopped around the change and started again. Where that start runs a loop,
    // this call returns only after the loop ends.
    stop();
    dispatch.easily(flag);
    start(); // on the loop thread, a new loop inside the caller
}

void Core::freeze(bool flag) { dispatch.freeze(flag); }

void Core::rate(uint8_t milliseconds) { dispatch.rate(milliseconds); }

void Core::kick() {
    if (working()) dispatch.kick();
}

void Core::rebase() {
    if (!working()) return;
    stop();
    // The lock covers just this read, because the rebase and start that follow may each run a
    // loop.
    const bool intercepting = [this] {
        std::lock_guard<std::recursive_mutex> lock(settingsMutex);
        return interception == toggle_t::ENABLED;
    }();
    if (intercepting) signals.stop();
    dispatch.rebase();
    // Must come before start(), which may not return until the loop is over.
    if (intercepting) signals.start();
    start();
}

void Core::reinit() { dispatch.reinit(); }

void Core::verbose(bool flag) {
    std::lock_guard<std::recursive_mutex> lock(settingsMutex);
    isVerbose = flag;
}

void Core::signalInterception(toggle_t mode) {
    std::lock_guard<std::recursive_mutex> lock(settingsMutex);
    if (mode == interception) return;
    if (mode == toggle_t::DISABLED) {
        signals.stop();
        interception = mode;
    } else if (mode == toggle_t::ENABLED) {
        // The handler is in place before interception begins, so a signal caught straight away has
        // something to run.
        signals.on([this](int caught) { signal(caught); });
        signals.start();
        interception = mode;
    }
}

void Core::signal(int caught) {
    // The pid was taken at construction, so a forked child fails this test and goes on to the
    // farewell part. In the building process a "crash" entry replaces leaving altogether.
    if (platform::logfile::processId() == pid) {
        if (events.is(CRASH)) {
            events.call(CRASH, caught);
            return;
        }
        platform::leave(caught);
    }
    const auto pidText = static_cast<unsigned>(platform::logfile::processId());
    if (caught == platform::SIGNAL_INT) {
        if (log != nullptr) log->print("Child process [%u] has been terminated, goodbye!", Log::flag_t::INFO, pidText);
        platform::leave(0);
    }
    for (const Farewell& farewell : FAREWELLS) {
        if (farewell.signal != caught) continue;
        if (log != nullptr)
            log->print("Child process [%u] was terminated by [%s] signal", Log::flag_t::WARNING, pidText,
                       farewell.name);
        break;
    }
    // A child caught by SIGTERM logs a warning and leaves with 1, while SIGINT has already left
    // with 0 above.
    platform::leave(1);
}

uint64_t Core::activationUpstream(std::function<void(uint64_t)> callback) {
    Base* shared = base();
    return shared != nullptr ? shared->activationUpstream(std::move(callback)) : platform::INVALID_SOCKET;
}

// The base is looked up anew on each call, so an id is meaningful only while the core still uses
// the base that issued it; binding, unbinding or reinit() can change that.
void Core::upstream(uint64_t id, uint64_t value) {
    if (Base* shared = base()) shared->upstream(id, value);
}

void Core::deactivationUpstream(uint64_t id) {
    if (Base* shared = base()) shared->deactivationUpstream(id);
}

} // namespace qel
