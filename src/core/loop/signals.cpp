#include "core/loop/signals.hpp"

#include "sys/log.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/signals.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <thread>

namespace qel {

namespace {

// In the order they are installed and reset.
constexpr int32_t SIGNALS[] = {platform::SIGNAL_INT,  platform::SIGNAL_FPE,  platform::SIGNAL_ILL,
                               platform::SIGNAL_ABRT, platform::SIGNAL_TERM, platform::SIGNAL_SEGV};

// The process-wide record the watcher serves.
struct Self {
    std::mutex mutex;
    const Framework* fmk = nullptr;
    const Log* log = nullptr;
    const Signals* owner = nullptr; // whose callback the hook runs
    std::function<void(int)> hook;
    int64_t watcherIn = 0; // the process whose watcher runs
    bool armed = false;    // some interceptor started: a forked child needs a watcher too
};

Self& self() {
    static Self* record = new Self(); // never destroyed: the detached watcher may outlive main
    return *record;
}

void resetAll() {
    for (const int32_t signal : SIGNALS) platform::defaultSignal(signal);
}

void watch(std::promise<void>* ready) {
    ready->set_value();
    for (;;) {
        const int32_t signal = platform::caught();
        if (signal < 0) return;
        std::function<void(int)> hook;
        const Log* log = nullptr;
        {
            std::lock_guard<std::mutex> lock(self().mutex);
            hook = self().hook;
            log = self().log;
        }
        try {
            if (hook) hook(signal); // may end the process
        } catch (const std::exception& error) {
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        } catch (...) {}
        platform::served();
    }
}

// The mutex held.
void startWatcher(Self& record) {
    const int64_t pid = platform::logfile::processId();
    if (record.watcherIn == pid) return;
    if (!platform::openCatcher()) {
        if (record.log != nullptr) record.log->print("%s", Log::flag_t::CRITICAL, "Signal pipe cannot be made");
        return;
    }
    // Returns once the thread runs: a fork while a thread is still being made could leave the
    // child a lock no thread of its own will release.
    std::promise<void> ready;
    std::future<void> running = ready.get_future();
    std::thread(watch, &ready).detach();
    running.wait();
    record.watcherIn = pid;
}

void forked() {
    Self& record = self();
    // Another thread of the parent may have held the lock at the fork: it is never released here.
    new (&record.mutex) std::mutex();
    record.watcherIn = 0;
    if (!record.armed) return;
    try {
        std::lock_guard<std::mutex> lock(record.mutex);
        startWatcher(record);
    } catch (...) {
        // The child then ignores the signals it catches.
    }
}

} // namespace

Signals::Signals(const Framework* fmk, const Log* log) noexcept {
    static std::once_flag registered;
    try {
        std::call_once(registered, [] { platform::afterFork(forked); });
        std::lock_guard<std::mutex> lock(self().mutex);
        self().fmk = fmk;
        self().log = log;
    } catch (...) {
        // Without the lock the interceptor still works; only its messages lack a logger.
    }
}

Signals::~Signals() {
    stop();
    std::lock_guard<std::mutex> lock(self().mutex);
    if (self().owner == this) {
        self().owner = nullptr;
        self().hook = nullptr;
    }
}

void Signals::on(std::function<void(int)> callback) {
    fn = std::move(callback);
    std::lock_guard<std::mutex> lock(self().mutex);
    self().owner = this;
    self().hook = [this](int signal) { this->callback(signal); };
}

void Signals::start() {
    if (started.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(self().mutex);
        self().armed = true;
        startWatcher(self());
    }
    for (const int32_t signal : SIGNALS) platform::catchSignal(signal);
}

void Signals::stop() {
    if (started.exchange(false)) resetAll();
}

void Signals::callback(int signal) {
    if (started.exchange(false)) resetAll();
    if (fn) fn(signal);
}

} // namespace qel
