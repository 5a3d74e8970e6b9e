#pragma once
// qel::Node: what every connection of one client core shares: the transport settings (the
// protocol offered in TLS negotiation, socket kind, address family, send mode, local bind
// addresses, the TLS settings of its one engine, the name resolver), the tables from a scheme
// id to its scheme and from a connection id to its record (neither owned: schemes belong to
// their clients, records to their schemes), and one send queue per connection under two
// budgets: the memory all queues may still take and the bytes one connection may hold.
//
// A send that does not fit queues nothing: "unavailable"(bid, data, size) is raised and the
// caller keeps its bytes. Each erase of written bytes raises "available"(bid, room left), so a
// writer knows when to go on. Both run while the queue locks are held (a handler may send
// again on the same thread). Removing a connection gives its queued bytes back to the budget.
//
// Locks: the node lock (settings, tables, budgets), then the send lock (queues), always in
// that order; both recursive. The node opens no socket: the client core does.
//
// SCTP and Unix sockets are not served here: asking for them logs why and changes nothing.

#include "core/loop/core.hpp"
#include "core/transport/scheme.hpp"
#include "net/engine.hpp"
#include "net/net.hpp"
#include "net/uri.hpp"
#include "sys/buffer.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qel {

class DNS;

class Node : public Core {
public:
    enum class sending_t : uint8_t {
        NONE = 0,
        QUEUED = 1, // always queued, written on the write event
        DIRECT = 2  // written at once, only the rest queued (behind bytes already waiting)
    };

    // The TLS settings of the node's engine.
    struct SSL {
        bool verify = true;
        std::string host; // certificate and key for this host only; empty: for every host
        std::string key;
        std::string cert;
        std::string ca;
        std::string crl;
        std::string capath;
        std::vector<std::string> ciphers;

        bool operator==(const SSL& other) const = default;
    };

    // Events of the send queues: a send that did not fit (bid, data, size), and the room left
    // after each erase (bid, bytes).
    using unavailable_event_t = void(uint64_t, const char*, uint64_t);
    using available_event_t = void(uint64_t, uint64_t);
    static constexpr Callback::Event<unavailable_event_t> UNAVAILABLE{"unavailable"};
    static constexpr Callback::Event<available_event_t> AVAILABLE{"available"};

    static constexpr uint64_t MEMORY_BUDGET = 2'147'483'647;
    static constexpr uint64_t BROKER_LIMIT = 1'048'575;
    // A socket buffer of an empty bandwidth text.
    static constexpr int32_t DEFAULT_SOCKET_BUFFER = 32768;

    Node(const Framework* fmk, const Log* log);
    ~Node() override;

    // Takes "unavailable" and "available" beside the core's own events.
    void callback(const Callback& registry) override;

    // >>> settings: setters take the node lock, getters none
    Engine::proto_t proto() const noexcept { return protocol; }
    // The engine with the node's TLS settings, for a TLS session that runs off its sockets.
    const Engine& tls() const noexcept { return engine; }
    void proto(Engine::proto_t value);
    Node& operator=(Engine::proto_t value);
    explicit operator Engine::proto_t() const noexcept { return protocol; }
    // The protocol agreed on a connection (HTTP/1.1 without TLS); NONE for an unknown id.
    Engine::proto_t proto(uint64_t bid);

    Scheme::sonet_t sonet() const noexcept { return kind; }
    void sonet(Scheme::sonet_t value);
    Node& operator=(Scheme::sonet_t value);
    explicit operator Scheme::sonet_t() const noexcept { return kind; }

    // IPv4 until set. Set to IPV4 or IPV6 it restricts every server address to that family;
    // NONE (and never setting it) leaves the family to the address: a literal's own, and for a
    // name its IPv4 address first, then its IPv6 one.
    Scheme::family_t family() const noexcept { return addressFamily; }
    void family(Scheme::family_t value);
    Node& operator=(Scheme::family_t value);
    explicit operator Scheme::family_t() const noexcept { return addressFamily; }

    // Unix sockets are refused: both log why.
    void sockname(const std::string& name);
    void sockpath(const std::string& path);

    sending_t sending() const noexcept { return sendMode; }
    void sending(sending_t value);

    uint64_t memoryAvailableSize() const;
    void memoryAvailableSize(uint64_t bytes);
    uint64_t brokerAvailableSize() const;
    void brokerAvailableSize(uint64_t bytes);
    // The bytes queued on a connection now.
    uint64_t brokerQueuedSize(uint64_t bid) const;
    // What a send on a connection may still queue now, under its limit and the memory budget.
    uint64_t brokerRoom(uint64_t bid) const;

    void ssl(const SSL& settings);
    Node& operator=(const SSL& settings);
    void resolver(DNS* dns);
    Node& operator=(DNS& dns);
    // Stores the family and socket kind and appends the bind addresses: literals as they are,
    // names through the resolver (IPv4 and IPv6 families only).
    void network(const std::vector<std::string>& addresses, Scheme::family_t family, Scheme::sonet_t sonet);

    // >>> tables
    // The smallest free id (0 for a null scheme), written into the scheme.
    uint16_t scheme(Scheme* scheme);
    bool has(uint16_t sid) const;
    bool has(uint64_t bid) const;
    // The scheme id of a connection; 0 for an unknown id.
    uint16_t sid(uint64_t bid) const;
    // Null for an unknown id.
    Scheme::Broker* broker(uint64_t bid) const;

    // >>> per connection: nothing, or false, for an unknown id
    // Reads the socket's buffer sizes into the record: the most a read buffer grows to, and
    // the most one write takes.
    void initBuffer(uint64_t bid);
    // Socket buffers from bandwidth texts ("16Mbps"; empty: 32768 bytes), then initBuffer().
    virtual void bandwidth(uint64_t bid, const std::string& read, const std::string& write);
    bool cork(uint64_t bid, Engine::mode_t mode);
    bool nodelay(uint64_t bid, Engine::mode_t mode);
    void events(uint64_t bid, Scheme::mode_t mode, Engine::method_t method);

    // >>> send queue
    // Queues the bytes; false (with "unavailable" when they do not fit) otherwise.
    virtual bool send(const char* data, uint64_t size, uint64_t bid);
    // Drops written bytes from the front of the queue.
    void erase(uint64_t bid, uint64_t bytes);
    // The length of the next whole datagram to write, or 0.
    uint64_t datagram(uint64_t bid);

protected:
    // The client core drops connections and schemes; these forget them with their queues.
    void remove();
    void remove(uint16_t sid);
    void remove(uint64_t bid);
    // Forgets the queue of a connection and gives its bytes back; both locks held.
    void dropQueue(uint64_t bid);
    // Queues the rest of a send whose start the socket took already: past the connection's
    // limit (the next sends wait for it to drain), within the memory budget.
    bool sendRest(const char* data, uint64_t size, uint64_t bid);
    // Whether a send of `size` could always be kept whole, whatever the socket takes of it.
    bool fitsBudget(uint64_t size) const;
    bool enqueue(const char* data, uint64_t size, uint64_t bid, bool pastLimit);
    // Logs the refusal of a platform feature.
    void refuse(const char* what) const;
    // The core's registry, on which the node and the client core raise their events (the
    // name `events` is the per-connection switch here).
    Callback& registry() noexcept { return Core::events; }
    const Callback& registry() const noexcept { return Core::events; }

    mutable std::recursive_mutex nodeLock;
    mutable std::recursive_mutex sendLock;
    Net net;
    URI uri;
    Engine engine;
    sending_t sendMode = sending_t::DIRECT;
    Engine::proto_t protocol = Engine::proto_t::RAW;
    Scheme::sonet_t kind = Scheme::sonet_t::TCP;
    Scheme::family_t addressFamily = Scheme::family_t::IPV4;
    bool familyChosen = false; // addressFamily was set to IPV4 or IPV6
    std::string socketName;
    std::string socketPath = "/tmp";
    std::vector<std::string> networks{"0.0.0.0", "[::]"};
    uint64_t memoryBudget = MEMORY_BUDGET;
    uint64_t brokerLimit = BROKER_LIMIT;
    std::set<uint64_t> closing;
    std::map<uint64_t, uint64_t> queued;
    std::map<uint16_t, Scheme*> schemes;
    std::map<uint64_t, Scheme::Broker*> brokers;
    std::map<uint64_t, std::unique_ptr<Buffer>> buffers;
    std::map<uint64_t, std::deque<uint64_t>> datagrams;
    DNS* dns = nullptr;
};

} // namespace qel
