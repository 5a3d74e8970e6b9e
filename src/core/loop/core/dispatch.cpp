// The dispatcher and the process-wide event base.
#include "core/loop/core.hpp"

#include "sys/platform/logfile.hpp"

#include <atomic>
#include <mutex>

namespace qel {

namespace {

// The one base of the process, and the process that built it.
std::atomic<Base*> EventBase{nullptr};
std::atomic<int64_t> EventBaseOwner{0};
// Two cores built at once on two threads must not both become owners.
std::mutex creation;

} // namespace

Base* Core::base() const noexcept { return EventBase.load(std::memory_order_acquire); }

Core::Dispatch::Dispatch(const Framework* fmk, const Log* log)
    : pid(platform::logfile::processId()), fmk(fmk), log(log) {
    std::lock_guard<std::mutex> lock(creation);
    if (EventBase.load() == nullptr)
        reinit();
    else
        nonOwner = true;
}

Core::Dispatch::~Dispatch() {
    if (!initialised.load() || nonOwner.load()) return;
    std::lock_guard<std::mutex> lock(creation);
    delete EventBase.exchange(nullptr);
}

void Core::Dispatch::on(status_t status, std::function<void(bool, bool)> fn) {
    if (status == status_t::START)
        launching = std::move(fn);
    else if (status == status_t::STOP)
        closedown = std::move(fn);
}

bool Core::Dispatch::start() {
    Base* base = EventBase.load();
    if (!nonOwner.load() && initialised.load() && base != nullptr && !started.exchange(true)) {
        if (launching) launching(true, true);
        // A stop while launching (a handler that failed at once) ends the run before its loop.
        if (started.load()) base->start();
        // Also when a handler's exception ended the loop, so the core may start again.
        started = false;
        if (closedown) closedown(true, true);
        return true;
    }
    if (!initialised.load() && launching) launching(true, false);
    return false;
}

void Core::Dispatch::stop() {
    Base* base = EventBase.load();
    if (initialised.load() && base != nullptr) {
        if (started.exchange(false)) {
            std::lock_guard<std::mutex> lock(mutex);
            base->stop();
        }
        return;
    }
    if (!initialised.load() && closedown) closedown(true, false);
}

void Core::Dispatch::kick() {
    std::lock_guard<std::mutex> lock(mutex);
    Base* base = EventBase.load();
    if (initialised.load() && base != nullptr) base->kick();
}

void Core::Dispatch::freeze(bool flag) {
    std::lock_guard<std::mutex> lock(mutex);
    Base* base = EventBase.load();
    if (initialised.load() && base != nullptr) base->freeze(flag);
}

void Core::Dispatch::easily(bool flag) {
    std::lock_guard<std::mutex> lock(mutex);
    if (Base* base = EventBase.load()) {
        base->easily(flag);
        base->kick();
    }
}

void Core::Dispatch::rate(uint8_t milliseconds) {
    std::lock_guard<std::mutex> lock(mutex);
    Base* base = EventBase.load();
    if (initialised.load() && base != nullptr) {
        base->rate(milliseconds);
        base->kick();
    }
}

void Core::Dispatch::rebase() {
    if (nonOwner.load()) return;
    if (started.load()) initialised = false;
    Base* base = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        base = EventBase.load();
        if (base == nullptr) {
            EventBase = new Base(fmk, log);
            EventBaseOwner = pid;
        }
    }
    // Outside the mutex: on the loop thread this runs a loop, whose handlers may tune it.
    if (base != nullptr) base->rebase();
    initialised = true;
}

void Core::Dispatch::reinit() {
    if (nonOwner.load()) return;
    if (started.load()) initialised = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Base* old = EventBase.load();
        if (old != nullptr && EventBaseOwner.load() == pid) {
            EventBase = nullptr;
            delete old;
        }
        EventBase = new Base(fmk, log);
        EventBaseOwner = pid;
    }
    initialised = true;
}

} // namespace qel
