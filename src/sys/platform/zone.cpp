#include "sys/platform/zone.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <time.h>

namespace qel::platform {

void zoneReset() {
    // The runtime reads the zone anew from TZ, and checks its zone file on the disk, at every
    // tzset; the answer changes with the text of TZ, so that is what is compared.
    static std::mutex guard;
    static bool read = false;
    static std::string seen; // TZ's text at the last tzset; unset reads as "\0"
    const char* variable = ::getenv("TZ");
    const std::string text = variable != nullptr ? std::string(variable) : std::string(1, '\0');
    const std::lock_guard hold(guard);
    if (read && text == seen) return;
    ::tzset();
    seen = text;
    read = true;
}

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
