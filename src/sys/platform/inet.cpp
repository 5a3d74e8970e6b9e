#include "sys/platform/inet.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

// The numbers above are this system's; a port to another one fails here, not at run time.
static_assert(qel::platform::FAMILY_UNIX == AF_UNIX);
static_assert(qel::platform::FAMILY_IPV4 == AF_INET);
static_assert(qel::platform::FAMILY_IPV6 == AF_INET6);
static_assert(qel::platform::PROTOCOL_TCP == IPPROTO_TCP);
static_assert(qel::platform::PROTOCOL_UDP == IPPROTO_UDP);
