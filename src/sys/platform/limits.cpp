/*
 * Reads and raises the RLIMIT_NOFILE pair with getrlimit and setrlimit; when the read fails, the
 * caller's variables stay as they were.
 */
#include "sys/platform/limits.hpp"

#include <sys/resource.h>

namespace qel::platform {

bool descriptorLimit(uint64_t& soft, uint64_t& hard) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
    soft = now.rlim_cur;
    hard = now.rlim_max;
    return true;
}

bool raiseDescriptorLimit(uint64_t count) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
    if (now.rlim_cur >= count) return true; // RLIM_INFINITY is the largest value
    rlimit wanted = now;
    wanted.rlim_cur = static_cast<rlim_t>(count);
    // With soft 1024 and hard 4096, a count of 8192 lifts both to 8192, while a count of 2048
    // moves the soft limit alone.
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < count) wanted.rlim_max = static_cast<rlim_t>(count);
    return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

} // namespace qel::platform
