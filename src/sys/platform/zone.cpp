#include "sys/platform/zone.hpp"

#include <cstdlib>
#include <ctime>
#include <time.h>

namespace qel::platform {

void zoneReset() { ::tzset(); }

int64_t zoneClock() { return static_cast<int64_t>(::time(nullptr)); }

const char* zoneVariable() { return ::getenv("TZ"); }

bool zoneOffset(int64_t seconds, int32_t& offset) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) return false;
    offset = static_cast<int32_t>(local.tm_gmtoff);
    return true;
}

int32_t zoneStandardOffset() { return static_cast<int32_t>(-::timezone); }

} // namespace qel::platform
