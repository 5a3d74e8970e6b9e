#pragma once
// qel::Scheme: the configuration and the connections of one client of the transport: its id
// in the node, whether it reconnects, its timeouts and keep-alive values, and its connection
// records, which it owns (clear() and the destructor delete them). It takes no lock of its
// own: the node and the client core serialise access to it.
//
// qel::Scheme::Broker is one connection: its id (the creation time in nanoseconds, kept
// strictly increasing over the process), the owning scheme's id, the peer's texts, the
// readiness watching in the event base, its timeouts, its buffer sizes, the TLS context and
// the socket endpoint, and a small registry through which readiness reaches the client core
// ("read", "write", "close", each void(uint64_t id)). Its setters take its recursive lock;
// its getters and the readiness handler, which runs on the loop thread, take none.

#include "core/loop/base.hpp"
#include "core/loop/callback.hpp"
#include "core/loop/event.hpp"
#include "core/loop/toggle.hpp"
#include "net/engine.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qel {

class Framework;
class Log;

class Scheme {
public:
    // The socket kind of a node or connection.
    enum class sonet_t : uint8_t {
        NONE = 0,
        TCP = 1,
        UDP = 2,
        TLS = 3,  // TLS over TCP
        DTLS = 4, // DTLS over UDP
        SCTP = 5  // not served on this system
    };
    // The address family of a node or proxy.
    enum class family_t : uint8_t { NONE = 0, IPV4 = 1, IPV6 = 2, UNIX = 3 /* not served */ };
    using mode_t = toggle_t;

    // Seconds; 0 switches a timer off (wait: after each read pass; read: after each write, for
    // the answer; write: of each blocking write; connect: for the connection to stand).
    struct timeouts_t {
        uint16_t wait = 0;
        uint16_t read = 60;
        uint16_t write = 1;
        uint16_t connect = 5;
    };
    using keepAlive_t = Engine::Address::keepAlive_t;

    class Broker {
    public:
        // The readiness events of the record's registry, each with the record's id.
        using ready_event_t = void(uint64_t);
        static constexpr Callback::Event<ready_event_t> READ{"read"};
        static constexpr Callback::Event<ready_event_t> WRITE{"write"};
        static constexpr Callback::Event<ready_event_t> CLOSE{"close"};
        // Shared in with the others; nothing raises it.
        static constexpr Callback::Name TIMEOUT{"timeout"};

        Broker(uint16_t sid, const Framework* fmk, const Log* log);
        ~Broker();
        Broker(const Broker&) = delete;
        Broker& operator=(const Broker&) = delete;

        uint64_t id() const noexcept { return ident; }
        uint16_t sid() const noexcept { return owner; }
        uint32_t port() const noexcept { return peerPort; }
        const std::string& ip() const noexcept { return peerIp; }
        // A MAC set here, else the endpoint's, looked up on first use (it costs a table dump).
        const std::string& mac() const;
        sonet_t sonet() const noexcept { return kind; }

        // Port 0 and empty texts leave the values as they are.
        void port(uint32_t value);
        void ip(const std::string& text);
        void mac(const std::string& text);
        void sonet(sonet_t value);
        // READ, WRITE or CONNECT; the wait timeout is written directly.
        void timeout(uint16_t seconds, Engine::method_t method);

        void base(Base* shared);
        Broker& operator=(Base* shared);
        // Registers the socket in the attached base, nothing watched yet.
        void start();
        void stop();
        // Switches the readiness watching of one direction; enabling also watches CLOSE and
        // sets the socket's timeout of that direction. Nothing without a socket or a base.
        void events(mode_t mode, Engine::method_t method);
        // The handler of the registration: READ, WRITE and CLOSE (after stopping) are raised
        // on the registry with this record's id.
        void callback(uint64_t socket, Base::event_type_t kind);
        // Shares in "read", "write", "close" and "timeout" of a registry that has entries.
        void callback(const Callback& registry);
        // The socket's time-out of one direction (READ or WRITE), set only when it changes.
        void socketTimeout(uint32_t milliseconds, Engine::method_t method);

        // The socket's receive- and send-buffer sizes, read when the connection stands; 0 before.
        int32_t readLimit = 0;
        int32_t sendLimit = 0;
        // The size of the buffer the next read pass takes (what the last passes needed, at most
        // readLimit); the pass gives it back at its end, so an idle connection holds none.
        uint64_t readSize = 0;
        // The buffer a pass left for the next, as an answer was still awaited, and its size.
        std::unique_ptr<char[]> readBuffer;
        uint64_t readBufferSize = 0;
        timeouts_t timeouts;
        Callback registry;
        // The endpoint outlives the context, which closes it.
        Engine::Address address;
        Engine::Context context;

    private:
        // With the lock held: switches one kind of the registration, unless it was asked for
        // that mode last; sets a socket time-out.
        void watch(Base::event_type_t kind, Base::event_mode_t mode);
        void applyTimeout(uint32_t milliseconds, Engine::method_t method);

        uint64_t ident;
        uint16_t owner;
        uint32_t peerPort = 0;
        sonet_t kind = sonet_t::TCP;
        std::string peerIp;
        std::string peerMac;
        // The socket time-outs last set (READ, WRITE); all bits set before the first.
        uint32_t applied[2] = {~uint32_t{0}, ~uint32_t{0}};
        // The modes events() last asked of the registration, by kind: only the record changes
        // them, so asking for one of them again would change nothing. Forgotten when the
        // registration starts or stops.
        Base::Kinds asked;
        Event event;
        Base* shared = nullptr;
        mutable std::recursive_mutex lock;
    };

    Scheme(const Framework* fmk, const Log* log) noexcept : fmk(fmk), log(log) {}
    virtual ~Scheme();
    Scheme(const Scheme&) = delete;
    Scheme& operator=(const Scheme&) = delete;

    // Deletes every connection record.
    virtual void clear();

    // Of one record; the invalid socket (all bits set), 0 or "" for an id it does not hold.
    uint64_t socket(uint64_t bid) const;
    uint32_t port(uint64_t bid) const;
    const std::string& ip(uint64_t bid) const;
    const std::string& mac(uint64_t bid) const;

    uint16_t sid = 0;   // given by the node
    bool alive = false; // reconnect after the connection closed
    timeouts_t timeouts;
    keepAlive_t keepAlive;
    std::map<uint64_t, std::unique_ptr<Broker>> brokers;

protected:
    const Broker* find(uint64_t bid) const;

    const Framework* fmk;
    const Log* log;
};

} // namespace qel
