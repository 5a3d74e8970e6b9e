/*
 * Keeps a close reason's fields together: a constructor given a code, or an assignment of a
 * non-zero one, ends in find(), which consults the close-code table.
 */
#include "ws/message.hpp"

namespace qel::ws {

Message::Message(uint16_t code) : code(code) { find(); }

// The text is stored before find() runs, so a given one is kept.
Message::Message(uint16_t code, const std::string& text) : code(code), text(text) { find(); }

Message& Message::operator=(uint16_t value) {
    if (value == 0) return *this;
    code = value;
    find();
    return *this;
}

Message& Message::operator=(const std::string& value) {
    if (!value.empty()) text = value;
    return *this;
}

void Message::find() {
    if (code == 0) return;
    const Entry* row = entry(code);
    if (row == nullptr) return;
    name = row->name;
    if (text.empty()) text = row->text;
}

bool Message::sendable(uint16_t code) noexcept { return code != NO_STATUS && code != ABNORMAL && code != TLS_FAILURE; }

} // namespace qel::ws
