// The resolver against a scripted name server (for the datagrams a real one will not send) and
// against dnsmasq, all inside a private network namespace.
#include "net/dns.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "../support/log.hpp"
#include "../support/netns.hpp"
#include "../support/peers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel {

// Reaches the server lists, the cache records and the rotation set.
struct DNSProbe {
    // A copy of the fields the tests look at, so they can be read after the lock is released.
    struct Record {
        uint32_t ttl;
        uint64_t create;
        bool localhost;
        bool forbidden;
    };

    // "address|port" in list order.
    static std::vector<std::string> servers(DNS& dns, int32_t family) {
        std::vector<std::string> out;
        // Each probe function takes the resolver's own mutex, so a test may look while other
        // threads use the cache.
        std::lock_guard lock(dns.mutex);
        dns.visit(family, [&](auto& data) {
            // Order matters to callers: the server tests expect an added entry at index 1, behind
            // the seeded one.
            for (const auto& entry : data.servers)
                out.push_back(platform::toText(family, reinterpret_cast<const uint8_t*>(entry.ip.data())) + "|" +
                              std::to_string(entry.port));
        });
        return out;
    }
    static std::vector<Record> records(DNS& dns, int32_t family, const std::string& domain) {
        std::vector<Record> out;
        std::lock_guard lock(dns.mutex);
        dns.visit(family, [&](auto& data) {
            // A domain can have several records, one per address. The name is looked up exactly as
            // given, so tests pass it in lower case; an unknown name gives an empty range and an
            // empty result.
            auto [at, end] = data.cache.equal_range(domain);
            for (; at != end; ++at)
                out.push_back({at->second.ttl, at->second.create, at->second.localhost, at->second.forbidden});
        });
        return out;
    }
    // Moves every record of the domain `seconds` into the past.
    static void age(DNS& dns, int32_t family, const std::string& domain, uint64_t seconds) {
        std::lock_guard lock(dns.mutex);
        dns.visit(family, [&](auto& data) {
            auto [at, end] = data.cache.equal_range(domain);
            // `create` is unsigned: use this on records with a real creation time. A blacklist
            // record has 0 there, and subtracting from it would wrap to a huge number.
            for (; at != end; ++at) at->second.create -= seconds;
        });
    }
    static std::set<std::string> handed(DNS& dns) {
        std::lock_guard lock(dns.mutex);
        // Copied into an ordered set, so a test can compare the contents without knowing the order
        // of the original.
        return {dns.handed.begin(), dns.handed.end()};
    }
};

} // namespace qel

namespace {

using namespace std::chrono_literals;
using qel::DNS;
using qel::DNSProbe;
using qel::platform::FAMILY_IPV4;
using qel::platform::FAMILY_IPV6;
using steady = std::chrono::steady_clock;

// >>> DNS messages, built by hand

std::string u16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
// High half first, as DNS messages are big-endian: 300 is 0x12C and becomes the bytes 00 00 01 2C.
std::string u32(uint32_t value) { return u16(static_cast<uint16_t>(value >> 16)) + u16(static_cast<uint16_t>(value)); }

// "a.b" -> "\1a\1b\0"
std::string wire(const std::string& dotted) {
    std::string out;
    size_t start = 0;
    while (start <= dotted.size()) {
        // With no further dot the label runs to the end of the text. `start` then becomes size +
        // 1, which ends the loop.
        const size_t dot = std::min(dotted.find('.', start), dotted.size());
        // The length goes in front as a single byte. "example.test" gives 7, example, 4, test: 13
        // bytes, and 14 with the closing zero.
        out += static_cast<char>(dot - start) + dotted.substr(start, dot - start);
        start = dot + 1;
    }
    // Added as a char: a zero byte written as a string literal would add nothing.
    return out + '\0';
}

std::string address(int family, const std::string& text) {
    char bytes[16] = {};
    EXPECT_EQ(inet_pton(family, text.c_str(), bytes), 1) << text;
    return std::string(bytes, family == AF_INET ? 4 : 16);
}

constexpr uint16_t A = 1, CNAME = 5, PTR = 12, MX = 15, TXT = 16, AAAA = 28;
// The two top bits of 0xC0 mark a pointer, the rest is the offset 12, where the question starts
// right after the fixed header.
const std::string QUESTION = "\xC0\x0C"; // a pointer to the question's name

// The length field is taken from the data, so it is right by construction. A test that needs a
// wrong length has to put the record together by hand.
std::string record(const std::string& owner, uint16_t type, uint32_t ttl, const std::string& data, uint16_t klass = 1) {
    return owner + u16(type) + u16(klass) + u32(ttl) + u16(static_cast<uint16_t>(data.size())) + data;
}
// The TTL is 0 by default, which keeps the answer out of the cache: the next resolve() asks the
// fake server again.
std::string recordA(const std::string& owner, const std::string& ip, uint32_t ttl = 0) {
    return record(owner, A, ttl, address(AF_INET, ip));
}

// The answer to a query: its id and question, QR and RA set, the records in the answer section.
std::string reply(const std::string& query, const std::vector<std::string>& answers, uint8_t rcode = 0) {
    // 0x81 sets QR and repeats the query's RD bit; the next byte is RA with the code in its low
    // four bits. Then come the counts: one question, the answers, two zeros. The question is
    // copied from offset 12 with its letter case, so the query must be at least 12 bytes long.
    std::string out = query.substr(0, 2) + "\x81" + static_cast<char>(0x80 | rcode) + u16(1) +
                      u16(static_cast<uint16_t>(answers.size())) + u16(0) + u16(0) + query.substr(12);
    // Records are appended as they are. Pointers inside them count from the start of the message,
    // not from the record.
    for (const auto& answer : answers) out += answer;
    return out;
}

// >>> a scripted name server

struct Reply {
    std::string bytes;
    bool otherPort = false; // sent from another socket of the same address
};
using Script = std::function<std::vector<Reply>(const std::string& query)>;

// A name server thread on 127.0.0.1 or ::1 with a port from the kernel: it records every
// query and sends back what the script makes of it (nothing, for a silent server).
class FakeServer {
public:
    // Binds both sockets to port 0, reads back the port the kernel chose for the first, and starts
    // the thread last, when each member it uses is set. Throws if a socket cannot be made or
    // bound.
    explicit FakeServer(Script script, const std::string& host = "127.0.0.1") : script(std::move(script)), host(host) {
        sockaddr_storage ss;
        socklen_t len;
        ezo::test::fillAddress(host, 0, ss, len);
        fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Bound with the same address and port 0, so it gets a different port. Answers sent from
        // it come from the right host but the wrong source.
        other = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || other < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::bind(other, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            throw ezo::test::PeerError("fake name server cannot bind " + host);
        // getsockname reads the buffer size from here and writes the address length back, so it
        // has to be reset to the full size first.
        len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread = std::thread([this] { run(); });
    }
    // The order counts: raise the flag, join, then close. Closing first would leave run() polling
    // a descriptor number that the process may already have reused.
    ~FakeServer() {
        stop = true;
        thread.join();
        ::close(fd);
        ::close(other);
    }

    std::string server() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    std::vector<std::string> queries() const {
        // Returns a copy taken under the lock, because the server thread may be appending at the
        // same time.
        std::lock_guard lock(mutex);
        return received;
    }
    // Waits (bounded) until a query has come.
    bool waitQuery(std::chrono::milliseconds limit = 5s) const {
        const auto end = steady::now() + limit;
        // Looks again every 5 ms; after the limit it gives up with false, so a resolver that sends
        // nothing fails the test and does not hang it.
        while (queries().empty()) {
            if (steady::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    void run() {
        while (!stop) {
            pollfd wait{fd, POLLIN, 0};
            // The 20 ms limit bounds how long the destructor waits for the flag to be noticed. A
            // timeout and a poll error both go back to the loop condition.
            if (::poll(&wait, 1, 20) <= 0) continue;
            // 64 KiB is more than the largest UDP payload, so no query is cut.
            char data[65536];
            sockaddr_storage from{};
            // Set anew for each datagram: recvfrom overwrites it with the sender's address length,
            // which sendto then uses.
            socklen_t len = sizeof from;
            const ssize_t size = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (size < 0) continue;
            const std::string query(data, static_cast<size_t>(size));
            {
                // The query is recorded before it is answered. When resolve() has returned with an
                // answer, queries() already holds the question, so tests can count without
                // waiting.
                std::lock_guard lock(mutex);
                received.push_back(query);
            }
            // The script runs on this thread and outside the lock. What it captures by reference
            // must outlive the server. Replies go out in the order listed, which lets a test put a
            // stray datagram ahead of the true answer.
            for (const auto& answer : script(query))
                ::sendto(answer.otherPort ? other : fd, answer.bytes.data(), answer.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Script script;
    std::string host;
    int fd = -1;
    int other = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    // Guards `received`, the one container both threads touch; mutable so that queries() can be
    // const.
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::thread thread;
};

Script answering(std::function<std::vector<std::string>(const std::string&)> records, uint8_t rcode = 0) {
    // Captured by value, because the script lives on in the server after this call has returned.
    // It makes one reply per query, sent from the proper port.
    return [records, rcode](const std::string& query) {
        return std::vector<Reply>{{reply(query, records(query), rcode)}};
    };
}
Script silent() {
    // No reply at all, so the resolver has to wait until its window ends or it is cancelled.
    return [](const std::string&) { return std::vector<Reply>{}; };
}

// >>> the fixture: a framework, a logger that keeps its lines, one resolver

class DnsTest : public testing::Test {
protected:
    // A window of one second instead of the default keeps tests short where no usable answer
    // comes.
    DnsTest() : log(&fmk), dns(std::make_unique<DNS>(&fmk, &log)) { dns->timeout(1); }

    // Looks in the lines kept since the last log.clear(), so tests with several rows clear the log
    // before each of them.
    bool logged(const std::string& text) const { return log.holds(text); }
    std::string allLines() const {
        std::string out;
        for (const auto& line : log.texts()) out += line + "\n";
        return out;
    }

    // Declared in order of dependence: the log points to the framework and the resolver to both,
    // so the resolver is destroyed first.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    std::unique_ptr<DNS> dns;
};

// >>> the query and the datagrams accepted

TEST_F(DnsTest, QueriesAreStandardQuestionsOfTheFamilysType) {
    const struct {
        int32_t family;
        const char* host;
        const char* domain;
        std::string answer;
        uint16_t type;
    } cases[] = {
        {FAMILY_IPV4, "127.0.0.1", "example.test", recordA(QUESTION, "192.0.2.1"), A},
        {FAMILY_IPV6, "::1", "example.test", record(QUESTION, AAAA, 0, address(AF_INET6, "2001:db8::1")), AAAA},
    };
    for (const auto& c : cases) {
        const std::string answer = c.answer;
        FakeServer fake(answering([answer](const std::string&) { return std::vector<std::string>{answer}; }), c.host);
        // Leaves the fake as the only server of the family, so the query count below is the
        // resolver's whole traffic.
        dns->replace(c.family, {fake.server()});
        EXPECT_NE(dns->resolve(c.family, c.domain), "") << c.domain;
        const auto queries = fake.queries();
        ASSERT_EQ(queries.size(), 1u);
        // 12-byte header after the random id, then the question: 30 bytes in all.
        EXPECT_EQ(queries[0].size(), 30u);
        // After the id: flags 01 00, which is RD alone, one question and three zero counts. The
        // explicit length of 10 keeps the zero bytes of the literal. Then the name, the type and
        // class 1.
        EXPECT_EQ(queries[0].substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                                            wire("example.test") + u16(c.type) + u16(1));
    }
}

TEST_F(DnsTest, OnlyTheServersAnswerToThisQuestionIsAccepted) {
    // Each stray datagram carries 10.0.0.66; the server's true answer (192.0.2.1) follows it.
    const struct {
        const char* what;
        // Changes the finished reply in place, by offset: id at 0, flags at 2, QDCOUNT at 4, the
        // length byte 7 at 12, "example" at 13 to 19, "test" at 21 to 24, type at 26, class at 28.
        // These hold for example.test only.
        std::function<void(std::string&)> spoil;
        bool otherPort;
    } cases[] = {
        {"the question in other letter case",
         [](std::string& b) {
             // Gives "ExamPle.test". DNS names compare without regard to letter case, so this is
             // the one row whose first datagram must be taken.
             b[13] = 'E';
             b[17] = 'P';
         },
         false},
        {"another id", [](std::string& b) { b[0] = static_cast<char>(b[0] ^ 0x5A); }, false},
        {"no QR bit", [](std::string& b) { b[2] = static_cast<char>(b[2] & 0x7F); }, false},
        {"another port", [](std::string&) {}, true},
        {"QDCOUNT 0 and RCODE 0", [](std::string& b) { b[5] = 0; }, false},
        {"another question type", [](std::string& b) { b[27] = AAAA; }, false},
        {"another question name", [](std::string& b) { b[14] = 'y'; }, false},
        {"shorter than a header", [](std::string& b) { b.resize(11); }, false},
    };
    for (const auto& c : cases) {
        FakeServer fake([&](const std::string& query) {
            std::string stray = reply(query, {recordA(QUESTION, "10.0.0.66")});
            c.spoil(stray);
            return std::vector<Reply>{{stray, c.otherPort}, {reply(query, {recordA(QUESTION, "192.0.2.1")})}};
        });
        dns->replace(FAMILY_IPV4, {fake.server()});
        // Read from the row's text, so rewording that row also changes what is expected of it.
        const bool accepted = std::string(c.what).find("letter case") != std::string::npos;
        EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), accepted ? "10.0.0.66" : "192.0.2.1") << c.what;
    }
}

TEST_F(DnsTest, ErrorCodesEndTheExchangeWithTheirWarning) {
    const struct {
        uint8_t rcode;
        // False sends the bare header: a server may report an error without repeating the
        // question.
        bool question;
        const char* warning; // "" for none
    } cases[] = {
        {3, false, "Domain name example.test referenced in the query for nameserver 127.0.0.1 does not exist"},
        {1, true, "DNS query format error to nameserver 127.0.0.1 for domain example.test"},
        {2, true, "DNS server failure 127.0.0.1 for domain example.test"},
        {4, true, "DNS server is not implemented at 127.0.0.1 for domain example.test"},
        {5, true, "DNS request is refused to nameserver 127.0.0.1 for domain example.test"},
        {9, true, ""},
    };
    for (const auto& c : cases) {
        FakeServer fake([&](const std::string& query) {
            // The reply carries a usable address in spite of the code, so an empty result shows
            // that the code decides and the record is not read.
            std::string out = reply(query, {recordA(QUESTION, "192.0.2.1")}, c.rcode);
            // Id and flags are kept and the four counts are zero: 4 + 8 = 12 bytes.
            if (!c.question) out = out.substr(0, 4) + u16(0) + u16(0) + u16(0) + u16(0); // header alone
            return std::vector<Reply>{{out}};
        });
        dns->replace(FAMILY_IPV4, {fake.server()});
        log.clear();
        EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "") << int(c.rcode);
        if (*c.warning != '\0') {
            EXPECT_TRUE(logged(c.warning)) << allLines();
        }
        // One query per row: an error code ends the exchange, with no second try at the same
        // server.
        EXPECT_EQ(fake.queries().size(), 1u);
    }
}

TEST_F(DnsTest, MalformedAnswersAreRefusedWhole) {
    // The message offset where the answer section starts: header + "\7example\4test\0" + type + class.
    constexpr size_t base = 12 + 14 + 4;
    // A TXT record holding `count` pointers, each to the one before, the first to the question;
    // then an A record whose owner is a pointer to the last of them.
    auto pointerChain = [](size_t count) {
        std::string chain = QUESTION;
        // The answers start at 30, and owner 2, type 2, class 2, TTL 4 and length 2 make 12 more,
        // so the first pointer lies at 42.
        const size_t start = base + 12; // past the TXT record's owner, type, class, ttl and length
        for (size_t i = 1; i < count; ++i) {
            const size_t previous = start + 2 * (i - 1);
            // A pointer holds 14 bits of offset, the upper six in the first byte. Offset 294, or
            // 0x126, becomes C1 26. The low byte is wrapped in a string so that a zero would count
            // too.
            chain += static_cast<char>(0xC0 | previous >> 8) + std::string(1, static_cast<char>(previous & 0xFF));
        }
        const size_t last = start + 2 * (count - 1);
        // The owner is one more pointer on top of the chain. With a count of 127 it points at 42 +
        // 252 = 294, and reading the name follows 1 + 127 = 128 pointers, the last leading to the
        // question.
        const std::string owner = {static_cast<char>(0xC0 | last >> 8), static_cast<char>(last & 0xFF)};
        return std::vector<std::string>{record(QUESTION, TXT, 0, chain), recordA(owner, "192.0.2.1")};
    };
    // A CNAME from the question to a name of `lastLabel` + 3 x 63 bytes in front of the question's.
    auto longName = [](size_t lastLabel) {
        std::string name;
        // 0x3F is 63, the longest label, so the three labels take 3 * 64 = 192 bytes.
        for (int i = 0; i < 3; ++i) name += '\x3F' + std::string(63, 'a');
        name += static_cast<char>(lastLabel) + std::string(lastLabel, 'b');
        // The pointer brings in "example.test", 13 bytes with its length bytes. For a last label
        // of 49 that is 192 + 50 + 13 = 255, the closing zero not counted; 50 makes it 256.
        const std::string target = name + QUESTION;
        return std::vector<std::string>{record(QUESTION, CNAME, 0, target), recordA(target, "192.0.2.1")};
    };
    // The answers start at offset 30, so the owner C0 1E points at itself and C0 20 at the type
    // field just behind it. The last two rows put a record that must be skipped ahead of a good
    // one. The class 3 record has two bytes of data, which as an A record would be malformed, so
    // its class has to be looked at before its length.
    const struct {
        const char* what;
        int32_t family;
        std::vector<std::string> answers;
        bool malformed;
    } cases[] = {
        {"an A record of 5 bytes", FAMILY_IPV4, {record(QUESTION, A, 0, "12345")}, true},
        {"an AAAA record of 4 bytes", FAMILY_IPV6, {record(QUESTION, AAAA, 0, "1234")}, true},
        {"an owner pointing at itself",
         FAMILY_IPV4,
         {record(std::string("\xC0") + static_cast<char>(base), A, 0, address(AF_INET, "192.0.2.1"))},
         true},
        {"an owner pointing forward",
         FAMILY_IPV4,
         {record(std::string("\xC0") + static_cast<char>(base + 2), A, 0, address(AF_INET, "192.0.2.1"))},
         true},
        {"a label byte of 64", FAMILY_IPV4, {record("\x40", A, 0, address(AF_INET, "192.0.2.1"))}, true},
        {"record data past the datagram", FAMILY_IPV4, {QUESTION + u16(A) + u16(1) + u32(0) + u16(8) + "1234"}, true},
        {"a record header cut short", FAMILY_IPV4, {QUESTION + u16(A) + u16(1)}, true},
        {"a CNAME target running past its data",
         FAMILY_IPV4,
         {record(QUESTION, CNAME, 0,
                 "\x05"
                 "abc")},
         true},
        {"128 pointers in a name", FAMILY_IPV4, pointerChain(127), false},
        {"129 pointers in a name", FAMILY_IPV4, pointerChain(128), true},
        {"a name of 255 bytes", FAMILY_IPV4, longName(49), false},
        {"a name of 256 bytes", FAMILY_IPV4, longName(50), true},
        {"an MX record is skipped",
         FAMILY_IPV4,
         {record(QUESTION, MX, 0, u16(10) + QUESTION), recordA(QUESTION, "192.0.2.1")},
         false},
        {"a record of class 3 is skipped",
         FAMILY_IPV4,
         {record(QUESTION, A, 0, "xx", 3), recordA(QUESTION, "192.0.2.1")},
         false},
    };
    for (const auto& c : cases) {
        const auto answers = c.answers;
        FakeServer fake(answering([answers](const std::string&) { return answers; }),
                        c.family == FAMILY_IPV4 ? "127.0.0.1" : "::1");
        dns->replace(c.family, {fake.server()});
        // Cleared per row, or the warning of an earlier row would count for this one.
        log.clear();
        const std::string found = dns->resolve(c.family, "example.test");
        const std::string server = c.family == FAMILY_IPV4 ? "127.0.0.1" : "::1";
        // Checked both ways: the warning must appear for a malformed answer and must be absent for
        // the valid rows at the limit.
        EXPECT_EQ(logged("Malformed DNS response from nameserver " + server + " for domain example.test"), c.malformed)
            << c.what << "\n"
            << allLines();
        EXPECT_EQ(found, c.malformed ? "" : "192.0.2.1") << c.what;
    }
}

TEST_F(DnsTest, CnameChainsReachTheirAddressWithinSixteenPasses) {
    const struct {
        size_t links;
        bool reversed;
        bool reached;
    } cases[] = {
        {1, false, true},
        {16, true, true},
        {17, true, false},
        {17, false, true}, // in chain order every link is followed in the first pass
    };
    for (const auto& c : cases) {
        auto chain = [c](const std::string&) {
            std::vector<std::string> records;
            for (size_t i = 0; i < c.links; ++i) {
                // The first link starts at the question's name, the later ones at c1.test, c2.test
                // and so on. Two links give question to c1.test to c2.test, with the address at
                // c2.test.
                const std::string from = i == 0 ? QUESTION : wire("c" + std::to_string(i) + ".test");
                records.push_back(record(from, CNAME, 0, wire("c" + std::to_string(i + 1) + ".test")));
            }
            // Reversed, the link needed next always stands before the one just followed, so a pass
            // over the records gains one link. 16 links take 16 passes, and 17 would need one too
            // many.
            if (c.reversed) std::reverse(records.begin(), records.end());
            // Added after the reversal, so the address stands last in both orders and can be found
            // in the same pass as the final link.
            records.push_back(recordA(wire("c" + std::to_string(c.links) + ".test"), "192.0.2.7"));
            return records;
        };
        FakeServer fake(answering(chain));
        dns->replace(FAMILY_IPV4, {fake.server()});
        EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), c.reached ? "192.0.2.7" : "") << c.links;
    }
}

TEST_F(DnsTest, TimesToLiveDecideCachingCappedAtADay) {
    const struct {
        uint32_t ttl;
        bool cached;
        // TTL expected in the record: two days, 172800 s, are cut to 86400.
        uint32_t kept;
    } cases[] = {{0, false, 0}, {300, true, 300}, {172800, true, 86400}};
    for (const auto& c : cases) {
        FakeServer fake(answering(
            [&](const std::string&) { return std::vector<std::string>{recordA(QUESTION, "192.0.2.1", c.ttl)}; }));
        dns->replace(FAMILY_IPV4, {fake.server()});
        // Drops the record of the row before; otherwise the 172800 row would be answered from the
        // record made with 300 and never reach its server.
        dns->flush();
        // Asked in mixed case and found below in lower case: the cache key does not keep the
        // caller's spelling.
        EXPECT_EQ(dns->resolve(FAMILY_IPV4, "Example.Test"), "192.0.2.1");
        const auto records = DNSProbe::records(*dns, FAMILY_IPV4, "example.test");
        ASSERT_EQ(records.size(), c.cached ? 1u : 0u) << c.ttl;
        if (c.cached) {
            EXPECT_EQ(records[0].ttl, c.kept);
        }
        // A cached answer is served without asking again.
        EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.1");
        // With TTL 0 both calls ask, which makes two queries. Otherwise the second is served from
        // the cache and the count stays at one.
        EXPECT_EQ(fake.queries().size(), c.cached ? 1u : 2u) << c.ttl;
    }
}

TEST_F(DnsTest, SeveralAddressesAreHandedOutInTurn) {
    FakeServer fake(answering([](const std::string&) {
        return std::vector<std::string>{recordA(QUESTION, "192.0.2.1"), recordA(QUESTION, "192.0.2.2")};
    }));
    dns->replace(FAMILY_IPV4, {fake.server()});
    std::vector<std::string> answers;
    // The records have TTL 0, so each round brings both addresses afresh and the rotation alone
    // decides which is returned.
    for (int i = 0; i < 3; ++i) answers.push_back(dns->resolve(FAMILY_IPV4, "example.test"));
    EXPECT_EQ(answers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1"}));
    // After .1 and .2 both had been handed out the round began again, so following the third
    // answer the set holds .1 alone.
    EXPECT_EQ(DNSProbe::handed(*dns), (std::set<std::string>{"192.0.2.1"}));
}

TEST_F(DnsTest, BlacklistedAddressesAreSkippedButNeverAll) {
    FakeServer fake(answering([](const std::string&) {
        return std::vector<std::string>{recordA(QUESTION, "192.0.2.1"), recordA(QUESTION, "192.0.2.2")};
    }));
    dns->replace(FAMILY_IPV4, {fake.server()});
    // Marked before the first lookup: a blacklist entry needs no earlier answer for the domain.
    dns->setToBlackList(FAMILY_IPV4, "example.test", "192.0.2.1");
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.2");
    // Asked twice, because the rotation would otherwise turn to the other address on the second
    // call.
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.2");
    // All forbidden: the last one is let through again.
    dns->setToBlackList("example.test", "192.0.2.2");
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.2");
    // Letting the address through also takes its mark away. Only .2 is freed; .1 stays forbidden,
    // and the domain matches in another letter case.
    EXPECT_FALSE(dns->isInBlackList(FAMILY_IPV4, "example.test", "192.0.2.2"));
    EXPECT_TRUE(dns->isInBlackList(FAMILY_IPV4, "EXAMPLE.test", "192.0.2.1"));
}

TEST_F(DnsTest, EnvironmentOverridesSendNothing) {
    FakeServer fake(
        answering([](const std::string&) { return std::vector<std::string>{recordA(QUESTION, "192.0.2.1")}; }));
    dns->replace({fake.server()});
    ::setenv("QEL_DNS_IPV4_EXAMPLE_TEST", "192.0.2.99", 1);
    ::setenv("MY_DNS_IPV6_EXAMPLE_TEST", "2001:db8::99", 1);
    // The variable's name is made of the prefix, the family and the domain in capitals with an
    // underscore for the dot. QEL is the prefix in force before prefix() is called.
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.99");
    dns->prefix("MY");
    EXPECT_EQ(dns->resolve(FAMILY_IPV6, "Example.Test"), "2001:db8::99");
    EXPECT_TRUE(fake.queries().empty());
    // Without a prefix the variables are not read.
    dns->prefix("");
    // The QEL variable is still set here, so the server's address shows that the empty prefix
    // turned the lookup off.
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.1");
    EXPECT_EQ(fake.queries().size(), 1u);
    ::unsetenv("QEL_DNS_IPV4_EXAMPLE_TEST");
    ::unsetenv("MY_DNS_IPV6_EXAMPLE_TEST");
}

TEST_F(DnsTest, TextsThatAreNoDomainNeverReachTheServers) {
    FakeServer fake(
        answering([](const std::string&) { return std::vector<std::string>{recordA(QUESTION, "192.0.2.1")}; }));
    dns->replace({fake.server()});
    // Gives the name without a dot something to be found in the cache; it has no entry at the fake
    // server.
    dns->setToCache(FAMILY_IPV4, "intranet", "192.0.2.40", 60);
    const struct {
        int32_t family;
        std::string text;
        const char* answer;
    } cases[] = {
        {FAMILY_IPV6, "192.0.2.5", "192.0.2.5"}, // a literal comes back as given
        {FAMILY_IPV4, "[::1]:443", "[::1]:443"},
        {FAMILY_IPV4, "intranet", "192.0.2.40"},   // no dot: the cache, then the system
        {FAMILY_IPV4, "http://example.test/", ""}, // URL, path and MAC texts: nothing
        {FAMILY_IPV4, "/etc/hosts", ""},
        {FAMILY_IPV4, "00:11:22:33:44:55", ""},
        {FAMILY_IPV4, "-example.test", ""},   // not encodable: the system only
        {FAMILY_IPV4, "a..example.test", ""}, // an empty label is no name
        {FAMILY_IPV4,
         (std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd') +
          ".test"),
         ""}, // 254 characters
    };
    for (const auto& c : cases) EXPECT_EQ(dns->resolve(c.family, c.text), c.answer) << c.text;
    // One check after all rows: whatever path a text took, no datagram was sent for it.
    EXPECT_TRUE(fake.queries().empty());
    EXPECT_TRUE(logged("Invalid domain name for the DNS request [DOMAIN=a..example.test]")) << allLines();
}

// >>> concurrency

TEST_F(DnsTest, BusyResolverRefusesAtOnceAndCancelEndsTheWait) {
    FakeServer fake(silent());
    dns->timeout(5);
    dns->replace(FAMILY_IPV4, {fake.server()});
    // A value resolve() would not return here, so the later check for an empty text shows that the
    // call ended and assigned its result.
    std::string answer = "unset";
    const auto start = steady::now();
    std::thread running([&] { answer = dns->resolve(FAMILY_IPV4, "example.test"); });
    // The query's arrival proves that the other thread is inside its resolution. Calling sooner
    // could let the main thread get the turn.
    ASSERT_TRUE(fake.waitQuery());
    // One resolution at a time: the others answer empty without waiting.
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "other.test"), "");
    EXPECT_EQ(dns->host(FAMILY_IPV4, "localhost"), "");
    EXPECT_TRUE(dns->search(FAMILY_IPV4, "192.0.2.1").empty());
    // False reports that nothing was cleared, since the resolution in progress holds the turn.
    EXPECT_FALSE(dns->flush());
    EXPECT_FALSE(dns->clear());
    // The cache runs beside it.
    dns->setToCache(FAMILY_IPV4, "beside.test", "192.0.2.3", 60);
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "beside.test"), "192.0.2.3");
    // Ends the wait of the running thread, whose server will never answer.
    dns->cancel(FAMILY_IPV4);
    // Joined before `answer` is read, as the other thread writes it.
    running.join();
    EXPECT_EQ(answer, "");
    // Half of the 5 s window: long enough for a slow machine, too short for a wait that ran its
    // course.
    EXPECT_LT(steady::now() - start, 2500ms); // the window was 5 s
    // The calls refused above sent nothing, so the first question is still the only one.
    EXPECT_EQ(fake.queries().size(), 1u);
}

TEST_F(DnsTest, AClosedServerPortIsPassedAtOnce) {
    // Another address: the list keeps one entry per address.
    const uint16_t closed = ezo::test::freePort("127.0.0.2", SOCK_DGRAM);
    FakeServer fake(
        answering([](const std::string&) { return std::vector<std::string>{recordA(QUESTION, "192.0.2.1")}; }));
    dns->timeout(5);
    dns->replace(FAMILY_IPV4, {"127.0.0.2:" + std::to_string(closed), fake.server()});
    // If the second entry had been dropped the closed port might not be tried, and the test would
    // pass without showing anything.
    ASSERT_EQ(DNSProbe::servers(*dns, FAMILY_IPV4).size(), 2u);
    const auto start = steady::now();
    // The list is shuffled before each request: a few rounds meet both orders.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.1");
    EXPECT_LT(steady::now() - start, 2500ms);
}

TEST_F(DnsTest, TheSystemResolverHoldsUpNoCacheCall) {
    // A silent server where this namespace's resolv.conf points: getaddrinfo waits its 1 s.
    std::atomic<bool> done{false};
    // Port 53 is ours alone in this namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len;
    ezo::test::fillAddress("127.0.0.1", 53, ss, len);
    // Bound but never read: queries pile up unanswered, and the system resolver waits for its own
    // timeout.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    std::thread looking([&] {
        dns->host(FAMILY_IPV4, "slow.example");
        done = true;
    });
    pollfd wait{fd, POLLIN, 0};
    // Waits for the query, so the cache calls below surely run while getaddrinfo is waiting.
    ASSERT_EQ(::poll(&wait, 1, 5000), 1); // the system resolver is asking
    dns->setToCache(FAMILY_IPV4, "beside.test", "192.0.2.3", 60);
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "beside.test"), "192.0.2.3");
    dns->cancel(FAMILY_IPV4);
    // The lookup is still open, so the cache calls and cancel() returned without waiting for it,
    // and cancel() did not cut it short.
    EXPECT_FALSE(done);
    // Joined before the socket is closed and before `done` and the resolver go away, because the
    // thread uses both.
    looking.join();
    ::close(fd);
}

// >>> servers

TEST_F(DnsTest, ServerTextsAreReadOrRefusedWhole) {
    const struct {
        int32_t family;
        const char* text;
        // In the form of DNSProbe::servers, "address|port". No port gives 53, and a port that is
        // not a number is kept as 0.
        const char* stored; // "" when refused
    } cases[] = {
        {FAMILY_IPV4, "192.0.2.1", "192.0.2.1|53"},
        {FAMILY_IPV4, "192.0.2.2:5353", "192.0.2.2|5353"},
        {FAMILY_IPV4, "192.0.2.3:dns", "192.0.2.3|0"},
        {FAMILY_IPV4, "localhost:5300", "127.0.0.1|5300"}, // a name: the system resolver
        {FAMILY_IPV6, "[2001:db8::1]:54", "2001:db8::1|54"},
        {FAMILY_IPV6, "[2001:db8::2]", "2001:db8::2|53"},
        {FAMILY_IPV6, "2001:db8::3", "2001:db8::3|53"},
        {FAMILY_IPV4, "999.1.1.1", ""},
        {FAMILY_IPV4, "2001:db8::4", ""},
        {FAMILY_IPV6, "[2001:db8::5", ""},
        {FAMILY_IPV6, "192.0.2.6", ""},
        {FAMILY_IPV4, "/etc/hosts", ""},
    };
    for (const auto& c : cases) {
        // Seeds the list with one entry, so an accepted text shows up as the second and a refused
        // one leaves the count at one.
        dns->replace(c.family, {"192.0.2.250"});
        // For an IPv6 row the line above passes an address of the other family; this one gives the
        // IPv6 list its proper seed.
        dns->replace(FAMILY_IPV6, {"[2001:db8::250]"});
        log.clear();
        dns->server(c.family, c.text);
        auto list = DNSProbe::servers(*dns, c.family);
        const bool refused = *c.stored == '\0';
        ASSERT_EQ(list.size(), refused ? 1u : 2u) << c.text;
        if (!refused) {
            EXPECT_EQ(list[1], c.stored);
        }
        // The message must come exactly when the text is refused, and it quotes the text as it was
        // passed.
        EXPECT_EQ(logged(std::string("DNS IPv") + (c.family == FAMILY_IPV6 ? "6" : "4") + " server " + c.text +
                         " does not add"),
                  refused)
            << c.text << "\n"
            << allLines();
    }
    // The same address with another port is not added again.
    dns->replace(FAMILY_IPV4, {"192.0.2.1", "192.0.2.1:5353"});
    // The list is keyed by address alone: the first entry stays with port 53 and the second is
    // dropped.
    EXPECT_EQ(DNSProbe::servers(*dns, FAMILY_IPV4), (std::vector<std::string>{"192.0.2.1|53"}));
}

TEST_F(DnsTest, ReplaceAndClearRestoreTheDefaults) {
    dns->defaults(FAMILY_IPV4, {"127.0.0.2", "127.0.0.3:5353"});
    dns->defaults(FAMILY_IPV6, {"[::2]"});
    // Only an IPv4 address is given, and the checks below show that the IPv6 list falls back to
    // its defaults instead of staying empty.
    dns->replace({"127.0.0.9"});
    EXPECT_EQ(DNSProbe::servers(*dns, FAMILY_IPV4), (std::vector<std::string>{"127.0.0.9|53"}));
    EXPECT_EQ(DNSProbe::servers(*dns, FAMILY_IPV6), (std::vector<std::string>{"::2|53"}));
    EXPECT_EQ(dns->server(FAMILY_IPV6), "::2");
    dns->setToBlackList("example.test", "192.0.2.1");
    EXPECT_TRUE(dns->clear());
    EXPECT_EQ(DNSProbe::servers(*dns, FAMILY_IPV4), (std::vector<std::string>{"127.0.0.2|53", "127.0.0.3|5353"}));
    EXPECT_EQ(DNSProbe::servers(*dns, FAMILY_IPV6), (std::vector<std::string>{"::2|53"}));
    // clear() removes more than servers: the blacklist entry set just before is gone too.
    EXPECT_FALSE(dns->isInBlackList("example.test", "192.0.2.1"));
}

TEST_F(DnsTest, DefaultsComeFromTheMachinesResolverConfiguration) {
    // This namespace's resolv.conf names 127.0.0.1 alone.
    EXPECT_EQ(dns->server(FAMILY_IPV4), "127.0.0.1");
    // No IPv6 server is configured, so the result is an empty text and not an address of the other
    // family.
    EXPECT_EQ(dns->server(FAMILY_IPV6), "");
}

TEST_F(DnsTest, BindAddressesMustBeAddressesOfTheirFamily) {
    // One usable address among two refused ones: ::1 is of the wrong family and the brackets are
    // not accepted.
    dns->network(FAMILY_IPV4, {"127.0.0.1", "::1", "[127.0.0.1]"});
    dns->network({"::1", "localhost", "/dev/null"});
    EXPECT_TRUE(logged("Passed ::1 address is not legitimate"));
    EXPECT_TRUE(logged("Passed [127.0.0.1] address is not legitimate"));
    FakeServer fake(
        answering([](const std::string&) { return std::vector<std::string>{recordA(QUESTION, "192.0.2.1")}; }));
    dns->replace(FAMILY_IPV4, {fake.server()});
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "example.test"), "192.0.2.1");
}

// >>> cache, blacklist and hosts

TEST_F(DnsTest, CacheRecordsExpireAndBlacklistRecordsDoNot) {
    dns->setToCache(FAMILY_IPV4, "Timed.Test", "192.0.2.10", 10);
    dns->setToCache(FAMILY_IPV4, "timed.test", "192.0.2.10", 99);  // already there: unchanged
    dns->setToCache(FAMILY_IPV4, "timed.test", "2001:db8::1", 99); // not of the family: nothing
    dns->setToCache("timed.test", "192.0.2.11:80", 99);            // not an address: nothing
    // One record after four calls: the repeat, the wrong family and the text with a port added
    // none.
    ASSERT_EQ(DNSProbe::records(*dns, FAMILY_IPV4, "timed.test").size(), 1u);
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "TIMED.test"), "192.0.2.10");
    // One second past the TTL of 10. Had the repeated call changed the TTL to 99, the record would
    // still be served.
    DNSProbe::age(*dns, FAMILY_IPV4, "timed.test", 11);
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "timed.test"), "");
    // The lookup that found the record expired also removed it.
    EXPECT_TRUE(DNSProbe::records(*dns, FAMILY_IPV4, "timed.test").empty());

    dns->setToBlackList(FAMILY_IPV6, "listed.test", "2001:db8::7");
    EXPECT_TRUE(dns->isInBlackList("listed.test", "2001:db8::7"));
    // A forbidden address is held as a record but not handed out.
    EXPECT_EQ(dns->cache(FAMILY_IPV6, "listed.test"), "");
    dns->delInBlackList("listed.test", "2001:db8::7");
    EXPECT_EQ(dns->cache(FAMILY_IPV6, "listed.test"), "2001:db8::7");
    // After the mark is lifted the record serves as an ordinary one. Its creation time of 0 stands
    // for no expiry.
    EXPECT_EQ(DNSProbe::records(*dns, FAMILY_IPV6, "listed.test")[0].create, 0u); // never expires
}

TEST_F(DnsTest, ClearingKeepsWhatItIsNotAskedToRemove) {
    auto fill = [&] {
        // Starts each row from an empty cache, so what an earlier row left behind does not show.
        dns->flush();
        dns->setToCache(FAMILY_IPV4, "a.test", "192.0.2.1", 60);       // resolved
        dns->setToCache(FAMILY_IPV4, "a.test", "192.0.2.2", 60, true); // hosts file
        dns->setToBlackList(FAMILY_IPV4, "a.test", "192.0.2.3");       // forbidden
    };
    auto left = [&] {
        std::set<std::string> out;
        // A set of kinds, not a count: two records of the same kind show as one. Forbidden is
        // tested first and wins over the hosts flag.
        for (const auto& r : DNSProbe::records(*dns, FAMILY_IPV4, "a.test"))
            out.insert(r.forbidden ? "forbidden" : r.localhost ? "hosts" : "resolved");
        return out;
    };
    const struct {
        const char* what;
        std::function<void()> clear;
        std::set<std::string> kept;
    } cases[] = {
        {"resolved answers", [&] { dns->clearCache(false); }, {"hosts", "forbidden"}},
        {"hosts entries", [&] { dns->clearCache(FAMILY_IPV4, true); }, {"resolved", "forbidden"}},
        {"the domain", [&] { dns->clearCache("a.test"); }, {"forbidden"}},
        {"the domain's marks", [&] { dns->clearBlackList("a.test"); }, {"resolved", "hosts"}},
        {"everything", [&] { dns->flush(); }, {}},
    };
    for (const auto& c : cases) {
        // The three steps of a row: fill with one record of each kind, run the clearing call,
        // compare what is left.
        fill();
        c.clear();
        EXPECT_EQ(left(), c.kept) << c.what;
    }
}

TEST_F(DnsTest, EveryCachedAddressOfADomainComesUp) {
    for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) dns->setToCache(FAMILY_IPV4, "three.test", ip, 60);
    std::set<std::string> seen;
    // The order of the picks is not fixed, so it draws until all three were seen; 200 tries make a
    // miss by bad luck practically impossible if each address is equally likely.
    for (int i = 0; i < 200 && seen.size() < 3; ++i) seen.insert(dns->cache(FAMILY_IPV4, "three.test"));
    EXPECT_EQ(seen, (std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    // Reverse lookups find the cached names first.
    EXPECT_EQ(dns->search("192.0.2.2"), (std::vector<std::string>{"three.test"}));
}

TEST_F(DnsTest, HostsFilesReplaceTheirEntries) {
    ezo::test::TempDir dir("hosts");
    // The good lines mix spaces, a tab, capitals, a trailing comment and a CR LF ending. The rest
    // are an address without a name, a name in the place of the address, a bracketed address and a
    // lone word.
    const std::string first = dir.write("first", "192.0.2.1 one.test One\n"
                                                 "# a comment line\n"
                                                 "192.0.2.2\tTwo.test # a trailing comment\r\n"
                                                 "2001:db8::3 three.test\n"
                                                 "192.0.2.9\n"
                                                 "four.test 192.0.2.4\n"
                                                 "[::1] bracketed.test\n"
                                                 "x\n");
    const std::string second = dir.write("second", "192.0.2.5 five.test\n");
    // Set before the files are loaded, to show below that replacing the hosts entries leaves
    // forbidden records alone.
    dns->setToBlackList(FAMILY_IPV4, "one.test", "192.0.2.66");
    dns->hosts(first);
    const struct {
        int32_t family;
        const char* name;
        const char* answer;
    } loaded[] = {
        {FAMILY_IPV4, "one.test", "192.0.2.1"}, {FAMILY_IPV4, "one", "192.0.2.1"},
        {FAMILY_IPV4, "two.test", "192.0.2.2"}, {FAMILY_IPV6, "three.test", "2001:db8::3"},
        {FAMILY_IPV4, "four.test", ""},         {FAMILY_IPV6, "bracketed.test", ""},
    };
    for (const auto& c : loaded) EXPECT_EQ(dns->cache(c.family, c.name), c.answer) << c.name;
    EXPECT_TRUE(logged("Hosts in entry 192.0.2.9 not found")) << allLines();
    EXPECT_TRUE(logged("Entry provided [four.test] is not an IP-address"));
    EXPECT_TRUE(logged("Entry provided [[::1]] is not an IP-address"));
    const auto records = DNSProbe::records(*dns, FAMILY_IPV4, "one.test");
    // The domain has two records by now, the forbidden one and the one from the file; the flag
    // marks only the latter.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.localhost; }), 1);

    dns->hosts(second);
    // Loading the second file dropped the entries of the first, so the files do not add up across
    // calls.
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "one.test"), "");
    EXPECT_EQ(dns->cache(FAMILY_IPV4, "five.test"), "192.0.2.5");
    EXPECT_TRUE(dns->isInBlackList(FAMILY_IPV4, "one.test", "192.0.2.66"));
    // Hosts entries answer resolve() with no server asked.
    EXPECT_EQ(dns->resolve(FAMILY_IPV4, "five.test"), "192.0.2.5");

    log.clear();
    dns->hosts(dir.file("missing"));
    dns->hosts("");
    // The comparison is with the whole log: the missing file and the empty name together leave
    // exactly one line.
    EXPECT_EQ(allLines(), "Hosts file address is not passed\n");
}

// >>> names

TEST_F(DnsTest, InternationalNamesConvertBothWays) {
    const struct {
        const char* text;
        // Empty when the text is refused. Capital umlauts are folded to small ones before
        // encoding, and a bracketed address passes unchanged.
        const char* ascii;
    } cases[] = {
        {"bücher.example", "xn--bcher-kva.example"},
        {"ÄÖÜ.test", "xn--4ca0bs.test"},
        {"plain.example", "plain.example"},
        {"[::1]", "[::1]"},
        {"-start.test", ""},
        {"end.test-", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dns->encode(c.text), c.ascii) << c.text;
    EXPECT_EQ(dns->decode("xn--bcher-kva.example"), "bücher.example");
    EXPECT_EQ(dns->decode("plain.example"), "plain.example");
    // The byte FF never occurs in UTF-8, so the conversion fails: the result is empty and the
    // failure is logged.
    EXPECT_EQ(dns->encode("a\xff.test"), "");
    EXPECT_TRUE(logged("IDN encode failed")) << allLines();
}

TEST_F(DnsTest, WireNamesAreLengthPrefixedLabels) {
    // `size` letters with a dot every 60 characters.
    auto dotted = [](size_t size) {
        std::string text(size, 'a');
        // For 251 the dots fall at 60, 120, 180 and 240, which leaves labels of 60, 59, 59, 59 and
        // 10 letters, each below the limit of 63. So only the total length is tested.
        for (size_t at = 60; at < size; at += 60) text[at] = '.';
        return text;
    };
    // Built directly, since split() and join() need no server and no running resolution.
    DNS::Worker worker(&fmk, &log, dns.get(), FAMILY_IPV4);
    const struct {
        std::string name;
        std::string wire; // "" when refused
    } cases[] = {
        {"example.test", "\x07"
                         "example\x04test"},
        {"Example.Test.", "\x07"
                          "Example\x04Test"},
        {".", ""},
        {"", ""},
        {"a..b", ""},
        {std::string(63, 'a') + ".b", '\x3F' + std::string(63, 'a') +
                                          "\x01"
                                          "b"},
        {std::string(64, 'a') + ".b", ""},
        {dotted(251) + ".b", "253 chars"},
        {dotted(252) + ".b", ""},
    };
    for (const auto& c : cases) {
        const std::string got = worker.split(c.name);
        // A marker, not a wire name: for this row only the size is compared. 251 + 2 = 253
        // characters become 254 bytes, as length bytes take the place of the dots and one more
        // stands in front; split() adds no closing zero.
        if (c.wire == "253 chars") {
            EXPECT_EQ(got.size(), 254u) << c.name;
        } else {
            EXPECT_EQ(got, c.wire) << c.name;
        }
    }
    // The literals are split after the length bytes, because a hex escape would swallow a
    // following letter such as a or d.
    const std::string labels = "\x03"
                               "abc\x02"
                               "de";
    EXPECT_EQ(worker.join(reinterpret_cast<const uint8_t*>(labels.data()), labels.size()), "abc.de");
    // The length byte promises five letters where two follow. The result is empty, with no partial
    // label.
    EXPECT_TRUE(DNS::Worker::items(reinterpret_cast<const uint8_t*>("\x05"
                                                                    "ab"),
                                   3)
                    .empty()); // runs past
}

// >>> against dnsmasq

class DnsmasqTest : public DnsTest {
protected:
    // Declared before the server, which is given it, so the directory is removed only after
    // dnsmasq has been stopped.
    ezo::test::TempDir dir{"dnsmasq"};
    ezo::test::Dnsmasq server{dir,
                              {"--host-record=a.test,192.0.2.7,2001:db8::7", "--host-record=v4.test,192.0.2.8",
                               "--cname=alias.test,a.test", "--address=/wild.test/192.0.2.9"}};
};

TEST_F(DnsmasqTest, AnswersComeFromARealServer) {
    // One call with a server of each family; each goes to the list of its own family.
    dns->replace({server.server4(), server.server6()});
    const struct {
        int32_t family;
        const char* name;
        const char* answer;
    } cases[] = {
        {FAMILY_IPV4, "a.test", "192.0.2.7"},        {FAMILY_IPV6, "A.Test", "2001:db8::7"},
        {FAMILY_IPV4, "alias.test", "192.0.2.7"},    {FAMILY_IPV6, "alias.test", "2001:db8::7"},
        {FAMILY_IPV4, "any.wild.test", "192.0.2.9"}, {FAMILY_IPV4, "missing.test", ""},
    };
    // The aliases go through a CNAME to a.test, any.wild.test matches the rule for the whole
    // wild.test domain, and the missing name gives an empty text.
    for (const auto& c : cases) EXPECT_EQ(dns->resolve(c.family, c.name), c.answer) << c.name;
    EXPECT_TRUE(logged("Domain name missing.test referenced in the query for nameserver 127.0.0.1 does not exist"))
        << allLines();
    // IPv6 first when it exists.
    EXPECT_EQ(dns->resolve("a.test"), "2001:db8::7");
    // This name has no IPv6 address, so the call without a family goes on to IPv4.
    EXPECT_EQ(dns->resolve("v4.test"), "192.0.2.8");
    // Reverse lookups by PTR.
    EXPECT_EQ(dns->search("192.0.2.8"), (std::vector<std::string>{"v4.test"}));
    // The name behind the address is the host record's own; its alias is not listed.
    EXPECT_EQ(dns->search(FAMILY_IPV6, "2001:db8::7"), (std::vector<std::string>{"a.test"}));
}

} // namespace

int main(int argc, char** argv) {
    // Comes before any test opens a socket: binding port 53 and the servers read from resolv.conf
    // depend on the private namespace.
    ezo::test::enterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
