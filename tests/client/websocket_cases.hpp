#pragma once
// The server frames both WebSocket clients are tried against, over HTTP/1.1 right after the
// 101 and over HTTP/2 as DATA of the stream after the 200: what the server sends, what the
// client delivers, and the frames the client sends back (it closes with 1000 after one message).
#include "client/websocket_fixture.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ezo::test {

// The extension a deflating server agrees to, neither side keeping its context.
constexpr const char* DEFLATE_AGREED = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// One message deflated as a server sends it: raw deflate, flushed, without the 00 00 ff ff tail.
inline std::string deflatedMessage(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(text.size() + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(stream.total_out - 4);
    deflateEnd(&stream);
    return out;
}

// Raw deflate of `size` zero bytes, flushed as a message ends, without the tail.
inline std::string deflatedZeros(size_t size) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char block[1 << 16];
    for (size_t left = size;;) {
        const size_t piece = std::min(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        left -= piece;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(block);
            stream.avail_out = sizeof block;
            deflate(&stream, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            out.append(block, sizeof block - stream.avail_out);
        } while (stream.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&stream);
    return out.substr(0, out.size() - 4);
}

struct FrameCase {
    const char* name;
    std::string frames;                 // the server's bytes after its answer
    std::vector<std::string> delivered; // the messages the client delivers
    std::vector<std::string> sent;      // the client's frames, as shapes() writes them
    const char* extensions = "";        // the Sec-WebSocket-Extensions of the answer; "" none
};

inline std::vector<FrameCase> serverFrameCases() {
    const std::string mib(1 << 20, 'm');
    std::string quarters;
    for (size_t at = 0; at < mib.size(); at += 4096)
        quarters += wsFrame(static_cast<uint8_t>((at == 0 ? BINARY : 0) | (at + 4096 == mib.size() ? FIN : 0)),
                            mib.substr(at, 4096));
    return {
        {"a frame in the answer's segment", wsFrame(FIN | TEXT, "hi"), {"hi"}, {"8:1000"}},
        {"empty fragments",
         wsFrame(TEXT, "") + wsFrame(0, "ab") + wsFrame(0, "") + wsFrame(FIN, "c"),
         {"abc"},
         {"8:1000"}},
        {"1 MiB in 4 KiB frames", quarters, {mib}, {"8:1000"}},
        {"a ping between fragments",
         wsFrame(TEXT, "he") + wsFrame(FIN | PING, "abc") + wsFrame(FIN, "llo"),
         {"hello"},
         {"10", "8:1000"}},
        {"a pong between fragments",
         wsFrame(TEXT, "he") + wsFrame(FIN | PONG, "12345678") + wsFrame(FIN, "llo"),
         {"hello"},
         {"8:1000"}},
        {"UTF-8 split between fragments",
         wsFrame(TEXT, "\xe2\x82") + wsFrame(FIN, "\xac"),
         {"\xe2\x82\xac"},
         {"8:1000"}},
        {"bad UTF-8", wsFrame(FIN | TEXT, "ok\xff"), {}, {"8:1007"}},
        {"bad UTF-8 split between fragments", wsFrame(TEXT, "\xe2\x82") + wsFrame(FIN, "\x28"), {}, {"8:1007"}},
        {"a surrogate in UTF-8", wsFrame(FIN | TEXT, "\xed\xa0\x80"), {}, {"8:1007"}},
        {"bad UTF-8 in binary is fine", wsFrame(FIN | BINARY, "\xff"), {"\xff"}, {"8:1000"}},
        {"a masked server frame", wsFrame(FIN | TEXT, "hi", true), {}, {"8:1002"}},
        {"reserved opcode 3", wsFrame(FIN | 3, "x"), {}, {"8:1002"}},
        {"reserved opcode 11", wsFrame(FIN | 11, "x"), {}, {"8:1002"}},
        {"RSV1 without an extension", wsFrame(FIN | RSV1 | TEXT, "x"), {}, {"8:1002"}},
        {"RSV2", wsFrame(FIN | RSV2 | TEXT, "x"), {}, {"8:1002"}},
        {"RSV3 on a ping", wsFrame(FIN | RSV3 | PING, "x"), {}, {"8:1002"}},
        {"a fragmented ping", wsFrame(PING, "x"), {}, {"8:1002"}},
        {"a stray continuation", wsFrame(FIN, "x"), {}, {"8:1002"}},
        {"a new message amid a fragmented one", wsFrame(TEXT, "a") + wsFrame(FIN | TEXT, "b"), {}, {"8:1002"}},
        {"an oversize length, refused before its payload", wsHead(FIN | BINARY, 104'857'600), {}, {"8:1009"}},
        {"an oversize message of fragments", wsFrame(BINARY, "abc") + wsHead(FIN, 104'857'598), {}, {"8:1009"}},
        {"a close code echoed", wsFrame(FIN | CLOSE, wsClose(1001, "away")), {}, {"8:1001"}},
        {"a private close code echoed", wsFrame(FIN | CLOSE, wsClose(4000)), {}, {"8:4000"}},
        {"an empty close echoed", wsFrame(FIN | CLOSE, ""), {}, {"8:0"}},
        {"a close code that never travels", wsFrame(FIN | CLOSE, wsClose(1005)), {}, {"8:1002"}},
        {"a one-byte close", wsFrame(FIN | CLOSE, "\x03"), {}, {"8:1002"}},
        {"a deflated message",
         wsFrame(FIN | RSV1 | TEXT, deflatedMessage("squeezed")),
         {"squeezed"},
         {"8:1000"},
         DEFLATE_AGREED},
        {"an empty deflated message",
         wsFrame(FIN | RSV1 | TEXT, std::string(1, '\0')),
         {""},
         {"8:1000"},
         DEFLATE_AGREED},
        {"a message that does not inflate",
         wsFrame(FIN | RSV1 | BINARY, "\xff\xff\xff"),
         {},
         {"8:1007"},
         DEFLATE_AGREED},
    };
}

} // namespace ezo::test
