// The client's SOCKS5 messages and the reading of the proxy's replies.
#include "core/transport/client_socks5.hpp"

#include "sys/platform/inet.hpp"

namespace qel::client {

namespace {

// Runs the client's side of a SOCKS5 exchange as a state machine: METHOD, then AUTH if the proxy
// asks for a login, then REQUEST and CONNECTED. Each parse() drops the previous outgoing message,
// reads one reply and leaves the next message, if any, in buffer. A reply that is too short
// changes no state and is not stored, so the caller must pass it again from its first byte once
// more has arrived.
constexpr uint8_t VERSION = 5;
constexpr uint8_t AUTH_VERSION = 1;
constexpr uint8_t METHOD_NONE = 0;
constexpr uint8_t METHOD_LOGIN = 2;
constexpr uint8_t COMMAND_CONNECT = 1;
constexpr uint8_t TYPE_IPV4 = 1;
constexpr uint8_t TYPE_DOMAIN = 3;
constexpr uint8_t TYPE_IPV6 = 4;
// Version, reply code, reserved byte and address type come before the bound address.
constexpr size_t REPLY_HEAD = 4;
constexpr size_t PORT_BYTES = 2;

// The bound address of a CONNECT reply by its type: a fixed-size address of a family, or a
// length-prefixed name (family 0).
struct Bound {
    uint8_t type;
    size_t bytes;
    int32_t family;
};
constexpr Bound BOUNDS[] = {
    {TYPE_IPV4, 4, platform::FAMILY_IPV4},
    {TYPE_IPV6, 16, platform::FAMILY_IPV6},
    {TYPE_DOMAIN, 0, 0},
};

} // namespace

// After this the exchange is opened by a parse() call without data, which builds the greeting.
void Socks5::reset() {
    last = 0;
    drop();
    state = state_t::METHOD;
}

void Socks5::user(const std::string& name, const std::string& pass) {
    login = name;
    password = pass;
}

void Socks5::clearUser() {
    login.clear();
    password.clear();
}

void Socks5::parse(const char* data, uint64_t size) {
    drop();
    if (data == nullptr || size == 0) {
        if (state == state_t::METHOD) methods();
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    switch (state) {
    case state_t::METHOD:
        if (size < 2) return;
        if (bytes[0] != VERSION) return broken(CODE_VERSION);
        // No login is wanted, so AUTH is skipped and the CONNECT request follows at once.
        if (bytes[1] == METHOD_NONE) return request();
        if (bytes[1] != METHOD_LOGIN) return broken(7); // "command not supported"
        // The greeting offers the login method whether or not credentials are set, so the proxy
        // may pick it when there are none.
        if (login.empty() || password.empty()) return broken(CODE_NO_CREDENTIALS);
        state = state_t::AUTH;
        return auth();
    case state_t::AUTH:
        if (size < 2) return;
        if (bytes[0] != AUTH_VERSION) return broken(CODE_AUTH_VERSION);
        if (bytes[1] != 0) return broken(CODE_REFUSED_LOGIN);
        return request();
    case state_t::REQUEST:
        return reply(bytes, size);
    default:
        return; // finished: the bytes belong to the tunnel or to nobody
    }
}

void Socks5::methods() {
    drop();
    buffer = {VERSION, 2, METHOD_NONE, METHOD_LOGIN};
}

void Socks5::auth() {
    drop();
    if (login.empty() || password.empty()) return;
    // The protocol gives each field a single length byte, so a longer one cannot be sent.
    if (login.size() > MAX_FIELD || password.size() > MAX_FIELD) return broken(CODE_TOO_LONG);
    buffer.push_back(AUTH_VERSION);
    text(login);
    text(password);
}

void Socks5::request() {
    state = state_t::REQUEST;
    cmd();
}

void Socks5::cmd() {
    drop();
    std::vector<uint8_t> address;
    uint8_t type = TYPE_DOMAIN;
    // An address wins over a name. With only a name, the type stays TYPE_DOMAIN and the proxy
    // resolves it.
    if (!target.ip.empty()) {
        address = ipToHex(target.ip, target.family);
        if (address.empty()) return broken(CODE_ADDRESS_TYPE);
        type = target.family == platform::FAMILY_IPV6 ? TYPE_IPV6 : TYPE_IPV4;
    } else if (target.domain.empty()) {
        return;
    } else if (target.domain.size() > MAX_FIELD) {
        return broken(CODE_TOO_LONG);
    }
    // A request has the same four-byte head as a reply: version, command, reserved byte and
    // address type.
    buffer.resize(REPLY_HEAD);
    size_t at = octet(VERSION, 0);
    at = octet(COMMAND_CONNECT, at);
    at = octet(0, at);
    octet(type, at);
    if (type == TYPE_DOMAIN)
        text(target.domain);
    else
        buffer.insert(buffer.end(), address.begin(), address.end());
    const auto port = static_cast<uint16_t>(target.port);
    // High byte first, as the protocol wants: port 443 is 0x01BB and goes out as 1, 187.
    buffer.push_back(static_cast<uint8_t>(port >> 8));
    buffer.push_back(static_cast<uint8_t>(port & 0xFF));
}

void Socks5::reply(const uint8_t* bytes, size_t size) {
    // The fifth byte is needed as well, because for a name it holds the length read below.
    if (size < REPLY_HEAD + 1) return;
    if (bytes[0] != VERSION) return broken(CODE_VERSION);
    // The proxy's own refusal code is passed on unchanged.
    if (bytes[1] != 0) return broken(bytes[1]);
    for (const Bound& bound : BOUNDS) {
        if (bound.type != bytes[3]) continue;
        const uint8_t* address = bytes + REPLY_HEAD;
        if (bound.family == 0) {
            // A name of no bytes is no address: the reply can never become whole.
            if (address[0] == 0) return broken(CODE_ADDRESS_TYPE);
            // Head, length byte, name and port: a name of 11 bytes needs 4 + 1 + 11 + 2 = 18.
            if (size < REPLY_HEAD + 1 + address[0] + PORT_BYTES) return;
            if (!text(address, size - REPLY_HEAD).empty()) state = state_t::CONNECTED;
            return;
        }
        // The whole reply is 10 bytes for IPv4 and 22 for IPv6; the port is waited for but not
        // read.
        if (size < REPLY_HEAD + bound.bytes + PORT_BYTES) return;
        if (!hexToIp(address, bound.bytes, bound.family).empty()) state = state_t::CONNECTED;
        return;
    }
    // No row of BOUNDS has this address type, so the length of the reply cannot be known.
    broken(CODE_ADDRESS_TYPE);
}

} // namespace qel::client
