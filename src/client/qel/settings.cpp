// The facade's codecs, target and resolver settings.
#include "client/qel.hpp"

#include "sys/platform/inet.hpp"

namespace qel::client {

void QEL::compressors(const std::vector<qel::Http::compressor_t>& list) { web.compressors(list); }

// With an empty list the codecs already in the settings record are passed on, so changing the
// target does not change them.
void QEL::init(const std::string& dest, const std::vector<qel::Http::compressor_t>& list) {
    web.init(dest, list.empty() ? web.config().compressors : list);
}

void QEL::network(const std::vector<std::string>& addresses, const std::vector<std::string>& servers,
                  Scheme::family_t family) {
    // A family other than IPv4 or IPv6 gives 0, which means the resolver has no single family to
    // apply the settings to.
    const int32_t kind = family == Scheme::family_t::IPV4   ? platform::FAMILY_IPV4
                         : family == Scheme::family_t::IPV6 ? platform::FAMILY_IPV6
                                                            : 0;
    if (!addresses.empty()) {
        // With kind 0 the addresses still reach the core, but the resolver is skipped, and so are
        // the servers below.
        if (kind != 0) dns.network(kind, addresses);
        if (clientCore != nullptr) clientCore->network(addresses, family, Scheme::sonet_t::TCP);
    }
    if (!servers.empty() && kind != 0) dns.replace(kind, servers);
}

void QEL::hosts(const std::string& file) {
    if (!file.empty()) dns.hosts(file);
}

bool QEL::flushDNS() { return dns.flush(); }

// Zero keeps the timeout in force; it does not switch it off.
void QEL::timeoutDNS(uint8_t seconds) {
    if (seconds != 0) dns.timeout(seconds);
}

void QEL::prefixDNS(const std::string& prefix) {
    if (!prefix.empty()) dns.prefix(prefix);
}

void QEL::clearDNSBlackList(const std::string& domain) {
    if (!domain.empty()) dns.clearBlackList(domain);
}

// Both values are needed: an empty ip is ignored, not taken as every address of the domain.
void QEL::delInDNSBlackList(const std::string& domain, const std::string& ip) {
    if (!domain.empty() && !ip.empty()) dns.delInBlackList(domain, ip);
}

void QEL::setToDNSBlackList(const std::string& domain, const std::string& ip) {
    if (!domain.empty() && !ip.empty()) dns.setToBlackList(domain, ip);
}

} // namespace qel::client
