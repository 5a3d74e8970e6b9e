#pragma once
// qel::ws::Message: a WebSocket close reason, the 16-bit close code with a text and the
// constant name of the code. Known codes (1000 to 1015) take their name from the close-code
// table and, while the text is empty, its text too; other codes keep what they were given.
//
//     qel::ws::Message reason(1000);     // "CLOSE_NORMAL", "Successful operation/..."
//     reason = 1002;                     // name "CLOSE_PROTOCOL_ERROR", the text of 1000 stays
//
// The table is one immutable copy shared by every reason. A plain value: copy it freely.

#include <cstdint>
#include <span>
#include <string>

namespace qel::ws {

class Message {
public:
    // One row of the close-code table.
    struct Entry {
        uint16_t code;
        const char* name;
        const char* text;
    };

    // Codes that only report what happened locally and never travel in a close frame.
    static constexpr uint16_t NO_STATUS = 1005;
    static constexpr uint16_t ABNORMAL = 1006;
    static constexpr uint16_t TLS_FAILURE = 1015;

    Message() = default;
    explicit Message(uint16_t code);
    explicit Message(const std::string& text) : text(text) {}
    Message(uint16_t code, const std::string& text);

    // 0 changes nothing; another code replaces the code and looks it up.
    Message& operator=(uint16_t value);
    // An empty text changes nothing.
    Message& operator=(const std::string& value);

    // Looks the current code up again.
    void find();
    // Whether a close frame may carry this code (1005, 1006 and 1015 may not).
    static bool sendable(uint16_t code) noexcept;
    // The table in ascending code order; null for a code outside it.
    static std::span<const Entry> table() noexcept;
    static const Entry* entry(uint16_t code) noexcept;

    uint16_t code = 0; // 0: no reason
    std::string text;  // sent after the code in a close frame
    std::string name;  // empty for codes outside the table
};

} // namespace qel::ws
