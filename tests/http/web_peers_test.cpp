// Real servers on the loopback: nginx's raw answers read by the parser whole and byte by byte,
// and lighttpd's Basic and Digest challenges answered by client::Auth.

#include "http/client_auth.hpp"
#include "support/web_peers.hpp"
#include "sys/hash.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

using qel::Web;
using webtest::Recorder;

namespace {

using namespace std::chrono_literals;

// A text that gzip shrinks, long enough to come back in several chunks.
std::string page() {
    std::string text;
    for (int line = 0; line < 4000; ++line) text += "line " + std::to_string(line * 7919 % 10007) + " of the page\n";
    return text;
}

// Copies by pointer and size, so zero bytes inside a gzip body do not cut it short.
std::string body(const Recorder& r) { return std::string(r.web.body().data(), r.web.body().size()); }

TEST(WebPeers, NginxAnswersParseWholeAndByteByByte) {
    // Declared before the server, so it is destroyed after it and still stands while nginx is
    // being stopped.
    ezo::test::Watchdog watchdog(60s, "nginx answers");
    ezo::test::Nginx nginx("    gzip on; gzip_types text/plain; gzip_min_length 1;\n"
                           "    location = /empty { return 204; }\n"
                           "    location = /moved { return 302 /page.txt; }\n");
    const std::string text = page();
    // Written once, before the first request. nginx derives the entity tag from the file's time
    // and size, so a rewrite further down could turn the 304 row into a 200.
    nginx.dir.write("www/page.txt", text);
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";

    // The entity tag of the page, for a conditional request.
    Recorder first(Web::hid_t::CLIENT);
    first.whole(ezo::test::exchange(nginx.port, "GET /page.txt HTTP/1.1\r\n" + host + "\r\n"));
    const std::string etag = first.web.header("etag");
    // Without a tag the conditional request below would carry an empty If-None-Match and test
    // nothing.
    ASSERT_FALSE(etag.empty());

    const struct {
        const char* name;
        std::string request;
        // Method of the request, told to the parser because the answer does not repeat it.
        Web::method_t asked;
        uint32_t code;
        std::string body; // the body as the owner keeps it
        bool gzip;        // the kept body is gzip of `body`
    } rows[] = {
        {"fixed length", "GET /page.txt HTTP/1.1\r\n" + host + "\r\n", Web::method_t::GET, 200, text, false},
        {"chunked gzip", "GET /page.txt HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n", Web::method_t::GET, 200,
         text, true},
        {"204", "GET /empty HTTP/1.1\r\n" + host + "\r\n", Web::method_t::GET, 204, "", false},
        {"304", "GET /page.txt HTTP/1.1\r\n" + host + "If-None-Match: " + etag + "\r\n\r\n", Web::method_t::GET, 304,
         "", false},
        {"HEAD", "HEAD /page.txt HTTP/1.1\r\n" + host + "\r\n", Web::method_t::HEAD, 200, "", false},
        {"302", "GET /moved HTTP/1.1\r\n" + host + "\r\n", Web::method_t::GET, 302, "", false},
    };
    for (const auto& row : rows) {
        // Fetched once per row and fed twice, so both ways of feeding see the same bytes, Date
        // header included.
        const std::string raw = ezo::test::exchange(nginx.port, row.request);
        for (const bool oneByOne : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (oneByOne ? " (byte by byte)" : " (whole)"));
            Recorder r(Web::hid_t::CLIENT);
            // Has to come before the bytes. An answer to HEAD may state the Content-Length of the
            // page and still carry no body, which the parser cannot tell from the answer itself.
            r.web.asked(row.asked);
            // The count covers the whole raw answer: nothing may be left over after the message,
            // even where no body follows the headers.
            EXPECT_EQ(r.feed(raw, oneByOne), raw.size());
            EXPECT_TRUE(r.web.finish());
            EXPECT_EQ(r.web.fault(), 0u);
            EXPECT_EQ(r.web.response().code, row.code);
            // The chunk framing is gone from the kept body but the gzip coding is not, so the body
            // has to be inflated before it can equal the page.
            if (row.gzip) {
                EXPECT_EQ(r.web.header("transfer-encoding"), "chunked");
                EXPECT_EQ(r.web.header("content-encoding"), "gzip");
                qel::Hash hash(&r.log);
                const std::string kept = body(r);
                EXPECT_EQ(hash.decompress<std::string>(kept.data(), kept.size(), qel::Hash::method_t::GZIP), row.body);
            } else if (row.code == 302) {
                // Searched and not compared, since nginx may put scheme, host and port in front of
                // the path.
                EXPECT_NE(r.web.header("location").find("/page.txt"), std::string::npos);
                EXPECT_NE(body(r).find("302"), std::string::npos);
            } else {
                // Covers the fixed-length page and the answers without a body: 204, 304 and HEAD
                // expect an empty text.
                EXPECT_EQ(body(r), row.body);
            }
        }
    }
}

// Runs one lighttpd per test with four protected folders: Digest with MD5, with SHA-256, with
// both, and Basic. A test first fetches a folder's file bare to collect the challenges, then
// repeats the request with what client::Auth makes of them.
class LighttpdAuth : public ::testing::Test {
protected:
    static constexpr const char* PASSWORD = "s3cret";

    LighttpdAuth()
        : server("\"/md5/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => \"valid-user\", "
                 "\"algorithm\" => \"MD5\"),\n"
                 "\"/sha/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => \"valid-user\", "
                 "\"algorithm\" => \"SHA-256\"),\n"
                 "\"/both/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => \"valid-user\", "
                 "\"algorithm\" => \"SHA-256|MD5\"),\n"
                 "\"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"area\", \"require\" => \"valid-user\")",
                 PASSWORD) {
        // Each file names its own folder, so a matching body shows that the right file was served
        // and not merely that some request passed.
        for (const char* path : {"md5", "sha", "both", "basic"})
            server.dir.write(std::string("www/") + path + "/index.txt", std::string("secret of ") + path + "\n");
    }

    // One request on its own connection, parsed.
    std::unique_ptr<Recorder> get(const std::string& path, const std::string& authorization = "") {
        // On the heap, because callers keep the recorder: client::Auth is given pointers to its
        // framework and log, so it must outlive that object.
        auto r = std::make_unique<Recorder>(Web::hid_t::CLIENT);
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        // With no authorization the header is left out altogether; this is the request that draws
        // the 401.
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        const std::string raw = ezo::test::exchange(server.port, request + "\r\n");
        r->whole(raw);
        r->web.finish();
        return r;
    }

    static std::vector<std::string> challenges(const Recorder& r) {
        std::vector<std::string> values;
        // One value per header line, in the order of headers(). The comparison is with the
        // lower-case name, whatever case the server wrote.
        for (const auto& [name, value] : r.web.headers())
            if (name == "www-authenticate") values.push_back(value);
        return values;
    }

    // The watchdog comes before the server, so it is constructed first and destroyed last and
    // spans the server's start and stop.
    ezo::test::Watchdog watchdog{60s, "lighttpd authentication"};
    ezo::test::Lighttpd server;
};

TEST_F(LighttpdAuth, ChallengesAnsweredByTheClient) {
    const struct {
        std::string folder;
        size_t lines;          // challenge lines of the 401
        const char* algorithm; // in the answer; empty for Basic
        bool wrong;            // also try a wrong password (the server delays each refusal by a second)
    } rows[] = {
        {"md5", 1, "MD5", true}, {"sha", 1, "SHA-256", false}, {"both", 2, "SHA-256", false}, {"basic", 1, "", true}};
    for (const auto& row : rows) {
        const std::string path = "/" + row.folder + "/index.txt";
        SCOPED_TRACE(path);
        const auto challenged = get(path);
        ASSERT_EQ(challenged->web.response().code, 401u);
        const auto values = challenges(*challenged);
        ASSERT_EQ(values.size(), row.lines);

        for (const bool right : {true, false}) {
            // The right password is tried for each row, the wrong one where the row asks for it.
            if (!right && !row.wrong) continue;
            // A new object for each attempt, so the wrong password starts from the same challenge
            // with no state from the right one.
            qel::client::Auth auth(&challenged->fmk, &challenged->log);
            auth.user("alice");
            auth.pass(right ? PASSWORD : "wrong");
            // Digest hashes the URI, so this must be the same path that get() puts on the request
            // line.
            auth.uri(path);
            auth.header(auth.choose(values));
            // Digest hashes the method as well. The request line says GET, so the server agrees
            // only if the lower-case name given here is hashed as GET.
            const std::string answer = auth.auth("get");
            ASSERT_FALSE(answer.empty());
            // The comma closes the match: "algorithm=MD5," is not found in "algorithm=MD5-sess,".
            // For the folder with two challenges this checks that SHA-256 was chosen over MD5.
            if (*row.algorithm != '\0') {
                EXPECT_NE(answer.find(std::string("algorithm=") + row.algorithm + ","), std::string::npos) << answer;
            }
            const auto answered = get(path, answer);
            EXPECT_EQ(answered->web.response().code, right ? 200u : 401u);
            if (right) {
                EXPECT_EQ(body(*answered), "secret of " + row.folder + "\n");
            }
        }
    }
}

TEST_F(LighttpdAuth, CountsGrowAcrossRequests) {
    const auto challenged = get("/md5/index.txt");
    qel::client::Auth auth(&challenged->fmk, &challenged->log);
    auth.user("alice");
    auth.pass(PASSWORD);
    auth.uri("/md5/index.txt");
    auth.header(challenges(*challenged).front());
    // One Auth object answers the same challenge three times, so the server's nonce stays and the
    // count must rise. It is written with eight digits: seven zeros and the round give nc=00000001
    // to nc=00000003, a pattern good up to round 9.
    for (int round = 1; round <= 3; ++round) {
        const std::string answer = auth.auth("get");
        EXPECT_NE(answer.find("nc=0000000" + std::to_string(round)), std::string::npos);
        EXPECT_EQ(get("/md5/index.txt", answer)->web.response().code, 200u);
    }
}

} // namespace
