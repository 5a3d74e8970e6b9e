// Name resolution through qel::DNS against the system resolver (getaddrinfo, AF_INET), in one
// run: distinct names asked over UDP of a name server on 127.0.0.1:53 (its answers carry TTL 0,
// so neither side can cache), then answers from memory: qel::DNS's cache filled from the hosts
// file against getaddrinfo reading that file. bench/compare-dns runs it in a private network
// namespace with dnsmasq; alone, it refuses to run unless every name server the system resolver
// knows is a loopback address, so no question ever leaves the machine.
#include "net/dns.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

constexpr int kNames = 10000;                       // distinct names per side
constexpr int kBlock = 1000;                        // the sides take turns by blocks, so both meet the same noise
constexpr int kCacheHits = 100000;                  // answers from memory per side
const char* const kHostsName = "cached.bench.test"; // in the namespace's hosts file

bool onlyLoopbackServers() {
    std::ifstream config("/etc/resolv.conf");
    bool any = false;
    for (std::string line; std::getline(config, line);) {
        std::istringstream words(line);
        std::string key, address;
        words >> key >> address;
        if (key != "nameserver") continue;
        any = true;
        if (address.rfind("127.", 0) != 0 && address != "::1") return false;
    }
    return any;
}

bool systemLookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

struct Side {
    double seconds = 0;
    int failed = 0;
};

// Times `ask(i)` for i in [from, to) into the side.
void timed(Side& side, int from, int to, const std::function<bool(int)>& ask) {
    const auto start = steady::now();
    for (int i = from; i < to; ++i)
        if (!ask(i)) ++side.failed;
    side.seconds += std::chrono::duration<double>(steady::now() - start).count();
}

void report(const char* what, int count, const Side& ours, const Side& reference) {
    std::printf("%-34s qel %10.0f/s   getaddrinfo %10.0f/s   ratio %6.2f   (failed: %d, %d)\n", what,
                count / ours.seconds, count / reference.seconds, reference.seconds / ours.seconds, ours.failed,
                reference.failed);
}

} // namespace

int main() {
    if (!onlyLoopbackServers()) {
        std::fprintf(stderr, "bench_dns: /etc/resolv.conf names a server beyond this machine; run bench/compare-dns\n");
        return 1;
    }
    qel::Framework fmk;
    qel::Log log(&fmk);
    log.mode({});
    qel::DNS dns(&fmk, &log);
    dns.replace(qel::platform::FAMILY_IPV4, {"127.0.0.1:53"});

    Side ours, reference;
    for (int block = 0; block < kNames; block += kBlock) {
        timed(ours, block, block + kBlock, [&](int i) {
            return !dns.resolve(qel::platform::FAMILY_IPV4, "q" + std::to_string(i) + ".bench.test").empty();
        });
        timed(reference, block, block + kBlock,
              [](int i) { return systemLookup("g" + std::to_string(i) + ".bench.test"); });
    }
    report("distinct names over UDP", kNames, ours, reference);

    dns.hosts("/etc/hosts");
    Side hits, fileHits;
    for (int block = 0; block < kCacheHits; block += kBlock) {
        timed(hits, block, block + kBlock,
              [&](int) { return !dns.resolve(qel::platform::FAMILY_IPV4, kHostsName).empty(); });
        timed(fileHits, block, block + kBlock, [](int) { return systemLookup(kHostsName); });
    }
    report("hosts-file answers from memory", kCacheHits, hits, fileHits);
    return ours.failed + reference.failed + hits.failed + fileHits.failed == 0 ? 0 : 1;
}
