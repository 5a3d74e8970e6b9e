/*
 * Creates, reads and inspects files by path, treating a link in the last component as an obstacle
 * and not as a way to its target. Path status and descriptor status go through one conversion, so
 * stamps from either source compare field by field. A read judges the file it has already opened,
 * so replacing the path meanwhile cannot change what was checked. A creation counts as done only
 * after writing, flushing and closing have all succeeded.
 */
#include "sys/platform/cachefile.hpp"
#include "sys/platform/posix.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace qel::platform {

namespace {

using posix::retry;

// An empty path names nothing here either.
bool usable(const std::string& path) noexcept {
    if (!path.empty()) return posix::usable(path);
    errno = EINVAL;
    return false;
}

void fill(const struct stat& info, FileStamp& out) noexcept {
    out.regular = S_ISREG(info.st_mode);
    out.owner = static_cast<uint32_t>(info.st_uid);
    out.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // Whole seconds are scaled before the fraction is added: 2 s and 5 ns give 2000000005.
    out.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool writeAll(int fd, const char* data, size_t size) noexcept {
    // A write may take only part of the bytes: if 4 of 10 are taken, the next round offers 6 from
    // offset 4. A result of 0 ends in failure, so the loop cannot spin.
    for (size_t done = 0; done < size;) {
        const ssize_t moved = retry([&] { return ::write(fd, data + done, size - done); });
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

} // namespace

bool stamp(const std::string& path, FileStamp& out) noexcept {
    if (!usable(path)) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    fill(info, out);
    return true;
}

create_t createNew(const std::string& path, const char* data, size_t size) noexcept {
    if (!usable(path)) return create_t::FAILED;
    const int fd = retry(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR); });
    if (fd < 0) return errno == EEXIST ? create_t::EXISTS : create_t::FAILED;
    bool done = size == 0 || (data != nullptr && writeAll(fd, data, size));
    done = done && (size == 0 || ::fsync(fd) == 0);
    // The close stands first in the expression, so the descriptor is released even after a failed
    // write.
    done = ::close(fd) == 0 && done;
    if (done) return create_t::CREATED;
    ::unlink(path.c_str());
    return create_t::FAILED;
}

read_t readOwned(const std::string& path, uint64_t limit, std::vector<char>& data, FileStamp& out) {
    data.clear();
    if (!usable(path)) return read_t::FAILED;
    const int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) return read_t::MISSING;
        return errno == ELOOP ? read_t::FOREIGN : read_t::FAILED;
    }
    struct stat info {};
    read_t result = read_t::READ;
    if (::fstat(fd, &info) != 0)
        result = read_t::FAILED;
    else {
        fill(info, out);
        // Checked before any byte is read; the size limit likewise bounds the allocation below.
        if (!out.regular || out.owner != static_cast<uint32_t>(::geteuid()))
            result = read_t::FOREIGN;
        else if (out.size > limit)
            result = read_t::TOO_LARGE;
    }
    if (result == read_t::READ) {
        data.resize(static_cast<size_t>(out.size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t got =
                retry([&] { return ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done)); });
            if (got < 0) {
                result = read_t::FAILED;
                break;
            }
            if (got == 0) break; // the file shrank meanwhile
            done += static_cast<size_t>(got);
        }
        data.resize(done);
    }
    ::close(fd);
    if (result != read_t::READ) data.clear();
    return result;
}

int processId() noexcept { return static_cast<int>(::getpid()); }

} // namespace qel::platform
