// The client's verdict on an answer, what committing it reads, and the layer's snapshot.
#include "client_ws_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using namespace wstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using status_t = Http::status_t;

// status() judges an answer from its code, its HTTP version and its challenge or location headers.
// The answer is set through response() and header() instead of being parsed, so no upgrade headers
// are needed here.
TEST_F(LayerTest, VerdictOnAnAnswer) {
    struct Case {
        uint32_t code;
        double version;
        std::vector<std::pair<std::string, std::string>> headers;
        status_t verdict;
    };
    // The code that accepts depends on the version: 101 is GOOD over 1.1 and a FAULT over 2.0, and
    // 200 is the reverse. A 302 needs a location to become RETRY, while 300 stays a FAULT even
    // with one. An empty challenge counts as none, and 407 looks at proxy-authenticate, so a
    // www-authenticate header does not help it.
    const Case cases[] = {
        {101, 1.1, {}, status_t::GOOD},
        {101, 2.0, {}, status_t::FAULT},
        {200, 2.0, {}, status_t::GOOD},
        {200, 1.1, {}, status_t::FAULT},
        {302, 1.1, {}, status_t::FAULT},
        {302, 1.1, {{"location", "ws://other.example.org:8080/moved"}}, status_t::RETRY},
        {308, 2.0, {{"location", "/relative"}}, status_t::RETRY},
        {300, 1.1, {{"location", "ws://a/"}}, status_t::FAULT},
        {304, 1.1, {}, status_t::FAULT},
        {401, 1.1, {{"www-authenticate", ""}}, status_t::FAULT},
        {401, 1.1, {{"www-authenticate", "Basic realm=\"chat\""}}, status_t::RETRY},
        {407, 1.1, {{"www-authenticate", "Basic realm=\"chat\""}}, status_t::FAULT},
        {407, 1.1, {{"proxy-authenticate", "Basic realm=\"proxy\""}}, status_t::RETRY},
        {404, 1.1, {}, status_t::FAULT},
        {426, 1.1, {}, status_t::FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " over " << c.version);
        // A new layer for each row keeps a location or challenge from one case out of the next
        // verdict.
        ClientLayer layer(&fmk, &log);
        layer.request(request("ws://example.org/chat"));
        layer.response(Web::Response(c.version, c.code));
        for (const auto& [name, value] : c.headers) layer.header(name, value);
        EXPECT_EQ(layer.status(), c.verdict);
    }
}

// A RETRY verdict comes with the layer already changed: url() points at the redirect target, or
// authorization() holds the scheme of the challenge.
TEST_F(LayerTest, RedirectsAndChallengesPrepareTheNextRequest) {
    client.request(request("ws://example.org/chat"));
    client.response(Web::Response(1.1, 302));
    client.header("location", "ws://other.example.org:8080/moved");
    ASSERT_EQ(client.status(), status_t::RETRY);
    EXPECT_EQ(client.url().host, "other.example.org");
    EXPECT_EQ(client.url().port, 8080u);

    // clear() separates the rounds on this shared client. The request is set again because its
    // host is what a relative location must fall back to: example.org, not the host of the first
    // redirect.
    client.clear();
    client.request(request("ws://example.org/chat"));
    client.response(Web::Response(1.1, 302));
    client.header("location", "/elsewhere");
    ASSERT_EQ(client.status(), status_t::RETRY);
    EXPECT_EQ(client.url().host, "example.org") << "a relative Location keeps the host";

    client.clear();
    // The same user is given twice, first with an empty password; only the name and the scheme are
    // checked afterwards.
    client.user("alice", "");
    client.user("alice", "secret");
    client.response(Web::Response(1.1, 407));
    client.header("proxy-authenticate", "Basic realm=\"proxy\"");
    ASSERT_EQ(client.status(), status_t::RETRY);
    // Both fields are dereferenced, so they must be set by now; the ASSERT above ends the test
    // before this if the verdict is not RETRY.
    EXPECT_EQ(*client.authorization().scheme, qel::Authorization::type_t::BASIC);
    EXPECT_EQ(*client.authorization().user, "alice");
}

TEST_F(LayerTest, AnAnswerIsCommittedOnce) {
    // Both names are offered, so the later "v2" header cannot be turned down merely for being
    // unoffered.
    client.subprotocols({"chat", "v2"});
    exchange(client, "HTTP/1.1 101 Switching Protocols",
             {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Protocol: chat",
              "Sec-WebSocket-Extensions: permessage-deflate"});
    // exchange() does not call commit(), so these checks show that parsing the complete head was
    // enough to settle the handshake.
    EXPECT_EQ(client.auth(), status_t::GOOD);
    EXPECT_TRUE(client.is(Http::state_t::GOOD));
    EXPECT_EQ(client.compression(), compressor_t::DEFLATE);
    EXPECT_THAT(client.subprotocols(), ElementsAre("chat"));
    // Later headers change nothing until a reset.
    client.header("sec-websocket-protocol", "v2");
    client.header("sec-websocket-extensions", "permessage-zstd");
    // The explicit call gives the two late headers a chance to be read; without it the checks
    // would only show that header() alone changes nothing.
    client.commit();
    EXPECT_EQ(client.compression(), compressor_t::DEFLATE);
    EXPECT_THAT(client.subprotocols(), ElementsAre("chat"));
}

// A side whose window the answer leaves out goes back to 15, the largest DEFLATE window (2^15 =
// 32768 bytes), whatever an earlier answer set.
TEST_F(LayerTest, WindowBitsAreTheLastAnswersOnly) {
    // The order of the rows matters, since they share one layer. Row two omits the client window
    // right after row one set it to 10, and row three omits the server window right after row two
    // set it to 12; a leftover would show as 10 or 12 instead of 15.
    const struct {
        const char* extensions;
        int16_t client; // the window bits left for each side
        int16_t server;
    } answers[] = {
        {"permessage-deflate; client_max_window_bits=10; server_max_window_bits=9", 10, 9},
        {"permessage-deflate; server_max_window_bits=12", 15, 12},
        {"permessage-deflate", 15, 15},
        {"permessage-deflate; client_max_window_bits=8", 8, 15},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.extensions);
        client.reset(); // a new handshake on the same layer, as after a reconnect
        exchange(client, "HTTP/1.1 101 Switching Protocols",
                 {"Upgrade: websocket", "Connection: Upgrade",
                  std::string("Sec-WebSocket-Extensions: ") + answer.extensions});
        EXPECT_EQ(client.compression(), compressor_t::DEFLATE);
        EXPECT_EQ(client.wbit(Web::hid_t::CLIENT), answer.client);
        EXPECT_EQ(client.wbit(Web::hid_t::SERVER), answer.server);
    }
}

// Names are compared with case: "CHAT" does not match the offered "chat", and "x" was not offered
// at all. The list ends up empty, so after an answer subprotocols() no longer reports the offer.
TEST_F(LayerTest, AnUnofferedSubprotocolIsIgnored) {
    client.subprotocol("chat");
    exchange(
        client, "HTTP/1.1 101 Switching Protocols",
        {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Protocol: CHAT", "Sec-WebSocket-Protocol: x"});
    EXPECT_THAT(client.subprotocols(), IsEmpty());
}

TEST_F(LayerTest, CodingsAndCipherMarksOfTheAnswer) {
    struct Case {
        std::string header;
        compressor_t codec; // the message codec left
        bool enciphered;
        qel::Hash::cipher_t cipher;
    };
    using cipher_t = qel::Hash::cipher_t;
    // A key size that is not usable, such as 1000 or "many", still marks the answer as encrypted
    // but leaves AES128, the same value the row without an encryption header shows.
    const Case cases[] = {
        {"Content-Encoding: gzip", compressor_t::GZIP, false, cipher_t::AES128},
        {"X-QEL-Encryption: 192", compressor_t::NONE, true, cipher_t::AES192},
        {"X-QEL-Encryption: 1000", compressor_t::NONE, true, cipher_t::AES128},
        {"X-QEL-Encryption: many", compressor_t::NONE, true, cipher_t::AES128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        ClientLayer layer(&fmk, &log);
        exchange(layer, "HTTP/1.1 101 Switching Protocols", {"Upgrade: websocket", c.header});
        // The qualified call reads the codec of the HTTP message; plain compression() on this
        // layer reports the one negotiated as a WebSocket extension.
        EXPECT_EQ(layer.Http::compression(), c.codec);
        EXPECT_EQ(layer.enciphered(), c.enciphered);
        EXPECT_EQ(layer.cipherValue(), c.cipher);
        EXPECT_FALSE(layer.crypted()) << "the payload cipher extension is another matter";
    }
}

// A layer with something in every field of the snapshot.
void fill(ClientLayer& layer, const Web::Request& request) {
    // Takeover is set for the client side only, so a snapshot that swapped the two sides would be
    // noticed. The windows 10 and 12 below differ for the same reason.
    layer.takeover(Web::hid_t::CLIENT, true);
    layer.compressors({compressor_t::DEFLATE, compressor_t::BR});
    layer.extract("client_max_window_bits=10");
    layer.extract("server_max_window_bits=12");
    layer.extensions({{"x-foo", "a=1"}, {"x-bar"}});
    // Two names are offered and the answer picks the second, which makes the offer and the choice
    // different values for the snapshot to carry.
    layer.subprotocols({"chat", "v2"});
    // The offer has to be in place before the request is processed, and the request before the
    // answer is parsed.
    layer.process(Http::process_t::REQUEST, request);
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Protocol: v2\r\nSec-WebSocket-Extensions: permessage-deflate; "
                             "client_max_window_bits=10; server_max_window_bits=12\r\n\r\n";
    layer.parse(head.data(), head.size());
}

std::string bytes(const qel::Buffer& buffer) { return buffer.empty() ? "" : std::string(buffer.data(), buffer.size()); }

// dump() without arguments writes the state, and dump() with data restores it; a layer that never
// made a handshake must then answer like the one that did.
TEST_F(LayerTest, ASnapshotRestoresIntoAFreshLayer) {
    fill(client, request("ws://example.org/chat"));
    const std::string snapshot = bytes(client.dump());
    ClientLayer fresh(&fmk, &log);
    fresh.dump(snapshot.data(), snapshot.size());
    EXPECT_EQ(fresh.wbit(Web::hid_t::CLIENT), 10);
    EXPECT_EQ(fresh.wbit(Web::hid_t::SERVER), 12);
    EXPECT_TRUE(fresh.takeover(Web::hid_t::CLIENT));
    EXPECT_FALSE(fresh.takeover(Web::hid_t::SERVER));
    EXPECT_EQ(fresh.compression(), compressor_t::DEFLATE);
    EXPECT_EQ(fresh.weights(), client.weights());
    EXPECT_EQ(fresh.extensions(), client.extensions());
    // The digest follows from the handshake key, so equal values mean the key was restored too.
    EXPECT_EQ(fresh.sha1(), client.sha1());
    EXPECT_THAT(fresh.subprotocols(), ElementsAre("v2"));
    EXPECT_FALSE(fresh.crypted());
    EXPECT_EQ(fresh.auth(), status_t::GOOD);
    // Writing the restored layer out again covers fields that have no check of their own above.
    EXPECT_EQ(bytes(fresh.dump()), snapshot) << "the offer came along too";
    fresh.dump(qel::Buffer(&fmk, &log)); // empty: nothing
    fresh.dump(nullptr, 10);
    EXPECT_EQ(bytes(fresh.dump()), snapshot);
}

// Restoring is all or nothing: a snapshot that fails partway must leave the layer as it was.
TEST_F(LayerTest, AShortOrDamagedSnapshotRestoresNothing) {
    fill(client, request("ws://example.org/chat"));
    std::string snapshot = bytes(client.dump());
    ClientLayer fresh(&fmk, &log);
    // The state of the untouched layer is the baseline. The same layer takes every bad input
    // below, so even one field restored by mistake would stay visible.
    const std::string before = bytes(fresh.dump());
    log.clear();
    // Each proper prefix is tried, from one byte to one short of the whole. With a 100-byte
    // snapshot that makes 99 attempts and 99 warnings, which is why the log is cleared first.
    for (size_t size = 1; size < snapshot.size(); ++size) {
        fresh.dump(snapshot.data(), size);
        ASSERT_EQ(bytes(fresh.dump()), before) << "cut at " << size;
    }
    EXPECT_EQ(log.texts(qel::Log::flag_t::WARNING).size(), snapshot.size() - 1);
    EXPECT_TRUE(log.holds("The WebSocket snapshot is damaged: nothing restored"));
    // A window outside its range, a count past what is left, bytes after the end.
    const auto damaged = [&](size_t at, char value) {
        std::string copy = snapshot;
        copy[at] = value;
        return copy;
    };
    // Offsets 0, 7 and 14 depend on the byte layout of the snapshot, so changing the order or
    // width of its fields means choosing them anew. Each call damages its own copy, leaving one
    // fault per input.
    for (const std::string& bad : {damaged(0, 40), damaged(7, 9), damaged(14, '\x7F'), snapshot + "x"}) {
        fresh.dump(bad.data(), bad.size());
        EXPECT_EQ(bytes(fresh.dump()), before);
    }
}

} // namespace
