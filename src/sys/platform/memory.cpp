/*
 * Rounds byte ranges to page bounds and passes them to madvise. preparePages rounds outward, so
 * partly covered pages are included; releasePages rounds inward, so no byte outside the range is
 * lost.
 */
#include "sys/platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel::platform {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14
#endif

std::uintptr_t pageSize() {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

} // namespace

bool preparePages(char* begin, char* end) {
    const std::uintptr_t page = pageSize();
    // The mask relies on the page size being a power of two. With 4096-byte pages, 5000 to 9000
    // becomes 4096 to 12288.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1);
    if (end <= begin) return true;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
}

char* releasePages(char* begin, char* end) {
    const std::uintptr_t page = pageSize();
    // Here 5000 to 9000 becomes 8192 to 8192: no whole page lies inside, so begin is returned.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (end <= begin || last <= first) return begin;
    // Refused only for memory that is not the process's own plain memory: then nothing is given back.
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return begin;
    return begin + (last - reinterpret_cast<std::uintptr_t>(begin));
}

} // namespace qel::platform
