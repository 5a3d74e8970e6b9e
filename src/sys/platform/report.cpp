#include "sys/platform/report.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::platform {

namespace {

struct Sink {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::pair<const void*, receiver_t>> receivers;
    unsigned calls = 0; // receiver calls in flight
};

// Never destroyed: reports may come from static destructors.
Sink& sink() {
    static Sink* const instance = new Sink;
    return *instance;
}

thread_local bool receiving = false;

} // namespace

void report(const char* text) noexcept {
    std::fprintf(stderr, "ERROR! %s\n\n", text);
    if (receiving) return;
    Sink& all = sink();
    std::pair<const void*, receiver_t> served{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        if (all.receivers.empty()) return;
        served = all.receivers.back();
        ++all.calls;
    }
    receiving = true;
    served.second(served.first, text);
    receiving = false;
    std::lock_guard<std::mutex> lock(all.mutex);
    if (--all.calls == 0) all.idle.notify_all();
}

void fatal(const char* text) noexcept {
    std::fprintf(stderr, "ERROR! %s\n", text);
    std::exit(1);
}

void receive(const void* owner, receiver_t receiver) noexcept {
    Sink& all = sink();
    std::lock_guard<std::mutex> lock(all.mutex);
    try {
        all.receivers.emplace_back(owner, receiver);
    } catch (...) {
        // Without room the reports still reach standard error.
    }
}

void release(const void* owner) noexcept {
    Sink& all = sink();
    std::unique_lock<std::mutex> lock(all.mutex);
    std::erase_if(all.receivers, [owner](const auto& entry) { return entry.first == owner; });
    // From inside a receiver the call in flight is this thread's own.
    if (!receiving) all.idle.wait(lock, [&all] { return all.calls == 0; });
}

} // namespace qel::platform
