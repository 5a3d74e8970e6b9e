/*
 * Makes pipes and moves bytes through them, with descriptors carried as 64-bit handles. The calls
 * that take a handle check it with valid before narrowing it to int, so INVALID_PIPE never reaches
 * the kernel. openPipe hands out both ends only once the whole setup has succeeded; the caller
 * then owns them until closePipeEnd.
 */
#include "sys/platform/pipes.hpp"

#include "sys/platform/posix.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

namespace qel::platform {

static_assert(PIPE_ATOMIC == PIPE_BUF);

namespace {

bool valid(uint64_t end) noexcept { return end != INVALID_PIPE && end <= static_cast<uint64_t>(INT_MAX); }

bool nonBlocking(int end) noexcept {
    // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
    const int flags = ::fcntl(end, F_GETFL);
    return flags >= 0 && ::fcntl(end, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

bool openPipe(uint64_t& reader, uint64_t& writer, bool blockingReader, bool blockingWriter) noexcept {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // O_NONBLOCK given to pipe2 would apply to both ends, so each end is switched on its own.
    if ((!blockingReader && !nonBlocking(ends[0])) || (!blockingWriter && !nonBlocking(ends[1]))) {
        const int saved = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = saved;
        return false;
    }
    reader = static_cast<uint64_t>(ends[0]);
    writer = static_cast<uint64_t>(ends[1]);
    return true;
}

void closePipeEnd(uint64_t end) noexcept {
    // A close cut short by a signal has still released the descriptor on Linux: never retry.
    if (valid(end)) ::close(static_cast<int>(end));
}

int64_t readPipe(uint64_t end, void* data, size_t size) noexcept {
    if (!valid(end)) {
        errno = EBADF;
        return -1;
    }
    return posix::retry([&] { return ::read(static_cast<int>(end), data, size); });
}

int64_t writePipe(uint64_t end, const void* data, size_t size) noexcept {
    if (!valid(end)) {
        errno = EBADF;
        return -1;
    }
    return posix::retry([&] { return ::write(static_cast<int>(end), data, size); });
}

} // namespace qel::platform
