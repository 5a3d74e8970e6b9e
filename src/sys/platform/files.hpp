#pragma once
// Thin wrappers over the system's file calls. Paths are UTF-8 byte strings; every call is
// stateless and reports failure through its result (and `error()` for the reason).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform {

// What a path is, by its status bits alone (nothing is opened to find out).
enum class node_t : uint8_t { NONE = 0, DIR = 1, CHR = 2, BLK = 3, LINK = 4, FILE = 5, FIFO = 6, SOCK = 7 };

struct Status {
    node_t kind = node_t::NONE;
    uint64_t size = 0;
    uint16_t mode = 0; // permission bits with set-id and sticky bits
};

// How a file is opened for writing. NEW creates a file that must not exist yet (a link
// in its place counts as existing and is never followed).
enum class open_t : uint8_t { NONE = 0, READ = 1, WRITE = 2, CREATE = 3, TRUNCATE = 4, APPEND = 5, NEW = 6 };

// The last error code of the calling thread, and its text.
int error() noexcept;
std::string errorText(int code);

// `follow` false reports a symbolic link itself as LINK.
bool status(const std::string& path, bool follow, Status& out) noexcept;
// The target stored in a symbolic link, as written; empty when the path is no link.
std::string readLink(const std::string& path);
std::string currentDir();
// Value of an environment variable; false when it is not set.
bool environment(const std::string& name, std::string& value);
// Every environment variable whose name starts with the prefix, as (name, value).
std::vector<std::pair<std::string, std::string>> environmentWith(const std::string& prefix);
// Whether the descriptor (0, 1, 2 for the standard streams) is a terminal.
bool terminal(int descriptor) noexcept;
uint64_t pageSize() noexcept;

// Entry names of a directory without "." and "..", sorted bytewise; false when it cannot be read.
bool listDir(const std::string& path, std::vector<std::string>& names);
// The same with each entry's kind as the listing tells it, a link as LINK; NONE where it does not.
bool listDir(const std::string& path, std::vector<std::pair<std::string, node_t>>& entries);

bool makeDir(const std::string& path) noexcept;
bool removeDir(const std::string& path) noexcept;
bool removeFile(const std::string& path) noexcept;
bool rename(const std::string& from, const std::string& to) noexcept;
bool symLink(const std::string& target, const std::string& link) noexcept;
bool hardLink(const std::string& target, const std::string& link) noexcept;
bool setMode(const std::string& path, uint16_t mode) noexcept;
bool setMode(int fd, uint16_t mode) noexcept;
// Flushes a directory's entries (after a rename) to the disk.
bool syncDir(const std::string& path) noexcept;
// A directory opened for what concerns its file system: its device and a flush of it; -1 on failure.
int openDir(const std::string& path) noexcept;
// The device number of the file system a descriptor lies on.
bool device(int fd, uint64_t& out) noexcept;
// Flushes the whole file system of a descriptor to the disk: 0, or the error code (a write-back
// failure anywhere on it since the descriptor was opened counts).
int syncFileSystem(int fd) noexcept;

// Descriptors. `open` never blocks on a FIFO or device; -1 on failure.
int open(const std::string& path, open_t how) noexcept;
bool close(int fd) noexcept;
bool size(int fd, uint64_t& out) noexcept;
bool isRegular(int fd) noexcept;
// Reads up to `count` bytes at `offset`; -1 on failure, 0 at the end.
int64_t readAt(int fd, char* data, size_t count, uint64_t offset) noexcept;
// Writes up to `count` bytes at the current position; -1 on failure.
int64_t write(int fd, const char* data, size_t count) noexcept;
// `whence` 0 start, 1 current position, 2 end; the new position or -1.
int64_t seek(int fd, int64_t distance, int whence) noexcept;
bool truncate(int fd, uint64_t length) noexcept;
// 0 on success, else the error code; `dataOnly` leaves metadata that reads do not need.
int sync(int fd, bool dataOnly) noexcept;
// Error codes that mean "flushing does not apply to this kind of file".
bool syncUnsupported(int code) noexcept;

} // namespace qel::platform
