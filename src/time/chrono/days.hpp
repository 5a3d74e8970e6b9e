#pragma once
// Month arithmetic shared by the date readers and the field setters.
#include <cstdint>

namespace qel::days {

inline uint8_t monthLength(uint8_t month, bool leap) noexcept {
    static constexpr uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// Month and day of a day of the year counted from 0; past the year's end gives 31 December.
inline void monthAndDay(uint16_t yearDay, bool leap, uint8_t& month, uint8_t& day) noexcept {
    unsigned left = yearDay;
    for (uint8_t m = 1; m <= 12; ++m) {
        const unsigned length = monthLength(m, leap);
        if (left < length) {
            month = m;
            day = static_cast<uint8_t>(left + 1);
            return;
        }
        left -= length;
    }
    month = 12;
    day = 31;
}

} // namespace qel::days
