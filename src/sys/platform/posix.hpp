#pragma once
// Small helpers every platform source shares; included by platform sources only.
#include <cerrno>
#include <string>

namespace qel::platform::posix {

// Retries a call that a signal interrupted.
template <typename Call> auto retry(Call call) noexcept {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// A path with a NUL byte inside would silently name its own prefix: refuse it (errno EINVAL).
inline bool usable(const std::string& path) noexcept {
    if (path.find('\0') == std::string::npos) return true;
    errno = EINVAL;
    return false;
}

} // namespace qel::platform::posix
