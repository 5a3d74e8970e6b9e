// The interface inspector against a veth pair of its own, in a private network namespace:
//   qa  02:11:22:33:44:55  198.51.100.1/24, 198.51.100.7/24, 2001:db8:1::1/64, alias, two neighbours
//   qb  (kernel's MAC)     2001:db8:1::2/64 only
#include "net/ifnet.hpp"

#include "net/engine.hpp"

#include "sys/framework.hpp"
#include "sys/platform/inet.hpp"

#include "../support/log.hpp"
#include "../support/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using qel::platform::FAMILY_IPV4;
using qel::platform::FAMILY_IPV6;

const char* const kLinks[] = {
    "ip link add qa type veth peer name qb",
    "ip link set qa address 02:11:22:33:44:55",
    // No link-local addresses: the first address of each link is the one set here.
    "ip link set qa addrgenmode none",
    "ip link set qb addrgenmode none",
    "ip link set qa up",
    "ip link set qb up",
    "ip addr add 198.51.100.1/24 dev qa",
    "ip addr add 198.51.100.7/24 dev qa",
    "ip -6 addr add 2001:db8:1::1/64 dev qa nodad",
    "ip -6 addr add 2001:db8:1::2/64 dev qb nodad",
    "ip link set qa alias 'uplink of the test'",
    "ip neigh add 198.51.100.50 lladdr 02:de:ad:be:ef:01 dev qa nud permanent",
    "ip -6 neigh add 2001:db8:1::50 lladdr 02:de:ad:be:ef:02 dev qa nud permanent",
};

std::string run(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    ::pclose(pipe);
    return out;
}

class IfNetTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* command : kLinks)
            if (std::system(command) != 0) FAIL() << "cannot set up the links: " << command;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    qel::IfNet inspector{&fmk, &log};
};

TEST_F(IfNetTest, TablesHoldTheFirstAddressOfEachLinkAsIpListsThem) {
    // `ip -o addr`: "3: qa    inet 198.51.100.1/24 ...", first line of a link and family wins.
    std::map<std::pair<std::string, int32_t>, std::string> expected;
    std::istringstream listing(run("ip -o addr"));
    for (std::string line; std::getline(listing, line);) {
        std::istringstream fields(line);
        std::string index, name, family, address;
        fields >> index >> name >> family >> address;
        address = address.substr(0, address.find('/'));
        expected.emplace(std::make_pair(name, family == "inet" ? FAMILY_IPV4 : FAMILY_IPV6), address);
    }
    ASSERT_EQ(expected.count({"qa", FAMILY_IPV4}), 1u) << run("ip -o addr");

    inspector.init();
    for (const auto& [key, address] : expected) EXPECT_EQ(inspector.ip(key.first, key.second), address) << key.first;
    EXPECT_EQ(inspector.ip("qa", FAMILY_IPV4), "198.51.100.1");
    EXPECT_EQ(inspector.ip("qb", FAMILY_IPV4), ""); // an IPv6-only link is in the IPv6 table alone
    EXPECT_EQ(inspector.ip("qb", FAMILY_IPV6), "2001:db8:1::2");
    EXPECT_EQ(inspector.ip("qa", 99), "");
    EXPECT_EQ(inspector.ip("", FAMILY_IPV4), "");

    // Hardware addresses: every link with one, not lo's zeros.
    EXPECT_EQ(inspector.hws().at("qa"), "02:11:22:33:44:55");
    EXPECT_EQ(inspector.hws().count("qb"), 1u);
    EXPECT_EQ(inspector.hws().count("lo"), 0u);

    inspector.clear();
    EXPECT_TRUE(inspector.hws().empty());
    EXPECT_EQ(inspector.ip("qa", FAMILY_IPV4), "");
}

TEST_F(IfNetTest, MacsComeFromTheNeighbourTableThenTheLinks) {
    const struct {
        const char* address;
        int32_t family;
        const char* mac;
    } cases[] = {
        {"198.51.100.50", FAMILY_IPV4, "02:DE:AD:BE:EF:01"},   // neighbour
        {"2001:db8:1::50", FAMILY_IPV6, "02:DE:AD:BE:EF:02"},  // neighbour
        {"198.51.100.1", FAMILY_IPV4, "02:11:22:33:44:55"},    // our own link
        {"2001:db8:1:0::1", FAMILY_IPV6, "02:11:22:33:44:55"}, // compared as bytes
        {"198.51.100.7", FAMILY_IPV4, ""},                     // a second address is not in the table
        {"198.51.100.99", FAMILY_IPV4, ""},                    // nobody
        {"127.0.0.1", FAMILY_IPV4, ""},                        // lo has no MAC
        {"", FAMILY_IPV4, ""},
        {"198.51.100.50", 99, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inspector.mac(c.address, c.family), c.mac) << c.address;
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(inspector.mac("not-an-address", FAMILY_IPV6), "");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Invalid IPv6 address"});
}

// A connection's endpoint reports the hardware address of the link its local address is on;
// each connect asks again, whatever an earlier connection of the same endpoint answered.
TEST_F(IfNetTest, EndpointReportsTheMacOfItsLocalLink) {
    using Engine = qel::Engine;
    Engine::Address listener(&fmk, &log);
    listener.network = {"198.51.100.1"};
    listener.init("198.51.100.1", 0, FAMILY_IPV4, Engine::type_t::SERVER, false);
    ASSERT_NE(listener.fd, -1);
    ASSERT_TRUE(listener.list());
    const struct {
        const char* local; // the address the endpoint binds to
        const char* mac;
    } cases[] = {
        {"198.51.100.1", "02:11:22:33:44:55"},
        {"127.0.0.1", ""},                // lo has no MAC
        {"0.0.0.0", "02:11:22:33:44:55"}, // the kernel chose qa's address
        {"198.51.100.7", ""},             // qa's second address is not in the tables
    };
    Engine::Address address(&fmk, &log);
    for (const auto& c : cases) {
        address.clear();
        address.network = {c.local};
        address.init("198.51.100.1", listener.bound(), FAMILY_IPV4, Engine::type_t::CLIENT, false);
        ASSERT_NE(address.fd, -1) << c.local;
        ASSERT_TRUE(address.connect()) << c.local; // blocking, and the listener's backlog takes it
        EXPECT_EQ(address.mac.text(), c.mac) << c.local;
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(IfNetTest, MacsAndAddressesOfSocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(0x1234);
    inet_pton(AF_INET, "1.2.3.4", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::211:22ff:fe33:4455", &v6.sin6_addr); // modified EUI-64
    const auto* four = reinterpret_cast<const sockaddr*>(&v4);
    const auto* six = reinterpret_cast<const sockaddr*>(&v6);
    EXPECT_EQ(inspector.mac(six, FAMILY_IPV6), "00:11:22:33:44:55");
    EXPECT_EQ(inspector.mac(four, FAMILY_IPV4), "12:34:01:02:03:04");
    EXPECT_EQ(inspector.ip(four, FAMILY_IPV4), "1.2.3.4");
    EXPECT_EQ(inspector.ip(six, FAMILY_IPV6), "2001:db8::211:22ff:fe33:4455");
    EXPECT_EQ(inspector.ip(four, FAMILY_IPV6), ""); // the family must be the address's
    EXPECT_EQ(inspector.mac(static_cast<const sockaddr*>(nullptr), FAMILY_IPV4), "");
    EXPECT_EQ(inspector.ip(static_cast<const sockaddr*>(nullptr), FAMILY_IPV6), "");
}

TEST_F(IfNetTest, DescriptionsAreTheLinksAliases) {
    const struct {
        const char* name;
        const char* description;
    } cases[] = {
        {"qa", "uplink of the test"},
        {"qb", "qb"},           // no alias
        {"nosuch0", "nosuch0"}, // no link
        {"../qa", "../qa"},     // never a path
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inspector.name(c.name), c.description) << c.name;
}

TEST_F(IfNetTest, OutgoingAddressNeedsARoute) {
    EXPECT_EQ(inspector.ip(FAMILY_IPV4), "");
    EXPECT_EQ(inspector.ip(FAMILY_IPV6), "");
    ASSERT_EQ(std::system("ip route add default via 198.51.100.2 dev qa"), 0);
    ASSERT_EQ(std::system("ip -6 route add default via 2001:db8:1::99 dev qa"), 0);
    EXPECT_EQ(inspector.ip(FAMILY_IPV4), "198.51.100.1");
    EXPECT_EQ(inspector.ip(FAMILY_IPV6), "2001:db8:1::1");
    // The probe address is a setting.
    inspector.probe(FAMILY_IPV4, "127.0.0.1");
    EXPECT_EQ(inspector.ip(FAMILY_IPV4), "127.0.0.1");
    EXPECT_EQ(inspector.ip(7), "");
    std::system("ip route del default via 198.51.100.2 dev qa");
    std::system("ip -6 route del default via 2001:db8:1::99 dev qa");
}

} // namespace

int main(int argc, char** argv) {
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
