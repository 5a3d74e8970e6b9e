#pragma once
// qel::http::error_t: the code every "error" event of the HTTP layer carries next to its flag
// and text. The message parser and module raise only PROTOCOL; the other values belong to the
// WebSocket layer, the clients and the HTTP/2 session, which share the type.

#include <cstdint>

namespace qel::http {

enum class error_t : uint8_t {
    NONE = 0,
    PROTOCOL = 1,  // message layer: parsing, heads, codings, cipher, handshake
    WEBSOCKET = 2, // a WebSocket error or close from the peer, a full send buffer
    SEND = 3,      // a request refused before sending
    RECV = 4,      // an HTTP/1.1 or WebSocket response that failed
    HTTP2_SEND = 5,
    HTTP2_PING = 6,
    HTTP2_RECV = 7,
    HTTP2_CANCEL = 8,
    HTTP2_SUBMIT = 9,
    HTTP2_CONNECT_ERROR = 10,
    HTTP2_PROTOCOL_ERROR = 11,
    HTTP2_INTERNAL_ERROR = 12,
    HTTP2_SETTINGS = 13,
    HTTP2_FRAME_SIZE_ERROR = 16,
    HTTP2_COMPRESSION_ERROR = 17,
    HTTP2_FLOW_CONTROL_ERROR = 18,
    HTTP2_STREAM_CLOSED = 19,
    HTTP2_REFUSED_STREAM = 20,
    HTTP2_SETTINGS_TIMEOUT = 21,
    HTTP2_HTTP_1_1_REQUIRED = 22,
    HTTP2_ENHANCE_YOUR_CALM = 23,
    HTTP2_INADEQUATE_SECURITY = 24,
    PROXY_HTTP2 = 28 // a proxy that does not speak HTTP/2
};

} // namespace qel::http
