// Closing connections, removing schemes and resetting the core. None of these calls a handler
// while it walks a table: "disconnect" and "reconnect" are collected and run last.
#include "core/transport/client_core.hpp"

#include <utility>

namespace qel::client {

namespace {

using guard_t = client::Scheme::guard_t;
using stage_t = client::Scheme::stage_t;
using peer_t = client::Scheme::peer_t;
using proxyType_t = client::Scheme::proxyType_t;

// The next connection of a proxied scheme goes through the proxy again.
void backToProxy(client::Scheme& scheme) {
    // The peer test matters because switchProxy makes the same switchConnect() call on a scheme
    // that is still at its proxy; calling it here for such a scheme would switch the wrong way.
    if (scheme.proxy.type != proxyType_t::NONE && scheme.peer == peer_t::SERVER) scheme.switchConnect();
}

// Leaves the guard alone, since reset calls this while it holds the guards itself. Until both
// fields are NONE, open, reconnect or connect returns without doing anything.
void rest(client::Scheme& scheme) {
    scheme.pending = client::Scheme::mode_t::NONE;
    scheme.stage = stage_t::NONE;
}

// Handlers run in ascending order of connection id, because the map is sorted by it. Callers
// invoke this after their locks have been released.
void run(std::map<uint64_t, std::function<void()>>& later) {
    for (auto& [id, call] : later) call();
}

} // namespace

void Core::close(uint64_t bid) {
    if (elsewhere()) return post([this, bid] { close(bid); });
    {
        std::lock_guard<std::recursive_mutex> hold(nodeLock);
        // A second close of the same connection, for instance from a handler reached during the
        // first, ends here, so teardown happens once.
        if (closing.count(bid) != 0) return;
        closing.insert(bid);
    }
    dropTimers(bid);
    std::function<void()> disconnect;
    uint16_t reconnecting = 0;
    if (Broker* record = broker(bid)) {
        if (client::Scheme* scheme = find(record->sid())) {
            // Copied out because the record is gone after Node::remove, while the handler and the
            // reconnect still need the id.
            const uint16_t sid = scheme->sid;
            record->stop();
            clearSchemeTimeout(sid);
            backToProxy(*scheme);
            record->context.clear();
            Node::remove(bid); // the record is gone from here on
            // Without this the reconnect at the end would return at once, because it demands that
            // pending is NONE.
            rest(*scheme);
            if (auto handler = registry().get(DISCONNECT))
                disconnect = [handler = std::move(handler), bid, sid] { handler(bid, sid); };
            if (scheme->alive) reconnecting = sid;
        }
    }
    {
        // The mark is lifted before the handler runs, so connect, which backs off while one of the
        // scheme's connections is closing, is not held up by this one.
        std::lock_guard<std::recursive_mutex> hold(nodeLock);
        closing.erase(bid);
    }
    if (disconnect) {
        inform("Disconnected from server");
        disconnect();
    }
    // Goes by id and not by pointer: the handler may have removed the scheme, and reconnect then
    // finds nothing and returns.
    if (reconnecting != 0) reconnect(reconnecting);
}

// Callers hold nodeLock and sendLock, since both the connection tables and the send queue change
// here.
void Core::drop(client::Scheme& scheme, uint64_t bid, std::map<uint64_t, std::function<void()>>& later) {
    const auto found = scheme.brokers.find(bid);
    if (found == scheme.brokers.end() || closing.count(bid) != 0) return; // its own close goes on
    Broker& record = *found->second;
    record.stop();
    record.context.clear();
    // The node's table holds a plain pointer to a record that the scheme's table owns, so this
    // entry goes first and the owner last.
    brokers.erase(bid);
    dropQueue(bid);
    if (auto handler = registry().get(DISCONNECT))
        later.emplace(bid, [handler = std::move(handler), bid, sid = scheme.sid] { handler(bid, sid); });
    scheme.brokers.erase(found);
}

void Core::dropAll(client::Scheme& scheme, bool timers, std::map<uint64_t, std::function<void()>>& later) {
    // The ids are copied first because drop erases from the very map that would be walked.
    std::vector<uint64_t> ids;
    for (const auto& entry : scheme.brokers) ids.push_back(entry.first);
    for (const uint64_t bid : ids) {
        if (timers) dropTimers(bid);
        drop(scheme, bid, later);
    }
}

void Core::sweep(bool removing) {
    std::map<uint64_t, std::function<void()>> later;
    {
        std::lock_guard<std::recursive_mutex> node(nodeLock);
        std::lock_guard<std::recursive_mutex> queue(sendLock);
        // The timers of all connections go at once, which is why dropAll is told below not to drop
        // them one by one.
        clearAllTimers();
        for (const auto& [sid, registered] : schemes) {
            auto& scheme = *static_cast<client::Scheme*>(registered);
            // Closing leaves schemes without connections as they are and sends the next
            // connection of a proxied one through its proxy again.
            if (!removing && scheme.brokers.empty()) continue;
            rest(scheme);
            if (!removing) backToProxy(scheme);
            dropAll(scheme, false, later);
        }
        if (removing) schemes.clear();
    }
    run(later);
}

void Core::close() {
    if (elsewhere()) return post([this] { close(); });
    sweep(false);
}

void Core::remove() {
    if (elsewhere()) return post([this] { remove(); });
    sweep(true);
}

void Core::remove(uint16_t sid) {
    if (elsewhere()) return post([this, sid] { remove(sid); });
    std::map<uint64_t, std::function<void()>> later;
    {
        std::lock_guard<std::recursive_mutex> node(nodeLock);
        std::lock_guard<std::recursive_mutex> queue(sendLock);
        client::Scheme* scheme = find(sid);
        if (scheme == nullptr) return;
        clearSchemeTimeout(sid);
        rest(*scheme);
        // Only this scheme's timers may go here, so they are dropped connection by connection.
        dropAll(*scheme, true, later);
        schemes.erase(sid);
    }
    run(later);
}

// A known id closes just that connection. With an unknown id every scheme is restarted, provided
// that no guard is held.
void Core::reset(uint64_t bid) {
    if (elsewhere()) return post([this, bid] { reset(bid); });
    if (closing.count(bid) != 0) return;
    if (has(bid)) return close(bid);
    std::vector<client::Scheme*> all;
    {
        std::lock_guard<std::recursive_mutex> hold(nodeLock);
        for (const auto& entry : schemes) all.push_back(static_cast<client::Scheme*>(entry.second));
    }
    if (all.empty()) return;
    // Takes all the guards or none. With three schemes of which the third is held, taken is 2 when
    // the loop meets it, and the first two are freed again. While the guards are held, an open()
    // from a disconnect handler is turned away.
    for (size_t taken = 0; taken < all.size(); ++taken) {
        if (all[taken]->guard == guard_t::FREE) {
            all[taken]->guard = guard_t::HELD;
            continue;
        }
        // One scheme is busy building a connection: everything stays as it was.
        for (size_t back = 0; back < taken; ++back) all[back]->guard = guard_t::FREE;
        return;
    }
    close();
    kick();
    // close() skips schemes without connections, so one that was still waiting to connect keeps
    // its pending mode until it is cleared here.
    for (client::Scheme* scheme : all) rest(*scheme);
    for (client::Scheme* scheme : all) {
        // The guard has to be free before reconnect, which otherwise returns without starting
        // anything.
        scheme->guard = guard_t::FREE;
        if (scheme->alive) reconnect(scheme->sid);
    }
}

} // namespace qel::client
