// The system's local zone, as the C runtime reads it from TZ.
#include "time/chrono.hpp"

#include "sys/platform/zone.hpp"
#include "sys/platform/report.hpp"

#include <exception>

namespace qel {

int32_t Chrono::getTimeZone(storage_t storage) const {
    if (storage == storage_t::OBJECT) return dt.offset;
    if (storage != storage_t::SYSTEM) return 0;

    // Asking the runtime again costs a tzset and a conversion; within one second and one TZ
    // text the answer cannot have changed.
    thread_local std::string cachedName;
    thread_local bool cached = false;
    thread_local int64_t cachedStamp = 0;
    thread_local int32_t cachedOffset = 0;

    int32_t offset = 0;
    try {
        const int64_t present = platform::zoneClock();
        const char* variable = platform::zoneVariable();
        const std::string_view name = variable != nullptr ? std::string_view(variable) : std::string_view();
        if (cached && cachedStamp == present && cachedName == name) return cachedOffset;

        platform::zoneReset();
        // tm_gmtoff is the whole offset, daylight time included.
        if (!platform::zoneOffset(present, offset)) offset = platform::zoneStandardOffset();

        cached = false;
        cachedName.assign(name);
        cachedStamp = present;
        cachedOffset = offset;
        cached = true;
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
    return offset;
}

int32_t Chrono::zoneOf(uint64_t stamp) const {
    if (stamp > MAX_STAMP) stamp = MAX_STAMP;
    platform::zoneReset();
    int32_t offset = 0;
    // The present offset is the answer only for an instant the runtime cannot convert.
    return platform::zoneOffset(static_cast<int64_t>(stamp / 1000), offset) ? offset : getTimeZone(storage_t::SYSTEM);
}

int32_t Chrono::zoneOf(const DateTime& date) const {
    if (date.year < 1970) return zoneOf(uint64_t{0});
    const int64_t fields = fieldMillis(date);
    const uint64_t local = fields > static_cast<int64_t>(MAX_STAMP) ? MAX_STAMP : static_cast<uint64_t>(fields);

    // Guess from the wall-clock time read as UTC, then confirm at the moment the guess implies;
    // a skipped time keeps the first guess, a repeated time the earlier offset.
    const int32_t first = zoneOf(local);
    if (first == 0) return 0;
    const int32_t second = zoneOf(shiftStamp(local, -static_cast<int64_t>(clampOffset(first))));
    if (second == first || second == 0) return first;
    return zoneOf(shiftStamp(local, -static_cast<int64_t>(clampOffset(second)))) == second ? second : first;
}

} // namespace qel
