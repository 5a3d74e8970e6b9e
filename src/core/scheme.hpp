#pragma once
// qel::Scheme: how the transport reaches one kind of peer. For now it holds the transport's
// enumerations (the loop's cores switch with mode_t); the schemes themselves come with the
// client transport.

#include <cstdint>

namespace qel {

class Scheme {
public:
    // The socket kind of a node or connection.
    enum class sonet_t : uint8_t {
        NONE = 0,
        TCP = 1,
        UDP = 2,
        TLS = 3,  // TLS over TCP
        DTLS = 4, // DTLS over UDP
        SCTP = 5
    };
    // The address family of a node or proxy.
    enum class family_t : uint8_t { NONE = 0, IPV4 = 1, IPV6 = 2, UNIX = 3 };
    // An on/off switch.
    enum class mode_t : uint8_t { DISABLED = 0, ENABLED = 1 };
};

} // namespace qel
