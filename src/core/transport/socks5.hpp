#pragma once
// qel::Socks5: the SOCKS5 handshake (RFC 1928, with the user name and password exchange of
// RFC 1929) as a state machine without a socket. It builds the next message to send into its
// own buffer (get()) and reads the proxy's replies handed to parse(); the caller moves the
// bytes. This base holds the state, the target, the reply texts and the address conversions;
// qel::client::Socks5 builds the client's messages and reads the replies.
//
//   socks.reset();
//   socks.url(target);
//   socks.parse(nullptr, 0);            // the greeting is in get()
//   ... send get(); on every arrival pass everything received since the last send:
//   socks.parse(received.data(), received.size());
//   if (!socks.get().empty()) { received.clear(); send get(); }
//   else if (socks.is(state_t::END)) socks.is(state_t::CONNECTED) ? tunnel up : report code()
//
// A field that does not fit its one-byte length, a target address that does not convert and a
// reply of an unknown address type end the handshake (BROKEN) with a code of their own; nothing
// is cut short or sent without its address. One handshake belongs to one thread; nothing throws.

#include "net/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class Log;

class Socks5 {
public:
    enum class state_t : uint8_t {
        END = 0,      // only asked with is(): finished, well or badly
        AUTH = 1,     // the user name and password message is built; its reply awaited
        METHOD = 2,   // the greeting stage
        BROKEN = 3,   // failed; code() says why
        REQUEST = 6,  // the CONNECT request is built; its reply awaited
        CONNECTED = 7 // the tunnel stands
    };

    // The handshake's own failure codes, beside the reply codes 0 to 9 of the protocol.
    static constexpr uint8_t CODE_ADDRESS_TYPE = 8;
    static constexpr uint8_t CODE_NO_CREDENTIALS = 16;
    static constexpr uint8_t CODE_VERSION = 17;
    static constexpr uint8_t CODE_REFUSED_LOGIN = 18;
    static constexpr uint8_t CODE_AUTH_VERSION = 19;
    static constexpr uint8_t CODE_TOO_LONG = 20;
    // A user name, password or domain travels after one length byte.
    static constexpr size_t MAX_FIELD = 255;

    explicit Socks5(const Log* log);
    virtual ~Socks5() = default;
    Socks5(const Socks5&) = delete;
    Socks5& operator=(const Socks5&) = delete;

    // Reads one reply, or with no bytes builds the greeting.
    virtual void parse(const char* data, uint64_t size) = 0;
    // Back to the greeting stage; the target and the credentials stay.
    virtual void reset() = 0;

    void url(const URI::URL& target) { this->target = target; }
    const URI::URL& url() const noexcept { return target; }
    // The bytes to send next; empty when there is nothing to send.
    const std::vector<uint8_t>& get() const noexcept { return buffer; }
    // END: BROKEN or CONNECTED; CONNECTED: CONNECTED; any other state answers false.
    bool is(state_t state) const noexcept;
    uint8_t code() const noexcept { return last; }
    // The text of a code; empty for a code without one.
    std::string message(uint8_t code) const;

    // The address in network order (4 or 16 bytes; IPv6 may come in brackets); empty, with a
    // critical line, for a text that is not an address of the family or another family.
    std::vector<uint8_t> ipToHex(const std::string& ip, int32_t family) const;
    // The text of a 4- or 16-byte address; empty, with a critical line, otherwise.
    std::string hexToIp(const uint8_t* data, size_t size, int32_t family) const;
    // A length-prefixed text; empty when the length is 0 or the bytes are fewer.
    std::string text(const uint8_t* data, size_t size) const;
    // Appends one length byte and the text (nothing for an empty one; callers keep it short).
    void text(const std::string& value);
    // Writes one byte at a position of the buffer; the next position.
    size_t octet(uint8_t value, size_t position);

protected:
    // Empties the message buffer, giving a large storage back.
    void drop();
    // Ends the handshake with a code.
    void broken(uint8_t code) noexcept {
        last = code;
        state = state_t::BROKEN;
    }

    URI::URL target;
    uint8_t last = 0;
    state_t state = state_t::METHOD;
    std::vector<uint8_t> buffer;
    const Log* log;
};

} // namespace qel
