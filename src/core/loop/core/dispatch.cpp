// The dispatcher: each looping core's base, and the process's first one.
#include "core/loop/core.hpp"

#include "sys/platform/logfile.hpp"

#include <atomic>
#include <mutex>

namespace qel {

namespace {

// The base of the first core, shared by timer cores that are bound to none, and the process
// that built it.
std::atomic<Base*> EventBase{nullptr};
std::atomic<int64_t> EventBaseOwner{0};
// Two cores built at once on two threads must not both make the process's base.
std::mutex creation;

} // namespace

Core::Dispatch::Dispatch(const Framework* fmk, const Log* log, bool loops)
    : pid(platform::logfile::processId()), looper(loops), fmk(fmk), log(log) {
    std::lock_guard<std::mutex> lock(creation);
    publisher = EventBase.load() == nullptr;
    // A timer core built after the first core makes nothing: it uses another's base.
    if (!publisher.load() && !loops) return;
    renew();
    initialised = true;
}

Core::Dispatch::~Dispatch() {
    Base* mine = own.exchange(nullptr);
    if (mine == nullptr) return;
    if (publisher.load()) {
        std::lock_guard<std::mutex> lock(creation);
        Base* expected = mine;
        EventBase.compare_exchange_strong(expected, nullptr);
    }
    delete mine;
}

Base* Core::Dispatch::base() const noexcept {
    Base* mine = own.load(std::memory_order_acquire);
    return mine != nullptr ? mine : EventBase.load(std::memory_order_acquire);
}

bool Core::Dispatch::elsewhere() const noexcept {
    Base* mine = own.load(std::memory_order_acquire);
    return looping.load() && mine != nullptr && mine->isChildThread();
}

void Core::Dispatch::on(status_t status, std::function<void(bool, bool)> fn) {
    if (status == status_t::START)
        launching = std::move(fn);
    else if (status == status_t::STOP)
        closedown = std::move(fn);
}

bool Core::Dispatch::start(bool bound) {
    Base* mine = own.load();
    if (looper && !bound && initialised.load() && mine != nullptr && !started.exchange(true)) {
        looping = true;
        if (launching) launching(true, true);
        // A stop while launching (a handler that failed at once) ends the run before its loop.
        if (started.load()) mine->start();
        // Also when a handler's exception ended the loop, so the core may start again.
        started = false;
        if (closedown) closedown(true, true);
        looping = false;
        return true;
    }
    passive = true;
    if (launching) launching(true, false);
    return false;
}

void Core::Dispatch::stop() {
    if (started.exchange(false)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (Base* mine = own.load()) mine->stop();
        return;
    }
    // A start that ran no loop ends here; a loop that is ending says so itself.
    if (passive.exchange(false) && closedown) closedown(true, false);
}

void Core::Dispatch::kick() {
    std::lock_guard<std::mutex> lock(mutex);
    Base* mine = own.load();
    if (initialised.load() && mine != nullptr) mine->kick();
}

void Core::Dispatch::freeze(bool flag) {
    std::lock_guard<std::mutex> lock(mutex);
    Base* mine = own.load();
    if (initialised.load() && mine != nullptr) mine->freeze(flag);
}

void Core::Dispatch::easily(bool flag) {
    std::lock_guard<std::mutex> lock(mutex);
    if (Base* shared = base()) {
        shared->easily(flag);
        shared->kick();
    }
}

void Core::Dispatch::rate(uint8_t milliseconds) {
    std::lock_guard<std::mutex> lock(mutex);
    Base* mine = own.load();
    if (initialised.load() && mine != nullptr) {
        mine->rate(milliseconds);
        mine->kick();
    }
}

void Core::Dispatch::rebase() {
    if (own.load() == nullptr) return;
    if (started.load()) initialised = false;
    // Outside the mutex: on the loop thread this runs a loop, whose handlers may tune it.
    own.load()->rebase();
    initialised = true;
}

void Core::Dispatch::reinit() {
    if (own.load() == nullptr) return;
    if (started.load()) initialised = false;
    {
        std::unique_lock<std::mutex> lock(creation, std::defer_lock);
        if (publisher.load()) lock.lock();
        renew();
    }
    initialised = true;
}

void Core::Dispatch::renew() {
    std::lock_guard<std::mutex> lock(mutex);
    Base* old = own.load();
    // A forked child leaves the base it inherited to its parent.
    const bool inherited = platform::logfile::processId() != pid;
    Base* made = new Base(fmk, log);
    own = made;
    if (publisher.load()) {
        EventBase = made;
        EventBaseOwner = pid;
    }
    if (!inherited) delete old;
}

} // namespace qel
