#pragma once
// Pipes inside this process: a one-way channel with a read end and a write end, for handing
// small records from one thread to another. A write of at most PIPE_ATOMIC bytes goes in whole
// and never interleaves with another writer's, so fixed-size records keep their bounds. Ends
// travel as unsigned 64-bit handles with all bits set for none, like sockets, and carry
// close-on-exec. Calls that fail leave errno set (files.hpp's error() reads it).
//
// Unlike a socket send, a write into a pipe whose read end is closed raises SIGPIPE: whoever
// writes keeps the read end open at least as long.

#include <cstddef>
#include <cstdint>

namespace qel::platform {

inline constexpr uint64_t INVALID_PIPE = ~uint64_t{0};
// PIPE_BUF: the largest write that goes in whole (checked in pipes.cpp).
inline constexpr size_t PIPE_ATOMIC = 4096;

// A new pipe, each end blocking or not as asked; false when it cannot be made.
bool openPipe(uint64_t& reader, uint64_t& writer, bool blockingReader, bool blockingWriter) noexcept;
// Closes a valid end; INVALID_PIPE does nothing.
void closePipeEnd(uint64_t end) noexcept;
// Bytes moved, or -1 (errno tells why: EAGAIN when a non-blocking end has to wait); 0 from
// readPipe means every write end is closed. Both retry only a call cut short by a signal.
int64_t readPipe(uint64_t end, void* data, size_t size) noexcept;
int64_t writePipe(uint64_t end, const void* data, size_t size) noexcept;

} // namespace qel::platform
