// The send queues: one byte queue per connection under the memory budget and the limit of
// one connection, with the lengths of the datagrams waiting in it.
#include "core/transport/node.hpp"

#include <algorithm>
#include <cstdint>

namespace qel {

namespace {

// What may still be queued on a connection holding `held` bytes.
uint64_t room(uint64_t held, uint64_t limit, uint64_t budget) {
    // A queue can stand past its limit, through sendRest() or a limit lowered later; this test
    // keeps limit - held from wrapping around. With a limit of 1000 and a budget of 300, held 1200
    // gives 0, held 900 gives 100 and held 200 gives 300.
    if (held > limit) return 0;
    return std::min(limit - held, budget);
}

} // namespace

uint64_t Node::brokerRoom(uint64_t bid) const {
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    const auto held = queued.find(bid);
    // An id without an entry counts as holding 0 bytes, whether the connection exists or not;
    // enqueue() checks that on its own.
    return room(held != queued.end() ? held->second : 0, brokerLimit, memoryBudget);
}

bool Node::send(const char* data, uint64_t size, uint64_t bid) { return enqueue(data, size, bid, false); }

bool Node::sendRest(const char* data, uint64_t size, uint64_t bid) { return enqueue(data, size, bid, true); }

bool Node::fitsBudget(uint64_t size) const {
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    return size <= memoryBudget;
}

bool Node::enqueue(const char* data, uint64_t size, uint64_t bid, bool pastLimit) {
    if (data == nullptr || size == 0 || bid == 0) return false;
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    if (brokers.count(bid) == 0) return false;
    // The rest of a half-written message skips the connection's limit, because refusing it would
    // cut the message short. With a limit of 1000 and 900 held, a rest of 400 is queued (1300),
    // and send() then has no room until erase() brings the queue under 1000.
    const uint64_t fits = pastLimit ? memoryBudget : brokerRoom(bid);
    if (size > fits) {
        registry().call(UNAVAILABLE, bid, data, size);
        return false;
    }
    auto& buffer = buffers[bid];
    if (!buffer) {
        buffer = std::make_unique<Buffer>(fmk, log);
        buffer->setMaxMemory(UINT64_MAX); // the budgets bound it
        // Lengths left from an earlier queue would not match the bytes of the new one.
        datagrams.erase(bid);
    }
    // The counters below change only after a successful push, so a failed one costs no budget.
    if (!buffer->push(data, size)) return false;
    if (kind == Scheme::sonet_t::UDP || kind == Scheme::sonet_t::DTLS) datagrams[bid].push_back(size);
    // The two counters move together: what leaves the budget here is what dropQueue() later gives
    // back from `queued`.
    memoryBudget -= size;
    queued[bid] += size;
    return true;
}

void Node::erase(uint64_t bid, uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    uint64_t held = 0;
    const auto found = buffers.find(bid);
    if (found != buffers.end() && !found->second->empty()) {
        // Never more than is there, so the budgets cannot run over.
        const uint64_t taken = std::min(bytes, found->second->size());
        memoryBudget += taken;
        const auto count = queued.find(bid);
        if (count != queued.end()) held = count->second -= std::min(taken, count->second);
        if (bid != 0 && brokers.count(bid) != 0) found->second->erase(taken);
        const auto lengths = datagrams.find(bid);
        if (lengths != datagrams.end() && taken != 0) {
            // Written bytes are taken off the oldest lengths first. With lengths 100 and 50 and
            // 120 bytes written, the 100 is popped and the 50 becomes 30.
            uint64_t left = taken;
            while (left != 0 && !lengths->second.empty()) {
                uint64_t& oldest = lengths->second.front();
                if (oldest > left) {
                    oldest -= left;
                    break;
                }
                left -= oldest;
                lengths->second.pop_front();
            }
        }
        if (brokers.count(bid) == 0 || found->second->empty()) {
            buffers.erase(found);
            datagrams.erase(bid);
        }
    }
    // Raised even when nothing was erased; the room is 0 while the queue is still past its limit.
    if (registry().is(AVAILABLE)) registry().call(AVAILABLE, bid, room(held, brokerLimit, memoryBudget));
}

uint64_t Node::datagram(uint64_t bid) {
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    const auto lengths = datagrams.find(bid);
    if (lengths == datagrams.end() || lengths->second.empty()) return 0;
    const auto buffer = buffers.find(bid);
    // A length is handed out only when the buffer holds that many bytes; otherwise the list no
    // longer fits the queue and is dropped.
    if (buffer != buffers.end() && buffer->second->size() >= lengths->second.front()) return lengths->second.front();
    datagrams.erase(lengths);
    return 0;
}

void Node::dropQueue(uint64_t bid) {
    const auto count = queued.find(bid);
    if (count != queued.end()) {
        memoryBudget += count->second;
        queued.erase(count);
    }
    buffers.erase(bid);
    datagrams.erase(bid);
}

} // namespace qel
