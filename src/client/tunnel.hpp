#pragma once
// qel::client::Tunnel: the tunnel of a CONNECT stream on an HTTP/2 proxy. The target's bytes
// travel as the stream's DATA: send() writes them out, receive() takes the stream's DATA and
// raises "read" with the target's bytes. For an encrypted target the target's TLS runs inside,
// in a memory-BIO session checked against the target's name and offering HTTP/1.1 only, so the
// proxy sees ciphertext; "ready" fires once that handshake is over (a plain tunnel is ready
// when open() returns).
//
//     tunnel.events().on(Tunnel::READY, [&] { tunnel.send(head.data(), head.size()); });
//     tunnel.events().on(Tunnel::READ, [&](const char* data, uint64_t size) { ... });
//     if (!tunnel.open(core.tls(), session, stream, target, true)) close the connection;
//     // then every DATA payload of `stream`: if (!tunnel.receive(data, size)) close it.
//
// A tunnel belongs to the loop thread of its session; handlers may close() it.

#include "core/loop/callback.hpp"
#include "http/http2.hpp"
#include "net/engine.hpp"
#include "net/uri.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::client {

class Tunnel {
public:
    using read_event_t = void(const char*, uint64_t);
    using ready_event_t = void();
    static constexpr Callback::Event<read_event_t> READ{"read"};
    static constexpr Callback::Event<ready_event_t> READY{"ready"};

    Tunnel(const Framework* fmk, const Log* log);

    // Starts the tunnel on a stream of the session; false, logged, when the target's TLS cannot
    // start. An open tunnel is closed first.
    bool open(const Engine& engine, Http2& session, int32_t stream, const URI::URL& target, bool encrypted);
    // One DATA payload of the stream; false when the tunnel broke or the target closed its TLS.
    bool receive(const uint8_t* data, uint64_t size);
    // The target's bytes as DATA; false before "ready" or when the session refuses them.
    bool send(const char* data, uint64_t size);
    void close();

    bool ready() const noexcept { return state == state_t::OPEN; }
    bool holds(int32_t id) const noexcept { return state != state_t::NONE && id > 0 && id == stream; }
    Callback& events() noexcept { return registry; }

private:
    enum class state_t : uint8_t { NONE = 0, HANDSHAKE = 1, OPEN = 2 };

    // Sends the ciphertext the session has made; false when the session refuses it.
    bool flush();
    bool broken();

    state_t state = state_t::NONE;
    int32_t stream = 0;
    Http2* session = nullptr;
    std::unique_ptr<Engine::Layer> layer;
    std::vector<char> out;
    Callback registry;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel::client
