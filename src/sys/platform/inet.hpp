#pragma once
// qel::platform address families and protocols: the system's numbers under our
// own names, so code above the platform layer never includes the socket headers. Also the
// conversions of address texts to their bytes and back.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::platform {

inline constexpr int32_t FAMILY_UNIX = 1;  // AF_UNIX
inline constexpr int32_t FAMILY_IPV4 = 2;  // AF_INET
inline constexpr int32_t FAMILY_IPV6 = 10; // AF_INET6

inline constexpr int32_t PROTOCOL_TCP = 6;  // IPPROTO_TCP
inline constexpr int32_t PROTOCOL_UDP = 17; // IPPROTO_UDP

// Bytes of an address of the family: 4, 16, or 0 for any other family.
constexpr size_t addressBytes(int32_t family) noexcept {
    return family == FAMILY_IPV4 ? 4 : family == FAMILY_IPV6 ? 16 : 0;
}

// Reads an address text of the family (dotted IPv4, IPv6 without brackets) into
// addressBytes(family) bytes; false, with `out` untouched, when the text is not one.
bool toBytes(int32_t family, const std::string& text, uint8_t* out) noexcept;
// Writes address bytes as text (IPv6 compressed, lower case); empty for another family.
std::string toText(int32_t family, const uint8_t* bytes);
// The same into a caller's area of `size` bytes, terminated; false when it does not fit.
bool toText(int32_t family, const uint8_t* bytes, char* out, size_t size) noexcept;

} // namespace qel::platform
