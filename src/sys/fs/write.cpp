#include "sys/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <random>

#include "sys/platform/cachefile.hpp"
#include "sys/platform/files.hpp"

namespace qel {

namespace {

// Largest single transfer request.
constexpr size_t kTransferLimit = 2'147'483'647;
// Names tried for the temporary file of one save before giving up.
constexpr int kTempAttempts = 16;
// Bytes of the final name a temporary name repeats: the rest must fit a name's 255 bytes.
constexpr size_t kTempNameLimit = 200;

// Writes every byte at the current position; false on a failed or empty request.
bool writeAll(int fd, const char* data, size_t size) noexcept {
    for (size_t done = 0; done < size;) {
        const int64_t moved = platform::write(fd, data + done, std::min(size - done, kTransferLimit));
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

// The error code of a failed step; a request that wrote nothing leaves no code of its own.
int failure() noexcept {
    const int code = platform::error();
    return code != 0 ? code : ENOSPC;
}

// Opens, optionally positions, writes and closes: 0, or the error code of the step that
// failed. A close that reports an error (a delayed write failure) counts as a failed write.
int put(const std::string& path, platform::open_t how, const char* data, size_t size, bool position, int whence,
        uint64_t offset) noexcept {
    const int fd = platform::open(path, how);
    if (fd < 0) return failure();
    int code = 0;
    if (position &&
        (offset > static_cast<uint64_t>(INT64_MAX) || platform::seek(fd, static_cast<int64_t>(offset), whence) < 0))
        code = failure();
    if (code == 0 && !writeAll(fd, data, size)) code = failure();
    if (!platform::close(fd) && code == 0) code = failure();
    return code;
}

// What replaceWith answers when the producer gave up: it has said why.
constexpr int kNotProduced = -1;

// A new file beside the resolved path, holding every byte the producer writes and flushed to
// the disk, renamed over it: 0, kNotProduced, or the error code of the step that failed (the
// temporary is gone then).
int replaceWith(const std::string& resolved, const FS::producer_t& producer) {
    int code = 0;
    const auto into = [&code](int fd) {
        return [fd, &code](const char* data, size_t size) {
            if (code == 0 && !writeAll(fd, data, size)) code = failure();
            return code == 0;
        };
    };
    platform::Status old;
    const bool exists = platform::status(resolved, true, old);
    if (exists && old.kind == platform::node_t::DIR) return EISDIR;
    // A device or a FIFO is no file to replace: it takes the bytes as it is.
    if (exists && old.kind != platform::node_t::FILE) {
        const int fd = platform::open(resolved, platform::open_t::TRUNCATE);
        if (fd < 0) return failure();
        const bool produced = producer(into(fd));
        if (!platform::close(fd) && code == 0) code = failure();
        return code == 0 && !produced ? kNotProduced : code;
    }

    const size_t slash = resolved.rfind('/');
    const std::string directory = resolved.substr(0, slash + 1);
    const std::string prefix = directory + "." + resolved.substr(slash + 1, kTempNameLimit) + "." +
                               std::to_string(platform::processId()) + ".";
    std::random_device entropy;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
        temp = prefix + std::to_string(entropy() % 1'000'000) + ".tmp";
        fd = platform::open(temp, platform::open_t::NEW);
        if (fd < 0 && platform::error() != EEXIST) break;
    }
    if (fd < 0) return failure();
    // The whole content reaches the disk under the temporary name first: the final name
    // then holds the old bytes or all the new ones, whatever happens meanwhile.
    if (!producer(into(fd)) && code == 0) code = kNotProduced;
    if (code == 0) {
        const int synced = platform::sync(fd, false);
        if (synced != 0 && !platform::syncUnsupported(synced)) code = synced;
    }
    if (code == 0 && exists && !platform::setMode(fd, old.mode)) code = failure();
    if (!platform::close(fd) && code == 0) code = failure();
    if (code == 0 && !platform::rename(temp, resolved)) code = failure();
    if (code != 0) {
        platform::removeFile(temp);
        return code;
    }
    platform::syncDir(directory);
    return 0;
}

} // namespace

bool FS::write(const std::string& path, const char* data, size_t size) const {
    if (path.empty() || data == nullptr || size == 0) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        const int code = put(resolved, platform::open_t::TRUNCATE, data, size, false, 0, 0);
        if (code == 0) return true;
        warn("Filename: \"%s\" is not written: %s", resolved, code);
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
        const int code = put(resolved, platform::open_t::CREATE, data, size, true, whence, offset);
        if (code == 0) return true;
        warn("Filename: \"%s\" is not written: %s", resolved, code);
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
        const int code = put(resolved, platform::open_t::APPEND, data, size, false, 0, 0);
        if (code == 0) return true;
        warn("Filename: \"%s\" is not written: %s", resolved, code);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::save(const std::string& path, const char* data, size_t size) const {
    if (path.empty() || (data == nullptr && size > 0)) return false;
    return save(path, [data, size](const put_t& put) { return size == 0 || put(data, size); });
}

bool FS::save(const std::string& path, const producer_t& producer) const {
    if (path.empty() || !producer) return false;
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        const int code = replaceWith(resolved, producer);
        if (code == 0) return true;
        if (code != kNotProduced) warn("Filename: \"%s\" is not written: %s", resolved, code);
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
