// Opening a scheme: resolving its peer, building the connection, the TLS or DTLS handshake,
// refusals, and turning a proxy tunnel to the target.
#include "core/transport/client_core.hpp"

#include "net/dns.hpp"
#include "sys/framework.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/sockets.hpp"

#include <utility>

namespace qel::client {

namespace {

using guard_t = client::Scheme::guard_t;
using stage_t = client::Scheme::stage_t;
using proxyType_t = client::Scheme::proxyType_t;
using method_t = Engine::method_t;

constexpr const char* UNIX_REFUSED = "Unix sockets are not available on this system";

// Whatever is not IPV6 becomes IPv4, UNIX included, so open, reconnect and forget check with
// internet() before a family gets this far.
int32_t afOf(Scheme::family_t family) {
    return family == Scheme::family_t::IPV6 ? platform::FAMILY_IPV6 : platform::FAMILY_IPV4;
}

bool internet(Scheme::family_t family) { return family == Scheme::family_t::IPV4 || family == Scheme::family_t::IPV6; }

} // namespace

// Gives null for an unknown id. The lock covers the lookup only, not the use of the returned
// pointer.
client::Scheme* Core::find(uint16_t sid) const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    const auto found = schemes.find(sid);
    // Only client schemes come in: scheme() takes nothing else.
    return found != schemes.end() ? static_cast<client::Scheme*>(found->second) : nullptr;
}

// The returned url points into the scheme, so work and forget change the scheme itself when they
// write through it. A proxy brings its own family; for the target a family set on the node wins
// over the address. With neither, an empty ip gives IPv4, and an ip stored with FAMILY_IPV6 gives
// IPv6.
Core::Peer Core::peerOf(client::Scheme& scheme) {
    if (scheme.isProxy()) return {&scheme.proxy.url, scheme.proxy.family, true};
    if (familyChosen) return {&scheme.url, addressFamily, false};
    // Left to the address: the family of the one known, IPv4 until one is.
    const bool six = !scheme.url.ip.empty() && scheme.url.family == platform::FAMILY_IPV6;
    return {&scheme.url, six ? Scheme::family_t::IPV6 : Scheme::family_t::IPV4, false};
}

void Core::fail(Log::flag_t flag, error_t kind, const std::string& text) const {
    // The text is passed as an argument to "%s" and not as the format, so a percent sign in a host
    // name is printed as it is. The ERROR handler is called even when there is no log.
    if (log != nullptr) log->print("%s", flag, text.c_str());
    registry().call(ERROR, flag, kind, text);
}

void Core::inform(const std::string& text) const {
    if (isVerbose && log != nullptr) log->print("%s", Log::flag_t::INFO, text.c_str());
}

bool Core::encrypted(const URI::URL& url, uint64_t bid, uint16_t sid) const {
    // The handler gets a copy, so it cannot alter the scheme's address. It is asked even for
    // https, but its answer can only add encryption: an https address stays encrypted when it
    // returns false.
    const URI::URL copy = url;
    const bool asked = registry().is(SSL_EVENT) && registry().call(SSL_EVENT, copy, bid, sid);
    return asked || url.scheme == "https";
}

// Makes the next resolve look the name up again by emptying its address. A literal address is
// kept, as there is no name to get it back from. Blacklisting comes first because it needs the
// address that is about to be cleared.
void Core::forget(URI::URL& url, Scheme::family_t family, bool blacklist) {
    if (dns != nullptr && blacklist) {
        dns->flush();
        if (internet(family)) dns->setToBlackList(afOf(family), url.domain, url.ip);
    }
    if (!url.domain.empty()) url.ip.clear();
}

void Core::open(uint16_t sid) {
    if (elsewhere()) return post([this, sid] { open(sid); });
    client::Scheme* scheme = find(sid);
    // A pending mode means that an attempt is already under way, so a repeated open is ignored and
    // does not start a second one.
    if (scheme == nullptr || scheme->url.empty() || scheme->pending != mode_t::NONE || scheme->guard != guard_t::FREE)
        return;
    const Peer peer = peerOf(*scheme);
    if (peer.family == Scheme::family_t::UNIX) {
        fail(Log::flag_t::CRITICAL, error_t::CONNECT, UNIX_REFUSED);
        return gone(*scheme, false);
    }
    if (!internet(peer.family)) return;
    // The mode outlives the lookup and tells work what to do with the address: CONNECT goes
    // straight to connect, RECONNECT waits for a scheme timeout first.
    scheme->pending = mode_t::CONNECT;
    resolve(*scheme);
}

// Takes the same path as open, but the mode makes work start a timer before connecting, so a peer
// that keeps failing is not called in a tight loop. A UNIX peer is passed over without an error.
void Core::reconnect(uint16_t sid) {
    client::Scheme* scheme = find(sid);
    if (scheme == nullptr || scheme->url.empty() || scheme->pending != mode_t::NONE || scheme->guard != guard_t::FREE)
        return;
    if (!internet(peerOf(*scheme).family)) return;
    scheme->pending = mode_t::RECONNECT;
    resolve(*scheme);
}

// Finds an address and hands it to work, where an empty string stands for a failed lookup. A known
// address is used directly if its family is allowed.
void Core::resolve(client::Scheme& scheme) {
    const Peer peer = peerOf(scheme);
    URI::URL& url = *peer.url;
    // The proxy's family and a family set on the node restrict; else the address says.
    const bool restricted = peer.proxy || familyChosen;
    const int32_t family = afOf(peer.family);
    // A fallback left over from an earlier attempt must not carry over; it is set again below only
    // when an IPv4 address was found by an unrestricted lookup.
    scheme.sixNext = false;
    if (!url.ip.empty()) {
        const int32_t own = url.family == platform::FAMILY_IPV6 ? platform::FAMILY_IPV6 : platform::FAMILY_IPV4;
        // With IPv4 required, a stored IPv6 address does not pass. If it came from a name it is
        // cleared and looked up as IPv4; if it was given literally the attempt ends with an error.
        if (!restricted || own == family) return work(scheme.sid, url.ip, own);
        // A name's address of the other family is looked up again; a literal cannot change.
        if (url.domain.empty()) {
            const bool six = own == platform::FAMILY_IPV6;
            fail(Log::flag_t::CRITICAL, error_t::CONNECT,
                 fmk->format(six ? "Server host [%s] is not an IPv4 address" : "Server host %s is not an IPv6 address",
                             url.ip.c_str()));
            return gone(scheme, false);
        }
        url.ip.clear();
    }
    // A name without a resolver fails as a resolution that found nothing.
    if (url.domain.empty() || dns == nullptr) return work(scheme.sid, std::string(), family);
    // One family is allowed, so there is one lookup and no fallback.
    if (restricted) return work(scheme.sid, dns->resolve(family, url.domain), family);
    const std::string four = dns->resolve(platform::FAMILY_IPV4, url.domain);
    if (!four.empty()) {
        // Set before work, because work may run connect at once, and a failure there already asks
        // for the fallback.
        scheme.sixNext = true;
        return work(scheme.sid, four, platform::FAMILY_IPV4);
    }
    // Reached when the name has no IPv4 address. sixNext stays false, since IPv6 is then the first
    // and last family to try.
    work(scheme.sid, dns->resolve(platform::FAMILY_IPV6, url.domain), platform::FAMILY_IPV6);
}

// Works once per resolve: the flag is cleared before the lookup, so a failing IPv6 address cannot
// bring the fallback round again. An empty result means there is nothing more to try. It can use
// the target's url directly, because resolve never sets the flag for a proxy.
std::string Core::fallbackAddress(client::Scheme& scheme) {
    if (!scheme.sixNext) return {};
    scheme.sixNext = false;
    if (scheme.url.domain.empty() || dns == nullptr) return {};
    return dns->resolve(platform::FAMILY_IPV6, scheme.url.domain);
}

void Core::connectFallback(client::Scheme& scheme, const std::string& address) {
    URI::URL& url = scheme.url;
    inform(fmk->format("Trying the IPv6 address [%s] of %s", address.c_str(), url.domain.c_str()));
    url.ip = address;
    // peerOf reads the family from here, so the new connection gets an IPv6 socket and IPv6 local
    // addresses.
    url.family = platform::FAMILY_IPV6;
    // connect refuses a scheme whose guard is held or whose stage is set, and the failed attempt
    // may have left it so. A record of that attempt still in the tables is taken out by connect
    // itself.
    scheme.guard = guard_t::FREE;
    scheme.stage = stage_t::NONE;
    scheme.pending = mode_t::NONE;
    connect(scheme.sid);
}

// Looks the scheme up by id and stores the address in the url of the current peer, proxy or
// target, where connect will read it.
void Core::work(uint16_t sid, const std::string& ip, int32_t family) {
    client::Scheme* scheme = find(sid);
    if (scheme == nullptr) return;
    if (!ip.empty()) {
        URI::URL& url = *peerOf(*scheme).url;
        url.ip = ip;
        url.family = family;
        if (scheme->pending == mode_t::CONNECT)
            connect(sid);
        else if (scheme->pending == mode_t::RECONNECT)
            createSchemeTimeout(sid, mode_t::CONNECT);
        return;
    }
    // The name gave no address. A scheme that is not kept alive reports DISCONNECT with connection
    // id 0, since no connection was made; one kept alive sets a timer for another try, but only
    // while an attempt is still pending.
    if (!scheme->alive) {
        registry().call(DISCONNECT, 0, sid);
    } else if (scheme->pending != mode_t::NONE) {
        createSchemeTimeout(sid, mode_t::RECONNECT);
    }
}

// Ends an attempt that has no registered connection. On a retry, pending is cleared first, because
// reconnect returns if it is set, and DISCONNECT is not reported. Otherwise the handler gets
// connection id 0.
void Core::gone(client::Scheme& scheme, bool retry) {
    if (retry) {
        scheme.pending = mode_t::NONE;
        return reconnect(scheme.sid);
    }
    inform("Disconnected from server");
    registry().call(DISCONNECT, 0, scheme.sid);
}

void Core::connect(uint16_t sid) {
    client::Scheme* scheme = find(sid);
    if (scheme == nullptr || scheme->stage != stage_t::NONE || scheme->guard != guard_t::FREE) return;
    // From here on, each early return has to give back both the stage and the guard, or the scheme
    // could not connect again.
    scheme->stage = stage_t::CONNECTING;
    scheme->guard = guard_t::HELD;
    scheme->pending = mode_t::NONE;
    const Peer peer = peerOf(*scheme);
    URI::URL& url = *peer.url;

    // A scheme has one connection: the older ones go first, unless one is still closing.
    for (const auto& [old, record] : scheme->brokers) {
        // A connection in the middle of its own close still uses its record, so the attempt is
        // withdrawn. That close starts a reconnect itself when the scheme is kept alive.
        if (closing.count(old) == 0) continue;
        scheme->stage = stage_t::NONE;
        scheme->guard = guard_t::FREE;
        return;
    }
    // Older connections go without a DISCONNECT call. This also clears away the record of a failed
    // IPv4 attempt before its IPv6 one. The id is copied because erasing the entry invalidates the
    // iterator.
    while (!scheme->brokers.empty()) {
        const auto oldest = scheme->brokers.begin();
        const uint64_t old = oldest->first;
        oldest->second->stop();
        oldest->second->context.clear();
        dropTimers(old);
        std::lock_guard<std::recursive_mutex> node(nodeLock);
        std::lock_guard<std::recursive_mutex> queue(sendLock);
        brokers.erase(old);
        dropQueue(old);
        scheme->brokers.erase(oldest);
    }

    // Until it is put into the scheme's table the record belongs to this function, so a return
    // before that destroys it.
    auto made = std::make_unique<Broker>(sid, fmk, log);
    Broker& record = *made;
    const uint64_t bid = record.id();
    record.address.alive = scheme->keepAlive;
    record.timeouts.wait = scheme->timeouts.wait;
    record.timeout(scheme->timeouts.read, method_t::READ);
    record.timeout(scheme->timeouts.write, method_t::WRITE);
    record.timeout(scheme->timeouts.connect, method_t::CONNECT);

    const bool six = peer.family == Scheme::family_t::IPV6;
    for (const std::string& local : networks) {
        // Local addresses of the other family are skipped, as a socket cannot be bound to them.
        // Brackets are taken off: "[::1]" has five characters, and the three after the first give
        // "::1".
        if (net.host(local) != (six ? Net::type_t::IPV6 : Net::type_t::IPV4)) continue;
        const bool bracketed = local.size() > 2 && local.front() == '[' && local.back() == ']';
        record.address.network.push_back(bracketed ? local.substr(1, local.size() - 2) : local);
    }
    // With no fitting local address the wildcard lets the system choose one.
    if (record.address.network.empty()) record.address.network.push_back(six ? "::" : "0.0.0.0");
    const bool datagram = kind == Scheme::sonet_t::UDP || kind == Scheme::sonet_t::DTLS;
    record.address.sonet(datagram ? platform::SOCKET_DATAGRAM : platform::SOCKET_STREAM,
                         datagram ? platform::PROTOCOL_UDP : platform::PROTOCOL_TCP);
    record.sonet(kind);

    // Each failure below frees the scheme; the record goes with this function.
    const auto failed = [&](const std::string& text, Log::flag_t flag = Log::flag_t::CRITICAL) {
        // The scheme is freed before the ERROR handler is called, so an open() made from that
        // handler is not refused because of the guard.
        scheme->guard = guard_t::FREE;
        scheme->stage = stage_t::NONE;
        fail(flag, error_t::CONNECT, text);
    };
    record.address.init(url.ip, url.port, afOf(peer.family), Engine::type_t::CLIENT, false);
    if (record.address.fd == -1) {
        // Built first, because forget may empty url.ip.
        const std::string text =
            url.domain.empty()
                ? fmk->format("Server host [%s:%u] is bad", url.ip.c_str(), url.port)
                : fmk->format("Server host %s [%s:%u] is bad", url.domain.c_str(), url.ip.c_str(), url.port);
        // The record is destroyed here, so nothing below on this path may touch it.
        made.reset();
        // A scheme kept alive with no fallback left holds on to its address and tries it again
        // without a lookup. In the other cases the address is blacklisted and a named host is
        // looked up afresh.
        if (!scheme->alive || scheme->sixNext) forget(url, peer.family, true);
        // A name's IPv6 address after its IPv4 one: only a warning so far.
        const std::string six = fallbackAddress(*scheme);
        failed(text, six.empty() ? Log::flag_t::CRITICAL : Log::flag_t::WARNING);
        if (!six.empty()) return connectFallback(*scheme, six);
        return gone(*scheme, scheme->alive);
    }
    record.context.proto(protocol);
    // The name is preferred to the address, because it is what the peer is checked against.
    const std::string host = !url.domain.empty() ? url.domain : url.ip;
    if (kind == Scheme::sonet_t::DTLS) {
        engine.wrap(record.context, &record.address, Engine::type_t::CLIENT, host);
    } else {
        if (host.empty()) {
            failed("Connection server host is not set");
            return gone(*scheme, false);
        }
        // A proxy is plain, but an HTTPS proxy, which is checked against its name first.
        const bool tls = peer.proxy ? scheme->proxy.type == proxyType_t::HTTPS : encrypted(url, bid, sid);
        // A TLS node never falls back to plain text: with an address that is not https and no
        // handler asking for encryption, tls is false and the attempt ends without a retry.
        if (!peer.proxy && kind == Scheme::sonet_t::TLS && !tls) {
            failed("Encryption mode cannot be activated");
            return gone(*scheme, false);
        }
        engine.encrypted(tls, record.context);
        engine.wrap(record.context, &record.address, host);
    }
    // A failed wrap shows up as a closed descriptor, the same sign as a failed init.
    if (record.address.fd == -1) {
        scheme->pending = mode_t::NONE;
        failed("Wrap engine context is failed");
        made.reset();
        return gone(*scheme, scheme->alive);
    }

    {
        // The scheme's table takes ownership and the node's table gets a plain pointer. The
        // reference stays valid, because moving the pointer does not move the record. Both locks
        // are taken in the same order as in close.cpp, so that two threads cannot block each
        // other.
        std::lock_guard<std::recursive_mutex> node(nodeLock);
        std::lock_guard<std::recursive_mutex> queue(sendLock);
        record.base(base());
        scheme->brokers.emplace(bid, std::move(made));
        brokers.emplace(bid, &record);
    }
    // Has to come before connect(), which would otherwise hold up the thread until the peer
    // answers.
    record.context.blocking(Engine::mode_t::DISABLED);
    if (!record.address.connect()) {
        scheme->guard = guard_t::FREE;
        scheme->stage = stage_t::NONE;
        const std::string text = fmk->format("Connecting to HOST=%s, PORT=%u", url.ip.c_str(), url.port);
        forget(url, peer.family, true);
        const std::string six = fallbackAddress(*scheme);
        fail(six.empty() ? Log::flag_t::CRITICAL : Log::flag_t::WARNING, error_t::CONNECT, text);
        // The record is already in the tables here, unlike in the failures above. The fallback
        // leaves it for connect to take out, and otherwise close removes it, reports DISCONNECT
        // and reconnects a scheme that is kept alive.
        if (!six.empty()) return connectFallback(*scheme, six);
        return close(bid);
    }
    record.ip(url.ip);
    record.port(url.port);
    scheme->guard = guard_t::FREE;
    // Goes on only if the attempt is still current; a stage that was reset in the meantime means
    // that it was given up.
    if (scheme->stage != stage_t::CONNECTING) return;
    record.registry.on(Broker::READ, [this](uint64_t id) { vital([&] { read(id); }); });
    record.registry.on(Broker::WRITE, [this](uint64_t id) { vital([&] { write(id); }); });
    record.registry.on(Broker::CLOSE, [this](uint64_t id) { vital([&] { close(id); }); });
    record.start();
    // A socket that is connecting without blocking becomes writable once the attempt has ended, so
    // the write event is the one to wait for.
    record.events(toggle_t::ENABLED, method_t::WRITE);
    waiting(bid);
    record.socketTimeout(static_cast<uint32_t>(record.timeouts.connect) * 1000, method_t::READ);
    inform(url.domain.empty() ? fmk->format("Server host [%s:%d] SOCKET=%d is good", url.ip.c_str(),
                                            static_cast<int>(url.port), record.address.fd)
                              : fmk->format("Server host %s [%s:%d] SOCKET=%d is good", url.domain.c_str(),
                                            url.ip.c_str(), static_cast<int>(url.port), record.address.fd));
}

// Final step of an attempt, reached from handshake when negotiation is done. Here the scheme
// leaves CONNECTING and its timers are cleared.
void Core::connected(uint64_t bid) {
    Broker* record = broker(bid);
    client::Scheme* scheme = record != nullptr ? find(record->sid()) : nullptr;
    if (scheme == nullptr) return;
    // A held guard means that the scheme is being rebuilt or reset, so this connection is given
    // up.
    if (scheme->guard != guard_t::FREE) return close(bid);
    scheme->pending = mode_t::NONE;
    scheme->stage = stage_t::CONNECTED;
    // The address has answered, so a later failure of this connection must not lead to the IPv6
    // fallback.
    scheme->sixNext = false;
    clearSchemeTimeout(scheme->sid);
    const Peer peer = peerOf(*scheme);
    if (dns != nullptr) dns->cancel(afOf(peer.family));
    record->events(toggle_t::ENABLED, method_t::READ);
    // Bytes handed over while connecting go out now.
    record->events(brokerQueuedSize(bid) != 0 ? toggle_t::ENABLED : toggle_t::DISABLED, method_t::WRITE);
    initBuffer(bid);
    const URI::URL& url = *peer.url;
    const int port = static_cast<int>(url.port);
    inform(url.domain.empty() ? fmk->format("Connect client to server [%s:%d]", url.ip.c_str(), port)
                              : fmk->format("Connect client to server %s [%s:%d]", url.domain.c_str(),
                                            (url.ip.empty() ? url.domain : url.ip).c_str(), port));
    // A proxy is reported with CONNECT_PROXY. After switchProxy the peer is the target, so the
    // second pass through here, at the end of the tunnelled handshake, reports CONNECT.
    registry().call(peer.proxy ? CONNECT_PROXY : CONNECT, bid, scheme->sid);
}

// Takes negotiation one step further and is called again on later events until it ends. A step of
// 1 means done, -2 waits until the socket is writable, 0 is failure, and other values wait for
// more input.
void Core::handshake(uint64_t bid) {
    Broker* record = broker(bid);
    if (record == nullptr) return;
    const int step = record->context.negotiate();
    if (step == 1) {
        retransmission(bid);
        clearTimeout(bid);
        return connected(bid);
    }
    if (step == -2) return record->events(toggle_t::ENABLED, method_t::WRITE);
    if (step != 0) {
        retransmission(bid);
        return record->events(toggle_t::ENABLED, method_t::READ);
    }
    fail(Log::flag_t::WARNING, error_t::CONNECT,
         fmk->format("%s handshake failed", kind == Scheme::sonet_t::DTLS ? "DTLS" : "TLS"));
    close(bid);
}

void Core::refused(uint64_t bid, int code) {
    clearTimeout(bid);
    Broker* record = broker(bid);
    if (record == nullptr) return;
    client::Scheme* scheme = find(record->sid());
    if (scheme == nullptr) return close(bid);
    const Peer peer = peerOf(*scheme);
    URI::URL& url = *peer.url;
    // The text needs the address, which forget clears for a named host.
    const std::string text =
        fmk->format("Connecting to HOST=%s, PORT=%u: %s", url.ip.c_str(), url.port, sockets.message(code).c_str());
    // Behind a proxy the address is cleared but not blacklisted.
    forget(url, peer.family, scheme->proxy.type == proxyType_t::NONE);
    // A name's IPv4 address that failed gives way to its IPv6 one: only a warning so far.
    const std::string six = fallbackAddress(*scheme);
    fail(six.empty() ? Log::flag_t::CRITICAL : Log::flag_t::WARNING, error_t::CONNECT, text);
    // The refused record stays in the scheme's table for a moment, and connect drops it without a
    // DISCONNECT call, so the handler does not see the failed IPv4 try as a lost connection.
    if (!six.empty()) return connectFallback(*scheme, six);
    close(bid);
}

void Core::switchProxy(uint64_t bid, bool handshaking) {
    if (elsewhere()) return post([this, bid, handshaking] { switchProxy(bid, handshaking); });
    if (kind != Scheme::sonet_t::TCP && kind != Scheme::sonet_t::TLS) return;
    Broker* record = broker(bid);
    client::Scheme* scheme = record != nullptr ? find(record->sid()) : nullptr;
    // Once the peer is the target isProxy() is false, so a repeated call stops here and does not
    // switch back.
    if (scheme == nullptr || scheme->proxy.type == proxyType_t::NONE || !scheme->isProxy()) return;
    // Done before the checks, so that a refusal closes with the target as peer and close can turn
    // a proxied scheme back to its proxy for the next attempt.
    scheme->switchConnect();
    const URI::URL& url = scheme->url;
    const std::string host = !url.domain.empty() ? url.domain : url.ip;
    // The target is never reached in the clear when it should not be: every refusal closes.
    const auto refuse = [&](const char* text) {
        fail(Log::flag_t::CRITICAL, error_t::CONNECT, text);
        close(bid);
    };
    if (host.empty()) return refuse("Connection server host is not set");
    record->context.proto(protocol);
    // The target's encryption is decided only now; connect looked just at the type of the proxy.
    const bool tls = encrypted(url, bid, scheme->sid);
    if (!tls && kind == Scheme::sonet_t::TLS) return refuse("Encryption mode cannot be activated");
    if (tls) {
        // Through an HTTPS proxy the target's TLS runs inside the proxy's.
        if (!engine.encrypted(record->context)) engine.encrypted(true, record->context);
        engine.wrap(record->context, record->context, host);
        if (record->address.fd == -1) return refuse("Wrap engine context is failed");
    }
    // Events stay off while the context changes hands, and only those needed for the next step are
    // turned on again.
    record->events(toggle_t::DISABLED, method_t::READ);
    record->events(toggle_t::DISABLED, method_t::WRITE);
    record->context.blocking(Engine::mode_t::DISABLED);
    // Without a handshake the connection just listens for input: the stage is unchanged and no
    // CONNECT is reported from here.
    if (!handshaking) return record->events(toggle_t::ENABLED, method_t::READ);
    // The scheme counts as connecting again, with a new wait, until handshake ends in connected or
    // in close.
    scheme->stage = stage_t::CONNECTING;
    waiting(bid);
    handshake(bid);
}

} // namespace qel::client
