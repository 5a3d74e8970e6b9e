// Address values: host-text classification, and reading then writing addresses, the latter
// beside the C library's inet_pton and inet_ntop doing the same for IPv4 and IPv6.

#include "net/net.hpp"

#include "ratio.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// One text of every kind the classifier tells apart.
const std::vector<std::string> hosts = {
    "192.168.10.254", "10.0.0.1:8080",    "2001:db8::ff00:42:8329",    "[::1]:443",      "00:1a:2b:3c:4d:5e",
    "10.0.0.0/8",     "mail.example.org", "https://example.com/a?b=c", "/usr/local/lib", "not a host at all",
};

const std::vector<std::string> addresses = {
    "192.168.10.254", "2001:db8::ff00:42:8329", "::ffff:192.168.1.5", "fe80::1", "00:1a:2b:3c:4d:5e",
};

void Host(benchmark::State& state) {
    const qel::Net net(nullptr);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(net.host(hosts[i]));
        i = (i + 1) % hosts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Host);

// Kinds known in advance: the reader and the writer alone, without the classifier.
void ParseGet(benchmark::State& state) {
    qel::Net net(nullptr);
    const qel::Net::type_t kinds[] = {qel::Net::type_t::IPV4, qel::Net::type_t::IPV6, qel::Net::type_t::IPV6,
                                      qel::Net::type_t::IPV6, qel::Net::type_t::MAC};
    size_t i = 0;
    for (auto _ : state) {
        net.parse(addresses[i], kinds[i]);
        benchmark::DoNotOptimize(net.get(qel::Net::format_t::SHORT));
        i = (i + 1) % addresses.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseGet);

// The same for the four IP addresses: ours, then the C library's.
constexpr size_t ipCount = 4; // the first four of addresses

void ParseGetIp(benchmark::State& state) {
    qel::Net net(nullptr);
    const qel::Net::type_t kinds[] = {qel::Net::type_t::IPV4, qel::Net::type_t::IPV6, qel::Net::type_t::IPV6,
                                      qel::Net::type_t::IPV6};
    size_t i = 0;
    for (auto _ : state) {
        net.parse(addresses[i], kinds[i]);
        benchmark::DoNotOptimize(net.get(qel::Net::format_t::SHORT));
        i = (i + 1) % ipCount;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseGetIp)->Name("parse_get_ip/qel");

void ParseGetInet(benchmark::State& state) {
    const int families[] = {AF_INET, AF_INET6, AF_INET6, AF_INET6};
    size_t i = 0;
    for (auto _ : state) {
        unsigned char bytes[16];
        char text[INET6_ADDRSTRLEN];
        inet_pton(families[i], addresses[i].c_str(), bytes);
        benchmark::DoNotOptimize(std::string(inet_ntop(families[i], bytes, text, sizeof(text))));
        i = (i + 1) % ipCount;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseGetInet)->Name("parse_get_ip/inet_pton_ntop");

// The common road of callers: classify, read, write.
void ClassifyParseGet(benchmark::State& state) {
    qel::Net net(nullptr);
    size_t i = 0;
    for (auto _ : state) {
        net.parse(addresses[i]);
        benchmark::DoNotOptimize(net.get(qel::Net::format_t::SHORT));
        i = (i + 1) % addresses.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ClassifyParseGet);

void Mode(benchmark::State& state) {
    qel::Net net(nullptr);
    net.parse("203.0.113.9");
    for (auto _ : state) benchmark::DoNotOptimize(net.mode());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Mode);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
