#pragma once
// qel::ws::Frame: the WebSocket frame codec. It builds data, ping, pong and close frames with
// 7-, 16- and 64-bit lengths and, when asked, a masking key of four fresh random bytes per
// frame (every frame a client sends is masked); it decodes the frame at the front of a
// receive buffer, unmasking its payload, reads close payloads into close reasons and judges
// a received header against the protocol, giving the close reason to answer with.
//
//     qel::ws::Frame::Header header;
//     const auto payload = frame.get(header, held.data(), held.size());
//     if (header.state == Header::MORE) wait for more bytes;
//     else if (header.state == Header::GOOD) held.erase(0, header.length), use the payload;
//     else close with frame.message(header, 0, compressed);
//
// Building a frame can fail only when no random key can be drawn: the frame is then empty and
// the failure logged. A codec without a logger is not set up: its frames carry only their two
// first bytes and it decodes nothing (state MORE). Stateless and const: any thread may use it.

#include "ws/message.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class Framework;
class Log;

namespace ws {

class Frame {
public:
    // The description of one frame; the decoded fields are filled by get().
    struct Header {
        static constexpr uint8_t BAD = 1;  // breaks the protocol: close the connection
        static constexpr uint8_t GOOD = 2; // complete and sound
        static constexpr uint8_t MORE = 3; // more bytes are needed

        uint8_t fin = 0;
        uint8_t mask = 0;
        uint8_t rsv1 = 0; // a compressed message under the compression extensions
        uint8_t rsv2 = 0;
        uint8_t rsv3 = 0;
        uint8_t headSize = 0;       // decoded: 2, 4 or 10 bytes without the key; 0 before
        uint8_t state = 0;          // decoded: BAD, GOOD or MORE
        uint64_t length = 0;        // decoded: bytes of the whole frame once complete, else 0
        uint64_t payloadLength = 0; // decoded: the payload length the frame announces
        uint8_t opcode = 0;
    };

    static constexpr uint8_t CONTINUATION = 0;
    static constexpr uint8_t TEXT = 1;
    static constexpr uint8_t BINARY = 2;
    static constexpr uint8_t CLOSE = 8;
    static constexpr uint8_t PING = 9;
    static constexpr uint8_t PONG = 10;
    // A control frame's payload fits the 7-bit length.
    static constexpr uint64_t MAX_CONTROL = 125;
    // Longest data frame accepted: lengths of 32 bits.
    static constexpr uint64_t MAX_DATA = 0xFFFF'FFFF;

    Frame(const Framework* fmk, const Log* log) noexcept : fmk(fmk), log(log) {}

    // A frame with the header's FIN, RSV bits, opcode and mask choice.
    std::vector<char> set(const Header& header, const char* payload, uint64_t size) const;
    std::vector<char> ping(const std::string& payload, bool mask) const;
    std::vector<char> ping(const char* payload, uint64_t size, bool mask) const;
    std::vector<char> pong(const std::string& payload, bool mask) const;
    std::vector<char> pong(const char* payload, uint64_t size, bool mask) const;
    // The masked close frame of a reason: code and text cut to a control frame at a character
    // boundary. Empty for code 0 and for the codes that never travel (1005, 1006, 1015).
    std::vector<char> message(const Message& reason) const;

    // The unmasked payload of the frame at the start of `data`; `header` says what it was.
    std::vector<char> get(Header& header, const char* data, uint64_t size) const;
    // The close reason a received close payload carries; code 0 for none, 1007 for a code
    // that is not one (0, 5000 and above).
    Message message(const char* payload, uint64_t size) const;
    // The close reason for a received header: a protocol error, or `code` (0: none). A bad
    // frame judged with code 0 gives 1002.
    Message message(const Header& header, uint16_t code, bool compressed) const;

private:
    // Byte 0 made; appends the length, the key and the payload, masked when asked.
    std::vector<char> build(uint8_t first, const char* payload, uint64_t size, bool mask) const;

    [[maybe_unused]] const Framework* fmk;
    const Log* log;
};

} // namespace ws
} // namespace qel
