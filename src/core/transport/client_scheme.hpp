#pragma once
// qel::client::Scheme: the scheme of one client: the target server, the proxy on the way to
// it, which of the two the scheme talks to now, and the three state bytes the client core
// drives (guard, pending, stage). A new scheme is free, has nothing pending and is not
// connected. The client core alone writes the state bytes; the HTTP CONNECT exchange of an
// HTTP proxy belongs to the client that owns the scheme, beside it.

#include "core/transport/client_socks5.hpp"
#include "core/transport/scheme.hpp"
#include "net/uri.hpp"

#include <cstdint>

namespace qel::client {

class Scheme : public qel::Scheme {
public:
    // Argument of activateProxy().
    enum class work_t : uint8_t { NONE = 0, ALLOW = 1, DISALLOW = 2 };
    // What the address step does next.
    enum class mode_t : uint8_t {
        NONE = 0,
        CONNECT = 1,  // connect as soon as the address is known
        RECONNECT = 3 // connect through the 5000 ms scheme timer
    };
    // Held while a connection is being built or the core resets.
    enum class guard_t : uint8_t { NONE = 0, FREE = 1, HELD = 2 };
    // Reads and writes are served only when CONNECTED.
    enum class stage_t : uint8_t { NONE = 0, CONNECTED = 1, CONNECTING = 2 };
    // The end the scheme talks to now.
    enum class peer_t : uint8_t { NONE = 0, SERVER = 1, PROXY = 2 };
    enum class proxyType_t : uint8_t { NONE = 0, HTTP = 1, HTTPS = 2, SOCKS5 = 3 };

    struct proxy_t {
        explicit proxy_t(const Log* log) : socks5(log) {}

        bool mode = false; // on
        proxyType_t type = proxyType_t::NONE;
        family_t family = family_t::IPV4;
        URI::URL url; // with the credentials the proxy needs
        client::Socks5 socks5;
    };

    Scheme(const Framework* fmk, const Log* log) : qel::Scheme(fmk, log), proxy(log) {}

    // Forgets the target and every record; the peer becomes the proxy when it is on.
    void clear() override;
    // With the proxy on, the peer alternates between the proxy and the server.
    void switchConnect() noexcept;
    bool isProxy() const noexcept { return peer == peer_t::PROXY; }
    void activateProxy(work_t work) noexcept;
    // The smallest connection id held, or 0.
    uint64_t bid() const noexcept;

    proxy_t proxy;
    guard_t guard = guard_t::FREE;
    mode_t pending = mode_t::NONE;
    stage_t stage = stage_t::NONE;
    // The address step took a name's IPv4 address with the family left to it: its IPv6
    // address is tried next should that one fail.
    bool sixNext = false;
    URI::URL url; // the target server; empty: nothing to open
    peer_t peer = peer_t::SERVER;
};

} // namespace qel::client
