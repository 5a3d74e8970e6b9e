#pragma once
// qel::platform address families: the system's numbers under our own names, so code above
// the platform layer never includes the socket headers.

#include <cstdint>

namespace qel::platform {

inline constexpr int32_t FAMILY_IPV4 = 2;  // AF_INET
inline constexpr int32_t FAMILY_IPV6 = 10; // AF_INET6

} // namespace qel::platform
