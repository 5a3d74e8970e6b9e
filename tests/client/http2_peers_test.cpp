// qel::client::Http2 over TLS against nginx (h2 and an http/1.1-only port beside it: 204,
// 404, redirects on the same and to another server, 303, Basic, trailers, gzip) and nghttpd
// (pushes, small windows with padding, an echoed upload, trailers), all on 127.0.0.1 with
// leaves of a test CA; the facade speaks h2 where the server selects it.
#include "client/client_fixture.hpp"
#include "support/tls_peers.hpp"

#include "client/http2.hpp"
#include "client/qel.hpp"

#include <algorithm>
#include <random>

namespace {

using namespace ezo::test;
using Http2 = qel::client::Http2;
using key_t = qel::Http2::settings_t;
using proto_t = qel::Engine::proto_t;

// Served under several names by both servers, and compared byte for byte, final newline included.
const std::string PAGE = "an h2 page\n";

bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// The notices from the first "stream OPEN" on, for order checks.
std::vector<std::string> fromOpen(const std::vector<std::string>& all) {
    // If no stream opened, find gives end() and the result is an empty vector, which fails the
    // caller's comparison instead of reading past the list.
    const auto open = std::find(all.begin(), all.end(), "stream OPEN");
    return {open, all.end()};
}

// Starts both servers anew for each test. Members are built in the order they are declared, not as
// the constructor lists them, and config() runs while `nginx` is being built. It reads `dir`,
// `ca`, `h1Port` and `other`, so these four must stay declared above `nginx`.
class H2Peers : public testing::Test {
protected:
    H2Peers()
        : ca(dir), other(dir, ca.loopback, {"--echo-upload", "--trailer=x-echo: yes"}),
          nginx(dir, config(), "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n") {
        // These files are written after nginx has started, which is enough because nginx opens
        // pages and the password file when a request needs them.
        dir.write("www/page.txt", PAGE);
        dir.write("www/untrailed.txt", PAGE);
        dir.write("www/trailed.txt", PAGE);
        // Long and uniform, so gzip has something to shrink; the facade test expects it to arrive
        // compressed and be given back as 4000 letters.
        dir.write("www/words.txt", std::string(4000, 'w'));
        // nginx takes {PLAIN} passwords: the test needs no crypt.
        dir.write("users", "alice:{PLAIN}secret\n");
    }

    std::string config() {
        const std::string leaf =
            "    ssl_certificate " + ca.loopback.cert + ";\n    ssl_certificate_key " + ca.loopback.key + ";\n";
        // The second port has ssl but not http2, so a client that offers h2 there gets HTTP/1.1;
        // the facade's fallback request depends on that. Of the two trailer locations, one
        // announces x-check and sends it, the other announces x-missing and never does. /auth/ is
        // an alias of www, so /auth/page.txt is the same page behind a password.
        return "  server {\n    listen 127.0.0.1:{PORT} ssl http2;\n    listen 127.0.0.1:" + std::to_string(h1Port) +
               " ssl;\n" + leaf + "    root " + dir.file("www") + ";\n" +
               "    location = /empty { return 204; }\n"
               "    location = /same { return 302 /page.txt; }\n"
               "    location = /other { return 302 https://127.0.0.1:" +
               std::to_string(other.port()) +
               "/page.txt; }\n"
               "    location = /seeother { return 303 /page.txt; }\n"
               "    location /auth/ { alias " +
               dir.file("www") + "/; auth_basic \"h2\"; auth_basic_user_file " + dir.file("users") +
               "; }\n"
               "    location = /trailed.txt { add_header Trailer x-check; add_trailer x-check done; }\n"
               "    location = /untrailed.txt { add_header Trailer x-missing; }\n"
               "  }\n";
    }

    // Port 0 stands for nginx's h2 port; the tests pass another one to reach `h1Port` or nghttpd.
    std::string url(const std::string& path, uint16_t port = 0) const {
        return "https://127.0.0.1:" + std::to_string(port != 0 ? port : nginx.port()) + path;
    }

    // A client run that offers h2 and trusts the test CA.
    template <typename Run> void prepare(Run& run) {
        // This only offers h2: the server has the choice during the TLS handshake. The CA file is
        // needed as well, since the servers' certificates come from the test's own CA.
        run.core.proto(proto_t::HTTP2);
        qel::Node::SSL tls;
        tls.ca = ca.file();
        run.core.ssl(tls);
    }

    TempDir dir{"h2-peers"};
    TestCA ca;
    uint16_t h1Port = freePort();
    Nghttpd other;
    Nginx nginx;
};

TEST_F(H2Peers, GetOverH2GivesTheNoticesInOrder) {
    ClientRun<Http2> run;
    prepare(run);
    run.stopAtEnd = true;
    run.requests.push_back(run.request(method_t::GET, url("/page.txt")));
    run.go(url("/"));
    ASSERT_EQ(run.completes.size(), 1u) << run.log.texts().size();
    EXPECT_EQ(run.completes[0].code, 200u);
    EXPECT_EQ(run.completes[0].body, PAGE);
    // Streams opened by a client have odd numbers, and the first one on a new connection is 1.
    EXPECT_EQ(run.streams, std::vector<int32_t>{1}) << "the session's first stream";
    EXPECT_EQ(run.notices.front(), "active CONNECT");
    // The order is the point: the answer is judged before its entity and "complete" are given out,
    // and "end RECV" comes after the result.
    const std::vector<std::string> expected = {"stream OPEN", "header",      "response 200", "headers",
                                               "chunks",      "answer GOOD", "handshake",    "entity",
                                               "complete",    "result",      "end RECV"};
    std::vector<std::string> got = fromOpen(run.notices);
    // Notices after the eleventh are cut off, as they are no part of this check. A shorter list
    // keeps its length and so fails the comparison.
    got.resize(std::min(got.size(), expected.size()));
    EXPECT_EQ(got, expected);
    // nginx logs a request once it is finished, which may be after the client has its answer,
    // hence the wait. The line proves from the server's side that h2 was spoken.
    nginx.peer().waitFor([&] { return nginx.accessLog().find("HTTP/2.0") != std::string::npos; }, 5s, "logging");
}

TEST_F(H2Peers, AnswersWithoutBodyAndFaultsKeepTheConnection) {
    ClientRun<Http2> run;
    prepare(run);
    run.stopAtEnd = true;
    run.requests.push_back(run.request(method_t::GET, url("/empty")));
    run.requests.push_back(run.request(method_t::GET, url("/missing.txt")));
    run.requests.push_back(run.request(method_t::GET, url("/page.txt")));
    run.go(url("/"), 3);
    ASSERT_EQ(run.completes.size(), 3u);
    // Streams answer in any order; each by its code.
    std::map<uint32_t, std::string> bodies;
    // The three codes differ, so no entry overwrites another.
    for (const auto& one : run.completes) bodies[one.code] = one.body;
    EXPECT_EQ(bodies.count(204), 1u);
    EXPECT_EQ(bodies[204], "");
    EXPECT_NE(bodies[404].find("404"), std::string::npos);
    EXPECT_EQ(bodies[200], PAGE);
    // The ids grow by two on one connection; a reconnect would have begun again at 1.
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1, 3, 5})) << "one connection carries the three";
    // Only the 404 is reported as an error, and it does not stop the other two streams.
    EXPECT_TRUE(std::count(run.errors.begin(), run.errors.end(), "Not Found") == 1) << run.errors.size();
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "active CONNECT"), 1);
    // The 204 is judged before it is delivered, and has no entity.
    const auto answer = std::find(run.notices.begin(), run.notices.end(), "answer GOOD");
    const auto complete = std::find(run.notices.begin(), run.notices.end(), "complete");
    // If "answer GOOD" never came, `answer` is end() and this fails too.
    EXPECT_LT(answer, complete);
}

TEST_F(H2Peers, RedirectsRetriesAndCredentials) {
    const struct {
        const char* what;
        method_t method;
        std::string path;
        std::string body;
        uint32_t code;  // of the delivered answer
        bool newStream; // "redirect"(old, new) on the same connection
        int connects;   // "active" CONNECT seen
        uint32_t moved; // the redirect's code in its info line; 0: no line
    } cases[] = {
        {"same-host 302", method_t::GET, "/same", "", 200, true, 1, 302},
        {"303 turns a POST into a GET", method_t::POST, "/seeother", "form=1", 200, true, 1, 303},
        {"Basic 401 answered", method_t::GET, "/auth/page.txt", "", 200, true, 1, 0},
        {"302 to another server", method_t::GET, "/other", "", 200, false, 2, 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case, so stream ids begin at 1 and the counts below belong to this
        // case alone.
        ClientRun<Http2> run;
        prepare(run);
        run.client.mode({flag_t::REDIRECTS});
        // Set for all cases, though only /auth/ asks for a login; the 401 is then answered without
        // the test's help.
        run.client.user("alice", "secret");
        std::vector<std::pair<int32_t, int32_t>> moved;
        run.client.events().on(Web::REDIRECT, [&](int32_t from, int32_t to) { moved.emplace_back(from, to); });
        run.requests.push_back(run.request(c.method, url(c.path), c.body, {{"Cookie", "jar=1"}}));
        run.go(url("/"));
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].code, c.code);
        EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "active CONNECT"), c.connects);
        // The event tells of a repeat on the same connection: the first request had stream 1, the
        // repeat gets 3. A move to another server opens a second connection instead, so there the
        // event is absent and "active CONNECT" is seen twice.
        EXPECT_EQ(moved.size(), c.newStream ? 1u : 0u);
        if (c.newStream && !moved.empty()) EXPECT_EQ(moved[0], std::make_pair(1, 3));
        // Holds for the 401 as well as for the redirects: the first answer is judged RETRY and
        // only the last one is delivered.
        EXPECT_TRUE(has(run.notices, "answer RETRY"));
        std::vector<std::string> moves;
        for (const std::string& text : run.log.texts(qel::Log::flag_t::INFO))
            if (text.rfind("Redirect: ", 0) == 0) moves.push_back(text);
        // A followed redirect says so at the info level; an answered challenge is no move.
        ASSERT_EQ(moves.size(), c.moved != 0 ? 1u : 0u) << ::testing::PrintToString(run.log.texts());
        // The space after the code makes the whole number match, as in "Redirect: 302 ".
        if (c.moved != 0) EXPECT_EQ(moves[0].rfind("Redirect: " + std::to_string(c.moved) + " ", 0), 0u) << moves[0];
    }
}

TEST_F(H2Peers, TrailersPresentAndMissing) {
    {
        ClientRun<Http2> run;
        prepare(run);
        run.stopAtEnd = true;
        run.requests.push_back(run.request(method_t::GET, url("/trailed.txt")));
        run.go(url("/"));
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].body, PAGE);
        const auto& headers = run.completes[0].headers;
        // An ASSERT, because the next line dereferences what find() returns.
        ASSERT_EQ(headers.count("x-check"), 1u);
        EXPECT_EQ(headers.find("x-check")->second, "done");
        EXPECT_EQ(headers.count("trailer"), 0u) << "the announcement goes once it is kept";
    }
    ClientRun<Http2> missing;
    prepare(missing);
    missing.stopAtEnd = true;
    missing.requests.push_back(missing.request(method_t::GET, url("/untrailed.txt")));
    missing.go(url("/"), 0); // nothing is delivered: the run ends at "end" RECV
    EXPECT_TRUE(missing.completes.empty());
    // The page itself arrives with a 200, but the announced trailer does not. That one fault
    // withholds the delivery and the "response 200" notice, while "result" and "end RECV" still
    // come, so a listener waiting for the end gets it.
    EXPECT_EQ(missing.errors, std::vector<std::string>{"Trailer \"x-missing\" does not exist"});
    EXPECT_TRUE(has(missing.notices, "result"));
    EXPECT_TRUE(has(missing.notices, "end RECV"));
    EXPECT_FALSE(has(missing.notices, "response 200"));
}

TEST_F(H2Peers, FacadeSpeaksH2OrHttp11AsTheServerSelects) {
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core(&fmk, &log);
    qel::client::QEL facade(&core, &fmk, &log);
    core.verbose(false);
    // One core and one facade carry all four requests, so the protocol has to be settled per
    // connection: h2, then HTTP/1.1 on the other port, then h2 again.
    core.proto(proto_t::HTTP2);
    qel::Node::SSL tls;
    tls.ca = ca.file();
    core.ssl(tls);
    facade.mode({flag_t::NOT_INFO});
    facade.waitTimeDetect(5, 5, 5);
    qel::URI uri(&fmk, &log);
    const Watchdog dog(60s, "facade requests");

    const std::vector<char> page = facade.GET(uri.parse(url("/page.txt")), {});
    EXPECT_EQ(std::string(page.begin(), page.end()), PAGE);
    // gzip is offered and taken off again.
    qel::client::QEL::headers_t headers;
    std::vector<char> words;
    facade.REQUEST(method_t::GET, uri.parse(url("/words.txt")), nullptr, 0, headers, words);
    EXPECT_EQ(std::string(words.begin(), words.end()), std::string(4000, 'w'));
    // The header still says gzip although `words` is already unpacked; a caller must not unpack
    // the body a second time.
    ASSERT_EQ(headers.count("content-encoding"), 1u);
    EXPECT_EQ(headers.find("content-encoding")->second, "gzip");

    const std::vector<char> fallback = facade.GET(uri.parse(url("/page.txt", h1Port)), {});
    EXPECT_EQ(std::string(fallback.begin(), fallback.end()), PAGE);
    const std::vector<char> missing = facade.GET(uri.parse(url("/nothing.txt")), {});
    EXPECT_TRUE(log.holds("Request failed: 404 Not Found", qel::Log::flag_t::WARNING));
    nginx.peer().waitFor(
        [&] {
            const std::string lines = nginx.accessLog();
            // One line per request: the page, the words, the fallback and the missing file. The
            // wait accepts more than four so that the exact count below can show a surplus
            // request.
            return std::count(lines.begin(), lines.end(), '\n') >= 4;
        },
        5s, "logging four requests");
    const std::string lines = nginx.accessLog();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](char c) { return c == '\n'; }), 4);
    size_t h2 = 0;
    for (size_t at = lines.find("HTTP/2.0"); at != std::string::npos; at = lines.find("HTTP/2.0", at + 1)) ++h2;
    // The three requests to the h2 port; the fourth line is the one to `h1Port`.
    EXPECT_EQ(h2, 3u) << lines;
    EXPECT_NE(lines.find("HTTP/1.1"), std::string::npos) << lines;
}

TEST_F(H2Peers, UploadInPiecesIsEchoedWhole) {
    const std::string body = [] {
        std::string text(70000, '\0');
        // A fixed seed gives the same body on every run, so a failure can be repeated.
        std::mt19937 random(7);
        for (char& c : text) c = static_cast<char>('a' + random() % 26);
        return text;
    }();
    ClientRun<Http2> run;
    prepare(run);
    // 70000 bytes go as 25000, 25000 and 20000. Together they are more than HTTP/2's default
    // window of 65535 bytes.
    run.client.chunk(25000); // three pieces, the last with END_STREAM
    run.requests.push_back(run.request(method_t::POST, url("/", other.port()), body));
    run.go(url("/", other.port()));
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].code, 200u);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not two bodies of 70000
    // letters.
    EXPECT_TRUE(run.completes[0].body == body) << run.completes[0].body.size();
    ASSERT_EQ(run.completes[0].headers.count("x-echo"), 1u) << "nghttpd's trailer";
}

TEST(H2Nghttpd, PushesAndALargeBodyUnderSmallWindowsAndPadding) {
    TempDir dir("h2-nghttpd");
    TestCA ca(dir);
    std::string big(10 * 1024 * 1024, '\0');
    std::mt19937 random(11);
    for (char& c : big) c = static_cast<char>(random());
    dir.write("www/big.bin", big);
    dir.write("www/page.txt", PAGE);
    dir.write("www/pushed.txt", "pushed\n");
    // "-p" pushes /pushed.txt along with /page.txt. "-w 10" and "-W 10" set the server's stream
    // and connection windows to 2^10 - 1 = 1023 bytes, and "-b 200" adds up to 200 bytes of
    // padding to a frame.
    Nghttpd server(dir, ca.loopback, {"-p", "/page.txt=/pushed.txt", "-w", "10", "-W", "10", "-b", "200"});
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());

    ClientRun<Http2> run;
    run.core.proto(proto_t::HTTP2);
    qel::Node::SSL tls;
    tls.ca = ca.file();
    run.core.ssl(tls);
    // The client's own window governs the download: 10485760 bytes through a window of 16384 take
    // 640 windows' worth of data. Padding counts against the window too, so its bytes must be
    // credited back with the data or the transfer would come to a halt.
    run.client.settings({{key_t::ENABLE_PUSH, 1}, {key_t::WINDOW_SIZE, 16384}});
    std::vector<std::string> pushed;
    run.client.events().on(Http2::PUSH,
                           [&](int32_t sid, uint64_t, method_t method, const std::string& url, const Web::headers_t&) {
                               // A push is tied to the request that caused it. /page.txt has to be
                               // queued first to get stream 1.
                               EXPECT_EQ(sid, 1);
                               EXPECT_EQ(method, method_t::GET);
                               pushed.push_back(url);
                           });
    run.requests.push_back(run.request(method_t::GET, origin + "/page.txt"));
    run.requests.push_back(run.request(method_t::GET, origin + "/big.bin"));
    run.go(origin, 2);
    // Two, not three: the pushed file is announced through the PUSH event and is not among the
    // delivered answers.
    ASSERT_EQ(run.completes.size(), 2u);
    // The streams may finish in either order; by size, the 11-byte page comes before the 10 MiB
    // file.
    std::sort(run.completes.begin(), run.completes.end(),
              [](const Delivered& a, const Delivered& b) { return a.body.size() < b.body.size(); });
    EXPECT_EQ(run.completes[0].body, PAGE);
    EXPECT_TRUE(run.completes[1].body == big) << run.completes[1].body.size();
    EXPECT_EQ(pushed, std::vector<std::string>{origin + "/pushed.txt"});
}

} // namespace
