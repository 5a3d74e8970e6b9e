#include "sys/platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <stdio.h>
#include <sys/wait.h>

namespace qel::platform {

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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qel::platform
