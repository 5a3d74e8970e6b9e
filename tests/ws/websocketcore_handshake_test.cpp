// The handshake layer: keys and accept values, the heads of both sides on HTTP/1.1 and HTTP/2,
// the checks and the verdict on a committed answer.
#include "client_ws_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using namespace wstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using method_t = Web::method_t;

// The key and accept value are the sample pair of RFC 6455: the key with the protocol's fixed GUID
// appended, hashed with SHA-1 and written in Base64. Until a key is known the accept value is
// empty.
TEST_F(LayerTest, AcceptValueOfTheWorkedExample) {
    EXPECT_EQ(server.sha1(), "");
    server.received("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(server.sha1(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(LayerTest, EveryRequestCarriesAFreshKey) {
    const std::string made = client.key();
    // Sixteen random bytes become 24 Base64 characters, padding included.
    EXPECT_EQ(made.size(), 24u);
    EXPECT_NE(made, client.key());
    std::vector<std::string> keys;
    std::vector<std::string> accepts;
    for (int round = 0; round < 2; ++round) {
        // Each call to process() must put in a new key even though the header from the round
        // before is still set, and there must be one key line, not two.
        const auto sent =
            values(lines(client.process(process_t::REQUEST, request("ws://example.org/"))), "Sec-WebSocket-Key");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(
            qel::Hash(&log).decode<std::string>(sent[0].data(), sent[0].size(), qel::Hash::cipher_t::BASE64).size(),
            16u);
        keys.push_back(sent[0]);
        accepts.push_back(client.sha1());
        // Handing the client's key to the server lets both ends derive the accept value on their
        // own; equal results show that the client did not keep the value of an older key.
        server.received(sent[0]);
        EXPECT_EQ(client.sha1(), server.sha1()) << "the accept value follows the last key";
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(accepts[0], accepts[1]);
}

// The layer overrides the headers it depends on, while a name it does not use, such as X-Mine,
// passes through.
TEST_F(LayerTest, UpgradeRequestHead) {
    // What the caller set under the layer's own names is replaced.
    client.header("Sec-WebSocket-Version", "7");
    client.header("Accept", "text/html");
    client.header("Upgrade", "h2c");
    client.header("X-Mine", "kept");
    const qel::Buffer head = client.process(process_t::REQUEST, request("ws://example.org/chat?room=1"));
    EXPECT_EQ(first(head), "GET /chat?room=1 HTTP/1.1");
    const Lines found = lines(head);
    const std::pair<const char*, const char*> expected[] = {
        {"Upgrade", "websocket"},
        {"Connection", "Keep-Alive, Upgrade"},
        {"Accept", "*/*"},
        {"Pragma", "No-Cache"},
        {"Cache-Control", "No-Cache"},
        {"Sec-Fetch-Mode", "websocket"},
        {"Sec-Fetch-Dest", "websocket"},
        {"Accept-Language", "*"},
        {"Sec-WebSocket-Version", "13"},
        {"Accept-Encoding", "zstd, br, gzip, deflate"},
        {"X-Mine", "kept"},
        {"Host", "example.org"},
    };
    // Each name must occur exactly once, so a caller's value left beside the layer's own would
    // fail as well.
    for (const auto& [name, value] : expected) EXPECT_THAT(values(found, name), ElementsAre(value)) << name;
    const auto sent = values(found, "Sec-WebSocket-Key");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24u);
    // Nothing was configured to offer, so these two headers are left out altogether and not sent
    // empty.
    EXPECT_THAT(values(found, "Sec-WebSocket-Protocol"), IsEmpty());
    EXPECT_THAT(values(found, "Sec-WebSocket-Extensions"), IsEmpty());
}

// A refused head comes back empty, with one critical message. HTTP/1.1 takes a GET request and a
// 101 answer; HTTP/2 takes CONNECT and does not accept a 101. The last row has a valid code but
// fails because no key was received, so there is no accept value to send.
TEST_F(LayerTest, RefusedRequestsAndAnswers) {
    const std::string badRequest = "Address or request method for WebSocket-client is incorrect";
    const std::string badCode = "WebSocket-server response code set incorrectly";
    struct Case {
        const char* what;
        // Kept as a function so that the head is built inside the loop, after the log was cleared;
        // built in the table, all messages would mix.
        std::function<bool()> empty; // the head or list built is empty
        std::string text;
    };
    const Case cases[] = {
        {"POST over 1.1",
         [&] { return client.process(process_t::REQUEST, request("ws://a/", method_t::POST)).empty(); }, badRequest},
        {"CONNECT over 1.1",
         [&] { return client.process(process_t::REQUEST, request("ws://a/", method_t::CONNECT)).empty(); }, badRequest},
        {"GET over 2.0",
         [&] { return client.process(process_t::REQUEST, request("ws://a/", method_t::GET, 2.0)).empty(); },
         badRequest},
        {"no URL", [&] { return client.process(process_t::REQUEST, Web::Request(method_t::GET)).empty(); }, badRequest},
        {"HTTP/2 list of a GET",
         [&] { return client.process2(process_t::REQUEST, request("wss://a/", method_t::GET, 2.0)).empty(); },
         badRequest},
        {"101 over 2.0", [&] { return server.process(process_t::RESPONSE, Web::Response(2.0, 101)).empty(); }, badCode},
        {"200 over 1.1", [&] { return server.process(process_t::RESPONSE, Web::Response(1.1, 200)).empty(); }, badCode},
        {"HTTP/2 list of a 101", [&] { return server.process2(process_t::RESPONSE, Web::Response(2.0, 101)).empty(); },
         badCode},
        {"101 without a key", [&] { return server.process(process_t::RESPONSE, Web::Response(1.1, 101)).empty(); },
         "SHA1 key could not be generated, no further work possiblet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_TRUE(c.empty());
        EXPECT_THAT(log.texts(qel::Log::flag_t::CRITICAL), ElementsAre(c.text));
    }
}

// Up to five names go out as one header each; with six they share a single header. A new list
// replaces the old one, without its empty names and duplicates.
TEST_F(LayerTest, SubprotocolsInOneHeaderPastFive) {
    const auto offered = [&](const std::vector<std::string>& names) {
        client.subprotocols(names);
        // Removes the header the previous call wrote. Otherwise it would count as the caller's own
        // and stand in for the new offer.
        client.rm(Http::suite_t::HEADER, "Sec-WebSocket-Protocol");
        return values(lines(client.process(process_t::REQUEST, request("ws://a/"))), "Sec-WebSocket-Protocol");
    };
    EXPECT_THAT(offered({"a", "b", "c", "d", "e", "f"}), ElementsAre("a, b, c, d, e, f"));
    EXPECT_THAT(offered({"a", "b", "c", "d", "e"}), ElementsAre("a", "b", "c", "d", "e"));
    EXPECT_THAT(offered({}), ElementsAre("a", "b", "c", "d", "e")) << "an empty list keeps the offer";
    // Neither call may leave a trace: the list set next replaces the names, so "a" is missing from
    // the result.
    client.subprotocol("");
    client.subprotocol("a");
    EXPECT_THAT(offered({"chat", "chat", "", "v2"}), ElementsAre("chat", "v2"));
    // A caller's own header stands for the offer.
    client.rm(Http::suite_t::HEADER, "Sec-WebSocket-Protocol");
    client.header("Sec-WebSocket-Protocol", "mine");
    EXPECT_THAT(values(lines(client.process(process_t::REQUEST, request("ws://a/"))), "Sec-WebSocket-Protocol"),
                ElementsAre("mine"));
}

// Over HTTP/2 a WebSocket opens with the extended CONNECT of RFC 8441. The :protocol field takes
// the place of the upgrade, and the connection headers of HTTP/1.1 must not be sent.
TEST_F(LayerTest, ExtendedConnectOverHttp2) {
    // These two are set beforehand to show that they are removed, not merely left unwritten.
    client.header("Upgrade", "websocket");
    client.header("Sec-WebSocket-Key", "stale");
    const Http::list_t list =
        client.process2(process_t::REQUEST, request("wss://example.org/chat", method_t::CONNECT, 2.0));
    ASSERT_FALSE(list.empty());
    std::vector<std::string> names;
    for (const auto& [name, value] : list) names.push_back(name);
    // HTTP/2 requires the pseudo-headers, whose names start with a colon, to come before the
    // ordinary fields.
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>{":method", "CONNECT"}));
    EXPECT_TRUE(std::count(list.begin(), list.end(), std::pair<std::string, std::string>{":protocol", "websocket"}));
    EXPECT_TRUE(std::count(list.begin(), list.end(), std::pair<std::string, std::string>{":path", "/chat"}));
    EXPECT_TRUE(
        std::count(list.begin(), list.end(), std::pair<std::string, std::string>{"sec-websocket-version", "13"}));
    for (const char* absent : {"upgrade", "connection", "sec-websocket-key"})
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    EXPECT_EQ(client.sha1(), "") << "HTTP/2 makes no key";
}

TEST_F(LayerTest, ServerAnswersAnnounceTheAgreement) {
    // Without a key the 101 answer would be refused and come back empty.
    server.received("dGhlIHNhbXBsZSBub25jZQ==");
    server.compression(compressor_t::DEFLATE);
    // An upgrade answer has no body to describe, so this header must be gone from the head.
    server.header("Content-Type", "text/plain");
    const Lines upgraded = lines(server.process(process_t::RESPONSE, Web::Response(1.1, 101)));
    EXPECT_THAT(values(upgraded, "Connection"), ElementsAre("Upgrade"));
    EXPECT_THAT(values(upgraded, "Upgrade"), ElementsAre("websocket"));
    EXPECT_THAT(values(upgraded, "Sec-WebSocket-Accept"), ElementsAre("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_THAT(values(upgraded, "Sec-WebSocket-Extensions"),
                ElementsAre("permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
                            "client_max_window_bits=15; server_max_window_bits=15"));
    EXPECT_THAT(values(upgraded, "Content-Type"), IsEmpty());

    // Drops the headers of the first answer, which would otherwise be carried into the next one.
    server.clear();
    // Over HTTP/2 success is a plain 200. With no key exchanged there is no accept value to
    // return.
    const Http::list_t list = server.process2(process_t::RESPONSE, Web::Response(2.0, 200));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>{":status", "200"}));
    for (const auto& [name, value] : list) EXPECT_NE(name, "sec-websocket-accept");

    // An error answer announces no subprotocol and no content type.
    server.clear();
    const Lines refused = lines(server.reject(Web::Response(1.1, 400)));
    EXPECT_THAT(values(refused, "Sec-WebSocket-Protocol"), IsEmpty());
    EXPECT_THAT(values(refused, "Content-Type"), IsEmpty());
    EXPECT_THAT(values(refused, "Upgrade"), IsEmpty());
}

// The upgrade name is compared without regard to letter case, and Connection is read as a list in
// which Upgrade may stand beside other values. Both headers must be right.
TEST_F(LayerTest, UpgradeCheck) {
    struct Case {
        std::string upgrade;
        std::string connection;
        bool holds;
    };
    const Case cases[] = {
        {"websocket", "Upgrade", true},
        {"WebSocket", "keep-alive, UPGRADE", true},
        {"websocket", "keep-alive", false},
        {"h2c", "Upgrade", false},
        {"", "Upgrade", false},
        {"websocket", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upgrade + " / " + c.connection);
        client.clear();
        client.header("Upgrade", c.upgrade);
        client.header("Connection", c.connection);
        EXPECT_EQ(client.check(flag_t::UPGRADE), c.holds);
        // The bare layer answers no to these two checks whatever the headers are.
        EXPECT_FALSE(server.check(flag_t::KEY));
        EXPECT_FALSE(server.check(flag_t::VERSION));
    }
}

TEST_F(LayerTest, HandshakeVerdicts) {
    // LOWERED sends the right value in lower case. Base64 tells letters apart by case, so it is a
    // different value and has to be refused.
    enum accept_t : uint8_t { NONE = 0, RIGHT = 1, LOWERED = 2 }; // the accept value sent back
    struct Case {
        const char* what;
        std::string status;
        accept_t accept;
        std::vector<std::string> headers;
        bool passes;
        std::string report; // empty: none
    };
    const std::string upgrade = "Upgrade: websocket";
    const std::string connection = "Connection: Upgrade";
    // "another key" sends a well-formed accept value that belongs to a different key. The 403 row
    // fails without a critical message, since a refusal by the server is a regular answer and not
    // a protocol error.
    const Case cases[] = {
        {"a good answer", "HTTP/1.1 101 Switching Protocols", RIGHT, {upgrade, connection}, true, ""},
        {"another key",
         "HTTP/1.1 101 Switching Protocols",
         NONE,
         {upgrade, connection, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
         false,
         "Client and server keys are inconsistent"},
        {"the key in other letter case",
         "HTTP/1.1 101 Switching Protocols",
         LOWERED,
         {upgrade, connection},
         false,
         "Client and server keys are inconsistent"},
        {"no key",
         "HTTP/1.1 101 Switching Protocols",
         NONE,
         {upgrade, connection},
         false,
         "Client and server keys are inconsistent"},
        {"no upgrade", "HTTP/1.1 101 Switching Protocols", RIGHT, {connection}, false, "Protocol not upgraded"},
        {"a refusal", "HTTP/1.1 403 Forbidden", RIGHT, {"Content-Length: 0"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientLayer layer(&fmk, &log);
        // Makes the key that accept() and sha1() build on, so it must run before the answer is put
        // together. The log is cleared afterwards to leave only the verdict's messages.
        layer.process(process_t::REQUEST, request("ws://example.org/chat"));
        log.clear();
        std::string head = c.status + "\r\n";
        for (const std::string& header : c.headers) head += header + "\r\n";
        if (c.accept == RIGHT) head += accept(layer) + "\r\n";
        if (c.accept == LOWERED)
            head +=
                "Sec-WebSocket-Accept: " + qel::Framework::transform(layer.sha1(), qel::Framework::transform_t::LOWER) +
                "\r\n";
        head += "\r\n";
        layer.parse(head.data(), head.size());
        EXPECT_EQ(layer.handshake(process_t::RESPONSE), c.passes);
        // The layer enters the handshake state only on a pass, so the state and the returned
        // verdict must agree.
        EXPECT_EQ(layer.is(Http::state_t::HANDSHAKE), c.passes);
        if (c.report.empty())
            EXPECT_THAT(log.texts(qel::Log::flag_t::CRITICAL), IsEmpty());
        else
            EXPECT_THAT(log.texts(qel::Log::flag_t::CRITICAL), ElementsAre(c.report));
    }
}

// A committed 200 over HTTP/2 is enough: neither the upgrade headers nor an accept value are
// looked for.
TEST_F(LayerTest, HandshakeOverHttp2NeedsNoUpgradeHeaders) {
    client.response(Web::Response(2.0, 200));
    client.commit();
    EXPECT_TRUE(client.handshake(process_t::RESPONSE));
    // Once passed it stays passed, whatever changes.
    client.header("Upgrade", "h2c");
    EXPECT_TRUE(client.handshake(process_t::RESPONSE));
    client.reset();
    EXPECT_FALSE(client.handshake(process_t::RESPONSE)) << "a reset judges afresh";

    // The bare layer knows no acceptable version.
    server.response(Web::Response(2.0, 200));
    server.commit();
    EXPECT_FALSE(server.handshake(process_t::RESPONSE));
    EXPECT_TRUE(log.holds("Protocol version not supported", qel::Log::flag_t::CRITICAL));
}

// A protocol error is also raised as an event with its level, code and text, so a program can
// react without reading the log.
TEST_F(LayerTest, ErrorsReachTheRegistry) {
    std::vector<std::string> raised;
    client.events().on(Http::ERROR,
                       [&](uint64_t, qel::Log::flag_t flag, qel::http::error_t code, const std::string& text) {
                           EXPECT_EQ(flag, qel::Log::flag_t::CRITICAL);
                           EXPECT_EQ(code, qel::http::error_t::PROTOCOL);
                           raised.push_back(text);
                       });
    client.process(process_t::REQUEST, request("ws://a/", method_t::POST));
    EXPECT_THAT(raised, ElementsAre("Address or request method for WebSocket-client is incorrect"));
}

// clean() ends one exchange. It drops the accept value, returns the window bits to 15 and forgets
// the subprotocols, but keeps the takeover setting and the chosen codec for the next one.
TEST_F(LayerTest, CleanKeepsTheNegotiationSettings) {
    client.subprotocol("chat");
    client.compressors({compressor_t::DEFLATE});
    client.takeover(Web::hid_t::CLIENT, true);
    // Moves the window away from 15, so that the 15 read after clean() is really a reset.
    client.extract("client_max_window_bits=10");
    client.process(process_t::REQUEST, request("ws://a/"));
    client.clean();
    EXPECT_EQ(client.sha1(), "");
    EXPECT_EQ(client.wbit(Web::hid_t::CLIENT), 15);
    EXPECT_TRUE(client.takeover(Web::hid_t::CLIENT));
    EXPECT_EQ(client.compression(), compressor_t::DEFLATE);
    // A new request is built to show that the subprotocol itself is gone and not only the header
    // written earlier.
    EXPECT_THAT(values(lines(client.process(process_t::REQUEST, request("ws://a/"))), "Sec-WebSocket-Protocol"),
                IsEmpty());
}

} // namespace
