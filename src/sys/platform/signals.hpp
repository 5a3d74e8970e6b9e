#pragma once
// Signal catching with a self-pipe: the handler installed here only writes the signal's number
// to a pipe of this process, and a thread of the caller's reads it with caught() and does the
// real work outside the handler. For a fault (SIGSEGV, SIGFPE, SIGILL) the handler then waits,
// at most FAULT_WAIT_MS, for served(), and ends the process by the signal's default action: it
// never returns into the faulting code. Signal numbers are the system's.

#include <cstdint>

namespace qel::platform {

inline constexpr int32_t SIGNAL_INT = 2;   // SIGINT
inline constexpr int32_t SIGNAL_ILL = 4;   // SIGILL
inline constexpr int32_t SIGNAL_ABRT = 6;  // SIGABRT
inline constexpr int32_t SIGNAL_FPE = 8;   // SIGFPE
inline constexpr int32_t SIGNAL_SEGV = 11; // SIGSEGV
inline constexpr int32_t SIGNAL_TERM = 15; // SIGTERM

// How long a fault handler waits for the work of its signal.
inline constexpr int32_t FAULT_WAIT_MS = 5000;

// Makes the pipe for this process, once (again in a forked child, which must not share the
// parent's); false when it cannot.
bool openCatcher() noexcept;
// Routes the signal to the pipe / gives it back its default action.
bool catchSignal(int32_t signal) noexcept;
void defaultSignal(int32_t signal) noexcept;
// Blocks until a signal arrives through the pipe: its number; -1 when the pipe failed.
int32_t caught() noexcept;
// The work of the signal last read is done: a waiting fault handler may go on.
void served() noexcept;

// Runs child() in the child process after every fork.
void afterFork(void (*child)()) noexcept;
// Ends the process at once with the code, after flushing the standard streams.
[[noreturn]] void leave(int32_t code) noexcept;

} // namespace qel::platform
