/*
 * Wraps the system's path and descriptor calls so that callers see plain types, bools and small
 * enums instead of system structures and flags. Path functions first pass their text through the
 * shared usability check, then make the call; descriptor functions act directly on the number they
 * are given. No state is kept here except the thread's errno, which carries the reason for most
 * failures, so a caller has to read it before making another call. A few flush functions return
 * the code itself instead. Descriptors handed out belong to the caller, who must close them.
 */
#include "sys/platform/files.hpp"
#include "sys/platform/posix.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace qel::platform {

namespace {

// The type bits are one field of values, not separate flags, so they are masked and compared as a
// whole. A type without a case becomes NONE.
node_t kindOf(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return node_t::DIR;
    case S_IFCHR:
        return node_t::CHR;
    case S_IFBLK:
        return node_t::BLK;
    case S_IFLNK:
        return node_t::LINK;
    case S_IFREG:
        return node_t::FILE;
    case S_IFIFO:
        return node_t::FIFO;
    case S_IFSOCK:
        return node_t::SOCK;
    default:
        return node_t::NONE;
    }
}

using posix::retry;
using posix::usable;

} // namespace

int error() noexcept { return errno; }

std::string errorText(int code) {
    char buffer[256] = {};
    // The GNU form may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string();
}

bool status(const std::string& path, bool follow, Status& out) noexcept {
    if (!usable(path)) return false;
    struct stat info {};
    // A failure returns before the first assignment, so `out` keeps its former contents.
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return false;
    out.kind = kindOf(info.st_mode);
    out.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // Drops the file type bits: 0100644 becomes 0644, while 0104755 keeps its set-id bit as 04755.
    out.mode = static_cast<uint16_t>(info.st_mode & 07777);
    return true;
}

std::string readLink(const std::string& path) {
    if (!usable(path)) return {};
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    // readlink neither terminates the text nor reports that it was cut. A result that fills the
    // whole buffer may be incomplete, so it is refused like an error.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
    target.resize(static_cast<size_t>(length));
    return target;
}

std::string currentDir() {
    std::string path(PATH_MAX, '\0');
    if (::getcwd(path.data(), path.size()) == nullptr) return {};
    // getcwd leaves a terminated text in the larger buffer; the string is cut to that text, or its
    // size would include the padding.
    path.resize(std::strlen(path.c_str()));
    return path;
}

bool environment(const std::string& name, std::string& value) {
    const char* found = std::getenv(name.c_str());
    // An unset variable leaves `value` alone, which sets it apart from a variable set to an empty
    // text.
    if (found == nullptr) return false;
    value = found;
    return true;
}

bool terminal(int descriptor) noexcept { return ::isatty(descriptor) == 1; }

std::vector<std::pair<std::string, std::string>> environmentWith(const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> found;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const size_t equals = text.find('=');
        // The prefix is compared with the name alone. With the prefix "APP_", the entry
        // "APP_MODE=a=b" gives the name "APP_MODE" and the value "a=b", since only the first
        // equals sign divides them.
        if (equals == std::string_view::npos || !text.substr(0, equals).starts_with(prefix)) continue;
        found.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return found;
}

uint64_t pageSize() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when it cannot tell; the fallback keeps the result above zero.
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

bool listDir(const std::string& path, std::vector<std::pair<std::string, node_t>>& entries) {
    entries.clear();
    if (!usable(path)) return false;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    // readdir returns null both at the end and on an error. Only errno tells them apart, and it is
    // not reset by a successful end, so it must be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        node_t kind = node_t::NONE;
        switch (entry->d_type) {
        case DT_DIR:
            kind = node_t::DIR;
            break;
        case DT_REG:
            kind = node_t::FILE;
            break;
        case DT_LNK:
            kind = node_t::LINK;
            break;
        default: // the others, and file systems that do not tell, are read by their status
            break;
        }
        entries.emplace_back(name, kind);
    }
    // Taken before closedir and the sort, either of which may change errno.
    const int code = errno;
    ::closedir(dir);
    // Pairs order by name first, so the kind does not disturb the bytewise order of the names.
    std::sort(entries.begin(), entries.end());
    errno = code; // the reason of an incomplete listing, for the caller
    // When reading breaks off midway the result is false, but the entries gathered so far stay in
    // the list.
    return code == 0;
}

bool listDir(const std::string& path, std::vector<std::string>& names) {
    std::vector<std::pair<std::string, node_t>> entries;
    const bool listed = listDir(path, entries);
    // Building the name list may allocate and so disturb errno; the listing's reason is kept here
    // and put back afterwards.
    const int code = errno;
    names.clear();
    names.reserve(entries.size());
    for (auto& entry : entries) names.push_back(std::move(entry.first));
    errno = code;
    return listed;
}

// The process's umask narrows the 0777.
bool makeDir(const std::string& path) noexcept { return usable(path) && ::mkdir(path.c_str(), 0777) == 0; }
bool removeDir(const std::string& path) noexcept { return usable(path) && ::rmdir(path.c_str()) == 0; }
bool removeFile(const std::string& path) noexcept { return usable(path) && ::unlink(path.c_str()) == 0; }

bool rename(const std::string& from, const std::string& to) noexcept {
    // An existing file at `to` is replaced in one step, so others see the old or the new one. Both
    // paths must lie on the same file system.
    return usable(from) && usable(to) && ::rename(from.c_str(), to.c_str()) == 0;
}

bool symLink(const std::string& target, const std::string& link) noexcept {
    // The target is stored as text and need not exist; a relative one is resolved from the link's
    // own directory.
    return usable(target) && usable(link) && ::symlink(target.c_str(), link.c_str()) == 0;
}

bool hardLink(const std::string& target, const std::string& link) noexcept {
    return usable(target) && usable(link) && ::link(target.c_str(), link.c_str()) == 0;
}

bool setMode(const std::string& path, uint16_t mode) noexcept {
    return usable(path) && ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
}

bool setMode(int fd, uint16_t mode) noexcept { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0; }

bool syncDir(const std::string& path) noexcept {
    const int fd = openDir(path);
    if (fd < 0) return false;
    // A file system that cannot flush directories counts as success. errno is examined before the
    // close below can overwrite it.
    const bool synced = ::fsync(fd) == 0 || syncUnsupported(errno);
    ::close(fd);
    return synced;
}

int openDir(const std::string& path) noexcept {
    if (!usable(path)) return -1;
    return retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

bool device(int fd, uint64_t& out) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    out = static_cast<uint64_t>(info.st_dev);
    return true;
}

int syncFileSystem(int fd) noexcept { return ::syncfs(fd) == 0 ? 0 : errno; }

int open(const std::string& path, open_t how) noexcept {
    if (!usable(path)) return -1;
    // O_NONBLOCK keeps a FIFO without a peer from hanging the open; it is cleared right after.
    // A new file is a regular one: there is nothing to clear.
    const bool fresh = how == open_t::NEW;
    int flags = O_CLOEXEC | (fresh ? 0 : O_NONBLOCK);
    switch (how) {
    case open_t::READ:
        flags |= O_RDONLY;
        break;
    case open_t::WRITE:
        // For a FIFO that nobody reads, the nonblocking open fails with ENXIO instead of waiting.
        flags |= O_WRONLY;
        break;
    case open_t::CREATE:
        flags |= O_WRONLY | O_CREAT;
        break;
    case open_t::TRUNCATE:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case open_t::APPEND:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    case open_t::NEW:
        // O_EXCL makes the existence check and the creation one step, so of two processes creating
        // the same name only one succeeds.
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // The mode matters only when the call creates the file, and the umask narrows it.
    const int fd = retry([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0 || fresh) return fd;
    // The current flags are read first so that clearing one bit keeps the others, such as
    // O_APPEND.
    const int current = ::fcntl(fd, F_GETFL);
    if (current != -1) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
    return fd;
}

bool close(int fd) noexcept {
    // Linux releases the descriptor even when close reports an error: never retry it.
    return ::close(fd) == 0 || errno == EINTR;
}

bool size(int fd, uint64_t& out) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    out = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return true;
}

bool isRegular(int fd) noexcept {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

int64_t readAt(int fd, char* data, size_t count, uint64_t offset) noexcept {
    // A larger offset would turn negative in the signed off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    // pread leaves the descriptor's file position where it was, so reads here do not disturb
    // `seek` and `write`.
    return retry([&] { return ::pread(fd, data, count, static_cast<off_t>(offset)); });
}

int64_t write(int fd, const char* data, size_t count) noexcept {
    // The count returned may be smaller than asked; the caller has to offer the rest again.
    return retry([&] { return ::write(fd, data, count); });
}

int64_t seek(int fd, int64_t distance, int whence) noexcept {
    // Maps the interface's own 0, 1 and 2 to the system's constants; the range check below guards
    // the index.
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) {
        errno = EINVAL;
        return -1;
    }
    return ::lseek(fd, static_cast<off_t>(distance), kWhence[whence]);
}

bool truncate(int fd, uint64_t length) noexcept {
    if (length > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    // A length beyond the present end extends the file with zero bytes.
    return retry([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) == 0;
}

int sync(int fd, bool dataOnly) noexcept {
    const int result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    return result == 0 ? 0 : errno;
}

bool syncUnsupported(int code) noexcept { return code == EINVAL || code == EROFS; }

} // namespace qel::platform
