#pragma once
// qel::platform address families and protocols: the system's numbers under our
// own names, so code above the platform layer never includes the socket headers.

#include <cstdint>

namespace qel::platform {

inline constexpr int32_t FAMILY_UNIX = 1;  // AF_UNIX
inline constexpr int32_t FAMILY_IPV4 = 2;  // AF_INET
inline constexpr int32_t FAMILY_IPV6 = 10; // AF_INET6

inline constexpr int32_t PROTOCOL_TCP = 6;  // IPPROTO_TCP
inline constexpr int32_t PROTOCOL_UDP = 17; // IPPROTO_UDP

} // namespace qel::platform
