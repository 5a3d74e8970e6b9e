#pragma once
// The start-up steps of the ezo entry point that belong to no road: piped standard input,
// the program name, and the usage and version texts.
#include <cstddef>
#include <string>

namespace qel {
class Framework;
class Log;
class FS;
} // namespace qel

namespace orvel::startup {

// The usage text: a printf format whose one conversion is the program name.
extern const char usage[];
extern const size_t usageSize;

// What a run says when its result does not reach standard output whole.
constexpr const char* kNotWritten = "The result could not be written to standard output";

// After a write to standard output failed: a reader that has gone (`ezo ... | head`) ends
// the run at once and quietly, as a pipe's writer ends (the shell shows 141); any other
// failure (a full disk) is said, and the caller exits 1.
void unwritten(const qel::Log& log);

// Whether text for the stream (1 standard output, 2 standard error) may carry ANSI colours:
// it is a terminal, NO_COLOR is not set to a value, and TERM is not "dumb".
bool colours(int stream);

// Piped input larger than this is refused rather than held in memory.
constexpr size_t inputLimit = size_t{256} * 1024 * 1024;

// Standard input read to its end, its trailing line ends moved to ends; a terminal is never
// read. False (with the text cleared) when the input exceeds inputLimit.
bool input(const qel::FS& fs, std::string& text, std::string& ends);

// The program's file name from its path: "name.ext", "name" or ".ext".
std::string programName(const qel::FS& fs, const std::string& path);

// The version banner; empty, after a log line, for an operating-system family without a name.
std::string banner(const qel::Framework& fmk, const qel::FS& fs, const qel::Log& log);

} // namespace orvel::startup
