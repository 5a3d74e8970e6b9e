#pragma once
// qel::IfNet: the machine's network adapters as text. It answers the first IPv4 and IPv6
// address and the hardware (MAC) address of each adapter (adapters are named by their
// interface names), an adapter's description, the MAC that belongs to an IP address (a
// neighbour on the link, else a local adapter), the local address that outgoing traffic of a
// family leaves from, and the text forms of socket addresses.
//
// A plain member of its owner, which fills the two pointers (not owned). The tables are empty
// until init() or a lookup refreshes them; refreshing adds adapters and keeps the first entry
// of each, so only init() and clear() bring them back to the present adapters. No lock: the
// owner serialises calls. Failures are logged as warnings and answer an empty text.
//
//     qel::IfNet inspector{&fmk, &log};
//     inspector.init();
//     std::string mac = inspector.mac("192.0.2.7", AF_INET);   // "" when nobody has it

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

struct sockaddr; // the system's socket address, filled by the socket calls

namespace qel {

class Framework;
class Log;

class IfNet {
public:
    using table_t = std::unordered_map<std::string, std::string>;

    IfNet() = default;
    IfNet(const Framework* fmk, const Log* log) : fmk(fmk), log(log) {}

    // Empties the tables and fills them with the present adapters of both families.
    void init();
    void clear();
    // Adapter name -> "02:11:22:33:44:55".
    const table_t& hws() const noexcept { return hardware; }

    // The first address of the adapter in the family; an empty text for an unknown adapter.
    const std::string& ip(const std::string& adapter, int32_t family) const;
    // The local address that traffic of the family leaves from: a datagram socket is connected
    // (nothing is sent) towards the family's probe address; empty without a route.
    std::string ip(int32_t family) const;
    // The address in a socket address (a sockaddr_in or sockaddr_in6) of the family.
    std::string ip(const sockaddr* address, int32_t family) const;

    // The MAC of an IP address: the neighbour table first, then the local adapters.
    std::string mac(const std::string& address, int32_t family);
    // A MAC made from a socket address: for IPv4 its port and address bytes, for IPv6 the
    // modified EUI-64 interface identifier turned back into the MAC it was made from.
    std::string mac(const sockaddr* address, int32_t family) const;

    // The adapter's description (its alias), or the name itself when it has none.
    std::string name(const std::string& adapter) const;
    // Where ip(family) aims; by default 192.0.2.1 and 2001:db8::1, addresses that are routed
    // like any outgoing traffic and answer nobody.
    void probe(int32_t family, const std::string& address);

    // Closes a socket handle unless it is the invalid one.
    void close(uint64_t socket) const;

    void getIPAddresses(int32_t family);
    void getHWAddresses(int32_t family);

    const Framework* fmk = nullptr;
    const Log* log = nullptr;

private:
    static std::string format(const std::array<uint8_t, 6>& mac);
    void warning(const char* format, int code) const;
    // Refreshes the tables of the family and answers the MAC of the adapter that holds the address.
    std::string adapterMac(const std::string& address, int32_t family);

    table_t hardware;
    table_t ipv4;
    table_t ipv6;
    std::string probe4 = "192.0.2.1";
    std::string probe6 = "2001:db8::1";
};

} // namespace qel
