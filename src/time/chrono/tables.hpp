#pragma once
// Constant data of the date engine's zone catalogue (defined in zones_table.cpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::zones {

constexpr unsigned COUNT = 195;     // identifiers 0..194
constexpr unsigned KEY_COUNT = 184; // match keys

struct ZoneEntry {
    std::string_view name; // printed name
    int32_t offset;        // seconds east of UTC
};

struct SwitchingZone {
    uint8_t standard;              // catalogue entry in standard time
    uint8_t daylight;              // catalogue entry in daylight time
    std::string_view standardName; // printed in standard time
    std::string_view daylightName; // printed in daylight time (not always the entry's name)
};

struct ZoneKey {
    std::string_view key; // lower case
    uint8_t zone;
};

// Room for the longest offset text: sign, six hour digits, ':' and two minute digits.
constexpr unsigned ZONE_OFFSET_TEXT = 16;
// Writes an offset as appendZoneOffset does; returns the length.
size_t writeZoneOffset(char* out, int32_t offset, char colon, bool compact);

extern const ZoneEntry catalogue[COUNT];
extern const SwitchingZone switching[7];
extern const ZoneKey keys[KEY_COUNT];

} // namespace qel::zones
