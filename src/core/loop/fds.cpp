/*
 * Raises the process's descriptor limit and measures by trial how many sockets open. The probe
 * first goes through limit(count), so a refusal is already logged when it returns zeros, and no
 * socket has been opened by then. The object keeps no result between calls; what lasts is the
 * raised limit, which belongs to the whole process. help() changes nothing and only prints.
 */
#include "core/loop/fds.hpp"

#include "sys/log.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/limits.hpp"
#include "sys/platform/sockets.hpp"

#include <vector>

namespace qel {

namespace {

constexpr uint64_t PROBE_REQUEST = 65'536;
// The probe stops counting here, and holds at most a batch open so it never starves the
// process of descriptors for long.
constexpr uint64_t PROBE_CEILING = 100'000;
// Also the capacity reserved for the held sockets, so the two must stay equal.
constexpr size_t PROBE_BATCH = 1'000;

// Placeholders: wanted, current, wanted, wanted, wanted.
constexpr const char* HELP_TEXT =
    "\nMaximum sockets requested: %llu, but current system limit is: %llu.\n"
    "On Linux, a process may hold as many descriptors as its soft RLIMIT_NOFILE allows "
    "(often 1024). If you need more, raise it before creating sockets.\n\n"
    "🔧 How to increase the limit on Linux:\n\n"
    "1. In the shell that starts the program (up to the hard limit, `ulimit -Hn`):\n"
    "   ulimit -n %llu\n\n"
    "   Or programmatically, early in your application (before creating sockets!):\n\n"
    "   C++:\n"
    "   #include <sys/resource.h>\n\n"
    "   int main() {\n"
    "       const rlimit wanted{%llu, RLIM_INFINITY}; // Call as early as possible!\n"
    "       setrlimit(RLIMIT_NOFILE, &wanted);        // a hard limit above yours needs root\n"
    "       // ... the rest of your program\n"
    "   }"
    "\n\n2. For every login session, in /etc/security/limits.conf:\n"
    "      *  soft  nofile  %llu\n"
    "   and log in again.\n\n"
    "3. For a systemd service, set LimitNOFILE= in its unit file and restart it.\n\n"
    "💡 Important: the hard limit caps the soft one; only root raises it, up to /proc/sys/fs/nr_open.\n"
    "💡 Tip: check the limits in force with `ulimit -Sn`, `ulimit -Hn` or /proc/<pid>/limits.";

} // namespace

bool FDS::limit(uint64_t count) const noexcept {
    if (platform::raiseDescriptorLimit(count)) return true;
    if (log != nullptr)
        log->print("setrlimit(RLIMIT_NOFILE, %llu) failed", Log::flag_t::WARNING,
                   static_cast<unsigned long long>(count));
    return false;
}

std::pair<uint64_t, uint64_t> FDS::limit() const noexcept {
    if (!limit(PROBE_REQUEST)) return {0, 0};
    uint64_t count = 0;
    try {
        std::vector<uint64_t> held;
        // With the room reserved up front, and kept by clear(), push_back never reallocates and so
        // cannot throw while sockets are open.
        held.reserve(PROBE_BATCH);
        const auto release = [&held] {
            for (const uint64_t sock : held) platform::closeSocket(sock);
            held.clear();
        };
        // The count runs on across batches: two full ones and 300 sockets of a third give 2,300,
        // and a hundred full ones reach the ceiling.
        while (count < PROBE_CEILING) {
            const uint64_t sock = platform::openSocket(platform::FAMILY_IPV4, platform::SOCKET_STREAM);
            // A refused socket ends the probe as its normal result, without a warning.
            if (sock == platform::INVALID_SOCKET) break;
            held.push_back(sock);
            ++count;
            if (held.size() == PROBE_BATCH) release();
        }
        // Closes the last, partly filled batch; after a full one the list is already empty.
        release();
    } catch (...) {
        // Only the reservation can throw, before any socket is open.
    }
    // The first number is the amount asked for, not a limit read back from the system.
    return {PROBE_REQUEST, count};
}

void FDS::help(uint64_t current, uint64_t wanted) const noexcept {
    if (log == nullptr) return;
    const auto w = static_cast<unsigned long long>(wanted);
    // The text names wanted before current, the reverse of the parameters: help(1024, 16384)
    // reports 16384 requested against a limit of 1024.
    log->print(HELP_TEXT, Log::flag_t::WARNING, w, static_cast<unsigned long long>(current), w, w, w);
}

} // namespace qel
