// The registration table: building the base, adding, switching and removing registrations.
#include "core/loop/base.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/limits.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/pipes.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace qel {

namespace {

using event_type_t = Base::event_type_t;
using event_mode_t = Base::event_mode_t;

constexpr uint64_t NONE = platform::INVALID_SOCKET;

// The poll bits each kind watches, by its number.
constexpr int16_t INTEREST[] = {
    0,                    // NONE
    0,                    // CLOSE: always reported
    platform::POLL_READ,  // READ
    platform::POLL_WRITE, // WRITE
    0,                    // TIMER: in the heap, behind the kernel timer
    platform::POLL_READ,  // STREAM
};

int16_t interest(event_type_t kind) noexcept {
    const auto index = static_cast<size_t>(kind);
    return index < std::size(INTEREST) ? INTEREST[index] : 0;
}

// The kinds a plain socket registration starts with, all disabled.
constexpr event_type_t SOCKET_KINDS[] = {event_type_t::READ, event_type_t::WRITE, event_type_t::CLOSE,
                                         event_type_t::STREAM};

} // namespace

Base::Base(const Framework* fmk, const Log* log)
    : loopThread(std::this_thread::get_id()), pollSet(NONE), fds(log), timers(log), wakeReader(NONE), wakeWriter(NONE),
      fmk(fmk), log(log) {
    if (!platform::openPipe(wakeReader, wakeWriter, false, false)) {
        const std::string text = platform::errorText(platform::error());
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    }
    try {
        std::lock_guard<std::mutex> lock(table);
        openPollSet();
        boostingNetwork();
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

Base::~Base() {
    platform::closeSet(pollSet);
    platform::closePipeEnd(wakeWriter);
    platform::closePipeEnd(wakeReader);
}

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

void Base::appendEntry(Peer& peer) {
    if (peer.polled) return;
    peer.polled = true;
    // A timer waits in the heap, whose kernel timer is in the set already.
    if (peer.kind != event_type_t::TIMER) touch(peer.socket, &peer);
}

void Base::dropEntry(uint64_t socket) noexcept {
    // Out of the kernel's set at once, while the owner still holds the descriptor: one closed
    // first could stay in the set for as long as another process keeps it open.
    changed();
    alwaysReady.erase(socket);
    Peer* peer = peers.find(socket);
    if (peer == nullptr) return;
    if (peer->kind == event_type_t::TIMER) timers.disarm(socket);
    if (peer->inSet) platform::leaveSet(pollSet, static_cast<int32_t>(socket));
    peer->inSet = false;
    peer->polled = false;
    peer->events = 0;
}

void Base::watchBits(Peer& peer, int16_t events) {
    if (peer.events == events) return;
    peer.events = events;
    if (peer.polled) touch(peer.socket, &peer);
}

void Base::touch(uint64_t socket, Peer* peer) {
    if (peer == nullptr || !peer->queued) touched.push_back(socket);
    if (peer != nullptr) peer->queued = true;
    if (isChildThread() && isLaunched.load(std::memory_order_acquire)) wake();
}

void Base::openPollSet() {
    pollSet = platform::openSet();
    pollSetOwner = platform::logfile::processId();
    const auto own = [this](uint64_t socket) {
        return platform::watchInSet(pollSet, static_cast<int32_t>(socket), platform::POLL_READ, false) ==
               platform::setWatch_t::WATCHED;
    };
    // Without a kernel timer there are no timers, which the heap has logged.
    const bool timed = timers.socket() == NONE || own(timers.socket());
    if (pollSet == NONE || !own(wakeReader) || !timed) {
        const std::string text = platform::errorText(platform::error());
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    }
}

void Base::remakePollSet() {
    platform::closeSet(pollSet);
    alwaysReady.clear();
    openPollSet();
    peers.each([this](uint64_t socket, Peer& peer) {
        peer.inSet = false;
        if (peer.polled && peer.kind != event_type_t::TIMER) touch(socket, &peer);
    });
}

void Base::sync() {
    using platform::setWatch_t;
    // Sockets queued twice (removed and added again) are brought in step at their first visit.
    std::vector<uint64_t> sockets;
    sockets.swap(touched);
    for (const uint64_t socket : sockets) {
        Peer* peer = peers.find(socket);
        if (peer != nullptr) peer->queued = false;
        // Removals left the set at once; what is left is a socket that never entered it.
        if (peer == nullptr || !peer->polled) continue;
        const auto always = alwaysReady.find(socket);
        if (always != alwaysReady.end()) {
            always->second = peer->events;
            continue;
        }
        if (peer->inSet && peer->setBits == peer->events) continue;
        const setWatch_t done = platform::watchInSet(pollSet, static_cast<int32_t>(socket), peer->events, peer->inSet);
        switch (done) {
        case setWatch_t::WATCHED:
            peer->inSet = true;
            peer->setBits = peer->events;
            break;
        case setWatch_t::ALWAYS:
            alwaysReady[socket] = peer->events;
            break;
        case setWatch_t::NONE:
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, platform::errorText(platform::error()).c_str());
            [[fallthrough]];
        case setWatch_t::CLOSED:
            // poll's way: a descriptor that is not open reports itself until it leaves.
            peer->inSet = false;
            closedFound.push_back(socket);
            break;
        }
    }
    // Kept for the next time, so a busy loop does not allocate for every change.
    sockets.clear();
    if (touched.empty()) touched.swap(sockets);
}

bool Base::erase(uint64_t id, uint64_t socket) noexcept {
    Peer* peer = peers.find(socket);
    if (peer == nullptr || peer->id != id) return false;
    changed();
    dropEntry(socket);
    retire(peer->handler);
    const bool timer = peer->kind == event_type_t::TIMER;
    peers.erase(socket);
    // Only now may the handle come again: until then the record holds it.
    if (timer) timers.release(socket);
    return true;
}

void Base::retire(std::unique_ptr<const handler_t>& handler) {
    if (running > 0 && handler) retired.push_back(std::move(handler));
    handler.reset();
}

bool Base::add(uint64_t id, uint64_t& socket, handler_t handler, uint32_t delay, bool persist) {
    if (socket == NONE && delay == 0) return false;
    try {
        std::lock_guard<std::mutex> lock(table);
        changed();
        Peer* existing = peers.find(socket);
        if (existing != nullptr && existing->id == id) {
            if (handler) {
                retire(existing->handler);
                existing->handler = std::make_unique<const handler_t>(std::move(handler));
            }
            return true;
        }
        const bool fresh = delay > 0 || existing == nullptr;
        if (fresh && peers.size() >= MAX_REGISTRATIONS) {
            if (log != nullptr)
                log->print("SOCKET=%d cannot be added because the number of events being monitored has already "
                           "reached the limit of %llu",
                           Log::flag_t::WARNING, static_cast<int>(socket),
                           static_cast<unsigned long long>(MAX_REGISTRATIONS));
            return false;
        }
        if (delay > 0) {
            const uint64_t timer = timers.make();
            if (timer == NONE) return false;
            socket = timer;
            Peer& peer = peers[timer];
            peer.kind = event_type_t::TIMER;
            peer.delay = delay;
            peer.persist = persist;
            peer.kinds.add(event_type_t::TIMER);
        } else {
            Peer& peer = peers[socket];
            peer.kind = event_type_t::NONE;
            peer.kinds.clear();
            for (const event_type_t kind : SOCKET_KINDS) peer.kinds.add(kind);
            // Taken over from another owner: what it watched is watched no more.
            watchBits(peer, 0);
        }
        Peer& peer = peers[socket];
        peer.id = id;
        peer.socket = socket;
        if (handler) {
            retire(peer.handler);
            peer.handler = std::make_unique<const handler_t>(std::move(handler));
        }
        appendEntry(peer);
        return true;
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    return false;
}

bool Base::mode(uint64_t id, uint64_t socket, event_type_t kind, event_mode_t wanted) {
    if (socket == NONE || kind == event_type_t::NONE) return false;
    std::lock_guard<std::mutex> lock(table);
    Peer* found = peers.find(socket);
    if (found == nullptr || found->id != id) return false;
    changed();
    Peer& peer = *found;
    if (!peer.kinds.set(kind, wanted)) return false;
    if (kind == event_type_t::CLOSE) return true;
    if (kind == event_type_t::STREAM) peer.kind = event_type_t::STREAM;
    if (!peer.polled) return true;
    const bool on = wanted == event_mode_t::ENABLED;
    if (kind == event_type_t::TIMER) {
        if (!on) {
            timers.disarm(socket);
            return true;
        }
        timers.armIn(socket, peer.delay);
        // The loop arms the kernel timer before it waits; one waiting now is set anew from here.
        if (isChildThread()) timers.sync();
        return true;
    }
    watchBits(peer, static_cast<int16_t>(on ? (peer.events | interest(kind)) : (peer.events & ~interest(kind))));
    return true;
}

bool Base::del(uint64_t id, uint64_t socket, event_type_t kind) {
    if (socket == NONE) return false;
    std::lock_guard<std::mutex> lock(table);
    Peer* found = peers.find(socket);
    if (found == nullptr || found->id != id) return false;
    if (kind == event_type_t::NONE) return true;
    changed();
    Peer& peer = *found;
    if (!peer.kinds.remove(kind)) return false;
    switch (kind) {
    case event_type_t::READ:
    case event_type_t::WRITE: {
        const event_type_t other = kind == event_type_t::READ ? event_type_t::WRITE : event_type_t::READ;
        if (peer.kinds.has(other)) {
            watchBits(peer, static_cast<int16_t>(peer.events & ~interest(kind)));
        } else {
            dropEntry(socket);
        }
        break;
    }
    case event_type_t::TIMER:
    case event_type_t::STREAM:
        dropEntry(socket);
        break;
    default:
        break;
    }
    if (peer.kinds.onlyClose()) erase(id, socket);
    return true;
}

bool Base::del(uint64_t id, uint64_t socket) {
    std::lock_guard<std::mutex> lock(table);
    return erase(id, socket);
}

void Base::del(uint64_t socket) {
    std::lock_guard<std::mutex> lock(table);
    dropEntry(socket);
}

void Base::clear() {
    std::lock_guard<std::mutex> lock(table);
    peers.each([this](uint64_t socket, const Peer& peer) {
        if (peer.polled) dropEntry(socket);
    });
}

} // namespace qel
