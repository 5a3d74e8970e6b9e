#include "app/roads.hpp"

#include <cstdio>

namespace orvel::roads {

int document(Road&)
{
    std::fputs("Document conversion is not available in this build\n", stderr);
    return 1;
}

} // namespace orvel::roads
