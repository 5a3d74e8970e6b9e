/*
 * Keeps shared functions under 64-bit ids in an open-addressing hash table, where id 0 marks a
 * free slot. Changes to the table are made under the mutex, while replaced or removed functions
 * are released after it is unlocked. Storing and erasing also copy the observer under that lock
 * and call it afterwards, so it can use the registry without deadlock. A run of all entries works
 * on a sorted snapshot.
 */
#include "core/loop/callback.hpp"

#include "sys/cityhash.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qel {

uint64_t Callback::id(const char* name, size_t size) noexcept {
    return size > PACKED_NAME ? CityHash64(name, size) : Name::pack(name, size);
}

// The probe has no bound of its own: it ends because slot() keeps at least half the slots free.
// The pointer holds only until the table next changes.
const std::shared_ptr<Callback::Function>* Callback::Table::find(uint64_t id) const noexcept {
    if (id == 0 || slots.empty()) return nullptr;
    for (size_t index = home(id);; index = next(index)) {
        const Slot& slot = slots[index];
        if (slot.id == id) return &slot.entry;
        if (slot.id == 0) return nullptr;
    }
}

// The id must not be 0. Room is checked before probing, as if the id were new: 8 slots take 4
// entries, and a call with 4 present grows the table to 16, since (4 + 1) * 2 > 8.
std::shared_ptr<Callback::Function>& Callback::Table::slot(uint64_t id) {
    if (slots.empty() || (count + 1) * 2 > slots.size()) grow();
    size_t index = home(id);
    while (slots[index].id != id && slots[index].id != 0) index = next(index);
    if (slots[index].id == 0) {
        slots[index].id = id;
        ++count;
    }
    return slots[index].entry;
}

std::shared_ptr<Callback::Function> Callback::Table::take(uint64_t id) noexcept {
    if (id == 0 || slots.empty()) return {};
    size_t hole = home(id);
    while (slots[hole].id != id) {
        if (slots[hole].id == 0) return {};
        hole = next(hole);
    }
    std::shared_ptr<Function> taken = std::move(slots[hole].entry);
    slots[hole].id = 0;
    --count;
    // Entries after the hole whose probe passed it move back into it, so no probe meets a free
    // slot before its entry.
    for (size_t index = next(hole); slots[index].id != 0; index = next(index)) {
        const size_t start = home(slots[index].id);
        // An entry stays if its home lies after the hole, up to its own slot. With hole 2 and
        // index 4, home 3 stays and home 2 moves. The second form covers a probe that wrapped:
        // with hole 6 and index 1, homes 7, 0 and 1 stay, while 5 moves.
        const bool reachable = hole < index ? hole < start && start <= index : hole < start || start <= index;
        if (reachable) continue;
        slots[hole] = std::move(slots[index]);
        slots[index].id = 0;
        hole = index;
    }
    return taken;
}

std::vector<std::pair<uint64_t, std::shared_ptr<Callback::Function>>> Callback::Table::all() const {
    std::vector<std::pair<uint64_t, std::shared_ptr<Function>>> every;
    every.reserve(count);
    for (const Slot& slot : slots)
        if (slot.id != 0) every.emplace_back(slot.id, slot.entry);
    // Slot order shifts with the table's size; sorting by id keeps the order of a run independent
    // of it.
    std::sort(every.begin(), every.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return every;
}

void Callback::Table::swap(Table& other) noexcept {
    slots.swap(other.slots);
    std::swap(count, other.count);
    std::swap(mask, other.mask);
    std::swap(shift, other.shift);
}

void Callback::Table::grow() {
    constexpr size_t FIRST = 8;
    // The new slots are allocated before the old ones are given up, so a failed allocation leaves
    // the table as it was.
    std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(slots.empty() ? FIRST : slots.size() * 2));
    mask = slots.size() - 1;
    // Sizes are powers of two: 8 slots give mask 7 and shift 61, and a 64-bit value shifted right
    // by 61 lies between 0 and 7.
    shift = 64 - static_cast<unsigned>(std::countr_zero(slots.size()));
    for (Slot& moved : old) {
        if (moved.id == 0) continue;
        size_t index = home(moved.id);
        while (slots[index].id != 0) index = next(index);
        slots[index] = std::move(moved);
    }
}

bool Callback::_is(uint64_t id) const noexcept { return entries.find(id) != nullptr; }

std::shared_ptr<Callback::Function> Callback::find(uint64_t id) const {
    const std::shared_ptr<Function>* found = entries.find(id);
    return found != nullptr ? *found : std::shared_ptr<Function>();
}

void Callback::store(uint64_t id, std::shared_ptr<Function> entry) noexcept {
    std::shared_ptr<Function> old;
    observer_t told;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = entries.slot(id);
        // Copied, not moved, because the observer is still to be given the entry.
        old = std::exchange(slot, entry);
        told = observer;
    } catch (const std::bad_alloc&) {
        // Ends the process, so the code below runs only after a successful store.
        outOfMemory();
    } catch (const std::exception& error) {
        report(log, error.what());
        return;
    }
    // The replaced entry dies here, outside the lock, in case its captures do real work.
    old.reset();
    // A failing observer is logged, but the entry stays stored.
    try {
        if (told) told(event_t::SET, id, entry);
    } catch (const std::exception& error) {
        report(log, error.what());
    }
}

// Both registries then share one function object; an id unknown to the other changes nothing here.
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
        const auto all = entries.all();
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
    // Declared outside the locked block, so the function lives until the observer has seen it and
    // is released without the lock.
    std::shared_ptr<Function> gone;
    observer_t told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone = entries.take(id);
        if (!gone) return;
        told = observer;
    }
    try {
        if (told) told(event_t::ERASE, id, gone);
    } catch (const std::exception& error) {
        report(log, error.what());
    }
}

// Unlike _erase, this tells the observer nothing.
void Callback::clear() noexcept {
    Table gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone.swap(entries);
    }
    // Entries are released outside the lock: a shared one lives on in its other registry.
}

void Callback::observe(observer_t next) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    // The former observer ends up in the parameter, which is destroyed after the lock is released.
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
