/*
 * Supplies figures about the process and runs shell commands through a pipe. Forks are counted by
 * a hook that runs in the child, memory is read from /proc/self/status, and a stream from openPipe
 * must end in closePipe, which also collects the command's status.
 */
#include "sys/platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>

namespace qel::platform {

namespace {

std::atomic<uint64_t> forks{0};
std::once_flag forkHook;

} // namespace

uint64_t forkGeneration() noexcept {
    // The hook and the once flag are both inherited, so a child does not register again. A parent
    // at 0 stays at 0, its child reads 1 and that child's own child reads 2.
    std::call_once(forkHook,
                   [] { ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }); });
    return forks.load(std::memory_order_relaxed);
}

bool residentMemory(bool peak, uint64_t& bytes) {
    // The kernel reports both figures in kB; VmHWM is the high-water mark of VmRSS.
    const std::string key = peak ? "VmHWM:" : "VmRSS:";
    std::ifstream status("/proc/self/status");
    if (!status) {
        errno = ENOENT;
        return false;
    }
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        uint64_t kilobytes = 0;
        bool digits = false;
        // Passes over the blanks, gathers digits and stops at the next other character: "VmRSS:
        // 1234 kB" gives 1234, hence 1263616 bytes.
        for (size_t i = key.size(); i < line.size(); ++i) {
            const char c = line[i];
            if (c >= '0' && c <= '9') {
                kilobytes = kilobytes * 10 + static_cast<uint64_t>(c - '0');
                digits = true;
            } else if (digits) {
                break;
            }
        }
        if (!digits) break;
        bytes = kilobytes * 1024;
        return true;
    }
    errno = ENODATA;
    return false;
}

std::FILE* openPipe(const std::string& command) { return ::popen(command.c_str(), "re"); }

int closePipe(std::FILE* pipe) {
    const int status = ::pclose(pipe);
    if (status == -1) return -1;
    // A command killed by a signal has no exit status and gives -1, as a failed pclose does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qel::platform
