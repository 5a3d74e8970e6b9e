#include "sys/framework.hpp"
#include "sys/platform/report.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

namespace qel {

namespace {

constexpr uint64_t second = 1000000000;
constexpr uint64_t hour = 3600 * second;

// Nanoseconds per unit, by chrono_t value. Counting whole hours (or seconds)
// first and then whole years, weeks or days gives the same integer quotient as
// one division by the product.
constexpr std::array<uint64_t, 11> nanosecondsPer = {
    0,                // none
    8760 * hour,      // year of 365 days
    2629746 * second, // month
    168 * hour,       // week
    24 * hour,        // day
    hour,             // hour
    60 * second,      // minute
    second,           // second
    1000000,          // millisecond
    1000,             // microsecond
    1,                // nanosecond
};

std::optional<uint64_t> present(Framework::chrono_t unit) {
    const auto index = static_cast<size_t>(unit);
    if (index == 0 || index >= nanosecondsPer.size()) return std::nullopt;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return now > 0 ? static_cast<uint64_t>(now) / nanosecondsPer[index] : 0;
}

// A count above limit keeps its leading digits, computed in integers so that
// counts near a power of ten keep the right number of digits.
uint64_t leading(uint64_t count, uint64_t limit, int digits) {
    if (count <= limit) return count;
    uint64_t divisor = 1;
    int length = 1;
    for (uint64_t rest = count; rest >= 10; rest /= 10) ++length;
    for (; length > digits; --length) divisor *= 10;
    return count / divisor;
}

template <typename T> void store(void* out, uint64_t value) {
    const T narrow = static_cast<T>(value); // wraps in the given width
    std::memcpy(out, &narrow, sizeof(T));
}

} // namespace

void Framework::timestamp(void* out, size_t size, chrono_t unit, bool text) const {
    if (out == nullptr || size == 0) return;
    try {
        const std::optional<uint64_t> count = present(unit);
        if (text) {
            if (count) *static_cast<std::string*>(out) = std::to_string(*count);
            return;
        }
        const uint64_t value = count.value_or(0);
        switch (size) {
        case 8:
            store<uint64_t>(out, value);
            break;
        case 4:
            store<uint32_t>(out, leading(value, 4294967295u, 10));
            break;
        case 2:
            store<uint16_t>(out, leading(value, 65535, 5));
            break;
        case 1:
            store<uint8_t>(out, leading(value, 255, 3));
            break;
        default:
            break;
        }
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
}

} // namespace qel
