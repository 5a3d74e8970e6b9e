// The message module against real servers on the loopback: nginx answers and logs the heads
// built here, sends gzip that commit and body() decode, echoes a chunked POST; lighttpd's
// SHA-256 challenge of two is answered by the client's verdict and its next head.

#include "http_fixture.hpp"
#include "support/web_peers.hpp"
#include "sys/hash.hpp"

using namespace httptest;
using namespace std::chrono_literals;
using method_t = Web::method_t;

namespace {

// The remainder keeps the text repeatable yet varied: the rows begin 0, 4999, 25. At up to 21
// bytes a row the page nears 63,000 bytes, and the largest product, 2999 * 104729, still fits an
// int.
std::string page() {
    std::string text;
    for (int line = 0; line < 3000; ++line) text += "row " + std::to_string(line * 104729 % 9973) + " of the page\n";
    return text;
}

// Appends each decoded piece to the module's own body, which the tests later read with body(). The
// handler holds the module by reference, so it must not run after the module is gone.
void keep(Http& module) {
    module.events().on(Http::CHUNKING, [&module](uint64_t, std::span<const char> piece, const Http*) {
        module.body(piece.data(), piece.size());
    });
}

// Sends the head and every payload piece on a connection of its own and reads the answer.
void roundTrip(uint16_t port, qel::client::Http& module, const Web::Request& record) {
    // An empty result means that no head was built. The assertion leaves only this helper, so the
    // calling test goes on to its own checks.
    std::string bytes = text(module.process(Http::process_t::REQUEST, record));
    ASSERT_FALSE(bytes.empty());
    for (auto piece = module.payload(); !piece.empty(); piece = module.payload()) bytes += text(piece);
    const std::string answer = ezo::test::exchange(port, bytes);
    // Both calls are needed before the answer is read: reset() returns the state to its start,
    // while clear() drops fields and body but keeps the state. Fields set for the request are gone
    // afterwards.
    module.reset();
    module.clear();
    uint64_t at = 0;
    while (at < answer.size()) {
        // One call may take less than it was offered, so the rest is offered again. A return of 0
        // ends the loop, which would otherwise never finish.
        const uint64_t taken = module.parse(answer.data() + at, answer.size() - at);
        if (taken == 0) break;
        at += taken;
    }
    module.finish();
}

class Peers : public ModuleTest {
protected:
    ezo::test::Watchdog watchdog{60s, "the message module against real servers"};
};

TEST_F(Peers, NginxReadsTheHeadsDecodesAndEchoes) {
    // The echo location needs the whole request body read first and held in one memory buffer. The
    // minimum length of 1 keeps the page from being left uncompressed for its size.
    ezo::test::Nginx nginx("    gzip on; gzip_types text/plain; gzip_min_length 1;\n"
                           "    client_body_buffer_size 1m; client_body_in_single_buffer on;\n"
                           "    location = /echo { echo_read_request_body; echo_request_body; }\n",
                           "  log_format sent '$request|$http_user_agent|$http_accept_language|$http_host';\n"
                           "  access_log @DIR@/sent.log sent;\n",
                           "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n");
    const std::string text = page();
    nginx.dir.write("www/page.txt", text);
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);

    qel::client::Http get(&fmk, &log);
    keep(get);
    get.compressors({Http::compressor_t::GZIP});
    get.header("Connection", "close");
    roundTrip(nginx.port, get, request(method_t::GET, base + "/page.txt?x=1"));
    EXPECT_TRUE(get.is(Http::state_t::GOOD));
    EXPECT_EQ(get.response().code, 200u);
    EXPECT_EQ(get.applied(), Http::compressor_t::GZIP);
    EXPECT_EQ(httptest::text(get.body()), text);

    qel::client::Http post(&fmk, &log);
    keep(post);
    post.compression(Http::compressor_t::GZIP);
    post.header("Connection", "close");
    post.body(text.data(), text.size());
    roundTrip(nginx.port, post, request(method_t::POST, base + "/echo"));
    EXPECT_TRUE(post.is(Http::state_t::GOOD));
    const std::string echoed = httptest::text(post.body());
    qel::Hash hash(&log);
    // The echo returns the compressed bytes as they were sent, so the parser has nothing to decode
    // and the test unpacks the body itself.
    EXPECT_EQ(hash.decompress<std::string>(echoed.data(), echoed.size(), qel::Hash::method_t::GZIP), text);

    const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
    // Filled anew by each poll below, so the last text read is also what the two checks search and
    // print.
    std::string sent;
    // nginx writes a line once it has finished the request, a moment after the answer.
    nginx.peer->waitFor([&] { return (sent = nginx.dir.read("sent.log")).find("POST") != std::string::npos; }, 5s,
                        "logging the POST");
    // The logged target has lost its scheme and host but kept its query, and the host field
    // carries the port. The language is * although the test set none.
    EXPECT_NE(sent.find("GET /page.txt?x=1 HTTP/1.1|" + userAgent() + "|*|" + host), std::string::npos) << sent;
    EXPECT_NE(sent.find("POST /echo HTTP/1.1|" + userAgent() + "|*|" + host), std::string::npos) << sent;
}

TEST_F(Peers, LighttpdStrongestChallengeIsAnswered) {
    ezo::test::Lighttpd lighttpd("\"/both/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => "
                                 "\"valid-user\", \"algorithm\" => \"SHA-256|MD5\")",
                                 "s3cret");
    lighttpd.dir.write("www/both/index.txt", "behind both\n");
    const Web::Request record =
        request(method_t::GET, "http://127.0.0.1:" + std::to_string(lighttpd.port) + "/both/index.txt");
    qel::client::Http module(&fmk, &log);
    keep(module);
    module.user("alice", "s3cret");
    module.header("Connection", "close");
    roundTrip(lighttpd.port, module, record);
    EXPECT_EQ(module.response().code, 401u);
    // The credentials were set, but no challenge was known for the first head. The verdict RETRY
    // says that the 401 can now be answered.
    EXPECT_EQ(module.auth(), Http::status_t::RETRY);
    EXPECT_EQ(module.clientAuthorization().digest().hash, qel::Authorization::hash_t::SHA256);

    // The first trip cleared the fields, so this one must be set again. The challenge is still
    // held, because roundTrip builds the new head before it resets the module.
    module.header("Connection", "close");
    roundTrip(lighttpd.port, module, record);
    EXPECT_EQ(module.response().code, 200u);
    EXPECT_EQ(module.auth(), Http::status_t::GOOD);
    EXPECT_EQ(httptest::text(module.body()), "behind both\n");
    // Neither the refused nor the accepted trip may write the password to the log.
    EXPECT_EQ(logged().find("s3cret"), std::string::npos);
}

} // namespace
