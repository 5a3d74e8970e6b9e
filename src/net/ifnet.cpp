/*
 * Gathers adapter names, addresses and hardware addresses from the platform layer into name-keyed
 * tables and answers lookups from them. The adapter name is the join key: an IP address is matched
 * to a name in a family table, and that name then finds the MAC in the hardware table shared by
 * both families. Plain getters read the tables as they stand, while a MAC lookup by address text
 * asks the system's neighbour table first and refreshes the adapter tables only when it falls back
 * to them. The socket-address conversions and the outgoing-address query do not touch the tables.
 */
#include "net/ifnet.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/interfaces.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qel {

namespace {

using platform::FAMILY_IPV4;
using platform::FAMILY_IPV6;

// Returned by reference for failed lookups, so it needs static lifetime; a temporary would dangle.
const std::string none;

// Compares parsed bytes, not spelling: "2001:db8::1" equals "2001:db8:0:0:0:0:0:1". A text that
// fails to parse matches nothing, not even itself.
bool sameAddress(int32_t family, const std::string& first, const std::string& second) {
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    return platform::toBytes(family, first, a) && platform::toBytes(family, second, b) &&
           std::equal(a, a + platform::addressBytes(family), b);
}

} // namespace

void IfNet::init() {
    // Must come first: the fills below use emplace, which would keep stale entries.
    clear();
    getIPAddresses(FAMILY_IPV4);
    getHWAddresses(FAMILY_IPV4);
    getIPAddresses(FAMILY_IPV6);
    getHWAddresses(FAMILY_IPV6);
}

// Ends the life of every table reference handed out by ip(adapter, family).
void IfNet::clear() {
    hardware.clear();
    ipv4.clear();
    ipv6.clear();
}

void IfNet::getIPAddresses(int32_t family) {
    table_t* table = family == FAMILY_IPV4 ? &ipv4 : family == FAMILY_IPV6 ? &ipv6 : nullptr;
    if (table == nullptr) return;
    std::vector<platform::AdapterAddress> list;
    int code = 0;
    if (!platform::adapterAddresses(family, list, code))
        return warning("Call to getifaddrs failed with error: %d", code);
    // The first address of an adapter is its own; emplace keeps it.
    for (auto& entry : list) table->emplace(std::move(entry.name), std::move(entry.address));
}

void IfNet::getHWAddresses(int32_t family) {
    if (family != FAMILY_IPV4 && family != FAMILY_IPV6) return;
    std::vector<platform::AdapterHardware> list;
    int code = 0;
    if (!platform::adapterHardware(list, code)) return warning("Call to getifaddrs failed with error: %d", code);
    // Hardware entries are not split by family, so the second fill in init() only adds names still
    // absent.
    for (const auto& entry : list) hardware.emplace(entry.name, format(entry.mac));
}

// The result refers into the table; copy it if it must outlive the next init() or clear().
const std::string& IfNet::ip(const std::string& adapter, int32_t family) const {
    const table_t* table = family == FAMILY_IPV4 ? &ipv4 : family == FAMILY_IPV6 ? &ipv6 : nullptr;
    if (table == nullptr || adapter.empty()) return none;
    const auto found = table->find(adapter);
    return found != table->end() ? found->second : none;
}

std::string IfNet::ip(int32_t family) const {
    const std::string& address = family == FAMILY_IPV4 ? probe4 : probe6;
    platform::SocketAddress target;
    int32_t size = 0;
    // The family is tested first, so makeAddress never sees an unsupported one paired with the
    // IPv6 probe text.
    if ((family != FAMILY_IPV4 && family != FAMILY_IPV6) || !platform::makeAddress(family, address, 53, target, size))
        return {};
    const uint64_t socket = platform::openSocket(family, platform::SOCKET_DATAGRAM);
    if (socket == platform::INVALID_SOCKET) return {};
    // A datagram connect only picks the route and the source address: nothing leaves.
    platform::SocketAddress local;
    std::string text;
    if (platform::connectSocket(socket, target, size) && platform::localAddress(socket, local))
        text = platform::addressText(local);
    // Reached whether or not the connect succeeded, so the handle is released on both paths; a
    // failed step just leaves the text empty.
    close(socket);
    return text;
}

void IfNet::close(uint64_t socket) const { platform::closeSocket(socket); }

std::string IfNet::ip(const sockaddr* address, int32_t family) const {
    platform::SocketAddress copy;
    return platform::copyAddress(address, family, copy) ? platform::addressText(copy) : std::string();
}

std::string IfNet::mac(const std::string& address, int32_t family) {
    if (family != FAMILY_IPV4 && family != FAMILY_IPV6) {
        getIPAddresses(family);
        getHWAddresses(family);
        return {};
    }
    if (!address.empty()) {
        std::vector<platform::Neighbour> rows;
        int code = 0;
        if (!platform::neighbours(family, rows, code)) {
            // Without the table an IPv4 address may still be one of ours.
            if (family == FAMILY_IPV4) return adapterMac(address, family);
            warning("Reading the neighbour table failed with error: %d", code);
            return {};
        }
        // With no rows the address is not parsed here; adapterMac decides alone.
        if (!rows.empty()) {
            uint8_t bytes[16] = {};
            if (!platform::toBytes(family, address, bytes)) {
                if (family == FAMILY_IPV4) return adapterMac(address, family);
                if (log != nullptr) log->print("%s", Log::flag_t::WARNING, "Invalid IPv6 address");
                return {};
            }
            const size_t size = platform::addressBytes(family);
            for (const auto& row : rows) {
                if (!std::equal(bytes, bytes + size, row.address.data())) continue;
                if (row.macLength != 0) return format(row.mac);
                // An unresolved IPv6 neighbour decides; an IPv4 one may still be ours.
                if (family == FAMILY_IPV6) return {};
                // The first row with this address settles the search; later duplicates are not
                // examined.
                break;
            }
        }
    }
    return adapterMac(address, family);
}

std::string IfNet::adapterMac(const std::string& address, int32_t family) {
    getIPAddresses(family);
    getHWAddresses(family);
    // Only the one address stored per adapter can match. The map is unordered, so if two adapters
    // hold the same address, which one answers is unspecified.
    for (const auto& [adapter, text] : family == FAMILY_IPV4 ? ipv4 : ipv6) {
        if (!sameAddress(family, address, text)) continue;
        const auto found = hardware.find(adapter);
        // A matching adapter without a hardware entry ends the search with an empty text.
        return found != hardware.end() ? found->second : std::string();
    }
    return {};
}

std::string IfNet::mac(const sockaddr* address, int32_t family) const {
    platform::SocketAddress copy;
    if (!platform::copyAddress(address, family, copy)) return {};
    // The port in network order, then the address bytes.
    unsigned char bytes[platform::kEndpointBytes] = {};
    platform::endpointBytes(copy, bytes);
    if (family == FAMILY_IPV4) return format({bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]});
    // Modified EUI-64: the MAC's halves around FF FE, the universal/local bit flipped.
    const unsigned char* id = bytes + 2 + 8;
    // The offset skips two port bytes and the eight-byte network prefix; id[3] and id[4] hold FF
    // FE and are left out. For fe80::11:22ff:fe33:4455 the identifier is 00 11 22 FF FE 33 44 55,
    // giving "02:11:22:33:44:55".
    return format({static_cast<uint8_t>(id[0] ^ 0x02), id[1], id[2], id[5], id[6], id[7]});
}

std::string IfNet::name(const std::string& adapter) const {
    if (adapter.empty()) return {};
    std::string alias = platform::adapterAlias(adapter);
    return alias.empty() ? adapter : alias;
}

// The text is stored unchecked and first used by the next ip(family); other families are ignored.
void IfNet::probe(int32_t family, const std::string& address) {
    if (family == FAMILY_IPV4)
        probe4 = address;
    else if (family == FAMILY_IPV6)
        probe6 = address;
}

std::string IfNet::format(const std::array<uint8_t, 6>& mac) {
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18] = {};
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The format must take exactly one int, since the code is its only argument.
void IfNet::warning(const char* format, int code) const {
    if (log == nullptr) return;
    log->print(format, Log::flag_t::WARNING, code);
    const std::string text = platform::errorText(code);
    // The system's text goes through "%s" so that a percent sign in it is not read as a format.
    if (!text.empty()) log->print("%s", Log::flag_t::WARNING, text.c_str());
}

} // namespace qel
