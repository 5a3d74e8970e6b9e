// The registration table: building the base, adding, switching and removing registrations.
#include "core/base.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/limits.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace qel {

namespace {

using event_type_t = Base::event_type_t;
using event_mode_t = Base::event_mode_t;

// Doubles as the "no socket" argument that add(), mode() and del() refuse and as the failure
// result of watch.create().
constexpr uint64_t NONE = platform::INVALID_SOCKET;

// The poll bits each kind watches, by its number.
constexpr int16_t INTEREST[] = {
    0,                   // NONE
    0,                   // CLOSE: always reported
    platform::POLL_READ, // READ
    platform::POLL_WRITE, // WRITE
    platform::POLL_READ, // TIMER
    platform::POLL_READ, // STREAM
};

// The kind's number is the index, so INTEREST must keep the order of event_type_t: WRITE is 3 and
// gives POLL_WRITE. A number past the table gives 0, which watches nothing.
int16_t interest(event_type_t kind) noexcept {
    const auto index = static_cast<size_t>(kind);
    return index < std::size(INTEREST) ? INTEREST[index] : 0;
}

// The kinds a plain socket registration starts with, all disabled.
constexpr event_type_t SOCKET_KINDS[] = {event_type_t::READ, event_type_t::WRITE, event_type_t::CLOSE,
                                         event_type_t::STREAM};

} // namespace

// Failures here are logged, not thrown, so a base is built even when its wake-up pair or the
// descriptor limit could not be set up.
Base::Base(const Framework* fmk, const Log* log)
    : loopThread(0), fds(log), watch(fmk, log), wakeReader(NONE), wakeWriter(NONE), fmk(fmk), log(log) {
    // Until this is set again, the thread that builds the base counts as the loop thread.
    loopThread = wid();
    // Both ends are non-blocking: a full buffer must not hold up the thread that wakes the loop,
    // and emptying the reader must end once nothing is left. The chain stops at the first failure,
    // so the error read below belongs to that call.
    if (!platform::socketPair(wakeReader, wakeWriter) || !platform::blocking(wakeReader, false) ||
        !platform::blocking(wakeWriter, false)) {
        const std::string text = platform::errorText(platform::error());
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    }
    polled.push_back(platform::PollEntry{static_cast<int32_t>(wakeReader), platform::POLL_READ, 0});
    try {
        boostingNetwork();
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

Base::~Base() {
    watch.stop();
    platform::closeSocket(wakeReader);
    platform::closeSocket(wakeWriter);
}

// A refused raise matters only when the limit in force is below MAX_REGISTRATIONS; otherwise no
// help is printed.
void Base::boostingNetwork() const {
    if (!fds.limit(MAX_REGISTRATIONS)) {
        const auto probe = fds.limit();
        if (probe.first < MAX_REGISTRATIONS) {
            // The probe counts nothing when refused: name the limit really in force.
            uint64_t soft = 0;
            uint64_t hard = 0;
            platform::descriptorLimit(soft, hard);
            fds.help(soft, MAX_REGISTRATIONS);
        }
    }
    // TLS writes cannot pass MSG_NOSIGNAL: a closed peer must not end the program.
    platform::ignoreBrokenPipe();
}

// A record can outlive its place in the loop, after del(socket) or clear(), so finding it is not
// enough: polled tells whether it is still watched.
Base::Peer* Base::polledPeer(uint64_t socket) noexcept {
    const auto found = peers.find(socket);
    return found != peers.end() && found->second.polled ? &found->second : nullptr;
}

// Searches linearly and returns null for a socket that is not polled. The pointer goes into
// entries, so use it before anything is added or removed there.
platform::PollEntry* Base::entryOf(uint64_t socket) noexcept {
    const auto found = std::find_if(entries.begin(), entries.end(), [socket](const platform::PollEntry& entry) {
        return static_cast<uint64_t>(entry.socket) == socket;
    });
    return found != entries.end() ? &*found : nullptr;
}

// The polled flag keeps a socket from getting a second entry. A new entry starts with no bits;
// mode() sets them as kinds are enabled.
void Base::appendEntry(Peer& peer) {
    if (!peer.polled) entries.push_back(platform::PollEntry{static_cast<int32_t>(peer.socket), 0, 0});
    peer.polled = true;
    changed();
}

// Leaves the record in peers and only marks it unpolled. A timer is also released from the watch,
// which needs the record's kind, so this must run before the record is erased.
void Base::dropEntry(uint64_t socket) noexcept {
    const auto found = std::find_if(entries.begin(), entries.end(), [socket](const platform::PollEntry& entry) {
        return static_cast<uint64_t>(entry.socket) == socket;
    });
    if (found != entries.end()) entries.erase(found); // the rest keep their order
    const auto peer = peers.find(socket);
    if (peer != peers.end()) {
        peer->second.polled = false;
        if (peer->second.kind == event_type_t::TIMER) watch.away(socket);
    }
    changed();
}

// Only the owner's id may remove a registration; a socket taken over by another id is left alone
// and gives false.
bool Base::erase(uint64_t id, uint64_t socket) noexcept {
    const auto found = peers.find(socket);
    if (found == peers.end() || found->second.id != id) return false;
    dropEntry(socket);
    peers.erase(found);
    return true;
}

void Base::changed() noexcept {
    dirty = true;
    // The loop thread cannot be waiting while it makes a change itself, so only a change from
    // another thread to a launched loop needs a wake-up.
    if (isChildThread() && isLaunched.load(std::memory_order_acquire)) wake();
}

// On success with a delay, socket is overwritten with the new timer's handle, which the caller
// needs for later mode() and del() calls.
bool Base::add(uint64_t id, uint64_t& socket, handler_t handler, uint32_t delay, bool persist) {
    if (socket == NONE && delay == 0) return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(table);
        const auto existing = peers.find(socket);
        // The same owner adding again changes nothing but the handler: delay and persist are
        // ignored, and an empty handler keeps the present one.
        if (existing != peers.end() && existing->second.id == id) {
            if (handler) existing->second.handler = std::make_shared<const handler_t>(std::move(handler));
            return true;
        }
        // Taking over a socket reuses its record and does not grow the table, so it passes even
        // when the table is full.
        const bool fresh = delay > 0 || existing == peers.end();
        if (fresh && peers.size() >= MAX_REGISTRATIONS) {
            if (log != nullptr)
                log->print("SOCKET=%d cannot be added because the number of events being monitored has already "
                           "reached the limit of %llu",
                           Log::flag_t::WARNING, static_cast<int>(socket),
                           static_cast<unsigned long long>(MAX_REGISTRATIONS));
            return false;
        }
        if (delay > 0) {
            const uint64_t timer = watch.create();
            // Checked before the table is touched, so a failed timer leaves no record behind.
            if (timer == NONE) return false;
            socket = timer;
            Peer& peer = peers[timer];
            peer.kind = event_type_t::TIMER;
            peer.delay = delay;
            peer.persist = persist;
            peer.kinds.emplace(event_type_t::TIMER, event_mode_t::DISABLED);
        } else {
            Peer& peer = peers[socket];
            peer.kind = event_type_t::NONE;
            peer.kinds.clear();
            for (const event_type_t kind : SOCKET_KINDS) peer.kinds.emplace(kind, event_mode_t::DISABLED);
            // Taken over from another owner: what it watched is watched no more.
            if (platform::PollEntry* entry = entryOf(socket)) entry->events = 0;
        }
        Peer& peer = peers[socket];
        peer.id = id;
        peer.socket = socket;
        if (handler) peer.handler = std::make_shared<const handler_t>(std::move(handler));
        appendEntry(peer);
        return true;
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return false;
}

// True means the mode changed. A foreign id, a kind the registration lacks and a mode it already
// has all give false.
bool Base::mode(uint64_t id, uint64_t socket, event_type_t kind, event_mode_t wanted) {
    if (socket == NONE || kind == event_type_t::NONE) return false;
    std::lock_guard<std::recursive_mutex> lock(table);
    const auto found = peers.find(socket);
    if (found == peers.end() || found->second.id != id) return false;
    Peer& peer = found->second;
    const auto entry = peer.kinds.find(kind);
    if (entry == peer.kinds.end() || entry->second == wanted) return false;
    entry->second = wanted;
    if (kind == event_type_t::CLOSE) return true;
    // The kind stays STREAM even after the mode is disabled again.
    if (kind == event_type_t::STREAM) peer.kind = event_type_t::STREAM;
    platform::PollEntry* polling = entryOf(socket);
    // A socket out of the loop only has its mode recorded; no bits change and no timer is armed.
    if (polling == nullptr) return true;
    const bool on = wanted == event_mode_t::ENABLED;
    // Only this kind's bits change: with POLL_READ set, enabling WRITE gives both bits, and
    // disabling READ then leaves POLL_WRITE.
    polling->events = static_cast<int16_t>(on ? (polling->events | interest(kind)) : (polling->events & ~interest(kind)));
    if (kind == event_type_t::TIMER) {
        // Enabling starts a full delay from now.
        if (on)
            watch.wait(socket, peer.delay);
        else
            watch.cancel(socket);
    }
    changed();
    return true;
}

// Removes one kind, and the whole registration once nothing but CLOSE is left. NONE removes
// nothing and only confirms that id owns the socket.
bool Base::del(uint64_t id, uint64_t socket, event_type_t kind) {
    if (socket == NONE) return false;
    std::lock_guard<std::recursive_mutex> lock(table);
    const auto found = peers.find(socket);
    if (found == peers.end() || found->second.id != id) return false;
    if (kind == event_type_t::NONE) return true;
    Peer& peer = found->second;
    if (peer.kinds.erase(kind) == 0) return false;
    switch (kind) {
    case event_type_t::READ:
    case event_type_t::WRITE: {
        const event_type_t other = kind == event_type_t::READ ? event_type_t::WRITE : event_type_t::READ;
        // While the other direction is still registered the entry stays and loses just this kind's
        // bits; otherwise the socket leaves the poll list.
        if (peer.kinds.count(other) != 0) {
            if (platform::PollEntry* entry = entryOf(socket))
                entry->events = static_cast<int16_t>(entry->events & ~interest(kind));
            changed();
        } else {
            dropEntry(socket);
        }
        break;
    }
    case event_type_t::TIMER:
    case event_type_t::STREAM:
        dropEntry(socket);
        break;
    // CLOSE has no poll bits of its own, so the entry needs no change.
    default:
        break;
    }
    // A timer holds TIMER alone, so removing it empties the set and the record goes. A socket with
    // CLOSE and STREAM left keeps its record.
    const bool leftover = peer.kinds.empty() || (peer.kinds.size() == 1 && peer.kinds.count(event_type_t::CLOSE) != 0);
    // This destroys the record that peer refers to, so peer must not be used afterwards.
    if (leftover) erase(id, socket);
    return true;
}

bool Base::del(uint64_t id, uint64_t socket) {
    std::lock_guard<std::recursive_mutex> lock(table);
    return erase(id, socket);
}

// Asks for no owner id. The record, its handler and its kinds stay, and it still counts towards
// MAX_REGISTRATIONS.
void Base::del(uint64_t socket) {
    std::lock_guard<std::recursive_mutex> lock(table);
    dropEntry(socket);
}

// Empties the poll list in one go and reports a single change, instead of searching the list for
// each socket as dropEntry() would.
void Base::clear() {
    std::lock_guard<std::recursive_mutex> lock(table);
    for (auto& [socket, peer] : peers) {
        // Timers already taken out of the loop were released then, so only polled ones are
        // released here; the flag must be read before it is reset.
        if (peer.polled && peer.kind == event_type_t::TIMER) watch.away(socket);
        peer.polled = false;
    }
    entries.clear();
    changed();
}

} // namespace qel
