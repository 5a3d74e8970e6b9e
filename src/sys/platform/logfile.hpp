#pragma once
// The few system calls the logger needs: the process id, appending a line to a log
// file, and the steps of archiving it. Paths are UTF-8; files are created 0640.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::platform::logfile {

int64_t processId() noexcept;

// Opens for appending (created when missing), writes everything and closes.
bool append(const std::string& path, const char* data, size_t size) noexcept;

// Size of an existing regular file; false when there is none.
bool size(const std::string& path, uint64_t& out) noexcept;

// Hands the file to `sink` in slices of at most 64 KiB; false when it cannot be read
// or the sink refuses a slice.
bool read(const std::string& path, const std::function<bool(const char*, size_t)>& sink);

// Creates a new file for writing and returns its descriptor, or -1; `taken` tells
// that the name exists already.
int create(const std::string& path, bool& taken) noexcept;
bool remove(const std::string& path) noexcept;
bool close(int fd) noexcept;

// The calling thread's last error as text.
std::string lastError();

} // namespace qel::platform::logfile
