#pragma once
// qel::toggle_t: an on/off switch, as the loop's cores take it (signal interception) and the
// transport's schemes name it (qel::Scheme::mode_t is this type).

#include <cstdint>

namespace qel {

enum class toggle_t : uint8_t { DISABLED = 0, ENABLED = 1 };

} // namespace qel
