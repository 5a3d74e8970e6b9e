// The session's wire tables: frame kinds, error codes and the SETTINGS each key sends.
#include "http/http2/inner.hpp"

#include <array>

namespace qel::h2 {

using error_t = Http2::error_t;
using frame_t = Http2::frame_t;
using flag_t = Http2::flag_t;
using settings_t = Http2::settings_t;
using report_t = http::error_t;
using level_t = Log::flag_t;

namespace {

// Indexed by wire type; 0x10 is the last one known.
constexpr std::array<frame_t, 0x11> KINDS = {
    frame_t::DATA,         frame_t::HEADERS,        frame_t::PRIORITY, frame_t::RST_STREAM,    frame_t::SETTINGS,
    frame_t::PUSH_PROMISE, frame_t::PING,           frame_t::GOAWAY,   frame_t::WINDOW_UPDATE, frame_t::CONTINUATION,
    frame_t::ALTSVC,       frame_t::NONE,           frame_t::ORIGIN,   frame_t::NONE,          frame_t::NONE,
    frame_t::NONE,         frame_t::PRIORITY_UPDATE};

// Indexed by error_t.
constexpr std::array<uint32_t, 14> WIRE = {0x0, 0x8, 0xa, 0x5, 0x7, 0x1, 0x2, 0x6, 0x4, 0x9, 0xb, 0xd, 0x3, 0xc};

// Indexed by wire code.
constexpr std::array<Closing, 14> CLOSING = {{
    {nullptr, level_t::NONE, report_t::NONE, error_t::NONE},
    {"PROTOCOL_ERROR", level_t::CRITICAL, report_t::HTTP2_PROTOCOL_ERROR, error_t::PROTOCOL_ERROR},
    {"INTERNAL_ERROR", level_t::CRITICAL, report_t::HTTP2_INTERNAL_ERROR, error_t::INTERNAL_ERROR},
    {"FLOW_CONTROL_ERROR", level_t::CRITICAL, report_t::HTTP2_FLOW_CONTROL_ERROR, error_t::FLOW_CONTROL_ERROR},
    {"SETTINGS_TIMEOUT", level_t::WARNING, report_t::HTTP2_SETTINGS_TIMEOUT, error_t::SETTINGS_TIMEOUT},
    {"STREAM_CLOSED", level_t::WARNING, report_t::HTTP2_STREAM_CLOSED, error_t::STREAM_CLOSED},
    {"FRAME_SIZE_ERROR", level_t::CRITICAL, report_t::HTTP2_FRAME_SIZE_ERROR, error_t::FRAME_SIZE_ERROR},
    {"REFUSED_STREAM", level_t::WARNING, report_t::HTTP2_REFUSED_STREAM, error_t::REFUSED_STREAM},
    {"CANCEL", level_t::WARNING, report_t::HTTP2_CANCEL, error_t::CANCEL},
    {"COMPRESSION_ERROR", level_t::CRITICAL, report_t::HTTP2_COMPRESSION_ERROR, error_t::COMPRESSION_ERROR},
    {"CONNECT_ERROR", level_t::CRITICAL, report_t::HTTP2_CONNECT_ERROR, error_t::CONNECT_ERROR},
    {"ENHANCE_YOUR_CALM", level_t::WARNING, report_t::HTTP2_ENHANCE_YOUR_CALM, error_t::ENHANCE_YOUR_CALM},
    {"INADEQUATE_SECURITY", level_t::CRITICAL, report_t::HTTP2_INADEQUATE_SECURITY, error_t::INADEQUATE_SECURITY},
    {"HTTP_1_1_REQUIRED", level_t::WARNING, report_t::HTTP2_HTTP_1_1_REQUIRED, error_t::HTTP_1_1_REQUIRED},
}};

// Keys that are no SETTINGS entry (PAYLOAD_SIZE, ENABLE_ALTSVC, ENABLE_ORIGIN, and
// HEADER_LIST_SIZE, which always goes last) are missing here.
constexpr std::array<Setting, 6> SETTINGS = {{
    {settings_t::STREAMS, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS},
    {settings_t::CONNECT, NONE_SENT, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL},
    {settings_t::FRAME_SIZE, NGHTTP2_SETTINGS_MAX_FRAME_SIZE, NGHTTP2_SETTINGS_MAX_FRAME_SIZE},
    {settings_t::ENABLE_PUSH, NGHTTP2_SETTINGS_ENABLE_PUSH, NGHTTP2_SETTINGS_ENABLE_PUSH},
    {settings_t::WINDOW_SIZE, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE},
    {settings_t::HEADER_TABLE_SIZE, NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, NGHTTP2_SETTINGS_HEADER_TABLE_SIZE},
}};

// Frame flag bits in the order the "frame" event lists them.
constexpr std::array<std::pair<uint8_t, flag_t>, 4> FLAGS = {{{NGHTTP2_FLAG_PADDED, flag_t::PADDED},
                                                              {NGHTTP2_FLAG_PRIORITY, flag_t::PRIORITY},
                                                              {NGHTTP2_FLAG_END_STREAM, flag_t::END_STREAM},
                                                              {NGHTTP2_FLAG_END_HEADERS, flag_t::END_HEADERS}}};

} // namespace

const std::set<flag_t>& flags(uint8_t bits) {
    // Every frame is told its flags: the sets of the 16 combinations are built once, and never
    // changed after, so each frame only looks its set up.
    static const std::array<std::set<flag_t>, 1U << FLAGS.size()> SETS = [] {
        std::array<std::set<flag_t>, 1U << FLAGS.size()> sets;
        for (size_t index = 0; index < sets.size(); ++index)
            for (size_t at = 0; at < FLAGS.size(); ++at)
                if ((index & (1U << at)) != 0) sets[index].insert(FLAGS[at].second);
        return sets;
    }();
    size_t index = 0;
    for (size_t at = 0; at < FLAGS.size(); ++at)
        if ((bits & FLAGS[at].first) != 0) index |= 1U << at;
    return SETS[index];
}

frame_t kind(uint8_t type) noexcept { return type < KINDS.size() ? KINDS[type] : frame_t::NONE; }

uint32_t wire(error_t code) noexcept {
    const auto index = static_cast<size_t>(code);
    return index < WIRE.size() ? WIRE[index] : 0;
}

const Closing& closing(uint32_t wire) noexcept { return wire < CLOSING.size() ? CLOSING[wire] : CLOSING[0]; }

const Setting* setting(settings_t key) noexcept {
    for (const Setting& row : SETTINGS)
        if (row.key == key) return &row;
    return nullptr;
}

} // namespace qel::h2
