#pragma once
// The report sink: where code beneath the logger (the toolkit, the date engine, the codecs, the
// queue) tells of a failure it caught and cannot return. A report is written to standard error
// as "ERROR! text" and a blank line; a receiver, once installed, is handed the text too, on the
// reporting thread. A qel::Log installs itself when built, so reports also reach its file and
// its subscriber.
//
// Receivers stack: the latest installed one is served, and releasing it serves the one before.
// A report raised while a receiver runs on the same thread goes to standard error only, so a
// receiver that fails cannot loop. Release waits for calls in flight: after it returns the owner
// is never called again.

namespace qel::platform {

// Takes one report; `owner` is what was installed with it.
using receiver_t = void (*)(const void* owner, const char* text) noexcept;

void report(const char* text) noexcept;

// Memory is gone: writes "ERROR! text" to standard error alone and ends the process with code 1.
[[noreturn]] void fatal(const char* text) noexcept;

void receive(const void* owner, receiver_t receiver) noexcept;
void release(const void* owner) noexcept;

} // namespace qel::platform
