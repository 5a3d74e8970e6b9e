// Reads a name server's datagram as the DNS client's worker does once its socket has it: the
// checks against the question, the walk of every record (compressed names, CNAME chains, all
// three sections) and the choice of the answer, with the cache, blacklist and rotation it
// touches. The question is "a.test" (an address) or "1.0.0.127.in-addr.arpa" (a name).
//
// Byte 0: bit 0 the family (IPv4 or IPv6), bit 1 a reverse lookup, bit 2 the loopback address
// of the family blacklisted first. The rest: the datagram, its id included.
#include "quiet.hpp"

#include "net/dns.hpp"
#include "sys/platform/inet.hpp"

namespace {

qel::DNS& resolver() {
    static qel::DNS instance(&fuzz::framework(), &fuzz::log());
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool v6 = (data[0] & 1) != 0;
    const bool reverse = (data[0] & 2) != 0;
    const bool barred = (data[0] & 4) != 0;
    const int32_t family = v6 ? qel::platform::FAMILY_IPV6 : qel::platform::FAMILY_IPV4;
    qel::DNS& dns = resolver();
    // Each run starts from empty caches: what a run keeps never grows without bound.
    dns.clear();
    const std::string domain = reverse ? "1.0.0.127.in-addr.arpa" : "a.test";
    if (barred) dns.setToBlackList(family, domain, v6 ? "::1" : "127.0.0.1");
    qel::DNS::Worker worker(&fuzz::framework(), &fuzz::log(), &dns, family);
    worker.kind(reverse ? 2 : 1);
    worker.replay(domain, data + 1, size - 1);
    (void)worker.names();
    return 0;
}
