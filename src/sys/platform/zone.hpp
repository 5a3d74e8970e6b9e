#pragma once
// qel::platform zone services: the process's local zone as the C runtime sees it (TZ, tzset,
// localtime_r). The zone state behind them is process-wide.

#include <cstdint>

namespace qel::platform {

// Re-reads the zone setting (the TZ variable) into the runtime's zone state, when its text
// changed since the last call.
void zoneReset();

// The present time in whole seconds since the epoch.
int64_t zoneClock();

// The text of TZ, or null when it is unset.
const char* zoneVariable();

// Seconds east of UTC in force at `seconds` since the epoch, daylight time included; false when
// the instant cannot be converted to local time.
bool zoneOffset(int64_t seconds, int32_t& offset);

// Seconds east of UTC of the zone's standard time.
int32_t zoneStandardOffset();

} // namespace qel::platform
