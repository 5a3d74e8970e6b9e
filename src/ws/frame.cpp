/*
 * Turns frames into bytes and bytes back into frames. The builders for data, ping, pong and close
 * frames choose the first byte and the payload, then leave length, key and masking to build();
 * get() reads the same layout and puts its verdict in the caller's Header. One XOR routine serves
 * both ways, since applying a key twice restores the bytes. A received close payload goes through
 * get() and then message(), while a received header is judged by the other message(). Nothing is
 * kept between calls, so after MORE the caller passes the same bytes again with the new ones
 * behind them.
 */
#include "ws/frame.hpp"

#include "sys/log.hpp"
#include "ws/entropy.hpp"

#include <array>
#include <cstring>

namespace qel::ws {

namespace {

constexpr uint8_t FIN_BIT = 0x80;
constexpr uint8_t MASK_BIT = 0x80;
constexpr uint8_t LENGTH_16 = 126;
constexpr uint8_t LENGTH_64 = 127;
constexpr uint64_t KEY_SIZE = 4;
constexpr uint64_t CODE_SIZE = 2;
// 125 - 2 = 123 bytes of text fit beside the code.
constexpr uint64_t MAX_REASON = Frame::MAX_CONTROL - CODE_SIZE;
// Close codes are 1000 to 4999; a payload naming another one is inconsistent.
constexpr uint16_t LAST_CODE = 4999;
constexpr uint16_t PROTOCOL_ERROR = 1002;
constexpr uint16_t INCONSISTENT = 1007;

using Key = std::array<unsigned char, KEY_SIZE>;

// Copies `size` bytes XOR the key, counted from the payload's first byte: 32 bytes a step in
// two 16-byte vectors holding the key four times, then what is left byte by byte.
void applyKey(char* to, const char* from, uint64_t size, const unsigned char* key) noexcept {
    using Lane = uint32_t __attribute__((vector_size(16)));
    uint32_t narrow = 0;
    // Copied as raw bytes, so the key keeps its order in memory and the XOR gives the same result
    // on either endianness.
    std::memcpy(&narrow, key, KEY_SIZE);
    const Lane wide = {narrow, narrow, narrow, narrow};
    uint64_t at = 0;
    // 32 is a multiple of the key size, so each step starts at key byte 0. A payload of 70 bytes
    // takes two steps and leaves bytes 64 to 69 to the last loop.
    for (; at + 32 <= size; at += 32) {
        Lane first;
        Lane second;
        // memcpy because neither buffer need be aligned to 16 bytes: the payload starts wherever
        // the head and key end.
        std::memcpy(&first, from + at, 16);
        std::memcpy(&second, from + at + 16, 16);
        first ^= wide;
        second ^= wide;
        std::memcpy(to + at, &first, 16);
        std::memcpy(to + at + 16, &second, 16);
    }
    for (; at < size; ++at) to[at] = static_cast<char>(from[at] ^ key[at % KEY_SIZE]);
}

// Most significant byte first: 0x01 0x2C gives 300. The cast to uint8_t keeps a negative char from
// spreading its sign over the higher bits. At most 8 bytes fit the result.
uint64_t bigEndian(const char* data, uint64_t size) noexcept {
    uint64_t value = 0;
    for (uint64_t at = 0; at < size; ++at) value = (value << 8) | static_cast<uint8_t>(data[at]);
    return value;
}

bool control(uint8_t opcode) noexcept { return opcode >= Frame::CLOSE && opcode <= Frame::PONG; }
bool data(uint8_t opcode) noexcept { return opcode == Frame::TEXT || opcode == Frame::BINARY; }

// Which frames the protocol refuses, once their length is known.
bool refused(const Frame::Header& header) noexcept {
    const bool anyReserved = header.rsv1 != 0 || header.rsv2 != 0 || header.rsv3 != 0;
    if (control(header.opcode)) return anyReserved || header.payloadLength > Frame::MAX_CONTROL || header.fin == 0;
    // RSV1 passes here because get() is not told whether compression was agreed; message() with
    // the header judges that bit.
    if (data(header.opcode)) return header.rsv2 != 0 || header.rsv3 != 0 || header.payloadLength > Frame::MAX_DATA;
    if (header.opcode == Frame::CONTINUATION) return anyReserved || header.payloadLength > Frame::MAX_DATA;
    // The remaining opcodes, 3 to 7 and 11 to 15, have no meaning here.
    return true;
}

} // namespace

std::vector<char> Frame::build(uint8_t first, const char* payload, uint64_t size, bool mask) const {
    std::vector<char> frame;
    if (payload == nullptr) size = 0;
    // The largest head, so the appends below never reallocate.
    frame.reserve(2 + 8 + (mask ? KEY_SIZE : 0) + size);
    frame.push_back(static_cast<char>(first));
    // A placeholder for the mask bit and length, filled in below.
    frame.push_back(0);
    if (log == nullptr) return frame;
    const uint8_t maskBit = mask ? MASK_BIT : 0;
    if (size <= MAX_CONTROL) {
        frame[1] = static_cast<char>(maskBit | size);
    } else {
        // The shortest form that fits: 126 to 65535 take two bytes, more take eight. A size of 300
        // writes the marker 126, then 0x01 0x2C.
        const uint64_t bytes = size <= 0xFFFF ? 2 : 8;
        frame[1] = static_cast<char>(maskBit | (bytes == 2 ? LENGTH_16 : LENGTH_64));
        for (uint64_t at = bytes; at-- > 0;) frame.push_back(static_cast<char>((size >> (8 * at)) & 0xFF));
    }
    Key key{};
    if (mask) {
        if (!Entropy::fill(key.data(), key.size())) {
            log->print("The masking key of a WebSocket frame could not be drawn", Log::flag_t::CRITICAL);
            // Without a key no frame leaves at all, rather than one that is unmasked or masked
            // with zeros.
            return {};
        }
        frame.insert(frame.end(), key.begin(), key.end());
    }
    // A masked frame without payload still carries its key, so this test comes after the key is
    // appended.
    if (size == 0) return frame;
    const uint64_t start = frame.size();
    if (!mask) {
        frame.insert(frame.end(), payload, payload + size);
        return frame;
    }
    // Resized before data() is taken, so the pointer given to applyKey() is valid and has room for
    // the whole payload.
    frame.resize(start + size);
    applyKey(frame.data() + start, payload, size, key.data());
    return frame;
}

// Any non-zero field sets its bit, and the opcode is cut to four bits so that it cannot spill into
// the RSV bits. FIN, RSV1 and TEXT give 0xC1. The combination is not checked against the protocol.
std::vector<char> Frame::set(const Header& header, const char* payload, uint64_t size) const {
    const auto first =
        static_cast<uint8_t>((header.fin != 0 ? FIN_BIT : 0) | (header.rsv1 != 0 ? 0x40 : 0) |
                             (header.rsv2 != 0 ? 0x20 : 0) | (header.rsv3 != 0 ? 0x10 : 0) | (header.opcode & 0x0F));
    return build(first, payload, size, header.mask != 0);
}

std::vector<char> Frame::ping(const std::string& payload, bool mask) const {
    return ping(payload.data(), payload.size(), mask);
}

// The caller keeps size within MAX_CONTROL: build() would give a longer payload an extended
// length, and get() refuses such a control frame.
std::vector<char> Frame::ping(const char* payload, uint64_t size, bool mask) const {
    return build(FIN_BIT | PING, payload, size, mask);
}

std::vector<char> Frame::pong(const std::string& payload, bool mask) const {
    return pong(payload.data(), payload.size(), mask);
}

std::vector<char> Frame::pong(const char* payload, uint64_t size, bool mask) const {
    return build(FIN_BIT | PONG, payload, size, mask);
}

std::vector<char> Frame::message(const Message& reason) const {
    if (reason.code == 0 || !Message::sendable(reason.code)) return {};
    // The text is cut only when longer than 123 bytes, so text[123] exists when the loop reads it.
    // If a two-byte character lies at offsets 122 and 123, byte 123 is a continuation byte and
    // kept drops to 122.
    uint64_t kept = reason.text.size();
    if (kept > MAX_REASON) {
        // Cut before the character that would cross the limit: at a byte that starts one.
        kept = MAX_REASON;
        while (kept > 0 && (static_cast<uint8_t>(reason.text[kept]) & 0xC0) == 0x80) --kept;
    }
    std::array<char, MAX_CONTROL> payload{};
    // The code travels in network byte order: 1000 is 0x03 0xE8.
    payload[0] = static_cast<char>(reason.code >> 8);
    payload[1] = static_cast<char>(reason.code & 0xFF);
    std::memcpy(payload.data() + CODE_SIZE, reason.text.data(), kept);
    return build(FIN_BIT | CLOSE, payload.data(), CODE_SIZE + kept, true);
}

std::vector<char> Frame::get(Header& header, const char* data, uint64_t size) const {
    // Cleared before any return, so a caller that erases header.length bytes removes nothing
    // unless a whole frame was decoded.
    header.length = 0;
    if (data == nullptr || size < 2 || log == nullptr) {
        header.state = Header::MORE;
        return {};
    }
    header.headSize = 0;
    const auto first = static_cast<uint8_t>(data[0]);
    const auto second = static_cast<uint8_t>(data[1]);
    header.fin = (first >> 7) & 1;
    header.rsv1 = (first >> 6) & 1;
    header.rsv2 = (first >> 5) & 1;
    header.rsv3 = (first >> 4) & 1;
    header.opcode = first & 0x0F;
    header.mask = (second >> 7) & 1;
    header.payloadLength = second & 0x7F;
    uint8_t headSize = 2;
    if (header.payloadLength == LENGTH_16)
        headSize = 4;
    else if (header.payloadLength == LENGTH_64)
        headSize = 10;
    // The extended length must have arrived before it is read. Here headSize stays 0 and
    // payloadLength may still be the marker 126 or 127, so it counts only once headSize is set.
    if (size < headSize) {
        header.state = Header::MORE;
        return {};
    }
    header.headSize = headSize;
    if (headSize > 2) header.payloadLength = bigEndian(data + 2, headSize - 2u);
    // Judged on the head alone, before waiting for the payload, so an oversized frame is refused
    // at once. The limit also keeps the sum below from overflowing.
    if (refused(header)) {
        header.state = Header::BAD;
        return {};
    }
    const uint64_t keySize = header.mask != 0 ? KEY_SIZE : 0;
    // A masked frame of 300 bytes needs 4 + 4 + 300 = 308.
    const uint64_t whole = headSize + keySize + header.payloadLength;
    if (size < whole) {
        header.state = Header::MORE;
        return {};
    }
    header.state = Header::GOOD;
    const char* payload = data + headSize + keySize;
    std::vector<char> plain;
    if (keySize == 0) {
        plain.assign(payload, payload + header.payloadLength);
    } else {
        plain.resize(header.payloadLength);
        applyKey(plain.data(), payload, plain.size(), reinterpret_cast<const unsigned char*>(data + headSize));
    }
    header.length = whole;
    return plain;
}

Message Frame::message(const char* payload, uint64_t size) const {
    if (payload == nullptr || size < CODE_SIZE) return Message();
    const auto code = static_cast<uint16_t>(bigEndian(payload, CODE_SIZE));
    if (code == 0 || code > LAST_CODE) return Message(INCONSISTENT);
    // The peer's own text, even when it sent none: the table gives only the name.
    Message reason;
    // The fields are set directly because the constructor would fill an empty text from the table.
    // The bytes 0x03 0xE8 alone give code 1000 with its name and no text.
    reason.code = code;
    reason.text.assign(payload + CODE_SIZE, size - CODE_SIZE);
    if (const Message::Entry* row = Message::entry(code)) reason.name = row->name;
    return reason;
}

Message Frame::message(const Header& header, uint16_t code, bool compressed) const {
    if (header.rsv2 != 0 || header.rsv3 != 0) return Message(PROTOCOL_ERROR, "RSV2 and RSV3 must be clear");
    // Only the first frame of a data message may have RSV1, and only when compression was agreed.
    // This can fail a header that get() marked GOOD.
    if (header.rsv1 != 0 && !(compressed && header.opcode != CONTINUATION && !control(header.opcode)))
        return Message(PROTOCOL_ERROR, "RSV1 must be clear");
    if (control(header.opcode) && header.fin == 0) return Message(PROTOCOL_ERROR, "FIN must be set");
    // Comes after the tests above so that their more precise texts win.
    if (header.state == Header::BAD) return Message(code != 0 ? code : PROTOCOL_ERROR);
    return Message(code);
}

} // namespace qel::ws
