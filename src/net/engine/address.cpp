// The socket endpoint of one connection.
#include "net/engine.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"

#include <utility>

namespace qel {

namespace {

using platform::netError_t;

// connect() uses this to tell a stream connection that is still being set up from one that failed.
bool underWay(int code) noexcept {
    const netError_t kind = platform::classify(code);
    return kind == netError_t::AGAIN || kind == netError_t::INTERRUPTED;
}

// Opens a socket; -1 with errno set when it cannot.
int opened(int32_t family, int32_t type, int32_t protocol) {
    // Clearing first means that the code a caller reads after a -1 comes from this attempt and not
    // from an earlier call.
    platform::clearError();
    const uint64_t socket = platform::openSocket(family, type, protocol);
    // The platform's 64-bit failure mark is folded into -1, the value that the rest of the class
    // reads as "no descriptor".
    return socket == platform::INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

// Serves two purposes: host() uses it as the default local address, and client() compares against
// it to spot a socket that was not bound to one interface. Other families give an empty string.
std::string unspecified(int32_t family) {
    if (family == platform::FAMILY_IPV4) return "0.0.0.0";
    if (family == platform::FAMILY_IPV6) return "::";
    return {};
}

} // namespace

Engine::Address::Address(const Framework* fmk, const Log* log) : mac(fmk, log), _socket{fmk, log}, _log(log) {}

// The object owns fd. An address that is already closed holds -1, and close() then does nothing.
Engine::Address::~Address() { close(); }

// The code comes in as an argument so that callers read it right after the failing call, before
// logging can change it.
void Engine::Address::critical(int code) const {
    _log->print("%s", Log::flag_t::CRITICAL, _socket.message(code).c_str());
}

// init() opens its socket with these two values, so they must be set before it. accept(const
// Address&) and attach() copy them from the listener instead.
void Engine::Address::sonet(int32_t socketType, int32_t socketProtocol) noexcept {
    type = socketType;
    protocol = socketProtocol;
}

// Picks the local address to bind. With several entries in network each call draws one at random,
// so two calls may differ; an empty entry stands for the unspecified address.
std::string Engine::Address::host(int32_t family) const {
    if (network.empty()) return unspecified(family);
    size_t index = 0;
    if (network.size() > 1) {
        std::random_device seed;
        std::mt19937 generator(seed());
        // Both bounds are inclusive, hence size - 1: three entries give an index of 0, 1 or 2.
        index = std::uniform_int_distribution<size_t>(0, network.size() - 1)(generator);
    }
    return network[index].empty() ? unspecified(family) : network[index];
}

// Fills in both ends, then opens and prepares the socket. For a client, _peer.client is the local
// end and _peer.server the remote one; for a server, _peer.server is the address it listens on.
// There is no return value: bad arguments return silently before a socket is opened, so callers
// have to look at fd.
void Engine::Address::init(const std::string& address, uint32_t peerPort, int32_t family, type_t role, bool onlyIPv6) {
    constexpr uint32_t kLastPort = 65535;
    if (address.empty() || peerPort > kLastPort || network.empty() ||
        (family != platform::FAMILY_IPV4 && family != platform::FAMILY_IPV6))
        return;
    // Numeric text only: a name or a typo must never turn into some other address.
    int32_t size = 0;
    // The local end gets port 0, which leaves the choice of port to the system.
    if (role == type_t::CLIENT) {
        const std::string local = host(family);
        if (!platform::makeAddress(family, local, 0, _peer.client, size)) {
            _log->print("Invalid IP address: %s", Log::flag_t::CRITICAL, local.c_str());
            return;
        }
    } else if (role == type_t::SERVER) {
        // No peer is known yet, so the client address is given a family and no host.
        platform::familyAddress(family, _peer.client);
    }
    if (!platform::makeAddress(family, address, peerPort, _peer.server, size)) {
        _log->print("Invalid IP address: %s", Log::flag_t::CRITICAL, address.c_str());
        return;
    }
    // The length comes from the last makeAddress call. Both ends share one family, so it serves
    // for binding either of them.
    if (role != type_t::NONE) _peer.size = size;

    fd = opened(family, type, protocol);
    if (fd == -1) {
        critical(platform::error());
        return;
    }
    // The IPv6-only and reuse options take effect at bind time and so have to be set before
    // bindSocket.
    if (role == type_t::SERVER) {
        if (family == platform::FAMILY_IPV6)
            _socket.onlyIPv6(fd, onlyIPv6 ? Socket::mode_t::ENABLE : Socket::mode_t::DISABLE);
        _socket.blocking(fd, Socket::mode_t::DISABLE);
        _socket.reuseable(fd);
        platform::clearError();
        if (!platform::bindSocket(fd, _peer.server, _peer.size)) {
            critical(platform::error());
            close();
            return;
        }
        // A port of 0 leaves the choice to the kernel: keep the one it made.
        platform::localAddress(fd, _peer.server);
        return;
    }
    if (stream()) _socket.keepAlive(fd, alive.cnt, alive.idle, alive.intvl);
    _socket.reuseable(fd);
    if (role != type_t::CLIENT) return;
    // This concerns the bind to port 0 below, so it has to come first.
    if (stream()) platform::portAtConnect(fd);
    platform::clearError();
    if (!platform::bindSocket(fd, _peer.client, _peer.size)) critical(platform::error());
}

void Engine::Address::init(const std::string& name, type_t role) {
    (void)name;
    (void)role;
}

// True means connected or, for a non-blocking stream, possibly still connecting. The status
// becomes CONNECTED in both cases, so a failed attempt may show up only at the first read or
// write.
bool Engine::Address::connect() {
    status = status_t::DISCONNECTED;
    const int32_t family = platform::addressFamily(_peer.server);
    // Unix socket addresses vary in length, so the stored size is used for them; for other
    // families the family alone decides. A length of 0 or less stops the call.
    const int32_t length = family == platform::FAMILY_UNIX ? _peer.size : platform::addressSize(family);
    if (length <= 0) return false;
    if (datagram() && (!_encrypted || family == platform::FAMILY_UNIX)) {
        // Plain datagrams name their peer on every send.
        status = status_t::CONNECTED;
        client();
        return true;
    }
    if (!stream() && !datagram()) return false;
    // A DTLS socket is connected for real: its BIO reads from the one peer.
    platform::clearError();
    if (!platform::connectSocket(fd, _peer.server, length) && !(stream() && underWay(platform::error()))) return false;
    status = status_t::CONNECTED;
    client();
    return true;
}

// Datagram sockets have no listen step and succeed at once.
bool Engine::Address::list() {
    if (datagram()) return true;
    if (!stream()) return false;
    platform::clearError();
    if (platform::listenSocket(fd)) return true;
    critical(platform::error());
    return false;
}

// The overload below branches on stream() and datagram(), so the listener's kind is copied before
// it runs.
bool Engine::Address::accept(const Address& listener) {
    type = listener.type;
    protocol = listener.protocol;
    return accept(listener.fd, platform::addressFamily(listener._peer.server));
}

bool Engine::Address::accept(int listener, int32_t family) {
    status = status_t::DISCONNECTED;
    // Drops the previous peer, so that its address cannot show through if the accept fails.
    _peer.client = platform::SocketAddress{};
    _peer.size = platform::addressSize(family);
    if (stream()) {
        const uint64_t accepted = platform::acceptSocket(listener, _peer.client);
        if (accepted == platform::INVALID_SOCKET) return false;
        fd = static_cast<int>(accepted);
        const int32_t peer = platform::addressFamily(_peer.client);
        if (peer == platform::FAMILY_IPV4 || peer == platform::FAMILY_IPV6) {
            _socket.keepAlive(fd, alive.cnt, alive.idle, alive.intvl);
            _socket.reuseable(fd);
            _socket.blocking(fd, Socket::mode_t::DISABLE);
        }
    } else if (datagram()) {
        // The listening socket carries every peer's datagrams: share it through a descriptor of
        // our own, so closing this address leaves the listener open.
        const uint64_t shared = platform::duplicateSocket(listener);
        if (shared == platform::INVALID_SOCKET) return false;
        fd = static_cast<int>(shared);
    } else {
        return false;
    }
    client();
    status = status_t::ACCEPTED;
    return true;
}

// Opens a second socket on the listener's own address and connects it to the peer held in
// listener._peer.client, which must therefore be filled in already. After a failed bind or connect
// the descriptor stays held until close() or the destructor.
bool Engine::Address::attach(const Address& listener) {
    status = status_t::DISCONNECTED;
    const int32_t family = platform::addressFamily(listener._peer.server);
    _peer.size = platform::addressSize(family);
    type = listener.type;
    protocol = listener.protocol;
    fd = opened(family, listener.type, 0);
    if (fd == -1) {
        critical(platform::error());
        return false;
    }
    // The listener already occupies this address, so reuse has to be allowed before the bind.
    _socket.reuseable(fd);
    _peer.client = listener._peer.client;
    _peer.server = listener._peer.server;
    if (_peer.size > 0) {
        platform::clearError();
        if (!platform::bindSocket(fd, _peer.server, _peer.size)) {
            critical(platform::error());
            return false;
        }
    }
    if (!platform::connectSocket(fd, _peer.client, _peer.size)) return false;
    client();
    status = status_t::ATTACHED;
    return true;
}

// Refreshes port, ip and mac from _peer.client. For families other than IPv4 and IPv6 all three
// keep their old values.
void Engine::Address::client() {
    const int32_t family = platform::addressFamily(_peer.client);
    if (family != platform::FAMILY_IPV4 && family != platform::FAMILY_IPV6) return;
    port = platform::addressPort(_peer.client);
    ip = platform::addressText(_peer.client);
    // The hardware address belongs to the interface the connection really uses: for a socket
    // bound to the unspecified address the system tells which one it chose.
    platform::SocketAddress local = _peer.client;
    if (ip == unspecified(family) && fd != -1) platform::localAddress(fd, local);
    mac.renew(platform::addressText(local), family);
}

// Only notes what to look up and drops the cached answer; the lookup itself waits for text().
void Engine::Hardware::renew(std::string address, int32_t family) {
    _address = std::move(address);
    _family = family;
    _text.clear();
    _known = false;
}

// The interface inspector alone knows adapters and neighbours.
const std::string& Engine::Hardware::text() const {
    // The flag is tested rather than the text, so an empty answer is cached too and not looked up
    // again until renew().
    if (!_known) {
        _text = _inspector.mac(_address, _family);
        _known = true;
    }
    return _text;
}

bool Engine::Address::close() {
    if (fd == -1) return false;
    // A shutdown acts on the socket itself, not just on this descriptor. The datagram descriptor
    // made by accept() shares its socket with the listener, which would be shut down as well.
    if (!datagram()) platform::shutdownSocket(fd);
    platform::closeSocket(fd);
    fd = -1;
    return true;
}

// Also forgets both ends, so init() or attach() has to fill them in before another connect(). The
// result tells whether a descriptor was open.
bool Engine::Address::clear() {
    _encrypted = false;
    _peer.client = platform::SocketAddress{};
    _peer.server = platform::SocketAddress{};
    return close();
}

// For a server this is the real port even when init() was given 0, because the bound address is
// read back there. For a client it is the remote port.
uint32_t Engine::Address::bound() const noexcept { return platform::addressPort(_peer.server); }

} // namespace qel
