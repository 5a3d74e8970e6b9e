#pragma once
// Thin wrappers over the process's own figures and the command pipe.

#include <cstdint>
#include <cstdio>
#include <string>

namespace qel::platform {

// Resident memory of this process in bytes, now or at its peak; false when unreadable.
bool residentMemory(bool peak, uint64_t& bytes);

// A number that changes in the child of every fork (0 in a process that forked from none
// since it started), so that a cache of secret random bytes sees it was copied into another
// process. The first call registers the fork hook; caches must ask before they are filled.
uint64_t forkGeneration() noexcept;

// Starts a command through the shell with a pipe from its standard output; null on failure.
// Only constant commands of the program itself may come here, never outside text.
std::FILE* openPipe(const std::string& command);
// Closes the pipe and waits for the command; its exit status, or -1.
int closePipe(std::FILE* pipe);

} // namespace qel::platform
