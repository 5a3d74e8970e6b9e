// Close reasons: the close-code table and how codes and texts are replaced.
#include "ws/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::ws::Message;

// A code on its own takes name and text from the table. The texts are compared whole, so rewording
// one in the table means changing its row here too.
TEST(MessageTest, TheTableNamesSixteenCodes) {
    struct Row {
        uint16_t code;
        const char* name;
        const char* text;
    };
    const Row rows[] = {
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
    };
    // The rows prove that these codes are present; the equal size proves that there are no others.
    ASSERT_EQ(Message::table().size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const Message reason(row.code);
        EXPECT_EQ(reason.name, row.name);
        EXPECT_EQ(reason.text, row.text);
    }
    // 999 and 1016 lie just outside the table. An unknown code is no error: entry() gives null and
    // the reason keeps an empty name and text.
    for (const uint16_t code : {0, 1, 999, 1016, 3000, 4999, 65535}) {
        EXPECT_EQ(Message::entry(code), nullptr) << code;
        const Message reason(code);
        EXPECT_EQ(reason.name, "") << code;
        EXPECT_EQ(reason.text, "") << code;
    }
}

// Assigning a code replaces the code, and the name if the table has one, but leaves the text
// alone. Assigning a text leaves code and name alone. Code 0 and an empty text are ignored.
TEST(MessageTest, ConstructionAndAssignment) {
    struct Case {
        const char* what;
        Message reason;
        uint16_t code;
        std::string name;
        std::string text;
    };
    const std::string normal = "Successful operation/regular socket shutdown";
    Message m(1000);
    m = 1002; // the text of 1000 stays
    // A copy of m, so it arrives with the name of 1002, and that name is expected to survive the
    // next assignment.
    Message then = m;
    then = 4000; // outside the table: only the code changes
    Message unchanged(1001, "gone");
    // Both assignments that change nothing run on one object, which must still read 1001 "gone" at
    // the end.
    unchanged = 0;
    unchanged = std::string();
    Message texted(1000);
    texted = std::string("bye");
    const Case cases[] = {
        {"empty", Message(), 0, "", ""},
        {"own text", Message(1000, "done"), 1000, "CLOSE_NORMAL", "done"},
        {"text alone", Message(std::string("why")), 0, "", "why"},
        {"1002 over 1000", m, 1002, "CLOSE_PROTOCOL_ERROR", normal},
        {"4000 over 1002", then, 4000, "CLOSE_PROTOCOL_ERROR", normal},
        {"0 and empty text change nothing", unchanged, 1001, "CLOSE_GOING_AWAY", "gone"},
        {"a new text", texted, 1000, "CLOSE_NORMAL", "bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reason.code, c.code);
        EXPECT_EQ(c.reason.name, c.name);
        EXPECT_EQ(c.reason.text, c.text);
    }
}

// Writing the code field directly bypasses the lookup, so the name stays as it was until find() is
// called.
TEST(MessageTest, FindLooksTheCodeUpAgain) {
    Message reason;
    reason.code = 1011;
    reason.find();
    EXPECT_EQ(reason.name, "CLOSE_SERVER_ERROR");
    Message copy;
    copy = reason;
    // Clearing the name shows that find() restores it from the code and does not rely on what the
    // copy brought along.
    copy.name.clear();
    copy.find();
    EXPECT_EQ(copy.name, reason.name);
    EXPECT_EQ(copy.text, "Internal server error while operating");
}

// RFC 6455 keeps 1005, 1006 and 1015 for reporting inside an endpoint; they must not appear in a
// close frame. Codes from 3000 to 4999 belong to libraries and applications, so they may be sent
// although the table has no entry for them.
TEST(MessageTest, LocalCodesNeverTravel) {
    for (const uint16_t code : {1005, 1006, 1015}) EXPECT_FALSE(Message::sendable(code)) << code;
    for (const uint16_t code : {1000, 1002, 1010, 1011, 3000, 4999}) EXPECT_TRUE(Message::sendable(code)) << code;
}

} // namespace
