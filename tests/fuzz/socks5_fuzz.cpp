// One SOCKS5 handshake against a proxy that says anything: byte 0 picks the credentials (bit 0),
// an IP or a name target (bit 1) and an IPv6 target (bit 2); the rest is the proxy's bytes, each
// piece after its length byte, handed over as the client core does (everything since the last send).
#include "quiet.hpp"

#include "core/transport/client_socks5.hpp"
#include "sys/platform/inet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    qel::client::Socks5 socks(&fuzz::log());
    qel::URI::URL target;
    const uint8_t pick = data[0];
    if ((pick & 2) != 0) {
        const bool six = (pick & 4) != 0;
        target.ip = six ? "::1" : "127.0.0.1";
        target.family = six ? qel::platform::FAMILY_IPV6 : qel::platform::FAMILY_IPV4;
    } else {
        target.domain = "example.test";
    }
    target.port = 443;
    socks.url(target);
    if ((pick & 1) != 0) socks.user("user", "password");
    socks.parse(nullptr, 0);
    std::string received;
    for (std::size_t at = 1; at < size && !socks.is(qel::Socks5::state_t::END);) {
        const std::size_t piece = std::min<std::size_t>(data[at], size - at - 1);
        received.append(reinterpret_cast<const char*>(data) + at + 1, piece);
        at += 1 + piece;
        socks.parse(received.data(), received.size());
        if (!socks.get().empty()) received.clear();
    }
    socks.message(socks.code());
    return 0;
}
