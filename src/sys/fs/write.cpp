#include "sys/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <random>

#include "sys/fs/seen.hpp"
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

// A number for a temporary name. The generator is seeded once a thread: a system entropy source
// opened for every file would cost more than writing a small one.
uint32_t tempNumber() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator() % 1'000'000);
}

// What replace answers when the producer gave up: it has said why.
constexpr int kNotProduced = -1;

} // namespace

FS::Later::~Later() {
    for (const System& system : systems) platform::close(system.fd);
}

bool FS::Later::meet(const std::string& folder) {
    if (folders.count(folder) != 0) return true;
    const int fd = platform::openDir(folder);
    uint64_t device = 0;
    if (fd < 0 || !platform::device(fd, device)) {
        if (fd >= 0) platform::close(fd);
        return false;
    }
    const bool known =
        std::any_of(systems.begin(), systems.end(), [device](const System& system) { return system.device == device; });
    if (known)
        platform::close(fd);
    else
        systems.push_back({device, fd, folder});
    folders.insert(folder);
    return true;
}

bool FS::Later::flush() {
    bool flushed = true;
    for (const System& system : systems) {
        const int code = platform::syncFileSystem(system.fd);
        if (code == 0 || platform::syncUnsupported(code)) continue;
        flushed = false;
        if (fs != nullptr) fs->warn("Filename: \"%s\" is not written: %s", system.folder, code);
    }
    return flushed;
}

// A new file beside the resolved path, holding every byte the producer writes and flushed to
// the disk (or left to the Later), renamed over it: 0, kNotProduced, or the error code of the
// step that failed (the temporary is gone then).
int FS::replace(const std::string& resolved, const Seen& seen, const producer_t& producer, Later* later) const {
    int code = 0;
    const auto into = [&code](int fd) {
        return [fd, &code](const char* data, size_t size) {
            if (code == 0 && !writeAll(fd, data, size)) code = failure();
            return code == 0;
        };
    };
    platform::Status old;
    int missing = 0;
    const bool exists = seen.statusOf(resolved, true, old, missing);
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
    // Left to the Later where it can take the folder; flushed here otherwise.
    const bool deferred = later != nullptr && later->meet(directory);
    const std::string prefix = directory + "." + resolved.substr(slash + 1, kTempNameLimit) + "." +
                               std::to_string(platform::processId()) + ".";
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
        temp = prefix + std::to_string(tempNumber()) + ".tmp";
        fd = platform::open(temp, platform::open_t::NEW);
        if (fd < 0 && platform::error() != EEXIST) break;
    }
    if (fd < 0) return failure();
    // The whole content is under the temporary name before the final name takes it: that
    // name then holds the old bytes or all the new ones, whatever happens meanwhile.
    if (!producer(into(fd)) && code == 0) code = kNotProduced;
    if (code == 0 && !deferred) {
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
    if (!deferred) platform::syncDir(directory);
    return 0;
}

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

bool FS::save(const std::string& path, const char* data, size_t size, Later* later) const {
    if (path.empty() || (data == nullptr && size > 0)) return false;
    return save(
        path, [data, size](const put_t& put) { return size == 0 || put(data, size); }, later);
}

bool FS::save(const std::string& path, const producer_t& producer, Later* later) const {
    if (path.empty() || !producer) return false;
    try {
        Seen seen;
        const std::string resolved = resolve(path, true, &seen);
        if (resolved.empty()) return false;
        const int code = replace(resolved, seen, producer, later);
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
