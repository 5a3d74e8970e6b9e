// The texts of the SOCKS5 reply codes (0 to 9) and of the handshake's own failures.
#include "core/transport/socks5.hpp"

namespace qel {

namespace {

struct Reply {
    uint8_t code;
    const char* text;
};

// Code 8 is also CODE_ADDRESS_TYPE, so one entry serves both the proxy's reply and the handshake's
// own failure. Each code stands here once, as message() takes the first match.
constexpr Reply REPLIES[] = {
    {0, "successful"},
    {1, "SOCKS server error"},
    {2, "connection is prohibited by a set of rules"},
    {3, "network unavailable"},
    {4, "host unreachable"},
    {5, "connection denied"},
    {6, "TTL expiration"},
    {7, "command not supported"},
    {8, "address type not supported"},
    {9, "until X'FF' are undefined"},
    {Socks5::CODE_NO_CREDENTIALS, "login or password is not set"},
    {Socks5::CODE_VERSION, "unsupported protocol version"},
    {Socks5::CODE_REFUSED_LOGIN, "login or password is not correct"},
    {Socks5::CODE_AUTH_VERSION, "agreement version not supported"},
    {Socks5::CODE_TOO_LONG, "field is longer than 255 bytes"},
};

} // namespace

std::string Socks5::message(uint8_t code) const {
    for (const Reply& reply : REPLIES)
        if (reply.code == code) return reply.text;
    // Codes without an entry, such as 10 to 15, end here. An empty text does not mean success,
    // which has a text of its own.
    return {};
}

} // namespace qel
