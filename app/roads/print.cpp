#include "app/roads.hpp"
#include "app/startup.hpp"

#include "sys/log.hpp"

#include <cstdio>

namespace orvel::roads {

bool print(const Road& road, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed here: a write error surfaces now, not at an exit that no longer reports it.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    startup::unwritten(*road.log);
    return false;
}

} // namespace orvel::roads
