#pragma once
// qel::Holder<T>: the status guard of one operation. The owner keeps a Holder<T>::Stack of
// the operations in progress; an operation builds a guard on it and asks for access with its
// own status and the statuses it tolerates beneath it:
//
//   qel::Holder<status_t> guard(&statuses);
//   if (!guard.access({status_t::CONNECT}, status_t::READ)) return; // busy with something else
//
// Access is granted on an empty stack, or when the top status is in the set (same = true) or
// not in it (same = false); an empty set refuses a busy stack. A braced list is looked through
// as it stands, without building a set. Testing and pushing are one
// step under the stack's mutex, so guards on different threads never both pass a test that
// only one may pass. The guard removes the very entry it pushed when it ends, even when guards
// on other threads end out of order. A guard holds at most one entry and is not copied.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qel {

template <typename T> class Holder {
public:
    // The owner's stack of statuses in progress; its top is the latest entry still held.
    class Stack {
    public:
        bool empty() const {
            std::lock_guard<std::mutex> lock(mutex);
            return items.empty();
        }
        size_t size() const {
            std::lock_guard<std::mutex> lock(mutex);
            return items.size();
        }
        // The top status, or T{} on an empty stack.
        T top() const {
            std::lock_guard<std::mutex> lock(mutex);
            return items.empty() ? T{} : items.back().first;
        }

    private:
        friend class Holder;
        mutable std::mutex mutex;
        std::vector<std::pair<T, const Holder*>> items;
    };

    explicit Holder(Stack* stack) noexcept : stack(stack) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    ~Holder() {
        if (!pushed) return;
        std::lock_guard<std::mutex> lock(stack->mutex);
        // Usually the last entry; a guard of another thread may have pushed after ours.
        for (auto entry = stack->items.end(); entry != stack->items.begin();) {
            --entry;
            if (entry->second == this) {
                stack->items.erase(entry);
                break;
            }
        }
    }

    bool access(const std::set<T>& allowed, T status, bool same = true) { return enter(allowed, status, same); }
    bool access(std::initializer_list<T> allowed, T status, bool same = true) { return enter(allowed, status, same); }

private:
    static bool contains(const std::set<T>& allowed, T status) { return allowed.count(status) != 0; }
    static bool contains(std::initializer_list<T> allowed, T status) {
        return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
    }
    template <typename Set> bool enter(const Set& allowed, T status, bool same) {
        if (pushed || stack == nullptr) return false;
        std::lock_guard<std::mutex> lock(stack->mutex);
        if (!stack->items.empty()) {
            if (allowed.size() == 0) return false;
            if (contains(allowed, stack->items.back().first) != same) return false;
        }
        stack->items.emplace_back(status, this);
        pushed = true;
        return true;
    }

    bool pushed = false;
    Stack* stack;
};

} // namespace qel
