#pragma once
// Thin wrappers for files that several processes of one user share and replace in turn:
// exclusive creation that never follows a link, flushed writes, owner-checked reads and
// status with nanosecond modification times.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::platform {

// What a path itself is (a link is never followed).
struct FileStamp {
    bool regular = false; // a regular file, not a link to one
    uint32_t owner = 0;   // user id of the owner
    uint64_t size = 0;
    int64_t modified = 0; // nanoseconds since 1970-01-01 UTC
};

enum class create_t : uint8_t {
    NONE = 0,
    CREATED = 1, // the file is new and holds every byte, flushed to the disk
    EXISTS = 2,  // something is already there under that name
    FAILED = 3   // any other reason: no directory, no permission, a short write
};

enum class read_t : uint8_t {
    NONE = 0,
    READ = 1,
    MISSING = 2,   // nothing there
    FOREIGN = 3,   // a link, not a regular file, or owned by another user
    TOO_LARGE = 4, // beyond the caller's limit
    FAILED = 5
};

// False when the status cannot be read (nothing there, no permission).
bool stamp(const std::string& path, FileStamp& out) noexcept;

// Creates a file that does not exist yet with mode 0600, writes the bytes (possibly none),
// flushes them and closes it. A failed write removes the file again.
create_t createNew(const std::string& path, const char* data, size_t size) noexcept;

// Reads a regular file owned by the effective user, at most `limit` bytes, never through a
// link; `out` receives the status of what was opened.
read_t readOwned(const std::string& path, uint64_t limit, std::vector<char>& data, FileStamp& out);

int processId() noexcept;

} // namespace qel::platform
