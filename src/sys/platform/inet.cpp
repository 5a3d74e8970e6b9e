/*
 * Converts addresses between text and bytes, letting the family's byte count decide which families
 * are accepted before the system's parser or formatter runs.
 */
#include "sys/platform/inet.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The numbers above are this system's; a port to another one fails here, not at run time.
static_assert(qel::platform::FAMILY_UNIX == AF_UNIX);
static_assert(qel::platform::FAMILY_IPV4 == AF_INET);
static_assert(qel::platform::FAMILY_IPV6 == AF_INET6);
static_assert(qel::platform::PROTOCOL_TCP == IPPROTO_TCP);
static_assert(qel::platform::PROTOCOL_UDP == IPPROTO_UDP);

namespace qel::platform {

bool toBytes(int32_t family, const std::string& text, uint8_t* out) noexcept {
    const size_t size = addressBytes(family);
    if (size == 0 || out == nullptr || text.find('\0') != std::string::npos) return false;
    // Parsing goes into a local area large enough for IPv6, so a malformed text cannot leave
    // partial bytes in `out`; then 4 or 16 bytes are copied.
    uint8_t bytes[16] = {};
    if (::inet_pton(family, text.c_str(), bytes) != 1) return false;
    std::memcpy(out, bytes, size);
    return true;
}

std::string toText(int32_t family, const uint8_t* bytes) {
    // This size holds the longest text of either family with its terminator.
    char text[INET6_ADDRSTRLEN] = {};
    return toText(family, bytes, text, sizeof(text)) ? std::string(text) : std::string();
}

bool toText(int32_t family, const uint8_t* bytes, char* out, size_t size) noexcept {
    if (addressBytes(family) == 0 || bytes == nullptr || out == nullptr) return false;
    return ::inet_ntop(family, bytes, out, static_cast<socklen_t>(size)) != nullptr;
}

} // namespace qel::platform
