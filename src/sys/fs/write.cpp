#include "sys/fs.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "sys/platform/files.hpp"

namespace qel {

namespace {

// Largest single transfer request.
constexpr size_t kTransferLimit = 2'147'483'647;

// Writes every byte at the current position; false on a failed or empty request.
bool writeAll(int fd, const char* data, size_t size) noexcept {
    for (size_t done = 0; done < size;) {
        const int64_t moved = platform::write(fd, data + done, std::min(size - done, kTransferLimit));
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

// Opens, optionally positions, writes and closes; a close that reports an error (a
// delayed write failure) counts as a failed write.
bool put(const std::string& path, platform::open_t how, const char* data, size_t size, bool position,
         int whence, uint64_t offset) noexcept {
    const int fd = platform::open(path, how);
    if (fd < 0) return false;
    bool done = true;
    if (position) done = offset <= static_cast<uint64_t>(INT64_MAX) &&
                         platform::seek(fd, static_cast<int64_t>(offset), whence) >= 0;
    done = done && writeAll(fd, data, size);
    return platform::close(fd) && done;
}

} // namespace

bool FS::write(const std::string& path, const char* data, size_t size) const {
    if (path.empty() || data == nullptr || size == 0) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        if (put(resolved, platform::open_t::TRUNCATE, data, size, false, 0, 0)) return true;
        warn("Filename: \"%s\" is not written", resolved);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::write(const std::string& path, const char* data, size_t size, seek_t origin, uint64_t offset) const {
    if (path.empty() || data == nullptr || size == 0) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        const int whence = origin == seek_t::END ? 2 : 0;
        if (put(resolved, platform::open_t::CREATE, data, size, true, whence, offset)) return true;
        warn("Filename: \"%s\" is not written", resolved);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::append(const std::string& path, const char* data, size_t size) const {
    if (path.empty() || data == nullptr || size == 0) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        if (put(resolved, platform::open_t::APPEND, data, size, false, 0, 0)) return true;
        warn("Filename: \"%s\" is not written", resolved);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::truncate(const std::string& path, uint64_t length) const {
    if (path.empty()) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        const int fd = platform::open(resolved, platform::open_t::CREATE);
        if (fd >= 0) {
            const bool cut = platform::truncate(fd, length);
            if (platform::close(fd) && cut) return true;
        }
        warn("Filename: \"%s\" is not truncated", resolved);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::flush(const std::string& path, bool dataOnly) const {
    try {
        if (path.empty() || type(path, true) == type_t::NONE) return false;
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        const int fd = platform::open(resolved, platform::open_t::WRITE);
        if (fd < 0) return false;
        const int code = platform::sync(fd, dataOnly);
        platform::close(fd);
        // Devices and consoles have nothing to flush: that is no failure.
        return code == 0 || platform::syncUnsupported(code);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

int64_t FS::seek(int descriptor, int64_t distance, int method) const {
    return platform::seek(descriptor, distance, method);
}

} // namespace qel
