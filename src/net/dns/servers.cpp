// Name servers and the local addresses queries leave from.

#include "net/dns.hpp"

#include "sys/log.hpp"

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

using platform::FAMILY_IPV4;
using platform::FAMILY_IPV6;

// A decimal port; 0 for anything else.
uint32_t portOf(const std::string& text) {
    // Ten digits always fit in 64 bits, so stoull() cannot throw, and the digit test keeps out the
    // signs and blanks it would accept. "4294967296" passes here and becomes 0 below.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const uint64_t value = std::stoull(text);
    return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// Cuts "name:port" at its last ':'.
void cutPort(const std::string& text, std::string& host, std::string& port) {
    // Without a colon the port is left untouched, so the caller's default survives. A bare IPv6
    // address must not come here, as its last group would be taken for a port.
    const size_t colon = text.rfind(':');
    host = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
}

} // namespace

// Returns the address to store for a server given as an address or a name, or empty when there is
// none. The port is both input and output: it changes only when the text carries one. The text
// must not be empty, since its first and last characters are read.
std::string DNS::hostName(int32_t family, const std::string& text, std::string& port) {
    const Net::type_t kind = net.host(text);
    std::string host;
    switch (kind) {
    case Net::type_t::IPV4:
        cutPort(text, host, port);
        return host;
    case Net::type_t::IPV6:
        if (text.front() == '[') {
            // In "[::1]:5353" the pair is found at 4: the port starts at 6, and the three
            // characters from 1 on are "::1".
            const size_t close = text.rfind("]:");
            if (close != std::string::npos) {
                port = text.substr(close + 2);
                return text.substr(1, close - 1);
            }
            return text.back() == ']' ? text.substr(1, text.size() - 2) : std::string();
        }
        // Without brackets a port could not be told from the last group, so the whole text is the
        // address.
        return text.back() != ']' ? text : std::string();
    case Net::type_t::DOMAIN:
    case Net::type_t::NONE: {
        cutPort(text, host, port);
        // The system's resolver comes first; a name without a dot gets no second attempt.
        std::string address = lookup(family, host);
        if (address.empty() && kind == Net::type_t::DOMAIN) {
            // Our own servers may be what is being set up: ask a resolver with the defaults.
            DNS fresh(fmk, log);
            // The new object has just the defaults readDefaults() accepted, all of them plain
            // addresses, so setting up its servers cannot lead to a further resolver of this kind.
            address = fresh.resolve(family, host);
        }
        return address;
    }
    default:
        return {};
    }
}

// Adds one server to a family. servers() calls this while its guard holds SERVERS, hence the state
// in the list.
void DNS::server(int32_t family, const std::string& text) {
    Guard guard(&statuses);
    if (!guard.access({status_t::SERVERS}, status_t::SERVER) || text.empty() || worker(family) == nullptr) return;
    // The standard DNS port, used unless the text names another.
    std::string port = "53";
    const std::string address = hostName(family, text, port);
    uint8_t bytes[16] = {};
    if (address.empty() || !platform::toBytes(family, address, bytes)) {
        // Never stored half-converted: an IPv6 text for IPv4, a bracketed or scoped address.
        if (log != nullptr)
            log->print("DNS IPv%u server %s does not add", Log::flag_t::WARNING, family == FAMILY_IPV6 ? 6u : 4u,
                       text.c_str());
        return;
    }
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        typename std::decay_t<decltype(data.servers)>::value_type entry;
        entry.port = portOf(port);
        std::memcpy(entry.ip.data(), bytes, sizeof(entry.ip));
        const bool listed = std::any_of(data.servers.begin(), data.servers.end(),
                                        [&](const auto& other) { return other.ip == entry.ip; });
        if (!listed) data.servers.push_back(entry);
    });
}

// Takes addresses only. A name has no family of its own and is ignored here, whereas servers()
// tries it for both.
void DNS::server(const std::string& text) {
    const int32_t family = familyOf(text);
    if (family != 0) server(family, text);
}

// Adds to the list without clearing it; replace() is the one that starts afresh, and it calls this
// in the REPLACE state.
void DNS::servers(int32_t family, const std::vector<std::string>& list) {
    Guard guard(&statuses);
    if (!guard.access({status_t::REPLACE}, status_t::SERVERS) || list.empty()) return;
    for (const auto& entry : list) server(family, entry);
}

void DNS::servers(const std::vector<std::string>& list) {
    Guard guard(&statuses);
    if (!guard.access({status_t::REPLACE}, status_t::SERVERS)) return;
    std::lock_guard lock(mutex);
    for (const auto& entry : list) {
        switch (net.host(entry)) {
        case Net::type_t::IPV4:
            server(FAMILY_IPV4, entry);
            break;
        case Net::type_t::IPV6:
            server(FAMILY_IPV6, entry);
            break;
        case Net::type_t::DOMAIN:
        case Net::type_t::NONE:
            // A name may have addresses of both families, so it is tried for each; a family
            // without one logs a warning.
            server(FAMILY_IPV4, entry);
            server(FAMILY_IPV6, entry);
            break;
        default:
            break;
        }
    }
}

// Empties a family's list and fills it from the given entries, or from the defaults when there are
// none. The states admitted are those of its callers: clear(), the methods that resolve, and the
// overload for both families.
void DNS::replace(int32_t family, const std::vector<std::string>& list) {
    Guard guard(&statuses);
    if (!guard.access({status_t::CLEAR, status_t::RESOLVE, status_t::REPLACE}, status_t::REPLACE)) return;
    // Held throughout, so a worker copying the list never sees it half refilled.
    std::lock_guard lock(mutex);
    // A copy, because the defaults may have to take its place.
    std::vector<std::string> fill = list;
    // visit() returns false for a family it has no data for, and then there is nothing to fill.
    if (!visit(family, [&](auto& data) {
            data.servers.clear();
            if (fill.empty()) fill = data.defaults;
        }))
        return;
    // When the defaults are empty as well, servers() returns at once and the list stays empty.
    servers(family, fill);
}

// Sorts the entries by family, with names going to both. A family left without entries falls back
// to its defaults: a list of IPv4 addresses alone also resets the IPv6 servers.
void DNS::replace(const std::vector<std::string>& list) {
    Guard guard(&statuses);
    if (!guard.access({status_t::RESOLVE}, status_t::REPLACE)) return;
    std::lock_guard lock(mutex);
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const auto& entry : list) {
        const Net::type_t kind = net.host(entry);
        const bool named = kind == Net::type_t::DOMAIN || kind == Net::type_t::NONE;
        if (kind == Net::type_t::IPV4 || named) ipv4.push_back(entry);
        if (kind == Net::type_t::IPV6 || named) ipv6.push_back(entry);
    }
    replace(FAMILY_IPV4, ipv4);
    replace(FAMILY_IPV6, ipv6);
}

// Returns the address of a server chosen at random, without its port; empty when not even the
// defaults provide one.
std::string DNS::server(int32_t family) {
    installDefaults(family);
    std::lock_guard lock(mutex);
    std::string text;
    visit(family, [&](auto& data) {
        if (data.servers.empty()) return;
        const auto& entry = data.servers[pick(data.servers.size())];
        text = platform::toText(family, reinterpret_cast<const uint8_t*>(entry.ip.data()));
    });
    return text;
}

void DNS::shuffle(int32_t family) {
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        uint32_t seed = 0;
        // With one server, or without a random device, the order simply stays.
        if (data.servers.size() < 2 || !random(seed)) return;
        std::mt19937 generator(seed);
        std::shuffle(data.servers.begin(), data.servers.end(), generator);
    });
}

// Returns copies, so a worker can go through them without the mutex while the list changes. An
// entry that does not convert is left out, so the result may be shorter than the list.
std::vector<platform::SocketAddress> DNS::endpoints(int32_t family) {
    std::vector<platform::SocketAddress> out;
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        for (const auto& entry : data.servers) {
            platform::SocketAddress address;
            int32_t size = 0;
            const std::string text = platform::toText(family, reinterpret_cast<const uint8_t*>(entry.ip.data()));
            if (platform::makeAddress(family, text, entry.port & 0xFFFF, address, size)) out.push_back(address);
        }
    });
    return out;
}

void DNS::network(int32_t family, const std::vector<std::string>& list) {
    Guard guard(&statuses);
    Worker* asker = worker(family);
    if (!guard.access({}, status_t::NETWORK) || list.empty() || asker == nullptr) return;
    std::lock_guard lock(mutex);
    for (const auto& entry : list) {
        uint8_t bytes[16] = {};
        // The text must be an address of this very family; names are refused here and accepted by
        // the overload without a family.
        if (platform::toBytes(family, entry, bytes))
            asker->bind(entry);
        else if (log != nullptr)
            log->print("Passed %s address is not legitimate", Log::flag_t::WARNING, entry.c_str());
    }
}

void DNS::network(const std::vector<std::string>& list) {
    Guard guard(&statuses);
    if (!guard.access({}, status_t::NETWORK)) return;
    for (const auto& entry : list) {
        const Net::type_t kind = net.host(entry);
        int32_t family = 0;
        std::string address;
        if (kind == Net::type_t::IPV4 || kind == Net::type_t::IPV6) {
            family = kind == Net::type_t::IPV4 ? FAMILY_IPV4 : FAMILY_IPV6;
            address = entry;
        } else if (kind == Net::type_t::DOMAIN || kind == Net::type_t::NONE) {
            // The family is set inside the call, so it ends up as that of the lookup which gave
            // the address. IPv6 comes first, as in resolve().
            address = lookup(family = FAMILY_IPV6, entry);
            if (address.empty()) address = lookup(family = FAMILY_IPV4, entry);
        } else {
            continue;
        }
        uint8_t bytes[16] = {};
        if (!address.empty() && platform::toBytes(family, address, bytes)) {
            // Locked for each entry rather than around the loop, so the name lookups above do not
            // hold up other threads.
            std::lock_guard lock(mutex);
            // The family is one of the two here, and each of those has a worker.
            worker(family)->bind(address);
        } else if (log != nullptr) {
            log->print("Passed %s address is not legitimate", Log::flag_t::WARNING, entry.c_str());
        }
    }
}

} // namespace qel
