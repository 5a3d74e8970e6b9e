#pragma once
// The roads of the ezo program: each converts one kind of value or document and returns the
// process exit code. The entry point builds a Road once and hands it to the chosen road.
#include <string>

namespace qel {
class Framework;
class Log;
class FS;
class Chrono;
} // namespace qel

namespace orvel {

class Env;

// The long-lived objects of the entry point, lent to a road (never owned by it).
struct Road {
    const qel::Framework* fmk = nullptr;
    qel::Log* log = nullptr;
    qel::FS* fs = nullptr;
    qel::Chrono* chrono = nullptr;
    Env* env = nullptr;
    std::string input;     // piped standard input, its final line ends trimmed; empty when there is none
    std::string inputEnds; // those final line ends
};

namespace roads {

// Writes one result line to standard output; false, after a log line, when it does not get
// there whole (a full disk, a closed pipe): the run then exits 1.
bool print(const Road& road, const std::string& line);

int document(Road& road); // documents, digests, HMAC and Base64
int date(Road& road);     // dates and timestamps
int duration(Road& road); // durations in seconds
int size(Road& road);     // byte sizes
int currency(Road& road); // currency amounts
int notation(Road& road); // number notations

} // namespace roads
} // namespace orvel
