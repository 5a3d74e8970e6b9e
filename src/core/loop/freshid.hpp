#pragma once
// qel::freshId: the wall clock in nanoseconds since 1970, but never a value this process handed
// out before: two ids asked for within one tick, or after the clock stepped back, still differ
// and still increase. The ids of event registrations and of connection records come from it.
// Any thread may call it.

#include <cstdint>

namespace qel {

uint64_t freshId() noexcept;

} // namespace qel
