// The proxy switches of a client scheme.
#include "core/transport/client_scheme.hpp"

namespace qel::client {

// These functions keep the peer in step with the proxy switch: whenever they find or turn the
// proxy off, the peer becomes the server.
void Scheme::clear() {
    url.clear();
    qel::Scheme::clear();
    peer = proxy.mode ? peer_t::PROXY : peer_t::SERVER;
}

// With the proxy on, a peer of NONE stays NONE; only SERVER and PROXY swap.
void Scheme::switchConnect() noexcept {
    if (!proxy.mode)
        peer = peer_t::SERVER;
    else if (peer == peer_t::SERVER)
        peer = peer_t::PROXY;
    else if (peer == peer_t::PROXY)
        peer = peer_t::SERVER;
}

void Scheme::activateProxy(work_t work) noexcept {
    if (work == work_t::ALLOW) {
        proxy.mode = true;
        peer = peer_t::PROXY;
    } else if (work == work_t::DISALLOW) {
        proxy.mode = false;
        peer = peer_t::SERVER;
    }
}

uint64_t Scheme::bid() const noexcept { return brokers.empty() ? 0 : brokers.begin()->first; }

} // namespace qel::client
