#pragma once
// qel::DNS: the library's own name resolver.
//
// resolve() turns a host name into one address text. It asks, in this order: the cache (which
// also holds the hosts-file entries and a per-domain blacklist of addresses), the
// QEL_DNS_IPV4_NAME / QEL_DNS_IPV6_NAME environment overrides, its own name servers over UDP
// (one query worker per family, one server after the other), and last the system resolver.
// An address literal comes back unchanged. search() does reverse lookups; encode() and
// decode() convert internationalised names.
//
// Any thread may call it. One resolution runs at a time: a resolve() started while another
// runs (or while the server lists change) answers "" at once, it never queues. cancel() from
// another thread ends a running query at once. The cache, blacklist and hosts operations run
// beside a resolution. Failures are logged and answer "", an empty list or false.
//
// Families are FAMILY_IPV4 and FAMILY_IPV6 (sys/platform/inet.hpp); any other answers empty.
// The framework is required; the logger may be null.
//
//     qel::DNS dns(&fmk, &log);
//     dns.replace(FAMILY_IPV4, {"127.0.0.1:5353"});
//     std::string ip = dns.resolve(FAMILY_IPV4, "example.test");   // "" when nothing answers
//
// The default name servers of a family are a setting (defaults()), read at construction from
// the machine's /etc/resolv.conf (two per family at most); they are installed whenever a
// lookup finds the family's list empty, and again by clear().

#include "core/loop/holder.hpp"
#include "net/engine/socket.hpp"
#include "net/net.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/sockets.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel {

class Framework;
class Log;

class DNS {
public:
    // The kind of guarded operation in progress (see the status guard in core/loop/holder.hpp).
    enum class status_t : uint8_t {
        NONE = 0,
        CLEAR = 1,
        FLUSH = 2,
        RESOLVE = 3,
        SERVER = 4,
        SERVERS = 5,
        REPLACE = 6,
        NETWORK = 7
    };

    // A name server; Words is 1 for IPv4, 4 for IPv6. The worker sends to the port's low 16 bits.
    template <size_t Words> struct Server {
        uint32_t port = 53;
        std::array<uint32_t, Words> ip{}; // network order
    };

    // One cached address of a domain. It expires when create is not 0 and more than ttl
    // seconds have passed since; records leave only when a lookup finds them expired or
    // a clearing operation removes them.
    template <size_t Words> struct Cache {
        uint32_t ttl = 0;
        uint64_t create = 0;    // seconds since 1970 when stored; 0: never expires
        bool localhost = false; // from a hosts file
        bool forbidden = false; // blacklisted for its domain
        std::array<uint32_t, Words> ip{};
    };

    // The message area of one exchange (65,536 bytes) and the address-text area the answers
    // are written through (65 bytes), allocated once per resolver.
    class Buffer {
    public:
        enum class type_t : uint8_t { NONE = 0, IP = 1, DATA = 2 };
        static constexpr size_t DATA_SIZE = 65536;
        static constexpr size_t IP_SIZE = 65;

        Buffer();
        // The start of the area; null for another type.
        uint8_t* get(type_t type) noexcept;
        // Zero-fills the area (the address-text area over its family's size).
        void clear(type_t type, int32_t family) noexcept;
        // 22 or 65 for the address-text area by family, 65,536 for the message area, else 0.
        size_t size(type_t type, int32_t family) const noexcept;

    private:
        std::unique_ptr<uint8_t[]> area;
    };

    // One resource record of an answer.
    struct Item {
        uint32_t ttl = 0;
        uint32_t type = 0;               // 1, 2, 5, 12 or 28 when interpreted, else 0
        std::string data;                // A/AAAA: the address bytes; NS/CNAME/PTR: the dotted target
        std::vector<std::string> name;   // owner labels
        std::vector<std::string> target; // NS/CNAME/PTR target labels
    };

    // Sends one question over UDP to the name servers of one family, one after the other,
    // and reads the answer, on the caller's thread. Owned by the resolver, one per family.
    class Worker {
    public:
        Worker(const Framework* fmk, const Log* log, DNS* owner, int32_t family);
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        // An address (kind 1) or a name (kind 2) for the ASCII domain, or "".
        std::string request(const std::string& domain);
        // One exchange with the server whose endpoint request() set; `server` names it in messages.
        std::string send(const std::string& domain, const std::string& local, const std::string& server);
        // The local address to send from: one of the bind list at random, else the wildcard.
        std::string host() const;
        // Ends a running exchange: the receive wakes at once. The caller holds the owner's mutex.
        void cancel();
        void close();

        // 1: address lookup (A or AAAA by family), 2: reverse lookup (PTR).
        void kind(uint8_t value) noexcept { queryKind = value; }
        // The PTR targets of the last answer.
        const std::vector<std::string>& names() const noexcept { return reverse; }
        // Appends a local bind address (the caller holds the owner's mutex).
        void bind(const std::string& address) { binds.push_back(address); }
        // Reads one datagram as the exchange for the domain would, without a socket: the id is
        // the datagram's own and its source the loopback server. The checks, the record walk and
        // the choice of the answer run as for a received one (the fuzz harness's way in).
        std::string replay(const std::string& domain, const uint8_t* message, size_t size);

        // >>> the wire form of names
        // Length-prefixed labels without the final zero byte; "" for an invalid name.
        std::string split(const std::string& name) const;
        // Decodes a possibly compressed name at `position` and moves past it; false for an
        // invalid name (pointers may only go backwards: at most 128 of them, 255 bytes in all).
        static bool extract(const uint8_t* message, size_t size, size_t& position, std::vector<std::string>& labels);
        // Uncompressed labels from the start of the data.
        static std::vector<std::string> items(const uint8_t* data, size_t size);
        std::string join(const uint8_t* data, size_t size) const;

    private:
        enum class reply_t : uint8_t { NONE = 0, IGNORED = 1, ACCEPTED = 2 };

        // Names compare by this key: each label's length byte, then its bytes in ASCII lower case.
        static std::string key(const std::vector<std::string>& labels);
        uint16_t questionType() const noexcept;
        // Writes the query into the message area; its length.
        size_t query(const std::string& wire);
        // Whether a datagram answers the query; `position` moves past its question.
        reply_t check(const uint8_t* message, size_t size, const platform::SocketAddress& source,
                      const std::string& question, size_t& position) const;
        // Reads every record after the question, keeping the answer section; false when malformed.
        bool records(const uint8_t* message, size_t size, size_t position);
        // An accepted datagram: its refusal, or the answer its records give.
        std::string accepted(const std::string& domain, const std::string& server, const std::string& question,
                             const uint8_t* message, size_t size, size_t position);
        // Picks the answer among the records that belong to the question.
        std::string answer(const std::string& domain, const std::string& question);
        std::string receive(const std::string& domain, const std::string& server, const std::string& question);
        void failure(int code, const std::string& server, const std::string& domain) const;

        uint64_t socket; // the exchange's socket, set and read under the owner's mutex
        std::atomic<bool> active{false};
        int32_t family;
        uint8_t queryKind = 1;
        uint16_t id = 0;
        std::vector<std::string> reverse;
        platform::SocketAddress local;  // the address bound, port 0
        platform::SocketAddress remote; // the server of the exchange
        int32_t length = 0;             // of either socket address
        Socket options;
        std::vector<std::string> binds;
        std::vector<Item> answers; // the answer section of the last datagram
        DNS* owner;
        const Framework* fmk;
        const Log* log;
    };

    DNS(const Framework* fmk, const Log* log);
    ~DNS();
    DNS(const DNS&) = delete;
    DNS& operator=(const DNS&) = delete;

    // >>> configuration
    // Seconds a server has to answer (0 counts as 1).
    void timeout(uint8_t seconds);
    // Prefix of the environment overrides; empty switches them off.
    void prefix(const std::string& text);
    // The servers installed when the family's list is found empty (texts as server() takes them).
    void defaults(int32_t family, const std::vector<std::string>& list);
    void cancel(int32_t family);
    // Empties the caches (blacklist included), cancels both workers and reinstalls the default
    // servers; false when another operation runs.
    bool clear();

    // >>> resolution
    std::string resolve(int32_t family, const std::string& domain);
    // IPv6 first, then IPv4.
    std::string resolve(const std::string& domain);
    // The system resolver's answer (one of its addresses at random).
    std::string host(int32_t family, const std::string& name);
    std::string host(const std::string& name);
    // The names of an address: the cache's domains, else a PTR query.
    std::vector<std::string> search(int32_t family, const std::string& address);
    std::vector<std::string> search(const std::string& address);
    // IDN to ASCII and back; ASCII names pass unchanged, names starting or ending with "-" give "".
    std::string encode(const std::string& domain) const;
    std::string decode(const std::string& domain) const;

    // >>> name servers: "1.2.3.4", "1.2.3.4:5353", "::1", "[::1]", "[::1]:5353" or a name
    void server(int32_t family, const std::string& text);
    // The family from the address kind; names are ignored.
    void server(const std::string& text);
    void servers(int32_t family, const std::vector<std::string>& list);
    void servers(const std::vector<std::string>& list);
    // Replaces the family's list; an empty list restores the defaults.
    void replace(int32_t family, const std::vector<std::string>& list);
    void replace(const std::vector<std::string>& list);
    // One server of the family at random (IPv6 without brackets).
    std::string server(int32_t family);
    void shuffle(int32_t family);
    // Local addresses the queries of a family are sent from; names are resolved first.
    void network(int32_t family, const std::vector<std::string>& list);
    void network(const std::vector<std::string>& list);

    // >>> cache, hosts and blacklist (domains compare in lower case)
    std::string cache(int32_t family, const std::string& domain);
    // A ttl of 0 stores nothing; an address already cached for the domain stays as it is.
    void setToCache(int32_t family, const std::string& domain, const std::string& ip, uint32_t ttl,
                    bool localhost = false);
    void setToCache(const std::string& domain, const std::string& ip, uint32_t ttl, bool localhost = false);
    // Removes the unforbidden records whose hosts mark equals `localhost`.
    void clearCache(int32_t family, bool localhost = false);
    void clearCache(bool localhost = false);
    // Removes the domain's unforbidden records.
    void clearCache(int32_t family, const std::string& domain);
    void clearCache(const std::string& domain);
    // A literal would otherwise pick the hosts-mark forms above.
    void clearCache(int32_t family, const char* domain) { clearCache(family, std::string(domain)); }
    void clearCache(const char* domain) { clearCache(std::string(domain)); }
    // Empties both caches, blacklist and hosts entries included; false when refused.
    bool flush();
    // Replaces the hosts-file entries with the file's ("ADDRESS NAME..." lines, "#" comments).
    void hosts(const std::string& fileName);

    void setToBlackList(int32_t family, const std::string& domain, const std::string& ip);
    void setToBlackList(const std::string& domain, const std::string& ip);
    void delInBlackList(int32_t family, const std::string& domain, const std::string& ip);
    void delInBlackList(const std::string& domain, const std::string& ip);
    void clearBlackList(int32_t family, const std::string& domain);
    void clearBlackList(const std::string& domain);
    bool isInBlackList(int32_t family, const std::string& domain, const std::string& ip);
    bool isInBlackList(const std::string& domain, const std::string& ip);

private:
    friend struct DNSProbe; // white-box tests of the lists, records and rotation set
    using Guard = Holder<status_t>;

    template <size_t Words> struct Family {
        int32_t family;
        std::vector<std::string> defaults;
        std::vector<Server<Words>> servers;
        std::unordered_multimap<std::string, Cache<Words>> cache;
    };

    // Runs visit(family data) for IPv4 or IPv6; false for any other family.
    template <typename Visit> bool visit(int32_t family, Visit&& visit) {
        if (family == platform::FAMILY_IPV4) return visit(v4), true;
        if (family == platform::FAMILY_IPV6) return visit(v6), true;
        return false;
    }

    Worker* worker(int32_t family) noexcept;
    // The family of an address literal, or 0.
    int32_t familyOf(const std::string& text) const;
    // One value of the random device; false when it fails.
    bool random(uint32_t& value);
    // An index below count chosen uniformly (0 when the device fails).
    size_t pick(size_t count);
    uint8_t seconds();
    // getaddrinfo without the status guard.
    std::string lookup(int32_t family, const std::string& name);
    // The environment override of a domain; false when none is set.
    bool override(int32_t family, const std::string& domain, std::string& value);
    // The server endpoints of the family, as a worker walks them.
    std::vector<platform::SocketAddress> endpoints(int32_t family);
    // The address of a server text, its port cut off into `port`; "" when it has none.
    std::string hostName(int32_t family, const std::string& text, std::string& port);
    // Installs the family's default servers when its list is empty.
    void installDefaults(int32_t family);
    // Remembers an answer handed out among several; false when it already was.
    bool handOut(const std::string& value);
    void handBack(const std::string& value);
    // ASCII lower case: domains compare so.
    static std::string lower(const std::string& text);
    // The name servers of /etc/resolv.conf become the defaults.
    void readDefaults();

    Net net;
    uint8_t wait = 5;
    std::string envPrefix = "QEL";
    Buffer buffer;
    mutable std::recursive_mutex mutex;
    std::mutex deviceLock;
    std::unique_ptr<std::random_device> device;
    Guard::Stack statuses;
    std::unordered_set<std::string> handed;
    Family<1> v4{platform::FAMILY_IPV4, {}, {}, {}};
    Family<4> v6{platform::FAMILY_IPV6, {}, {}, {}};
    const Framework* fmk;
    const Log* log;
    // Last: they close their sockets under the mutex above while they go.
    std::unique_ptr<Worker> worker4;
    std::unique_ptr<Worker> worker6;
};

} // namespace qel
