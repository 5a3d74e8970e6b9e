// The node's tables of schemes and connections, and the per-connection switches.
#include "core/transport/node.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <limits>

namespace qel {

uint16_t Node::scheme(Scheme* value) {
    if (value == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // Registering a scheme again returns the id it has, so it never holds two entries and one
    // remove(sid) forgets it.
    for (const auto& [id, registered] : schemes)
        if (registered == value) return id;
    // The smallest free id: after a removal a new scheme never meets one still registered.
    uint16_t id = 1;
    // The map runs in ascending order, so the first key that differs from the counter marks a gap.
    // With ids 1, 2 and 4 taken, the counter reaches 3, meets 4 and stops: the new id is 3.
    for (const auto& entry : schemes) {
        if (entry.first != id) break;
        // With all 65535 ids taken the next step would wrap to 0, which stands for "no scheme", so
        // the scheme is refused instead.
        if (id == std::numeric_limits<uint16_t>::max()) return 0;
        ++id;
    }
    value->sid = id;
    schemes.emplace(id, value);
    return id;
}

bool Node::has(uint16_t sid) const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    return sid != 0 && schemes.count(sid) != 0;
}

bool Node::has(uint64_t bid) const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    return bid != 0 && brokers.count(bid) != 0;
}

uint16_t Node::sid(uint64_t bid) const {
    const Scheme::Broker* record = broker(bid);
    return record != nullptr ? record->sid() : 0;
}

// The lock covers only the lookup. cork(), nodelay() and events() hold nodeLock around both the
// lookup and the use of the record, which the recursive mutex allows and which keeps a remove() on
// another thread out.
Scheme::Broker* Node::broker(uint64_t bid) const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    if (bid == 0) return nullptr;
    const auto found = brokers.find(bid);
    return found != brokers.end() ? found->second : nullptr;
}

void Node::remove() {
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    // The bytes go back to the budget before `queued`, the only record of them, is cleared. Unlike
    // the other two overloads, this one leaves the records inside their schemes.
    for (const auto& [bid, bytes] : queued) memoryBudget += bytes;
    schemes.clear();
    brokers.clear();
    buffers.clear();
    datagrams.clear();
    queued.clear();
}

void Node::remove(uint16_t sid) {
    if (sid == 0) return;
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    const auto found = schemes.find(sid);
    if (found == schemes.end()) return;
    Scheme* owner = found->second;
    for (auto record = owner->brokers.begin(); record != owner->brokers.end();) {
        // The id is read from the scheme's entry, so that entry is erased last, and erase() hands
        // back the next one to visit. The scheme object itself stays with its client.
        brokers.erase(record->first);
        dropQueue(record->first);
        record = owner->brokers.erase(record);
    }
    schemes.erase(found);
}

void Node::remove(uint64_t bid) {
    if (bid == 0) return;
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    const auto found = brokers.find(bid);
    if (found == brokers.end()) return;
    // Looked up while the record is still reachable: the iterator is invalid after the erase
    // below.
    const auto owner = schemes.find(found->second->sid());
    brokers.erase(found);
    dropQueue(bid);
    // Last: the record goes with its scheme's entry.
    if (owner != schemes.end()) owner->second->brokers.erase(bid);
}

void Node::initBuffer(uint64_t bid) {
    Scheme::Broker* record = broker(bid);
    if (record == nullptr || record->address.fd == -1) return;
    record->sendLimit = record->context.buffer(Engine::method_t::WRITE);
    record->readLimit = std::max(record->context.buffer(Engine::method_t::READ), 0);
}

void Node::bandwidth(uint64_t bid, const std::string& read, const std::string& write) {
    Scheme::Broker* record = broker(bid);
    if (record == nullptr) return;
    const auto size = [this](const std::string& text) {
        // Without a framework there is nothing to read the text with, so the default is used then
        // as well.
        if (text.empty() || fmk == nullptr) return DEFAULT_SOCKET_BUFFER;
        const uint64_t bytes = fmk->sizeBuffer(text);
        // Capped because the socket call takes a signed 32-bit size: 3000000000 bytes become
        // 2147483647 and not a negative number.
        return bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                  : static_cast<int32_t>(bytes);
    };
    record->context.buffer(size(read), size(write));
    // The sizes are read back because the system may grant others than those asked for.
    initBuffer(bid);
}

bool Node::cork(uint64_t bid, Engine::mode_t mode) {
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    Scheme::Broker* record = broker(bid);
    // The checks run left to right, so a closed socket answers false before its context is
    // touched.
    return record != nullptr && record->address.fd != -1 && record->context.cork(mode);
}

bool Node::nodelay(uint64_t bid, Engine::mode_t mode) {
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    Scheme::Broker* record = broker(bid);
    return record != nullptr && record->address.fd != -1 && record->context.nodelay(mode);
}

void Node::events(uint64_t bid, Scheme::mode_t mode, Engine::method_t method) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    if (Scheme::Broker* record = broker(bid)) record->events(mode, method);
}

} // namespace qel
