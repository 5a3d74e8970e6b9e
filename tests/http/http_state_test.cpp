// The module's texts and state: identification, dates, status texts, state questions, parts of
// the message, HTTP/2 fields, trailers, mapping and snapshots.

#include "http_fixture.hpp"

using namespace httptest;
using method_t = Web::method_t;
using compressor_t = Http::compressor_t;
using suite_t = Http::suite_t;
using state_t = Http::state_t;

namespace {

class State : public ModuleTest {};

TEST_F(State, TextsAndSettings) {
    EXPECT_EQ(client.ident(Http::process_t::REQUEST), "ORVEL-WEB (Linux; QEL/4.4.3)");
    EXPECT_EQ(client.ident(Http::process_t::RESPONSE), "QEL/4.4.3");
    EXPECT_EQ(client.ident(Http::process_t::NONE), "");
    // Several texts differ from the usual reason phrases, so they are compared exactly. A code
    // without a text gives an empty string, including 70000, which does not fit in 16 bits.
    const std::pair<uint32_t, const char*> texts[] = {{308, "Permanent Redirect"},
                                                      {0, "Not Answer"},
                                                      {300, "Multiple Choice"},
                                                      {401, "Authentication Required"},
                                                      {418, ""},
                                                      {599, ""},
                                                      {70000, ""}};
    for (const auto& [code, reason] : texts) EXPECT_EQ(client.message(code), reason) << code;

    // 1000 seconds are 16 minutes and 40 seconds, so a small number is read as seconds.
    EXPECT_EQ(client.date(1000), "Thu, 01 Jan 1970 00:16:40 GMT");
    const uint64_t now = fmk.timestamp<uint64_t>(qel::Framework::chrono_t::SECOND);
    const std::string seconds = client.date(now);
    // The unit follows from the size of the number: the present time in milliseconds or
    // microseconds gives the same text as in seconds. The extra 999 milliseconds are cut off, not
    // rounded up.
    EXPECT_EQ(client.date(now * 1000 + 999), seconds);
    EXPECT_EQ(client.date(now * 1'000'000), seconds);
    // Only the shape is checked for 0, not which moment it names.
    EXPECT_TRUE(std::regex_match(client.date(0),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")));
    // 2000 is a leap year although it ends a century, because it divides by 400.
    EXPECT_EQ(client.date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST_F(State, Questions) {
    EXPECT_FALSE(server.is(state_t::END));
    // The two fields disagree on purpose: Connection asks to close, in upper case and as the
    // second item of its list, while Proxy-Connection asks to stay. The answer for ALIVE then
    // depends on the identity alone.
    const std::string bytes = "GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\nProxy-Connection: keep-alive\r\n\r\n";
    server.parse(bytes.data(), bytes.size());
    EXPECT_TRUE(server.is(state_t::END));
    EXPECT_TRUE(server.is(state_t::GOOD));
    EXPECT_FALSE(server.is(state_t::ALIVE));
    server.identity(Http::identity_t::PROXY);
    EXPECT_TRUE(server.is(state_t::ALIVE));
    server.identity(Http::identity_t::NONE);
    // With the identity NONE the close in Connection does not count either.
    EXPECT_TRUE(server.is(state_t::ALIVE));
    EXPECT_FALSE(server.is(state_t::TRAILERS));
    EXPECT_FALSE(server.is(state_t::NONE));

    EXPECT_TRUE(server.is(suite_t::HEADER, "CONNECTION"));
    server.blacklist("X-Secret");
    EXPECT_TRUE(server.is(suite_t::BLACKLIST, "x-SECRET"));
    // The request carried no Content-Length, so for STANDARD this is no lookup among the received
    // fields.
    EXPECT_TRUE(server.is(suite_t::STANDARD, "Content-Length"));
    EXPECT_FALSE(server.is(suite_t::BODY, "x"));
    EXPECT_FALSE(server.empty(suite_t::STANDARD));
    server.rm(suite_t::BLACKLIST, "X-SECRET");
    server.rm(suite_t::HEADER, "connection");
    EXPECT_FALSE(server.is(suite_t::HEADER, "connection"));

    server.body("abc", 3);
    // Headers and body are cleared apart: dropping one suite must leave the other as it was, which
    // is tried in both directions before the full clear.
    server.clear(suite_t::HEADER);
    EXPECT_TRUE(server.empty(suite_t::HEADER));
    EXPECT_FALSE(server.empty(suite_t::BODY));
    server.header("a", "1");
    server.clear(suite_t::BODY);
    EXPECT_TRUE(server.empty(suite_t::BODY));
    EXPECT_FALSE(server.empty(suite_t::HEADER));
    server.clear();
    EXPECT_TRUE(server.empty(suite_t::STANDARD));
    EXPECT_TRUE(server.is(state_t::END)); // clear keeps the state
    server.reset();
    EXPECT_FALSE(server.is(state_t::END));
}

TEST_F(State, Http2Fields) {
    // The names with a colon fill the request record instead of the fields. The method is accepted
    // in lower case, and the port 8080 from the authority stands although the scheme is https.
    server.headers2({{":method", "post"},
                     {":scheme", "https"},
                     {":authority", "ExAmple.com:8080"},
                     {":path", "/a?b=1"},
                     {"x-custom", "1"},
                     {"empty", ""}});
    const Web::Request& record = server.request();
    EXPECT_EQ(record.method, method_t::POST);
    EXPECT_EQ(record.version, 2.0);
    EXPECT_EQ(record.url.port, 8080u);
    EXPECT_EQ(record.url.host, "ExAmple.com");
    // The host keeps its spelling while the domain is put in lower case. The host field below
    // keeps the authority as sent, with its port.
    EXPECT_EQ(record.url.domain, "example.com");
    EXPECT_EQ(record.url.path, std::vector<std::string>{"a"});
    EXPECT_EQ(server.header("host"), "ExAmple.com:8080");
    EXPECT_EQ(server.header("x-custom"), "1");
    // A field with an empty value is not stored.
    EXPECT_FALSE(server.is(suite_t::HEADER, "empty"));

    // The secure scheme moves an unset port or 80 to 443, and 3128 to 3129. Another port, such as
    // 8443, is kept as chosen.
    const struct {
        uint32_t port;
        uint32_t after;
    } ports[] = {{80, 443}, {0, 443}, {3128, 3129}, {8443, 8443}};
    for (const auto& row : ports) {
        ServerModule module(&fmk, &log);
        qel::URI::URL url;
        url.port = row.port;
        module.request(Web::Request(method_t::GET, url));
        module.header2(":scheme", "HTTPS");
        EXPECT_EQ(module.request().url.port, row.after);
    }

    ServerModule status(&fmk, &log);
    status.header2(":status", "404");
    EXPECT_EQ(status.response(), Web::Response(2.0, 404u, "Not Found"));
    // A status that is no number becomes 500 with its text, replacing the 404 set just before.
    status.header2(":status", "abc");
    EXPECT_EQ(status.response(), Web::Response(2.0, 500u, "Internal Server Error"));

    server.header2(":protocol", "websocket");
    EXPECT_EQ(server.identity(), Http::identity_t::WEBSOCKET);
    EXPECT_EQ(server.upgrade(), "websocket");
    // The server takes :protocol and changes its identity, but a client refuses it, logs the
    // refusal and stays HTTP.
    client.header2(":protocol", "websocket");
    EXPECT_NE(logged().find("Client cannot support header [:protocol=websocket]"), std::string::npos);
    EXPECT_EQ(client.identity(), Http::identity_t::HTTP);

    ServerModule v6(&fmk, &log);
    // The brackets belong to the notation and are not part of the stored address.
    v6.header2(":authority", "[::1]:9000");
    EXPECT_EQ(v6.request().url.ip, "::1");
    EXPECT_EQ(v6.request().url.family, qel::platform::FAMILY_IPV6);
}

TEST_F(State, Trailers) {
    // A server may add trailers only after the request has allowed them with TE, so this head has
    // to be parsed first.
    const std::string request = "GET / HTTP/1.1\r\nTE: trailers\r\n\r\n";
    server.parse(request.data(), request.size());
    ASSERT_TRUE(server.trailersAccepted());
    server.trailer("X-Checksum", "abc");
    // Trailer names are compared without regard to case and the first value wins: the count stays
    // 1 and abc is what gets sent.
    server.trailer("x-checksum", "other");
    EXPECT_EQ(server.trailers(), 1u);
    EXPECT_EQ(server.header("trailer"), "x-checksum");
    // Each call hands out one trailer and removes it. The last one also carries the blank line
    // that ends the message, so the next call is empty.
    EXPECT_EQ(text(server.trailer()), "X-Checksum: abc\r\n\r\n");
    EXPECT_TRUE(server.trailer().empty());

    server.trailer("X-A", "1");
    server.trailer("X-B", "2");
    // Replacing the fields does not drop waiting trailers: they are announced again after the new
    // fields, one Trailer field for each.
    server.headers({{"Other", "v"}});
    EXPECT_EQ(server.headers(), (Web::headers_t{{"Other", "v"}, {"Trailer", "X-A"}, {"Trailer", "X-B"}}));
    EXPECT_EQ(text(server.trailer()), "X-A: 1\r\n");
    EXPECT_EQ(text(server.trailer()), "X-B: 2\r\n\r\n");
    server.trailer("X-Two", "2");
    // The HTTP/2 form hands out the whole list at once, with names in lower case as that protocol
    // requires, and leaves nothing waiting.
    EXPECT_EQ(server.trailers2(), (Http::list_t{{"x-two", "2"}}));
    EXPECT_TRUE(server.trailers2().empty());

    server.trailer("X-Last", "1");
    server.body("hello", 5);
    server.encryption("k", "s", qel::Hash::cipher_t::AES128);
    server.encryption(true);
    server.process(Http::process_t::RESPONSE, Web::Response(200u));
    std::string pieces;
    for (auto piece = server.payload(); !piece.empty(); piece = server.payload()) pieces += text(piece);
    // The last piece stops after the zero chunk, without the closing blank line, because a trailer
    // is still waiting. That line comes with trailer(); written here, it would end the message
    // before the trailer.
    EXPECT_TRUE(pieces.ends_with("\r\n0\r\n"));

    client.trailer("X-A", "1");
    // This server has parsed no request, so nobody has allowed trailers. It is a module of its own
    // and needs its own handler to add its message after the client's.
    ServerModule refused(&fmk, &log);
    refused.events().on(Http::ERROR, [this](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                            const std::string& message) { errors.push_back(message); });
    refused.trailer("X-A", "1");
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Add trailer [X-A=1] failed because the client cannot send trailers",
                          "It is impossible to add a [X-A=1] trailer because the client did not request the transfer "
                          "of trailers"}));
}

TEST_F(State, Mapping) {
    client.ident("ID", "", "9");
    client.compressors({compressor_t::BR});
    client.chunk(1000);
    client.request(Web::Request(method_t::GET, uri.parse("http://h/a")));
    const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://other/b\r\n\r\n";
    client.parse(answer.data(), answer.size());
    qel::client::Http other(&fmk, &log);
    client.mapping(Http::process_t::REQUEST, other);
    EXPECT_EQ(other.id(), client.id());
    EXPECT_EQ(other.request().url, uri.parse("http://other/b"));
    EXPECT_EQ(other.preferences(), client.preferences());
    EXPECT_EQ(other.ident(Http::process_t::RESPONSE), "ID/9");
    EXPECT_EQ(other.headers(), client.headers());

    qel::client::Http fine(&fmk, &log);
    fine.request(Web::Request(method_t::GET, uri.parse("http://h/a")));
    // A Location in an answer of 200 is no redirect, so mapping a request from it must leave the
    // receiver's own PUT in place.
    const std::string ok = "HTTP/1.1 200 OK\r\nLocation: http://other/b\r\nContent-Length: 0\r\n\r\n";
    fine.parse(ok.data(), ok.size());
    qel::client::Http kept(&fmk, &log);
    kept.request(Web::Request(method_t::PUT, uri.parse("http://mine/")));
    fine.mapping(Http::process_t::REQUEST, kept);
    EXPECT_EQ(kept.request().method, method_t::PUT);
}

TEST_F(State, Snapshots) {
    client.compressors({compressor_t::ZSTD, compressor_t::GZIP});
    client.compression(compressor_t::GZIP);
    client.ident("I", "N", "V");
    client.userAgent("agent/1");
    client.blacklist("X-One");
    client.chunk(4096);
    client.request(Web::Request(method_t::GET, uri.parse("http://h/a?b=1")));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: b\r\n\r\nabc";
    client.parse(answer.data(), answer.size());
    client.payload("abc", 3); // no "chunking" handler kept the body
    const qel::Buffer snapshot = client.dump();

    qel::client::Http copy(&fmk, &log);
    copy.dump(snapshot);
    // Dumping the copy again and comparing the bytes also covers stored values that have no check
    // of their own below.
    EXPECT_EQ(text(copy.dump()), text(snapshot));
    EXPECT_EQ(copy.preferences(), client.preferences());
    EXPECT_EQ(copy.compression(), compressor_t::GZIP);
    EXPECT_EQ(copy.state(), state_t::GOOD);
    EXPECT_EQ(copy.auth(), Http::status_t::GOOD);
    EXPECT_TRUE(copy.is(suite_t::BLACKLIST, "x-one"));
    EXPECT_EQ(copy.response(), client.response());
    EXPECT_EQ(copy.headers(), client.headers());
    EXPECT_EQ(text(copy.parser().body()), "abc");

    const std::string bytes = text(snapshot);
    // Prefixes of 1, 8, 15 and so on bytes are tried. A restore is all or nothing: a cut snapshot
    // must not leave the settings that came before the cut.
    for (size_t size = 1; size < bytes.size(); size += 7) {
        qel::client::Http target(&fmk, &log);
        target.dump(bytes.data(), size);
        EXPECT_TRUE(target.preferences().empty()) << size;
        EXPECT_EQ(target.state(), state_t::NONE);
    }
    EXPECT_NE(logged().find("The module snapshot is damaged"), std::string::npos);

    // A stored agent of length 0 keeps the receiver's text.
    qel::client::Http blank(&fmk, &log);
    qel::client::Http receiver(&fmk, &log);
    receiver.userAgent("kept/2");
    blank.userAgent("x");
    std::string raw = text(blank.dump());
    // The field is an eight-byte length of 1, lowest byte first, followed by the letter. The
    // explicit 9 is needed because the text would otherwise end at its first zero byte.
    const std::string agentField = std::string("\x01\0\0\0\0\0\0\0x", 9);
    const size_t at = raw.find(agentField);
    ASSERT_NE(at, std::string::npos);
    // Eight zero bytes make the length 0, and the letter goes too, so the fields behind it still
    // begin where the reader expects them.
    raw.replace(at, agentField.size(), std::string(8, '\0'));
    receiver.dump(raw.data(), raw.size());
    EXPECT_NE(text(receiver.process(Http::process_t::REQUEST, Web::Request(method_t::GET, uri.parse("http://h/"))))
                  .find("User-Agent: kept/2"),
              std::string::npos);
}

} // namespace
