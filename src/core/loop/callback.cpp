#include "core/loop/callback.hpp"

#include "sys/cityhash.hpp"
#include "sys/log.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qel {

uint64_t Callback::id(const char* name, size_t size) noexcept {
    return size > PACKED_NAME ? CityHash64(name, size) : Name::pack(name, size);
}

bool Callback::_is(uint64_t id) const noexcept { return id != 0 && entries.find(id) != entries.end(); }

std::shared_ptr<Callback::Function> Callback::find(uint64_t id) const {
    if (id == 0) return {};
    const auto found = entries.find(id);
    return found != entries.end() ? found->second : std::shared_ptr<Function>();
}

void Callback::store(uint64_t id, std::shared_ptr<Function> entry) noexcept {
    std::shared_ptr<Function> old;
    observer_t told;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = entries[id];
        old = std::exchange(slot, entry);
        told = observer;
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(log, error.what());
        return;
    }
    // The replaced entry dies here, outside the lock, in case its captures do real work.
    old.reset();
    try {
        if (told) told(event_t::SET, id, entry);
    } catch (const std::exception& error) {
        report(log, error.what());
    }
}

void Callback::_set(uint64_t id, const Callback& other) noexcept {
    try {
        std::shared_ptr<Function> shared = other.find(id);
        if (shared) store(id, std::move(shared));
    } catch (const std::exception& error) {
        report(log, error.what());
    }
}

void Callback::call() const noexcept {
    const Log* const sink = log; // an entry may destroy this registry
    try {
        if (entries.empty()) return;
        // A snapshot, so entries may change the registry while the run goes on.
        std::vector<std::pair<uint64_t, std::shared_ptr<Function>>> all(entries.begin(), entries.end());
        for (const auto& [key, entry] : all) {
            const std::function<void()>* run = runnable(*entry);
            if (run == nullptr) continue;
            tell(event_t::CALL, key, entry);
            (*run)();
        }
    } catch (const std::exception& error) {
        report(sink, error.what());
    } catch (...) {
        report(sink, "unknown failure in a callback");
    }
}

void Callback::_erase(uint64_t id) noexcept {
    std::shared_ptr<Function> gone;
    observer_t told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = entries.find(id);
        if (found == entries.end()) return;
        gone = std::move(found->second);
        entries.erase(found);
        told = observer;
    }
    try {
        if (told) told(event_t::ERASE, id, gone);
    } catch (const std::exception& error) {
        report(log, error.what());
    }
}

void Callback::clear() noexcept {
    std::map<uint64_t, std::shared_ptr<Function>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone.swap(entries);
    }
    // Entries are released outside the lock: a shared one lives on in its other registry.
}

void Callback::observe(observer_t next) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    observer.swap(next);
}

void Callback::outOfMemory() const noexcept {
    report(log, "Memory allocation error");
    std::exit(EXIT_FAILURE);
}

void Callback::report(const Log* log, const char* text) noexcept {
    try {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text);
    } catch (...) {
        // The logger itself failed: nothing is left to tell.
    }
}

} // namespace qel
