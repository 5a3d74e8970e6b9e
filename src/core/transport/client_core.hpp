#pragma once
// qel::client::Core: the client side of the transport. Client layers register their schemes
// (scheme()), subscribe to its events (callback()) and drive it; the core resolves each
// scheme's peer, opens TCP, UDP, TLS or DTLS connections, tunnels through a proxy and turns the
// tunnel to the target (switchProxy), reads, writes and queues, runs the connection timers, and
// closes, removes, resets and reconnects. Its events, on the core's registry (the constants
// below; the node's and the core's own come beside them):
//
//   OPEN "open"(sid)                   once per scheme when the core starts: answer with open()
//   CONNECT / CONNECT_PROXY "connect" / "connectProxy"(bid, sid)
//                                      the connection to the server / proxy stands
//   DISCONNECT "disconnect"(bid, sid)  every dropped connection; bid 0 when an attempt failed
//                                      before its connection existed (every failed attempt ends so)
//   READ / READ_PROXY "read" / "readProxy"(data, size, bid, sid)
//                                      each chunk read; valid during the call, also after the
//                                      handler closed the connection or stopped the core
//   READ_END "readEnd"(bid, sid)       a readiness pass's reads are over and the connection
//                                      stands: what its handlers held back may go out now
//   WRITE / WRITE_PROXY "write" / "writeProxy"(data, size, bid, sid)
//                                      each successful direct write
//   SSL_EVENT "ssl"(url, bid, sid) -> bool
//                                      whether a connection to that server is encrypted; an
//                                      "https" target always is
//   ERROR "error"(flag, kind, text)    each failure, with the flag of its log line
//
// Threads: everything but the send queues runs on the loop thread, the one that runs start().
// send(), the direct write, open, close, remove, reset, switchProxy, waitMessage and
// waitTimeDetect called from another thread are handed to the loop thread through the base's
// upstream (send and write queue the bytes at once and answer for the queue), so OpenSSL
// objects, the poll set and the tables are touched by one thread only. Handlers run on the
// loop thread and may call back into the core.
//
//   qel::client::Core core(&dns, &fmk, &log);
//   core.sonet(qel::Scheme::sonet_t::TLS);
//   client.attach(core);   // a client layer: core.scheme(&its scheme), core.callback(its events)
//   core.start();          // runs the loop until stop()
//
// Connection timers use the steady clock: a connection keeps one timer armed and moves its
// deadline, so a write or a read never creates or cancels a timer of the loop.

#include "core/transport/client_scheme.hpp"
#include "core/loop/event.hpp"
#include "core/transport/node.hpp"
#include "core/loop/timer.hpp"
#include "net/engine/socket.hpp"
#include "sys/log.hpp"
#include "sys/platform/report.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace qel {

class DNS;

namespace client {

class Core : public Node {
public:
    // The rule of the direct write.
    enum class transfer_t : uint8_t {
        SYNC = 0, // a socket that takes nothing at once is waited for, at most the write timeout
        ASYNC = 1 // never waits
    };
    // The kind of an "error" event.
    enum class error_t : uint8_t {
        NONE = 0,
        CONNECT = 2, // while establishing or switching a connection
        TRANSFER = 3 // on an established connection's read or write
    };
    using open_event_t = void(uint16_t);
    using error_event_t = void(Log::flag_t, error_t, const std::string&);
    using data_event_t = void(const char*, uint64_t, uint64_t, uint16_t);
    using link_event_t = void(uint64_t, uint16_t);
    using ssl_event_t = bool(const URI::URL&, uint64_t, uint16_t);

    static constexpr Callback::Event<open_event_t> OPEN{"open"};
    static constexpr Callback::Event<link_event_t> CONNECT{"connect"};
    static constexpr Callback::Event<link_event_t> CONNECT_PROXY{"connectProxy"};
    static constexpr Callback::Event<link_event_t> DISCONNECT{"disconnect"};
    static constexpr Callback::Event<data_event_t> READ{"read"};
    static constexpr Callback::Event<data_event_t> READ_PROXY{"readProxy"};
    static constexpr Callback::Event<link_event_t> READ_END{"readEnd"};
    static constexpr Callback::Event<data_event_t> WRITE{"write"};
    static constexpr Callback::Event<data_event_t> WRITE_PROXY{"writeProxy"};
    // Node::SSL names the TLS settings.
    static constexpr Callback::Event<ssl_event_t> SSL_EVENT{"ssl"};
    static constexpr Callback::Event<error_event_t> ERROR{"error"};

    // The scheme timer: a reconnection waits this long.
    static constexpr uint32_t RECONNECT_MS = 5000;

    Core(const Framework* fmk, const Log* log);
    Core(DNS* dns, const Framework* fmk, const Log* log);
    // Closes and removes every connection first.
    ~Core() override;

    void stop() override;
    void launching(bool mode, bool status) override;
    void closedown(bool mode, bool status) override;
    // Takes the events above (and the node's and core's own) from the registry, by sharing.
    void callback(const Callback& registry) override;

    // The node's settings assignments (protocol, socket kind, family, TLS, resolver).
    using Node::operator=;

    // Registers a client scheme: its id (the smallest free one), or 0.
    uint16_t scheme(client::Scheme* scheme) { return Node::scheme(scheme); }

    void open(uint16_t sid);
    void close(uint64_t bid);
    void close();
    // Closes the scheme's connections and forgets the scheme (or every scheme).
    void remove(uint16_t sid);
    void remove();
    // A connection goes with close(bid); a connection id must not narrow to a scheme id.
    void remove(uint64_t bid) = delete;
    // Closes the connection; an id neither held nor closing resets every scheme.
    void reset(uint64_t bid);
    // Turns a proxied connection to the target: TLS inside the tunnel when the target is
    // encrypted, then with handshake the negotiation under the connect timer. Without handshake
    // the connection goes on at once, reading.
    void switchProxy(uint64_t bid, bool handshake);
    void switchProxy(uint64_t bid) { switchProxy(bid, false); }

    bool send(const char* buffer, uint64_t size, uint64_t bid) override;
    // One direct write; the bytes written, 0 on failure.
    int64_t write(const char* buffer, uint64_t size, uint64_t bid);
    // An answer is still awaited on the connection: its read timeout runs again from now. A
    // client calls it from its "read" handler while the message it reads is not whole, so that
    // the read timeout bounds every silence of an answer, not only the one before its first byte.
    void waitAnswer(uint64_t bid);
    // The wait timeout of a live connection, and its read, write and connect timeouts.
    void waitMessage(uint64_t bid, uint16_t seconds);
    void waitTimeDetect(uint64_t bid, uint16_t read, uint16_t write, uint16_t connect);
    void transferRule(transfer_t rule) noexcept { rule_ = rule; }

private:
    using mode_t = client::Scheme::mode_t;
    using Broker = Scheme::Broker;

    // The end a scheme talks to now.
    struct Peer {
        URI::URL* url;
        Scheme::family_t family;
        bool proxy;
    };
    // One connection's timer: a deadline on the steady clock, and the timer armed for it.
    struct Deadline {
        uint64_t due = 0;   // steady nanoseconds; 0: nothing due
        uint64_t armed = 0; // when the armed timer fires
        uint16_t tid = 0;
        int code = 0;         // 0: close when due; else refuse with this error
        bool reading = false; // the read timeout: the close is said
    };
    // Operations handed to the loop thread. Shared with the upstream's callback, which may
    // outlive the core by a moment.
    struct Mailbox {
        std::mutex lock;
        std::deque<std::function<void()>> posted;
        bool signalled = false;
        Core* owner = nullptr;
        uint64_t upstream = ~uint64_t{0};
    };

    // >>> connecting and closing
    void reconnect(uint16_t sid);
    void work(uint16_t sid, const std::string& ip, int32_t family);
    // The address step of open and reconnect.
    void resolve(client::Scheme& scheme);
    // After a name's IPv4 address failed, with the family left to the address: its IPv6
    // address, or "" when there is none to try; connectFallback() connects there.
    std::string fallbackAddress(client::Scheme& scheme);
    void connectFallback(client::Scheme& scheme, const std::string& address);
    void connect(uint16_t sid);
    void connected(uint64_t bid);
    void handshake(uint64_t bid);
    void refused(uint64_t bid, int code);
    // Drops one record of a scheme in the close-all paths; its "disconnect" joins `later`.
    void drop(client::Scheme& scheme, uint64_t bid, std::map<uint64_t, std::function<void()>>& later);
    // Drops every record of the scheme (with their timers, when asked).
    void dropAll(client::Scheme& scheme, bool timers, std::map<uint64_t, std::function<void()>>& later);
    // close() and remove(): every scheme's records go, and with removing the schemes too.
    void sweep(bool removing);
    // Runs a connection attempt's end: the record goes, and "disconnect"(0, sid) unless it
    // reconnects.
    void gone(client::Scheme& scheme, bool retry);

    // >>> data
    void read(uint64_t bid);
    void write(uint64_t bid);
    // Writes what is queued, for a send from another thread.
    void pump(uint64_t bid);
    // No answer is awaited any more: the read buffers a pass left for one go back.
    void letGo(Broker& record);
    // Arms a timer of a table (one per connection) and forgets it when it fires.
    void arm(std::map<uint64_t, uint16_t>& table, uint64_t bid, uint32_t ms, void (Core::*expiry)(uint64_t, uint16_t));
    static void disarm(std::map<uint64_t, uint16_t>& table, uint64_t bid, uint16_t tid);
    void flush(uint64_t bid, uint32_t ms);
    void flushed(uint64_t bid, uint16_t tid);
    void retransmission(uint64_t bid);
    void retransmit(uint64_t bid, uint16_t tid);
    // The record of a readiness event or write while its socket is open; null otherwise, after
    // forgetting a record whose socket is gone and saying so.
    Broker* opened(uint64_t bid, const char* missing);
    // The scheme of a record; null, after a critical line, when it has none.
    client::Scheme* owner(const Broker& record);

    // >>> timers
    // For a connection held: every caller has just looked its record up.
    void createTimeout(uint64_t bid, uint32_t ms, int code = 0, bool reading = false);
    // The read timeout from now, when the connection has one.
    void readTimeout(uint64_t bid);
    void readTimeout(const Broker& record);
    // Whether the read timeout runs (an answer is awaited).
    bool awaiting(uint64_t bid) const;
    // Says that the read timeout passed, before the close.
    void silence(uint64_t bid);
    // Nothing is due any more; the armed timer, when it fires, finds nothing to do.
    void clearTimeout(uint64_t bid);
    // Cancels the connection's timers for good (the connection goes).
    void dropTimers(uint64_t bid);
    void waiting(uint64_t bid);
    void expired(uint64_t bid, uint16_t tid);
    void createSchemeTimeout(uint16_t sid, mode_t mode);
    void clearSchemeTimeout(uint16_t sid);
    void schemeExpired(uint16_t sid, uint16_t tid, mode_t mode);
    void timeout(uint16_t sid, mode_t mode);
    void clearAllTimers();

    // >>> helpers
    client::Scheme* find(uint16_t sid) const;
    Peer peerOf(client::Scheme& scheme);
    // Logs the failure and raises "error" with it.
    void fail(Log::flag_t flag, error_t kind, const std::string& text) const;
    void inform(const std::string& text) const;
    // Whether the target of a direct or tunnelled connection is encrypted.
    bool encrypted(const URI::URL& url, uint64_t bid, uint16_t sid) const;
    // Forgets the resolved address after a failure: flush and blacklist (when asked), and the
    // next attempt resolves again.
    void forget(URI::URL& url, Scheme::family_t family, bool blacklist);

    // Runs what the loop hands the core: out of memory ends the process, as everywhere in the
    // library; any other failure reaches the registry or timer that called, which logs it.
    template <typename F> static void vital(F&& operation) {
        try {
            operation();
        } catch (const std::bad_alloc&) {
            platform::fatal("Memory allocation error");
        }
    }

    // >>> the loop thread
    // True when called off the loop thread while it runs: the operation must be posted.
    bool elsewhere() const;
    void post(std::function<void()> operation);
    void activate();
    static void drain(const std::shared_ptr<Mailbox>& mailbox);

    transfer_t rule_ = transfer_t::SYNC;
    Socket sockets;
    std::map<uint64_t, Deadline> deadlines;
    std::map<uint16_t, uint16_t> schemeTimers;
    std::map<uint64_t, uint16_t> retransmissionTimers;
    std::map<uint64_t, uint16_t> flushTimers;
    std::shared_ptr<Mailbox> mailbox;
    Event activation; // activates the upstream on the loop thread when start() runs elsewhere
    Timer timer;
};

} // namespace client
} // namespace qel
