/*
 * Carries signals out of the handler to a thread that reads them with caught. The handler writes
 * the signal number as one byte into a pipe; the reader does the work in ordinary context and then
 * calls served, which a faulting thread waits for before it dies. Without a pipe from openCatcher
 * the handler drops ordinary signals, while faults still end the process.
 */
#include "sys/platform/signals.hpp"

#include "sys/platform/pipes.hpp"
#include "sys/platform/posix.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace qel::platform {

static_assert(SIGNAL_INT == SIGINT && SIGNAL_ILL == SIGILL && SIGNAL_ABRT == SIGABRT && SIGNAL_FPE == SIGFPE &&
              SIGNAL_SEGV == SIGSEGV && SIGNAL_TERM == SIGTERM);

namespace {

// The handler reads these, so they are lock-free atomics and nothing else.
std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};
// The process that opened the pipe. A forked child inherits the descriptors but has another pid,
// so its handler stays off the parent's pipe until openCatcher runs there.
std::atomic<pid_t> pipeOwner{0};
std::atomic<uint64_t> caughtCount{0}; // signals written to the pipe
std::atomic<uint64_t> servedCount{0}; // signals whose work is done

bool fault(int signal) noexcept { return signal == SIGSEGV || signal == SIGFPE || signal == SIGILL; }

void handler(int signal) {
    // The handler may interrupt code between a failed call and its look at errno.
    const int saved = errno;
    const int target = writeEnd.load(std::memory_order_acquire);
    if (target >= 0 && pipeOwner.load(std::memory_order_acquire) == ::getpid()) {
        // The ticket is this signal's place in line: after three earlier ones it is 4, and the
        // wait below ends once served has been called four times.
        const uint64_t ticket = caughtCount.fetch_add(1, std::memory_order_acq_rel) + 1;
        const auto number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(target, &number, 1);
        if (fault(signal)) {
            // Sleeping in one-millisecond steps up to FAULT_WAIT_MS bounds the wait, even when the
            // faulting thread is the reader itself and nobody can answer.
            const timespec step{0, 1'000'000};
            for (int32_t waited = 0; waited < FAULT_WAIT_MS && servedCount.load(std::memory_order_acquire) < ticket;
                 ++waited)
                ::nanosleep(&step, nullptr);
        }
    }
    if (fault(signal)) {
        // Returning would run the faulting instruction again: die of the signal now.
        ::signal(signal, SIG_DFL);
        // A signal is blocked while its own handler runs, so without unblocking it the raise would
        // stay pending until the handler returned.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
    }
    errno = saved;
}

} // namespace

bool openCatcher() noexcept {
    const pid_t self = ::getpid();
    if (pipeOwner.load(std::memory_order_acquire) == self && writeEnd.load() >= 0) return true;
    // A forked child drops the parent's pipe: the parent's thread would read its signals.
    const int oldRead = readEnd.exchange(-1);
    const int oldWrite = writeEnd.exchange(-1);
    if (oldRead >= 0) ::close(oldRead);
    if (oldWrite >= 0) ::close(oldWrite);
    uint64_t reader = INVALID_PIPE;
    uint64_t writer = INVALID_PIPE;
    // The handler must never block on a full pipe.
    if (!openPipe(reader, writer, true, false)) return false;
    readEnd.store(static_cast<int>(reader), std::memory_order_release);
    writeEnd.store(static_cast<int>(writer), std::memory_order_release);
    // Stored last, so the handler's owner check passes only once both new ends are in place.
    pipeOwner.store(self, std::memory_order_release);
    return true;
}

bool catchSignal(int32_t signal) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Lets many slow system calls resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

void defaultSignal(int32_t signal) noexcept { ::signal(signal, SIG_DFL); }

// Blocks until a signal arrives, since the read end is a blocking one; -1 means there is no pipe
// or the read failed.
int32_t caught() noexcept {
    const int source = readEnd.load(std::memory_order_acquire);
    if (source < 0) return -1;
    unsigned char number = 0;
    const ssize_t got = posix::retry([&] { return ::read(source, &number, 1); });
    return got == 1 ? number : -1;
}

void served() noexcept { servedCount.fetch_add(1, std::memory_order_acq_rel); }

void afterFork(void (*child)()) noexcept { ::pthread_atfork(nullptr, nullptr, child); }

// _exit skips exit handlers and static destructors, and stdio's buffers with them, so these are
// flushed first.
void leave(int32_t code) noexcept {
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace qel::platform
