#include "app/roads.hpp"

#include <cstdio>

namespace orvel::roads {

int currency(Road&)
{
    std::fputs("Currency conversion is not available in this build\n", stderr);
    return 1;
}

} // namespace orvel::roads
