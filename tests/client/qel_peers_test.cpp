// The request facade against nginx and dnsmasq: several facades in one process, one after the
// other and on two threads at once, and servers over IPv6, by literal and by name, without
// the caller choosing a family. The program runs in a network namespace of its own, so the
// system resolver the facade falls back to asks nobody past this machine.
#include "support/log.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/tls_peers.hpp"

#include "client/qel.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ezo::test::Dnsmasq;
using ezo::test::RecordingLog;
using ezo::test::TempDir;
using ezo::test::Watchdog;
using QEL = qel::client::QEL;
using flag_t = qel::client::Web::flag_t;
using family_t = qel::Scheme::family_t;
using namespace std::chrono_literals;

// One facade on a client core of its own.
struct Client {
    Client(const qel::Framework* fmk, const qel::Log* log) : core(fmk, log), facade(&core, fmk, log), uri(fmk, log) {
        facade.mode({flag_t::NOT_INFO});
        facade.waitTimeDetect(5, 5, 5);
    }
    std::string get(const std::string& url) {
        const std::vector<char> body = facade.GET(uri.parse(url), {});
        return std::string(body.begin(), body.end());
    }
    qel::client::Core core;
    QEL facade;
    qel::URI uri;
};

class FacadePeers : public testing::Test {
protected:
    FacadePeers()
        : sixOnly(ezo::test::freePort()),
          nginx(dir,
                // Both loopbacks on one port, and one port on ::1 alone.
                "server { listen 127.0.0.1:{PORT}; listen [::1]:{PORT}; root " + dir.file("www") +
                    "; location /slow/ { limit_rate 256k; } }\n"
                    "server { listen [::1]:" +
                    std::to_string(sixOnly) + "; root " + dir.file("www") + "; }\n") {
        dir.write("www/index.html", "index\n");
        big.resize(160 * 1024);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        dir.write("www/slow/big.txt", big);
    }

    std::string at(const std::string& host, uint16_t port, const std::string& path = "/index.html") const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    Watchdog watchdog{90s, "facade peers test"};
    qel::Framework fmk;
    RecordingLog log;
    TempDir dir{"facades"};
    uint16_t sixOnly;
    ezo::test::Nginx nginx;
    std::string big;
};

TEST_F(FacadePeers, TwoFacadesOneAfterTheOther) {
    Client first(&fmk, &log);
    Client second(&fmk, &log); // built while the first exists
    const std::string url = at("127.0.0.1", nginx.port());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(first.get(url), "index\n") << round << ::testing::PrintToString(log.texts());
        EXPECT_EQ(second.get(url), "index\n") << round << ::testing::PrintToString(log.texts());
    }
    EXPECT_TRUE(log.texts(qel::Log::flag_t::WARNING).empty()) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(FacadePeers, TwoFacadesOnTwoThreadsAtOnce) {
    constexpr int ROUNDS = 3;
    const std::string url = at("127.0.0.1", nginx.port(), "/slow/big.txt");
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> ready{0};
    const auto rounds = [&](Client& client, std::vector<std::string>& bodies) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int round = 0; round < ROUNDS; ++round) {
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            bodies.push_back(client.get(url));
            --inside;
        }
    };
    // One built here and run there, one built on its own thread.
    Client here(&fmk, &log);
    std::vector<std::string> hereBodies;
    std::vector<std::string> thereBodies;
    std::thread one([&] { rounds(here, hereBodies); });
    std::thread two([&] {
        Client there(&fmk, &log);
        rounds(there, thereBodies);
    });
    one.join();
    two.join();
    ASSERT_EQ(hereBodies.size(), static_cast<size_t>(ROUNDS));
    ASSERT_EQ(thereBodies.size(), static_cast<size_t>(ROUNDS));
    for (int round = 0; round < ROUNDS; ++round) {
        EXPECT_TRUE(hereBodies[round] == big) << round << ": " << hereBodies[round].size() << " bytes";
        EXPECT_TRUE(thereBodies[round] == big) << round << ": " << thereBodies[round].size() << " bytes";
    }
    // Each answer takes over half a second: the two loops ran at the same time.
    EXPECT_EQ(most.load(), 2);
    EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty()) << ::testing::PrintToString(log.texts());
}

// Bodies of an announced length past a megabyte take room of that length, faulted in ahead of
// the bytes, and are handed over whole: every byte in place, in one facade after another.
TEST_F(FacadePeers, LargeBodiesArriveWhole) {
    std::string large(3 * 1024 * 1024 + 4321, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    dir.write("www/large.bin", large);
    for (int round = 0; round < 2; ++round) {
        Client client(&fmk, &log);
        const std::string body = client.get(at("127.0.0.1", nginx.port(), "/large.bin"));
        ASSERT_EQ(body.size(), large.size()) << round;
        EXPECT_TRUE(body == large) << round;
    }
    EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty()) << ::testing::PrintToString(log.texts());
}

TEST_F(FacadePeers, IPv6WithoutCeremony) {
    TempDir names("facade-dns");
    Dnsmasq dns(names, {"--host-record=six.test,::1", "--host-record=both.test,127.0.0.1,::1",
                        "--host-record=four.test,127.0.0.1"});
    const uint16_t port = nginx.port();
    const struct {
        const char* what;
        std::string url;
        family_t family; // NONE: left as built
        const char* body;
        std::string logged; // a line that must be there (a warning when an answer came), or ""
    } cases[] = {
        {"an IPv6 literal", at("[::1]", port), family_t::NONE, "index\n", ""},
        {"a name with only AAAA records", at("six.test", port), family_t::NONE, "index\n", ""},
        {"a name whose IPv4 address refuses", at("both.test", sixOnly), family_t::NONE, "index\n",
         "Connecting to HOST=127.0.0.1, PORT=" + std::to_string(sixOnly) + ": Connection refused"},
        {"a name whose only address refuses", at("four.test", sixOnly), family_t::NONE, "",
         "Connecting to HOST=127.0.0.1, PORT=" + std::to_string(sixOnly) + ": Connection refused"},
        {"IPv6 chosen, an IPv6 literal", at("[::1]", port), family_t::IPV6, "index\n", ""},
        {"IPv4 chosen restricts a literal", at("[::1]", port), family_t::IPV4, "",
         "Server host [::1] is not an IPv4 address"},
        {"IPv6 chosen restricts a literal", at("127.0.0.1", port), family_t::IPV6, "",
         "Server host 127.0.0.1 is not an IPv6 address"},
        {"IPv4 chosen restricts a name", at("six.test", port), family_t::IPV4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Client client(&fmk, &log);
        client.facade.network({}, {dns.server4()}, family_t::IPV4);
        client.facade.network({}, {dns.server6()}, family_t::IPV6);
        if (c.family != family_t::NONE) client.core.family(c.family);
        EXPECT_EQ(client.get(c.url), c.body) << ::testing::PrintToString(log.texts());
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.holds(c.logged, *c.body != '\0' ? qel::Log::flag_t::WARNING : qel::Log::flag_t::CRITICAL))
                << ::testing::PrintToString(log.texts());
        }
        // An answer that came has no failure on its way.
        if (*c.body != '\0') {
            EXPECT_TRUE(log.texts(qel::Log::flag_t::CRITICAL).empty()) << ::testing::PrintToString(log.texts());
        }
        EXPECT_FALSE(log.holds("Invalid IP address")) << ::testing::PrintToString(log.texts());
    }
}

} // namespace

int main(int argc, char** argv) {
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
