/*
 * Supplies the constant rows that buildTable() parses into the lookup table used by mode(). A row
 * gives the kind, network address, prefix, optional range end and the reserved flag, where false
 * means local.
 */
#include "net/net.hpp"

namespace qel {

// Special-purpose networks, tried in this order within each kind; the first match decides.
// The link-local and site-local IPv6 blocks are whole /10 networks.
std::span<const Net::Special> Net::specials() noexcept {
    using enum type_t;
    static constexpr Special rows[] = {
        {IPV6, "::", 128, nullptr, true},          {IPV6, "::1", 128, nullptr, false},
        {IPV6, "2001::", 32, nullptr, true},       {IPV6, "2001:db8::", 32, nullptr, false},
        {IPV6, "64:ff9b::", 96, nullptr, true},    {IPV6, "2002::", 16, nullptr, true},
        {IPV6, "fe80::", 10, nullptr, false},      {IPV6, "fec0::", 10, nullptr, false},
        {IPV6, "fc00::", 7, nullptr, false},       {IPV6, "ff00::", 8, nullptr, true},
        {IPV4, "0.0.0.0", 8, nullptr, true},       {IPV4, "0.0.0.0", 32, nullptr, true},
        {IPV4, "100.64.0.0", 10, nullptr, true},   {IPV4, "169.254.0.0", 16, nullptr, true},
        {IPV4, "224.0.0.0", 4, nullptr, true},     {IPV4, "224.0.0.0", 24, nullptr, true},
        {IPV4, "224.0.0.0", 8, nullptr, true},     {IPV4, "239.0.0.0", 8, nullptr, true},
        {IPV4, "240.0.0.0", 4, nullptr, true},     {IPV4, "255.255.255.255", 32, nullptr, true},
        {IPV4, "10.0.0.0", 8, nullptr, false},     {IPV4, "127.0.0.0", 8, nullptr, false},
        {IPV4, "172.16.0.0", 12, nullptr, false},  {IPV4, "192.0.0.0", 24, nullptr, false},
        {IPV4, "192.0.0.0", 29, nullptr, false},   {IPV4, "192.0.0.170", 32, nullptr, false},
        {IPV4, "192.0.0.171", 32, nullptr, false}, {IPV4, "192.0.2.0", 24, nullptr, false},
        {IPV4, "192.88.99.0", 24, nullptr, false}, {IPV4, "192.88.99.1", 32, nullptr, false},
        {IPV4, "192.168.0.0", 16, nullptr, false}, {IPV4, "198.51.100.0", 24, nullptr, false},
        {IPV4, "198.18.0.0", 15, nullptr, false},  {IPV4, "203.0.113.0", 24, nullptr, false},
    };
    // The span stays valid after the return because the rows have static storage.
    return rows;
}

} // namespace qel
