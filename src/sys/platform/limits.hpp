#pragma once
// The process's descriptor limit (RLIMIT_NOFILE).

#include <cstdint>

namespace qel::platform {

// The soft and hard limits; false when they cannot be read.
bool descriptorLimit(uint64_t& soft, uint64_t& hard);
// Raises the soft limit to at least count, and the hard one with it when the soft one would
// pass it (allowed to a privileged process only). Never lowers either; true when the soft
// limit is at least count afterwards.
bool raiseDescriptorLimit(uint64_t count);

} // namespace qel::platform
