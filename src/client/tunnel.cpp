// The CONNECT stream's tunnel: plain bytes as DATA, or the target's TLS inside them.
#include "client/tunnel.hpp"

#include "sys/log.hpp"

namespace qel::client {

namespace {

// The target's plaintext is passed up in pieces of this size.
constexpr size_t READ_BLOCK = 16384;

} // namespace

Tunnel::Tunnel(const Framework* fmk, const Log* log) : registry(log), fmk(fmk), log(log) {}

bool Tunnel::open(const Engine& engine, Http2& through, int32_t id, const URI::URL& target, bool encrypted) {
    close();
    if (id <= 0) return false;
    session = &through;
    stream = id;
    // A plain tunnel has no layer. A null layer is how receive(), send() and flush() recognise it
    // later.
    if (!encrypted) {
        state = state_t::OPEN;
        return true;
    }
    layer = std::make_unique<Engine::Layer>(fmk, log);
    const std::string& host = !target.domain.empty() ? target.domain : target.ip;
    // The embedded HTTP/1.1 client serves the target: nothing else is offered inside.
    if (host.empty() || !layer->open(engine, Engine::proto_t::HTTP1_1, host)) return broken();
    state = state_t::HANDSHAKE;
    // negotiate() gives 0 on failure, a negative number while it needs more from the target and a
    // positive one when done. Here anything but 0 goes on to flush(), which sends the first
    // handshake bytes.
    if (layer->negotiate() == 0) return broken();
    return flush() || broken();
}

bool Tunnel::receive(const uint8_t* data, uint64_t size) {
    if (state == state_t::NONE) return false;
    if (data == nullptr || size == 0) return true;
    if (layer == nullptr) {
        registry.call(READ, reinterpret_cast<const char*>(data), size);
        return true;
    }
    if (!layer->feed(reinterpret_cast<const char*>(data), size)) return broken();
    if (state == state_t::HANDSHAKE) {
        const int step = layer->negotiate();
        // The handshake's output is flushed before the step is judged, so that its last bytes
        // leave before READY lets a handler send.
        if (step == 0 || !flush()) return broken();
        if (step < 0) return true;
        state = state_t::OPEN;
        registry.call(READY);
        if (state != state_t::OPEN) return true;
    }
    // The payload that ends the handshake may already carry the target's data, so reading goes on
    // at once. The block is on the stack and stays valid if a handler closes the tunnel.
    char block[READ_BLOCK];
    for (;;) {
        // A negative count means nothing more can be read for now, 0 that the TLS session is over.
        const int64_t count = layer->read(block, sizeof block);
        if (count < 0) break;
        if (count == 0) return broken();
        registry.call(READ, block, static_cast<uint64_t>(count));
        // A handler may have closed the tunnel.
        if (state != state_t::OPEN || layer == nullptr) return true;
    }
    return flush() || broken();
}

bool Tunnel::send(const char* data, uint64_t size) {
    if (state != state_t::OPEN || data == nullptr || size == 0) return false;
    if (layer == nullptr)
        return session->sendData(stream, reinterpret_cast<const uint8_t*>(data), size, Http2::flag_t::NONE);
    // A write may take only part of the data, so the loop goes on from where it stopped and the
    // ciphertext is flushed once at the end.
    for (uint64_t at = 0; at < size;) {
        const int64_t count = layer->write(data + at, size - at);
        if (count <= 0) return broken();
        at += static_cast<uint64_t>(count);
    }
    return flush() || broken();
}

bool Tunnel::flush() {
    out.clear();
    if (layer == nullptr || layer->take(out) == 0) return true;
    return session->sendData(stream, reinterpret_cast<const uint8_t*>(out.data()), out.size(), Http2::flag_t::NONE);
}

bool Tunnel::broken() {
    close();
    return false;
}

// The registered handlers are kept, so the same object can be opened again.
void Tunnel::close() {
    state = state_t::NONE;
    stream = 0;
    session = nullptr;
    layer.reset();
    out.clear();
}

} // namespace qel::client
