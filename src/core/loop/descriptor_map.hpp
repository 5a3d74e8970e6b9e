#pragma once
// qel::DescriptorMap: a map keyed by descriptor numbers. The system hands out the smallest free
// number, so the keys crowd at the bottom: those below FLAT_KEYS sit in a vector indexed by the
// number (a look-up is one index, which the loop pays for every event), the rare larger ones in
// a hash map. Inserting may move the values: hold no pointer across an insert.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel {

template <class T> class DescriptorMap {
public:
    static constexpr uint64_t FLAT_KEYS = 65536;

    T* find(uint64_t key) noexcept {
        if (key < FLAT_KEYS) return key < width && slots[key].used ? &slots[key].value : nullptr;
        const auto found = spill.find(key);
        return found != spill.end() ? &found->second : nullptr;
    }
    const T* find(uint64_t key) const noexcept { return const_cast<DescriptorMap*>(this)->find(key); }
    bool contains(uint64_t key) const noexcept { return find(key) != nullptr; }

    // The value of key, default-made if key had none.
    T& operator[](uint64_t key) {
        if (key >= FLAT_KEYS) {
            const auto [at, made] = spill.try_emplace(key);
            count += made ? 1 : 0;
            return at->second;
        }
        if (key >= width) {
            slots.resize(std::max<size_t>({key + 1, width * 2, MIN_SLOTS}));
            width = slots.size();
        }
        Slot& slot = slots[key];
        if (!slot.used) {
            slot.used = true;
            ++count;
        }
        return slot.value;
    }

    // False when key had no value.
    bool erase(uint64_t key) {
        if (key >= FLAT_KEYS) {
            if (spill.erase(key) == 0) return false;
        } else {
            if (key >= slots.size() || !slots[key].used) return false;
            slots[key] = Slot{};
        }
        --count;
        return true;
    }

    void clear() {
        slots.clear();
        width = 0;
        spill.clear();
        count = 0;
    }

    size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }

    // Calls visit(key, value) for every entry, smaller keys first among the flat ones. The visit
    // may change values but not insert or erase.
    template <class Visit> void each(Visit&& visit) {
        for (size_t key = 0; key < width; ++key)
            if (slots[key].used) visit(static_cast<uint64_t>(key), slots[key].value);
        for (auto& [key, value] : spill) visit(key, value);
    }

private:
    static constexpr size_t MIN_SLOTS = 64;
    struct Slot {
        bool used = false;
        T value{};
    };
    std::vector<Slot> slots;
    size_t width = 0; // slots.size(), kept at hand: the vector divides by the slot's size
    std::unordered_map<uint64_t, T> spill;
    size_t count = 0;
};

} // namespace qel
