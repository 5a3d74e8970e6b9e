/*
 * Wraps the file calls a logger needs and reports failure through each result, with lastError
 * turning the thread's errno into text. append opens and closes the file on every call, so no
 * descriptor is held between lines and a file renamed meanwhile is simply created anew. create
 * instead hands its descriptor to the caller, who ends it with close.
 */
#include "sys/platform/logfile.hpp"

#include <cerrno>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::platform::logfile {

namespace {
constexpr mode_t FILE_MODE = 0640;
}

int64_t processId() noexcept { return static_cast<int64_t>(::getpid()); }

bool append(const std::string& path, const char* data, size_t size) noexcept {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, FILE_MODE);
    if (fd < 0) return false;
    bool ok = true;
    // write may take fewer bytes than offered: if 60 of 100 go in, the next pass offers the
    // remaining 40.
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    // close may overwrite errno, and lastError must still see why the write failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool size(const std::string& path, uint64_t& out) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    out = static_cast<uint64_t>(info.st_size);
    return true;
}

bool read(const std::string& path, const std::function<bool(const char*, size_t)>& sink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> slice(65536);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, slice.data(), slice.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!sink(slice.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

int create(const std::string& path, bool& taken) noexcept {
    // O_EXCL makes the check and the creation one step, so two processes cannot both create the
    // same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    // errno counts only after a failed open; a success may leave an older value in it.
    taken = fd < 0 && errno == EEXIST;
    return fd;
}

bool remove(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool close(int fd) noexcept { return ::close(fd) == 0; }

std::string lastError() {
    char text[256] = {};
    // The GNU variant may return a static string instead of filling the buffer.
    return ::strerror_r(errno, text, sizeof(text));
}

} // namespace qel::platform::logfile
