#pragma once
// What the session's sources share: the operation bracket and the wire tables.
#include "http/http2.hpp"

#include <cstdint>

namespace qel::h2 {

// The flags of the "frame" event, read from a frame's flag byte; the set lives as long as the
// program.
const std::set<Http2::flag_t>& flags(uint8_t bits);
// The frame kind of a wire type.
Http2::frame_t kind(uint8_t type) noexcept;
// The wire code of an error; values outside the table send NO_ERROR.
uint32_t wire(Http2::error_t code) noexcept;

// How a stream closed with a wire error code is reported.
struct Closing {
    const char* name; // printed; null: nothing is reported
    Log::flag_t level;
    http::error_t report;
    Http2::error_t code; // passed to "close"
};
const Closing& closing(uint32_t wire) noexcept;

// One SETTINGS key in each role: the entry it sends, or none.
struct Setting {
    Http2::settings_t key;
    int32_t client; // a SETTINGS id, or NONE_SENT
    int32_t server;
};
constexpr int32_t NONE_SENT = -1;
const Setting* setting(Http2::settings_t key) noexcept;

} // namespace qel::h2

namespace qel {

// Brackets one session operation on every path out.
class Http2::Operation {
public:
    Operation(Http2& self, event_t kind) noexcept : self(self), kind(kind) { self.activate(kind); }
    ~Operation() { self.completed(kind); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    Http2& self;
    const event_t kind;
};

} // namespace qel
