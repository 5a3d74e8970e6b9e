// The close codes a reason knows by name, with their texts.
#include "ws/message.hpp"

#include <array>

namespace qel::ws {

namespace {

// Contiguous from 1000: a code's row is at code - 1000.
constexpr std::array<Message::Entry, 16> codes{{
    {1000, "CLOSE_NORMAL", "Successful operation/regular socket shutdown"},
    {1001, "CLOSE_GOING_AWAY", "Client is leaving (browser tab closing)"},
    {1002, "CLOSE_PROTOCOL_ERROR", "Endpoint received a malformed frame"},
    {1003, "CLOSE_UNSUPPORTED",
     "Endpoint received an unsupported frame (e.g. binary-only endpoint received text frame)"},
    {1004, "CLOSE_RESERVED", "Reserved"},
    {1005, "CLOSED_NO_STATUS", "Expected close status, received none"},
    {1006, "CLOSE_ABNORMAL", "No close code frame has been receieved"},
    {1007, "CLOSE_UNSUPPORTED_PAYLOAD", "Endpoint received inconsistent message (e.g. malformed UTF-8)"},
    {1008, "CLOSE_POLICY_VIOLATION", "Generic code used for situations other than 1003 and 1009"},
    {1009, "CLOSE_TOO_LARGE", "Endpoint won't process large frame"},
    {1010, "CLOSE_MANDATORY_EXTENSION", "Client wanted an extension which server did not negotiate"},
    {1011, "CLOSE_SERVER_ERROR", "Internal server error while operating"},
    {1012, "CLOSE_SERVICE_RESTART", "Server/service is restarting"},
    {1013, "CLOSE_TRY_AGAIN_LATER", "Temporary server condition forced blocking client's request"},
    {1014, "CLOSE_BAD_GATEWAY", "Server acting as gateway received an invalid response"},
    {1015, "CLOSE_TLS_HANDSHAKE_FAIL", "Transport Layer Security handshake failure"},
}};

// Compares each row's code with the first code plus the row's index, so a gap, a duplicate or two
// swapped rows make it false. It is constexpr so that the assertion below can run it during
// compilation.
constexpr bool contiguous() {
    for (size_t at = 0; at < codes.size(); ++at)
        if (codes[at].code != codes[0].code + at) return false;
    return true;
}
// entry() never looks at the code in the row it returns, so a misplaced row would answer with
// another code's name; this stops the build instead.
static_assert(contiguous(), "a row is found by its distance from the first code");

} // namespace

// The span refers to the static array: it stays valid for the whole program and owns nothing.
std::span<const Message::Entry> Message::table() noexcept { return codes; }

const Message::Entry* Message::entry(uint16_t code) noexcept {
    // For 999 the unsigned subtraction wraps to 4294967295, which is refused like any code below
    // the first. 1015 gives 15, the last row; 1016 gives 16 and so null.
    const uint32_t at = static_cast<uint32_t>(code) - codes[0].code;
    return code >= codes[0].code && at < codes.size() ? &codes[at] : nullptr;
}

} // namespace qel::ws
