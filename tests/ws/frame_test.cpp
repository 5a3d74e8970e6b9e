// The frame codec: lengths, masking, decoding in pieces, the protocol checks and close payloads.
#include "ws/frame.hpp"

#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using qel::ws::Frame;
using qel::ws::Message;
using Header = Frame::Header;

// Prints bytes as upper-case hex pairs parted by single spaces, so bytes 0x82 and 0x00 give "82
// 00". The bound is tested as at - from < count because from + count would wrap around with the
// default npos. A start past the end gives an empty string.
std::string hex(const std::vector<char>& bytes, size_t from = 0, size_t count = std::string::npos) {
    std::string out;
    char pair[4];
    for (size_t at = from; at < bytes.size() && at - from < count; ++at) {
        // The cast keeps a byte such as 0x82 from being sign-extended on its way through the
        // variadic call, which would print FFFFFF82. Four chars hold the space, two digits and the
        // terminator.
        std::snprintf(pair, sizeof(pair), at == from ? "%02X" : " %02X", static_cast<unsigned char>(bytes[at]));
        out += pair;
    }
    return out;
}

// Takes ints so that a test can write 0x81 or 'o' alike; braces on a vector<char> would reject
// 0x81 as a narrowing where char is signed.
std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (const int value : values) out.push_back(static_cast<char>(value));
    return out;
}

std::string str(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FrameTest : public ::testing::Test {
protected:
    // A header for a message that fits in one frame: FIN is set, and the reserved bits are left
    // for the test to raise.
    Header data(uint8_t opcode, bool mask) const {
        Header header;
        header.fin = 1;
        header.opcode = opcode;
        header.mask = mask ? 1 : 0;
        return header;
    }

    qel::Framework fmk;
    // Members are built in the order they are declared, and frame takes the addresses of both fmk
    // and log, so it has to stay last.
    ezo::test::RecordingLog log{&fmk};
    Frame frame{&fmk, &log};
};

// Sizes sit on both sides of each switch: 125 is the last that fits the seven bits, 126 the first
// to need the 16-bit field, 65535 its last, and 65536 the first to need 64 bits.
TEST_F(FrameTest, LengthsTakeSevenSixteenOrSixtyFourBits) {
    struct Case {
        uint64_t size;
        bool mask;
        std::string head; // the bytes before the key or payload
        // Doubles as the expected head size, since the key is not counted as part of the head.
        size_t keyAt;     // where the key starts
    };
    // In the second byte the mask adds 0x80 to the length: 125 is 7D unmasked and FD masked. The
    // longer lengths are big-endian, so 65536 (0x10000) fills eight bytes as 00 00 00 00 00 01 00
    // 00.
    const Case cases[] = {
        {0, false, "82 00", 2},
        {0, true, "82 80", 2},
        {125, false, "82 7D", 2},
        {126, false, "82 7E 00 7E", 4},
        {125, true, "82 FD", 2},
        {65535, true, "82 FE FF FF", 4},
        {65536, false, "82 7F 00 00 00 00 00 01 00 00", 10},
        {65536, true, "82 FF 00 00 00 00 00 01 00 00", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string payload(c.size, 'x');
        const Header header = data(Frame::BINARY, c.mask);
        const auto built = frame.set(header, payload.data(), payload.size());
        // The comparison stops at keyAt because the key behind it differs from frame to frame.
        EXPECT_EQ(hex(built, 0, c.keyAt), c.head);
        EXPECT_EQ(built.size(), c.keyAt + (c.mask ? 4 : 0) + c.size);
        Header read;
        EXPECT_EQ(str(frame.get(read, built.data(), built.size())), payload);
        EXPECT_EQ(read.state, Header::GOOD);
        // length is the whole frame, key included, while headSize stops before the key. For 125
        // masked bytes that is 2 + 4 + 125 = 131 against 2.
        EXPECT_EQ(read.length, built.size());
        EXPECT_EQ(read.headSize, c.keyAt);
        EXPECT_EQ(read.payloadLength, c.size);
    }
}

TEST_F(FrameTest, FirstByteCarriesFinReservedBitsAndOpcode) {
    Header header = data(Frame::TEXT, false);
    header.rsv1 = 1;
    // 0xC1 is FIN (0x80), RSV1 (0x40) and the text opcode 1.
    EXPECT_EQ(hex(frame.set(header, "a", 1)), "C1 01 61");
    header.fin = 0;
    header.rsv1 = 0;
    header.rsv3 = 1;
    header.opcode = 0x1F; // only the low four bits count
    // RSV3 (0x10) and the opcode's low bits (0x0F) make 0x1F with FIN clear. A null payload is
    // fine as long as its size is 0.
    EXPECT_EQ(hex(frame.set(header, nullptr, 0)), "1F 00");
    EXPECT_EQ(hex(frame.ping("Hello", false)), "89 05 48 65 6C 6C 6F");
    EXPECT_EQ(hex(frame.pong("Hello", false)), "8A 05 48 65 6C 6C 6F");
}

TEST_F(FrameTest, MaskedFramesCarryAFreshKeyAndUnmaskBack) {
    const auto empty = frame.ping(nullptr, 0, true);
    // Even without a payload the key is written: two head bytes and four key bytes.
    ASSERT_EQ(empty.size(), 6u);
    EXPECT_EQ(hex(empty, 0, 2), "89 80");

    // With 64 keys drawn evenly from 2^32 values, a repeat by chance is rarer than one in a
    // million, so a duplicate points to a generator that is not fresh for each frame.
    std::set<std::string> keys;
    for (int round = 0; round < 64; ++round) {
        const auto ping = frame.ping("Hello", true);
        ASSERT_EQ(ping.size(), 2u + 4 + 5);
        EXPECT_EQ(hex(ping, 0, 2), "89 85");
        keys.insert(hex(ping, 2, 4));
        std::string unmasked;
        // Unmasks by hand, without get(), so that an error shared by both directions cannot hide.
        // The key lies at bytes 2 to 5, the payload starts at 6, and payload byte i is XORed with
        // key byte i % 4.
        for (size_t at = 0; at < 5; ++at) unmasked += static_cast<char>(ping[6 + at] ^ ping[2 + at % 4]);
        EXPECT_EQ(unmasked, "Hello");
    }
    EXPECT_EQ(keys.size(), 64u) << "a masking key came twice";

    // Every length of the eight-byte stride and its tail.
    for (size_t size = 0; size < 40; ++size) {
        std::string payload;
        // Varying letters make a shifted or wrongly keyed byte visible, which a run of one letter
        // would not.
        for (size_t at = 0; at < size; ++at) payload += static_cast<char>('a' + at % 26);
        const auto built = frame.set(data(Frame::TEXT, true), payload.data(), payload.size());
        Header read;
        EXPECT_EQ(str(frame.get(read, built.data(), built.size())), payload) << size;
    }
}

// A control frame carries at most 125 payload bytes and the close code takes two, which leaves 123
// for the text. A cut may not split a UTF-8 character, so it can fall earlier.
TEST_F(FrameTest, CloseFrameCutsItsTextAtACharacter) {
    struct Case {
        const char* what;
        std::string text;
        size_t kept; // text bytes in the frame
    };
    const std::string two = "\xC3\xA9"; // é
    // 122 letters and a two-byte character end at 124, so the character goes and 122 bytes stay;
    // with 121 letters it ends at 123 and is kept. In the row of "a" and 130 continuation bytes,
    // the last place to cut before a character is index 0, so no text is left.
    const Case cases[] = {
        {"short", "bye", 3},
        {"123 bytes fit", std::string(123, 'a'), 123},
        {"200 bytes", std::string(200, 'a'), 123},
        {"a character across the limit", std::string(122, 'a') + two + "zz", 122},
        {"a character ending at the limit", std::string(121, 'a') + two + "zz", 123},
        {"no character starts in reach", "a" + std::string(130, '\x80'), 0},
        {"only continuation bytes", std::string(130, '\x80'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto built = frame.message(Message(1000, c.text));
        // Two head bytes, four key bytes and the two-byte code are the least a close frame with a
        // code can have. The check guards the reads that follow.
        ASSERT_GE(built.size(), 8u);
        EXPECT_EQ(hex(built, 0, 1), "88");
        Header read;
        const auto payload = frame.get(read, built.data(), built.size());
        EXPECT_EQ(read.state, Header::GOOD);
        // message() takes no mask argument; the close frame it builds is masked by itself.
        EXPECT_EQ(read.mask, 1);
        EXPECT_EQ(payload.size(), 2 + c.kept);
        // The code leads the payload in big-endian order: 1000 is 0x03E8.
        EXPECT_EQ(hex(payload, 0, 2), "03 E8");
        EXPECT_EQ(str(payload).substr(2), c.text.substr(0, c.kept));
    }
}

// An empty vector means that there is no frame to send. That holds for a reason with code 0 and
// for the codes Message::sendable() refuses. Code 4000 is not in the table but may travel, and
// having no text it fills just the two bytes 0F A0.
TEST_F(FrameTest, CloseFrameOnlyForCodesThatTravel) {
    EXPECT_TRUE(frame.message(Message()).empty());
    for (const uint16_t code : {1005, 1006, 1015}) EXPECT_TRUE(frame.message(Message(code)).empty()) << code;
    const auto built = frame.message(Message(4000));
    Header read;
    EXPECT_EQ(hex(frame.get(read, built.data(), built.size())), "0F A0");
}

TEST_F(FrameTest, DecodingWaitsForTheWholeFrame) {
    // A text frame with a 16-bit length of 126, masked: 4 + 4 + 126 bytes.
    const std::string payload(126, 'p');
    const auto built = frame.set(data(Frame::TEXT, true), payload.data(), payload.size());
    ASSERT_EQ(built.size(), 134u);
    // The sizes stop at each stage: inside the head (0 to 3), head complete (4), key one byte
    // short (7), key complete without payload (8), and one payload byte short (133).
    for (const size_t size : {0, 1, 2, 3, 4, 7, 8, 133}) {
        SCOPED_TRACE(size);
        Header read;
        EXPECT_TRUE(frame.get(read, built.data(), size).empty());
        EXPECT_EQ(read.state, Header::MORE);
        // A length of 0 tells the caller that nothing can be consumed yet, so it keeps the bytes
        // and calls again with more.
        EXPECT_EQ(read.length, 0u);
        EXPECT_EQ(read.headSize, size >= 4 ? 4 : 0);
        // Once the head is in, the payload length is already known, so a caller can tell how much
        // is still to come.
        if (size >= 4) {
            EXPECT_EQ(read.payloadLength, 126u);
        }
    }
    // Bytes of the next frame behind it stay out of this one.
    auto two = built;
    two.insert(two.end(), built.begin(), built.end());
    Header read;
    EXPECT_EQ(str(frame.get(read, two.data(), two.size())), payload);
    // This is also the offset at which the second frame starts.
    EXPECT_EQ(read.length, 134u);

    // 0x7E announces a two-byte length and only one byte of it is here. The header still holds the
    // previous good result, so get() must overwrite the state.
    const auto start = bytes({0x81, 0x7E, 0x00});
    EXPECT_TRUE(frame.get(read, start.data(), start.size()).empty());
    EXPECT_EQ(read.state, Header::MORE);
}

// These checks need only the head. Control frames must have FIN, clear reserved bits and a length
// of at most 125; RSV1 passes on a text frame, because whether compression was agreed is judged
// later by message().
TEST_F(FrameTest, ProtocolChecksRefuseBadHeaders) {
    struct Case {
        const char* what;
        std::vector<char> head;
        uint8_t state;
    };
    // The largest payload length accepted is 2^32 - 1. That row ends in MORE, not GOOD, because
    // the head is valid but its payload has not arrived.
    const Case cases[] = {
        {"ping without FIN", bytes({0x09, 0x00}), Header::BAD},
        {"ping with RSV1", bytes({0xC9, 0x00}), Header::BAD},
        {"ping with a 16-bit length", bytes({0x89, 0x7E, 0x00, 0x7E}), Header::BAD},
        {"close of 126 bytes", bytes({0x88, 0x7E, 0x00, 0x7E}), Header::BAD},
        {"pong with RSV3", bytes({0x9A, 0x00}), Header::BAD},
        {"text with RSV1", bytes({0xC1, 0x00}), Header::GOOD},
        {"text with RSV2", bytes({0xA1, 0x00}), Header::BAD},
        {"binary with RSV3", bytes({0x92, 0x00}), Header::BAD},
        {"continuation with RSV1", bytes({0x40, 0x00}), Header::BAD},
        {"continuation", bytes({0x00, 0x00}), Header::GOOD},
        {"opcode 3", bytes({0x83, 0x00}), Header::BAD},
        {"opcode 11", bytes({0x8B, 0x00}), Header::BAD},
        {"opcode 15", bytes({0x8F, 0x00}), Header::BAD},
        {"text of 2^32 bytes", bytes({0x81, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), Header::BAD},
        {"text of 2^63 bytes", bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), Header::BAD},
        {"text of 2^32 - 1 bytes", bytes({0x81, 0x7F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), Header::MORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header read;
        EXPECT_TRUE(frame.get(read, c.head.data(), c.head.size()).empty());
        EXPECT_EQ(read.state, c.state);
        // Only a good frame reports bytes to consume; these good rows have no payload, so that is
        // their two head bytes.
        EXPECT_EQ(read.length, c.state == Header::GOOD ? c.head.size() : 0u);
    }
}

// A broken reserved bit or a missing FIN gets its own text under 1002. Any other bad frame gets
// the caller's code, or 1002 if that is 0, with the table's text. A good frame yields a reason
// only when the caller brings a code.
TEST_F(FrameTest, JudgingAHeaderGivesTheCloseReason) {
    struct Case {
        const char* what;
        std::vector<char> head;
        uint16_t code;
        // Whether compression is in use. It excuses RSV1 on the text frame only, not on a
        // continuation or a ping.
        bool compressed;
        uint16_t expected;
        std::string text;
    };
    const std::string protocol = "Endpoint received a malformed frame";
    const Case cases[] = {
        {"RSV2", bytes({0xA1, 0x00}), 0, true, 1002, "RSV2 and RSV3 must be clear"},
        {"RSV1 uncompressed", bytes({0xC1, 0x00}), 0, false, 1002, "RSV1 must be clear"},
        {"RSV1 compressed text", bytes({0xC1, 0x00}), 0, true, 0, ""},
        {"RSV1 compressed continuation", bytes({0x40, 0x00}), 0, true, 1002, "RSV1 must be clear"},
        {"RSV1 compressed ping", bytes({0xC9, 0x00}), 0, true, 1002, "RSV1 must be clear"},
        {"ping without FIN", bytes({0x09, 0x00}), 0, false, 1002, "FIN must be set"},
        {"bad length, no code", bytes({0x89, 0x7E, 0x00, 0x7E}), 0, false, 1002, protocol},
        {"bad opcode, a code", bytes({0x83, 0x00}), 1003, false, 1003,
         "Endpoint received an unsupported frame (e.g. binary-only endpoint received text frame)"},
        {"good, a code", bytes({0x81, 0x00}), 1009, false, 1009, "Endpoint won't process large frame"},
        {"good, no code", bytes({0x81, 0x00}), 0, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header read;
        // The payload is dropped on purpose: the verdict rests on what get() left in the header.
        frame.get(read, c.head.data(), c.head.size());
        const Message reason = frame.message(read, c.code, c.compressed);
        EXPECT_EQ(reason.code, c.expected);
        EXPECT_EQ(reason.text, c.text);
    }
}

// Fewer than two bytes hold no code and give an empty reason. Codes 1 to 4999 are taken as they
// come, while 0 and anything from 5000 (0x1388) up turn into 1007 and lose the text sent along. A
// payload without text leaves the text empty, where Message(1000) would fill it from the table.
TEST_F(FrameTest, ClosePayloadsReadIntoReasons) {
    struct Case {
        std::vector<char> payload;
        uint16_t code;
        std::string name;
        std::string text;
    };
    const std::string inconsistent = "Endpoint received inconsistent message (e.g. malformed UTF-8)";
    const Case cases[] = {
        {{}, 0, "", ""},
        {bytes({0x03}), 0, "", ""},
        {bytes({0x03, 0xE8}), 1000, "CLOSE_NORMAL", ""},
        {bytes({0x03, 0xE8, 'o', 'k'}), 1000, "CLOSE_NORMAL", "ok"},
        {bytes({0x0F, 0xA0, 'x'}), 4000, "", "x"},
        {bytes({0x00, 0x01}), 1, "", ""},
        {bytes({0x13, 0x87}), 4999, "", ""},
        {bytes({0x13, 0x88}), 1007, "CLOSE_UNSUPPORTED_PAYLOAD", inconsistent},
        {bytes({0x00, 0x00, 'x'}), 1007, "CLOSE_UNSUPPORTED_PAYLOAD", inconsistent},
        {bytes({0xFF, 0xFF}), 1007, "CLOSE_UNSUPPORTED_PAYLOAD", inconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.payload));
        const Message reason = frame.message(c.payload.data(), c.payload.size());
        EXPECT_EQ(reason.code, c.code);
        EXPECT_EQ(reason.name, c.name);
        EXPECT_EQ(reason.text, c.text);
    }
}

// Without a logger the builders still return a two-byte head, but with length 0 and the mask bit
// clear even though masking was asked for. The decoder leaves the state at MORE, as if bytes were
// missing.
TEST_F(FrameTest, WithoutALoggerNothingIsFramedOrDecoded) {
    const Frame bare(&fmk, nullptr);
    EXPECT_EQ(hex(bare.ping("Hello", true)), "89 00");
    EXPECT_EQ(hex(bare.message(Message(1000))), "88 00");
    // Built by the frame that has a logger, so the input is complete and the empty result comes
    // from the decoder alone.
    const auto built = frame.ping("Hello", false);
    Header read;
    EXPECT_TRUE(bare.get(read, built.data(), built.size()).empty());
    EXPECT_EQ(read.state, Header::MORE);
}

} // namespace
