#pragma once
// Thin wrappers over the system's view of the network adapters: their addresses and hardware
// addresses (getifaddrs), the kernel's neighbour table (a netlink dump) and their descriptions
// (/sys/class/net). Adapters are named by their interface names. Every call is stateless and
// reports failure through its result and an error code (an errno value).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::platform {

// One address of an adapter, in the order the kernel lists them.
struct AdapterAddress {
    std::string name;
    std::string address; // text form, IPv6 without brackets or scope
};

// The hardware address of an adapter that has one (all-zero ones, like lo's, are left out).
struct AdapterHardware {
    std::string name;
    std::array<uint8_t, 6> mac{};
};

// One row of the neighbour table.
struct Neighbour {
    std::array<uint8_t, 16> address{}; // 4 or 16 bytes used, by family
    std::array<uint8_t, 6> mac{};
    uint8_t macLength = 0; // 0 while the neighbour is unresolved
};

// Every unicast address of the family (FAMILY_IPV4 or FAMILY_IPV6); false with `error` set
// when the list cannot be read.
bool adapterAddresses(int32_t family, std::vector<AdapterAddress>& out, int& error);
bool adapterHardware(std::vector<AdapterHardware>& out, int& error);
// The neighbour table of the family (ARP for IPv4, NDP for IPv6).
bool neighbours(int32_t family, std::vector<Neighbour>& out, int& error);
// The administrator's description of an adapter (its alias); empty when it has none or no
// adapter has that name.
std::string adapterAlias(const std::string& name);

} // namespace qel::platform
