// The data path: read and write readiness, the direct write, send, datagram pacing and the
// DTLS retransmission timer.
#include "core/transport/client_core.hpp"

#include "sys/framework.hpp"
#include "sys/platform/files.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace qel::client {

namespace {

using stage_t = client::Scheme::stage_t;
using method_t = Engine::method_t;

constexpr toggle_t ON = toggle_t::ENABLED;
constexpr toggle_t OFF = toggle_t::DISABLED;
// Datagram pacing: after a send, and after a write pass that left datagrams queued.
constexpr uint32_t FLUSH_AFTER_SEND_MS = 1;
constexpr uint32_t FLUSH_AFTER_PASS_MS = 5;

void quiet(Scheme::Broker& record) {
    record.events(OFF, method_t::READ);
    record.events(OFF, method_t::WRITE);
}

// The first read buffer of a stream: a TLS record's plaintext, or a small answer, in one read.
constexpr uint64_t READ_START = 16384;

// The read buffer of one pass. The pass holds it, so a handler that closes the connection (a
// stop of the core) never frees the bytes a caller up its stack still reads. It is sized to
// the reads: it starts at the record's readSize, doubles after a read that filled it, up to
// the socket's receive buffer, and goes back when the pass ends, unless an answer is awaited:
// then the record keeps it for the next pass (lend()), which takes it when it wants that size.
// The next pass starts at that size, or at half of it when no read filled half (keep() writes
// it into the record of a connection that still stands). A datagram socket reads into the
// whole receive buffer, since a datagram longer than the buffer would be cut.
class Lent {
public:
    Lent(bool datagrams, Scheme::Broker& record)
        : datagrams(datagrams), spare(std::move(record.readBuffer)),
          spareSize(std::exchange(record.readBufferSize, 0)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    char* data() const noexcept { return bytes.get(); }
    // The room of the next read, 0 when the socket has no receive buffer.
    uint64_t room(const Scheme::Broker& record) {
        const uint64_t limit = static_cast<uint64_t>(std::max(record.readLimit, 0));
        if (!bytes && limit != 0) take(datagrams ? limit : std::min(std::max(record.readSize, READ_START), limit));
        return std::min(size, limit);
    }
    // After a read of count bytes into the room; the chunk is delivered by then.
    void read(uint64_t count, uint64_t room, const Scheme::Broker& record) {
        used = used || count * 2 >= size;
        const uint64_t limit = static_cast<uint64_t>(std::max(record.readLimit, 0));
        if (count == room && room == size && size < limit) take(std::min(size * 2, limit));
    }
    void keep(Scheme::Broker& record) const {
        if (size != 0) record.readSize = used ? size : std::max(size / 2, READ_START);
    }
    void lend(Scheme::Broker& record) {
        record.readBuffer = std::move(bytes);
        record.readBufferSize = size;
    }

private:
    void take(uint64_t wanted) {
        if (spare && spareSize == wanted)
            bytes = std::move(spare);
        else
            bytes = std::make_unique_for_overwrite<char[]>(wanted);
        spare.reset();
        size = wanted;
    }

    const bool datagrams;
    std::unique_ptr<char[]> spare; // the record's buffer from its last pass
    const uint64_t spareSize;
    std::unique_ptr<char[]> bytes;
    uint64_t size = 0;
    bool used = false; // a read filled half of the buffer at least
};

} // namespace

Scheme::Broker* Core::opened(uint64_t bid, const char* missing) {
    Broker* record = broker(bid);
    if (record == nullptr || record->address.fd != -1) return record;
    Node::remove(bid);
    fail(Log::flag_t::WARNING, error_t::TRANSFER, missing);
    return nullptr;
}

client::Scheme* Core::owner(const Broker& record) {
    client::Scheme* scheme = find(record.sid());
    if (scheme == nullptr)
        fail(Log::flag_t::CRITICAL, error_t::TRANSFER,
             fmk->format("Connection Broker %llu does not belong to a non-existent network diagram",
                         static_cast<unsigned long long>(record.id())));
    return scheme;
}

void Core::read(uint64_t bid) {
    if (!working()) return;
    Broker* record = opened(bid, "Socket for read is not initialized");
    client::Scheme* scheme = record != nullptr ? owner(*record) : nullptr;
    if (scheme == nullptr) return;
    if (scheme->stage == stage_t::CONNECTING && kind != Scheme::sonet_t::UDP) return handshake(bid);
    if (scheme->stage != stage_t::CONNECTED) {
        quiet(*record);
        return close(bid);
    }
    if (record->context.blocking()) record->context.blocking(Engine::mode_t::DISABLED);
    record->events(OFF, method_t::READ);
    const uint16_t sid = scheme->sid;
    const bool timed = record->timeouts.wait != 0 || record->timeouts.read != 0;
    // A plain stream that gave less than the buffer holds no more now, nor does TLS that read
    // less than it asked and keeps nothing; each datagram comes alone.
    const bool plain = kind == Scheme::sonet_t::TCP && !engine.encrypted(record->context);
    // Handlers read the chunk in place, in a buffer the pass holds.
    Lent lent(kind == Scheme::sonet_t::UDP || kind == Scheme::sonet_t::DTLS, *record);
    // One readiness event drains the socket.
    for (uint64_t room = 0; scheme->stage == stage_t::CONNECTED && (room = lent.room(*record)) != 0;) {
        const int64_t count = record->context.read(lent.data(), room);
        if (count == 0) return close(bid);
        if (count < 0) break;
        const bool drained = plain ? static_cast<uint64_t>(count) < room : record->context.drained();
        if (timed) clearTimeout(bid);
        // A handler may have turned the tunnel to the target meanwhile.
        registry().call(scheme->isProxy() ? READ_PROXY : READ, lent.data(), static_cast<uint64_t>(count), bid, sid);
        if (!has(bid)) return; // a handler closed it
        lent.read(static_cast<uint64_t>(count), room, *record);
        if (drained) break;
    }
    // The returns in the loop leave with the record gone or going; here it stands.
    lent.keep(*record);
    if (kind == Scheme::sonet_t::DTLS) retransmission(bid);
    // An answer still awaited keeps its read timeout; the wait timer is for a quiet connection.
    if (record->timeouts.wait != 0 && !awaiting(bid))
        createTimeout(bid, static_cast<uint32_t>(record->timeouts.wait) * 1000);
    record->events(ON, method_t::READ);
    // Last: its handler may write, or close the connection, and the record with it.
    registry().call(READ_END, bid, sid);
    // A connection that awaits an answer keeps its read buffers for it; an idle one holds none.
    if (Broker* after = broker(bid)) {
        const bool awaited = awaiting(bid);
        after->context.endPass(awaited);
        if (awaited) lent.lend(*after);
    }
}

void Core::letGo(Broker& record) {
    record.readBuffer.reset();
    record.readBufferSize = 0;
    record.context.endPass(false);
}

void Core::write(uint64_t bid) {
    if (!working()) return;
    Broker* record = opened(bid, "Socket for write is not initialized");
    if (record == nullptr) return;
    record->events(OFF, method_t::WRITE);
    client::Scheme* scheme = owner(*record);
    if (scheme == nullptr) return;
    if (scheme->stage == stage_t::CONNECTING) {
        if (kind == Scheme::sonet_t::TCP || kind == Scheme::sonet_t::TLS) {
            const int32_t pending = sockets.error(static_cast<uint64_t>(record->address.fd));
            const int code = pending == -1 ? platform::error() : pending;
            if (code != 0) return refused(bid, code);
        }
        return handshake(bid);
    }
    // The queue is written under its locks: no sender moves the bytes meanwhile.
    std::lock_guard<std::recursive_mutex> node(nodeLock);
    std::lock_guard<std::recursive_mutex> queue(sendLock);
    const auto queued = [this, bid]() -> Buffer* {
        const auto found = buffers.find(bid);
        return found != buffers.end() && !found->second->empty() ? found->second.get() : nullptr;
    };
    if (queued() == nullptr) {
        // A nested TLS session may still hold ciphertext the socket did not take.
        if (!record->context.pending()) return;
        const int flushed = record->context.flush();
        if (flushed == 0) return close(bid);
        if (flushed < 0) record->events(ON, method_t::WRITE);
        return;
    }
    if (datagrams.count(bid) != 0) {
        for (uint64_t length = 0; has(bid) && queued() != nullptr && (length = datagram(bid)) > 0;) {
            if (write(queued()->data(), length, bid) != static_cast<int64_t>(length)) break;
            erase(bid, length);
        }
    } else {
        Buffer* buffer = queued();
        const int64_t written = write(buffer->data(), buffer->size(), bid);
        if (written > 0 && has(bid)) erase(bid, static_cast<uint64_t>(written));
    }
    if (!has(bid) || queued() == nullptr) return;
    record->events(ON, method_t::WRITE);
    flush(bid, FLUSH_AFTER_PASS_MS);
}

int64_t Core::write(const char* data, uint64_t size, uint64_t bid) {
    if (!working() || data == nullptr || size == 0) return 0;
    // Both roads answer 0 for a connection not held.
    if (elsewhere()) return send(data, size, bid) ? static_cast<int64_t>(size) : 0;
    Broker* record = opened(bid, "Socket for write is not initialized");
    if (record == nullptr) return 0;
    record->events(OFF, method_t::WRITE);
    client::Scheme* scheme = owner(*record);
    if (scheme == nullptr) return 0;
    if (scheme->stage != stage_t::CONNECTED) {
        quiet(*record);
        close(bid);
        return 0;
    }
    const int32_t limit = record->sendLimit > 0 ? record->sendLimit : record->context.buffer(method_t::WRITE);
    if (limit <= 0) return 0;
    // A stream takes at most one send buffer at a time; a datagram goes whole.
    const bool stream = kind != Scheme::sonet_t::UDP && kind != Scheme::sonet_t::DTLS;
    const uint64_t chunk = stream ? std::min<uint64_t>(size, static_cast<uint64_t>(limit)) : size;
    // The socket stays non-blocking between writes. SYNC waits, up to the write timeout, only
    // when the socket takes nothing at once: a write that goes through needs no switching.
    if (rule_ == transfer_t::ASYNC && record->context.blocking()) record->context.blocking(Engine::mode_t::DISABLED);
    int64_t count = record->context.write(data, chunk);
    if (count < 0 && rule_ == transfer_t::SYNC) {
        record->context.blocking(Engine::mode_t::ENABLED);
        record->socketTimeout(static_cast<uint32_t>(record->timeouts.write) * 1000, method_t::WRITE);
        count = record->context.write(data, chunk);
        if (count != 0) record->context.blocking(Engine::mode_t::DISABLED);
    }
    if (count == 0) {
        close(bid);
        return 0;
    }
    if (count < 0) {
        if (kind == Scheme::sonet_t::DTLS) retransmission(bid);
        return 0;
    }
    if (record->context.pending()) record->events(ON, method_t::WRITE);
    readTimeout(*record);
    registry().call(scheme->isProxy() ? WRITE_PROXY : WRITE, data, static_cast<uint64_t>(count), bid, scheme->sid);
    return count;
}

bool Core::send(const char* data, uint64_t size, uint64_t bid) {
    // A connection not held is refused on every road below, the queue's and the write's.
    if (!working()) return false;
    if (elsewhere()) {
        // Queued here, written by the loop thread.
        if (!Node::send(data, size, bid)) return false;
        post([this, bid] { pump(bid); });
        return true;
    }
    bool ok = false;
    switch (sendMode) {
    case sending_t::QUEUED:
        if (!Node::send(data, size, bid)) return false;
        ok = true;
        break;
    case sending_t::DIRECT:
        if (brokerQueuedSize(bid) != 0) {
            ok = Node::send(data, size, bid);
        } else {
            // Once the socket took a part, the rest must be kept whatever the limit: a refusal
            // now would leave a hole the caller cannot see.
            if (!fitsBudget(size)) return Node::send(data, size, bid);
            const int64_t written = std::max<int64_t>(write(data, size, bid), 0);
            if (static_cast<uint64_t>(written) == size) return true;
            const uint64_t rest = size - static_cast<uint64_t>(written);
            ok = written == 0 ? Node::send(data, size, bid) : sendRest(data + written, rest, bid);
        }
        break;
    default:
        return false;
    }
    if (Broker* record = broker(bid)) {
        if (record->address.fd != -1) record->events(ON, method_t::WRITE);
        flush(bid, FLUSH_AFTER_SEND_MS);
    }
    return ok;
}

void Core::pump(uint64_t bid) {
    Broker* record = broker(bid);
    client::Scheme* scheme = record != nullptr ? find(record->sid()) : nullptr;
    // Before the connection stands the bytes wait: connected() starts writing them.
    if (scheme != nullptr && scheme->stage == stage_t::CONNECTED) write(bid);
}

void Core::flush(uint64_t bid, uint32_t ms) {
    if (kind != Scheme::sonet_t::UDP && kind != Scheme::sonet_t::DTLS) return;
    if (!has(bid) || datagram(bid) == 0 || flushTimers.count(bid) != 0) return;
    arm(flushTimers, bid, ms, &Core::flushed);
}

void Core::flushed(uint64_t bid, uint16_t tid) {
    disarm(flushTimers, bid, tid);
    if (working()) write(bid);
}

void Core::retransmission(uint64_t bid) {
    if (const auto found = retransmissionTimers.find(bid); found != retransmissionTimers.end()) {
        timer.clear(found->second);
        retransmissionTimers.erase(found);
    }
    if (kind != Scheme::sonet_t::DTLS) return;
    Broker* record = broker(bid);
    if (record == nullptr) return;
    const uint32_t ms = record->context.retransmission();
    if (ms != 0) arm(retransmissionTimers, bid, ms, &Core::retransmit);
}

void Core::retransmit(uint64_t bid, uint16_t tid) {
    disarm(retransmissionTimers, bid, tid);
    Broker* record = broker(bid);
    if (record == nullptr) return;
    if (!record->context.retransmit()) {
        fail(Log::flag_t::WARNING, error_t::CONNECT, "DTLS handshake failed");
        return close(bid);
    }
    client::Scheme* scheme = find(record->sid());
    if (scheme != nullptr && scheme->stage == stage_t::CONNECTING)
        handshake(bid);
    else
        retransmission(bid);
}

} // namespace qel::client
