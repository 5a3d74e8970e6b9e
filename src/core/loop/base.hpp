#pragma once
// qel::Base: the event base of one loop (each looping qel::Core builds its own). It keeps the
// registrations - sockets, timers and upstream sockets, each with a handler and a set of
// watched kinds - and runs one level-triggered loop over them in the thread that calls start(),
// until stop(). Handlers, timer handlers and upstream callbacks all run on that loop thread,
// with the registration's socket (a timer's handle) and the kind: READ, WRITE, TIMER, or CLOSE
// once, after an error, a hang-up or a closed descriptor has removed the registration.
//
// The loop waits on the kernel's interest set (epoll), so a pass costs what is ready, not what
// is watched. Registrations may change from any thread: the loop brings the set in step before
// each wait, and a change from another thread, kick(), stop() and freeze(false) wake a wait
// without limit through a pipe of the base's own. Timers wait in one heap behind one kernel
// timer in the set (qel::TimerHeap), readable once the earliest deadline has come: every timer
// due at that wake-up fires in it, earliest first, and one that comes due while they run fires
// at the next pass. A timer is known by a handle that no descriptor number takes; an interval
// counts its next period from the moment its handler returns. Child threads hand 64-bit values
// to the loop through upstreams:
//
//   const uint64_t id = base.activationUpstream([](uint64_t value) { ... }); // loop thread
//   base.upstream(id, 42);                                                 // child thread
//
// After serving an upstream value the loop looks again without sleeping for some microseconds,
// so a thread that answers at once is served without a wake-up; when answers come slower, it
// soon sleeps at once again.
//
// Building a base raises the descriptor limit to 16384 and ignores SIGPIPE (unless the program
// handles it). Failures are logged, never thrown; an exception escaping a handler ends start().

#include "core/loop/descriptor_map.hpp"
#include "core/loop/fds.hpp"
#include "core/loop/notifier.hpp"
#include "core/loop/timer_heap.hpp"
#include "sys/platform/poll.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

class Framework;
class Log;

class Base {
public:
    enum class event_type_t : uint8_t {
        NONE = 0,  // no kind; the kind of a plain socket registration
        CLOSE = 1, // error or hang-up, delivered after the registration is removed
        READ = 2,
        WRITE = 3,
        TIMER = 4, // the timer is due
        STREAM = 5 // an upstream value from a child thread
    };
    enum class event_mode_t : uint8_t { DISABLED = 0, ENABLED = 1 };

    using handler_t = std::function<void(uint64_t socket, event_type_t kind)>;

    // The kinds one registration has, each disabled or enabled: a bit per kind.
    class Kinds {
    public:
        bool has(event_type_t kind) const noexcept { return (held & bit(kind)) != 0; }
        bool enabled(event_type_t kind) const noexcept { return (on & bit(kind)) != 0; }
        // Nothing is left but CLOSE, or nothing at all.
        bool onlyClose() const noexcept { return (held & ~bit(event_type_t::CLOSE)) == 0; }
        // A kind added is disabled; one the registration has keeps its mode.
        void add(event_type_t kind) noexcept { held |= bit(kind); }
        // False when the registration did not have the kind.
        bool remove(event_type_t kind) noexcept {
            const bool had = has(kind);
            held &= static_cast<uint8_t>(~bit(kind));
            on &= static_cast<uint8_t>(~bit(kind));
            return had;
        }
        // False when the registration lacks the kind or it has that mode already.
        bool set(event_type_t kind, event_mode_t mode) noexcept {
            if (!has(kind) || enabled(kind) == (mode == event_mode_t::ENABLED)) return false;
            on ^= bit(kind);
            return true;
        }
        void clear() noexcept { held = on = 0; }

    private:
        static constexpr uint8_t bit(event_type_t kind) noexcept {
            return static_cast<uint8_t>(1u << static_cast<uint8_t>(kind));
        }
        uint8_t held = 0;
        uint8_t on = 0;
    };
    static_assert(static_cast<uint8_t>(event_type_t::STREAM) < 8, "a kind is one bit of a byte");

    // One registration.
    struct Peer {
        uint64_t id = 0;                // the registering event's id; every change names it
        uint64_t socket = ~uint64_t{0}; // a timer's handle
        bool persist = false;           // a timer fires again after each expiry
        bool polled = false;            // the socket is watched in the loop (a timer: may be armed)
        bool queued = false;            // its bits wait to be brought to the kernel's set
        bool inSet = false;             // the kernel's set holds the socket
        int16_t events = 0;             // the poll bits its enabled kinds watch
        int16_t setBits = 0;            // the bits the kernel's set watches for it
        uint32_t delay = 0;             // timer period in milliseconds
        event_type_t kind = event_type_t::NONE;
        Kinds kinds;
        std::unique_ptr<const handler_t> handler;
    };

    // One channel from child threads to the loop.
    struct Upstream {
        Upstream(const Framework* fmk, const Log* log) : notifier(fmk, log) {}
        std::mutex mutex; // one sender at a time
        Notifier notifier;
        std::function<void(uint64_t)> callback;
    };

    // More registrations are refused.
    static constexpr uint64_t MAX_REGISTRATIONS = 16384;

    Base(const Framework* fmk, const Log* log);
    ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // A socket (delay 0) or a timer (delay in ms: the base makes the timer's handle and writes
    // it into `socket`), every kind disabled; enabling TIMER arms the timer from that moment.
    // Registering a socket again under its owner only swaps the handler; under another owner it
    // takes the registration over.
    bool add(uint64_t id, uint64_t& socket, handler_t handler, uint32_t delay = 0, bool persist = false);
    // Takes the socket out of the loop (a timer is disarmed for good); the record stays.
    void del(uint64_t socket);
    bool del(uint64_t id, uint64_t socket);
    bool del(uint64_t id, uint64_t socket, event_type_t kind);
    // False when the registration is not this owner's or the kind has that mode already.
    bool mode(uint64_t id, uint64_t socket, event_type_t kind, event_mode_t mode);

    void start();
    void stop();
    // On the loop thread: runs a new loop inside the calling handler.
    void rebase();
    // Takes every socket out of the loop (timers are disarmed for good); the registrations stay.
    void clear();
    // Sends the loop round once more.
    void kick();
    void recreate();
    // While frozen the loop polls nothing and sleeps in steps of 100 ms.
    void freeze(bool flag);
    // Easy mode never blocks in poll and paces the loop with the rate (10 ms below 1).
    void easily(bool flag);
    // The poll time-out; 0 means none (wait without limit).
    void rate(uint32_t milliseconds);
    bool launched() const noexcept { return isLaunched.load(std::memory_order_acquire); }

    // Loop thread only; the upstream id, or all bits set.
    uint64_t activationUpstream(std::function<void(uint64_t)> callback);
    // Child threads only.
    void upstream(uint64_t id, uint64_t value);
    // Loop thread only.
    void deactivationUpstream(uint64_t id);
    // Runs the upstream's callback with the value here and now.
    void stream(uint64_t id, uint64_t value);
    // Hands every value waiting in the upstream to its callback here and now, while the
    // registration of id is owner's with STREAM enabled.
    void streams(uint64_t owner, uint64_t id);

    uint64_t wid() const noexcept;
    bool isChildThread() const noexcept;

private:
    // Raises the descriptor limit and ignores SIGPIPE.
    void boostingNetwork() const;

    // What the loop does for one reported socket, looked up with the table locked: run a plain
    // socket's handler unlocked, or serve() it with the lock held (everything else). Left unset
    // when made, as a batch holds hundreds.
    struct Step {
        const handler_t* handler;
        event_type_t kind;
        bool locked;
    };

    // Table helpers; the table mutex is held.
    Peer* polledPeer(uint64_t socket) noexcept {
        Peer* peer = peers.find(socket);
        return peer != nullptr && peer->polled ? peer : nullptr;
    }
    // What a step looks up changed: steps planned before are looked up again.
    void changed() noexcept { version.fetch_add(1, std::memory_order_relaxed); }
    void appendEntry(Peer& peer);
    void dropEntry(uint64_t socket) noexcept;
    bool erase(uint64_t id, uint64_t socket) noexcept;
    void watchBits(Peer& peer, int16_t events); // the bits the socket's kinds watch now
    // A handler taken out while one runs is kept until none does: it may be the running one.
    void retire(std::unique_ptr<const handler_t>& handler);
    // The socket's watched bits changed: queued for the kernel's set, a wait elsewhere woken.
    void touch(uint64_t socket, Peer* peer);

    // The kernel's interest set; the table mutex is held.
    void openPollSet();
    void sync();
    // A set that reports what it should not hold (a descriptor closed while another process
    // keeps it open) or that a forked process shares is made anew from the table.
    void remakePollSet();

    // The loop; plan and serve with the table mutex held. A pass fills `ready`, which holds
    // READY_BATCH entries.
    void pass(uint64_t run, platform::PollEntry* ready);
    // Waits on the kernel's set; after an upstream value, looks for a while before it sleeps.
    int await(platform::PollEntry* ready, size_t capacity, int32_t timeout);
    // Serves the count entries of a batch, got of them from the wait; false when a handler ran
    // a loop of its own, which served the rest.
    bool dispatch(const platform::PollEntry* ready, size_t count, int got, uint64_t run);
    // The wait reported sockets the set should not hold, or not.
    void noteStrays(bool found);
    // Looks up steps[from, to) for ready[from, to); true when one of those sockets is not in
    // the kernel's set, as far as the table knows.
    bool plan(const platform::PollEntry* ready, size_t from, size_t to, Step* steps) noexcept;
    void serve(std::unique_lock<std::mutex>& lock, uint64_t socket, int16_t returned);
    // Fires every timer due now, the kernel timer having gone off; false when a handler ran a
    // loop of its own, which fires the rest.
    bool expire(std::unique_lock<std::mutex>& lock, uint64_t run);
    // Runs a handler with the table unlocked.
    void call(std::unique_lock<std::mutex>& lock, const handler_t& handler, uint64_t socket, event_type_t kind);
    void readUpstream(uint64_t socket, uint64_t owner);
    void wake() noexcept;
    void drainWake() noexcept;
    void nap(int32_t milliseconds);
    std::shared_ptr<Upstream> findUpstream(uint64_t id);
    // The registration of id is owner's, with STREAM enabled.
    bool streaming(uint64_t owner, uint64_t id);
    bool wrongThread(const char* method, bool child) const;

    // Compared as it is: hashing the id, as wid() does, costs more than the comparison.
    std::atomic<std::thread::id> loopThread;
    std::atomic<int32_t> timeout{-1};
    std::atomic<bool> started{false};
    std::atomic<bool> easy{false};
    std::atomic<bool> frozen{false};
    std::atomic<bool> isLaunched{false};
    std::atomic<uint64_t> runs{0}; // loops begun, so a pass notices a nested one
    // Changes of the registrations; the loop thread reads it unlocked to know its steps hold.
    std::atomic<uint64_t> version{0};
    // The kernel's interest set and what the loop knows of it.
    uint64_t pollSet;
    int64_t pollSetOwner = 0;                // the process that made it
    std::map<uint64_t, int16_t> alwaysReady; // what it refuses (files): poll sees them always ready
    std::vector<uint64_t> touched;           // sockets whose bits changed since the last sync
    std::vector<uint64_t> closedFound;       // not open when synced: reported as hang-ups
    uint32_t strayPasses = 0;                // passes in a row that reported what it should not hold
    // Loop thread only: the last pass served an upstream value; upstream passes left that
    // sleep at once, since a look without sleeping found nothing.
    bool afterUpstream = false;
    uint32_t spinRests = 0;
    std::vector<std::unique_ptr<const handler_t>> retired; // taken out while a handler ran
    uint32_t running = 0;                                  // handlers running on the loop thread
    FDS fds;
    TimerHeap timers;
    std::mutex upstreamMutex;
    DescriptorMap<Peer> peers;
    std::map<uint64_t, std::shared_ptr<Upstream>> upstreams;
    mutable std::mutex table; // peers, the timers and everything of the kernel's set
    uint64_t wakeReader;
    uint64_t wakeWriter;
    std::mutex napMutex;
    std::condition_variable napSignal;
    bool napWoken = false;
    const Framework* fmk;
    const Log* log;
};

} // namespace qel
