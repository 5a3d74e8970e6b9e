// qel::client::Http1 against a scripted loopback peer (exact bytes: interim answers, bodies
// until the close, codings, oversize heads, silence), nginx (keep-alive, redirects, Basic,
// gzip, chunked) and lighttpd (Digest MD5 and SHA-256), all on 127.0.0.1.
#include "client/client_fixture.hpp"
#include "support/script_peer.hpp"
#include "support/web_peers.hpp"
#include "support/zlib.hpp"

#include <zlib.h>

#include <algorithm>

namespace {

using ezo::test::ClientRun;
using ezo::test::headerOf;
using ezo::test::ScriptPeer;
using Http1 = qel::client::Http1;
using method_t = qel::Web::method_t;
using flag_t = qel::client::Web::flag_t;
using Script = ScriptPeer::Script;

// The body is 2 bytes, as its Content-Length says. Two cases of the notice test share it, so the
// expected notices can be the same with and without a 103 in front.
const std::string OK_HI = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// The length is taken from the body, so the client can tell the end of the answer without a close
// and the connection stays usable for a next request: ok("first") says Content-Length: 5.
std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads the request, answers, then closes or stays silent.
Script answering(const std::string& answer, bool closeAfter) {
    // This is the script of one connection. The close matters where it marks the end of a body or
    // cuts one short; with silence the connection stays open, so an end has to come from the
    // client.
    return {ScriptPeer::request(), ScriptPeer::send(answer), closeAfter ? ScriptPeer::close() : ScriptPeer::silent()};
}

// Compares whole strings, not prefixes: "answer" would not match "answer GOOD".
bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// std::count returns a signed number; the cast lets callers compare it with literals such as 1u
// without mixing signs.
size_t count(const std::vector<std::string>& all, const std::string& one) {
    return static_cast<size_t>(std::count(all.begin(), all.end(), one));
}

// zlib ("deflate" as HTTP means it) or, with raw, a bare deflate stream.
std::string deflated(const std::string& text, bool raw) {
    // For zlib's window bits, 15 means a 32 KiB window with the zlib header and checksum around
    // the data. The negative value keeps the window size but writes neither, which leaves the bare
    // stream.
    return ezo::test::zlibCoded(text, raw ? -15 : 15, Z_BEST_COMPRESSION);
}

TEST(Http1Notices, OneAnswerInOrder) {
    // The lists are compared whole, so a notice that is missing, repeated or out of place fails
    // the case. An answer without a body lacks "chunks" and "entity", and a fault adds "error"
    // between its verdict and "result".
    const std::vector<std::string> good = {"active CONNECT", "end SEND",  "stream OPEN",      "response 200",
                                           "header",         "headers",   "chunks",           "answer GOOD",
                                           "result",         "handshake", "entity",           "complete",
                                           "stream CLOSE",   "end RECV",  "active DISCONNECT"};
    const struct {
        const char* name;
        std::string answer;
        std::vector<std::string> notices;
    } cases[] = {
        {"200 with a body", OK_HI, good},
        // Interim answers give no notice and no verdict; the final one is the answer.
        {"103 before the 200", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + OK_HI, good},
        {"204 without a body",
         "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
         {"active CONNECT", "end SEND", "stream OPEN", "response 204", "header", "headers", "answer GOOD", "result",
          "handshake", "complete", "stream CLOSE", "end RECV", "active DISCONNECT"}},
        {"404, a fault still delivered",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
         {"active CONNECT", "end SEND", "stream OPEN", "response 404", "header", "headers", "chunks", "answer FAULT",
          "error", "result", "handshake", "entity", "complete", "stream CLOSE", "end RECV", "active DISCONNECT"}},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(c.answer), ScriptPeer::silent()}});
        ClientRun<Http1> run;
        // The peer falls silent after its answer instead of closing, so the closing notices at the
        // end of each list come from the client's own stop.
        run.stopAtEnd = true;
        run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
        run.go(peer.url());
        EXPECT_EQ(run.notices, c.notices) << c.name;
        ASSERT_EQ(run.completes.size(), 1u) << c.name;
        // Stopped from inside its own notices: it stays stopped.
        EXPECT_FALSE(run.client.isStarted()) << c.name;
    }
}

// The script holds both exchanges of one connection, and the peer answers the first request before
// it reads the second. The order of bodies, the stream numbers and the connection count together
// show that the queue waits its turn and reuses the connection.
TEST(Http1Queue, TwoRequestsShareOneConnectionOneAtATime) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(ok("first")), ScriptPeer::request(),
                      ScriptPeer::send(ok("second")), ScriptPeer::silent()}});
    ClientRun<Http1> run;
    run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
    run.requests.push_back(run.request(method_t::GET, peer.url("/b")));
    run.go(peer.url(), 2);
    ASSERT_EQ(run.completes.size(), 2u);
    EXPECT_EQ(run.completes[0].body, "first");
    EXPECT_EQ(run.completes[1].body, "second");
    // HTTP/1.1 has no streams of its own; the client numbers its requests in the order they were
    // sent, starting from 1.
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(peer.connections(), 1u);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u) << seen[1];
    // The caller's records got their stamps.
    EXPECT_NE(run.requests[0].id, 0u);
}

// However an answer is cut across reads (inside the head, at its end, inside the body), the
// parser gets each byte once and in order.
TEST(Http1Queue, AnswersCutAcrossReadsArriveWhole) {
    // This head is 149 bytes long: 17 for the status line, 110 for X-Long, 20 for Content-Length
    // and 2 for the empty line. With the 10 body bytes the whole answer is 159.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'x') + "\r\nContent-Length: 10\r\n\r\n";
    const std::string whole = head + "0123456789";
    // The cuts fall after "HTTP/", inside the X-Long value, at 147 before the empty line's CRLF,
    // at 149 between head and body, and at 156 with three body bytes still to come. A change to
    // the head moves the last three along with it, but 5 and 40 are fixed positions.
    for (const size_t cut : {size_t{5}, size_t{40}, head.size() - 2, head.size(), whole.size() - 3}) {
        // An uncut answer goes first on the same connection, so the cut one meets a parser that
        // has already finished an answer. The pause keeps the two pieces apart; sent back to back
        // they could arrive in one read and test nothing.
        ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(ok("first")), ScriptPeer::request(),
                          ScriptPeer::send(whole.substr(0, cut)), ScriptPeer::pause(),
                          ScriptPeer::send(whole.substr(cut)), ScriptPeer::silent()}});
        ClientRun<Http1> run;
        run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
        run.requests.push_back(run.request(method_t::GET, peer.url("/b")));
        run.go(peer.url(), 2);
        ASSERT_EQ(run.completes.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(run.completes[0].body, "first") << "cut at " << cut;
        EXPECT_EQ(run.completes[1].body, "0123456789") << "cut at " << cut;
    }
}

TEST(Http1Redirects, ByTheScriptedPeer) {
    // Connection: close makes the client open a new connection for /done, which is why this case
    // has two scripts, one for each connection. Content-Length: 0 ends the answer without waiting
    // for the close.
    const std::string seeOther =
        "HTTP/1.1 303 See Other\r\nLocation: /done\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* name;
        std::set<flag_t> flags;
        std::vector<Script> scripts;
        method_t method;
        uint32_t code;                 // of the delivered answer
        const char* secondRequestLine; // of the second request; "" when there is none
    } cases[] = {
        {"303 to a POST through a reconnect becomes a GET",
         {flag_t::NOT_INFO, flag_t::REDIRECTS},
         {{ScriptPeer::request(), ScriptPeer::send(seeOther), ScriptPeer::close()},
          {ScriptPeer::request(), ScriptPeer::send(ok("done"))}},
         method_t::POST,
         200,
         "GET /done HTTP/1.1\r\n"},
        {"301 with redirects off is the answer",
         {flag_t::NOT_INFO},
         {{ScriptPeer::request(),
           ScriptPeer::send("HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"),
           ScriptPeer::silent()}},
         method_t::GET,
         301,
         ""},
    };
    for (const auto& c : cases) {
        ScriptPeer peer(c.scripts);
        ClientRun<Http1> run;
        run.client.mode(c.flags);
        // The body "x=1" is passed in both cases. In the 303 case it belongs to the POST alone and
        // must be gone from the GET that follows.
        run.requests.push_back(run.request(c.method, peer.url("/form"), "x=1"));
        run.go(peer.url());
        ASSERT_EQ(run.completes.size(), 1u) << c.name;
        EXPECT_EQ(run.completes[0].code, c.code) << c.name;
        const auto seen = peer.requests();
        // An empty expected line means that no second request may come. The continue also keeps
        // the checks below from reading seen[1], which does not exist in that case.
        if (*c.secondRequestLine == '\0') {
            EXPECT_EQ(seen.size(), 1u) << c.name;
            EXPECT_TRUE(has(run.notices, "answer GOOD")) << c.name;
            continue;
        }
        ASSERT_EQ(seen.size(), 2u) << c.name;
        // rfind with position 0 can match only at the start, so this is a "starts with" test that
        // does not search the rest of the request.
        EXPECT_EQ(seen[1].rfind(c.secondRequestLine, 0), 0u) << seen[1];
        // A length left over here would announce a body that the GET no longer carries, and a
        // server would wait for it.
        EXPECT_EQ(headerOf(seen[1], "content-length"), "") << seen[1];
        // A reconnecting retry closes without "active" DISCONNECT and connects again.
        EXPECT_EQ(count(run.notices, "active CONNECT"), 2u) << c.name;
    }
}

TEST(Http1Redirects, CrossOriginCarriesNoCredential) {
    ScriptPeer there({{ScriptPeer::request(), ScriptPeer::send(ok("there"))}});
    ScriptPeer here(
        {{ScriptPeer::request(),
          ScriptPeer::send("HTTP/1.1 302 Found\r\nLocation: " + there.url("/there") + "\r\nContent-Length: 0\r\n\r\n"),
          ScriptPeer::silent()}});
    ClientRun<Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    // The client holds credentials of its own besides the Authorization header of the request, so
    // the second request must be free of both.
    run.client.user("u", "p");
    run.requests.push_back(run.request(method_t::GET, here.url("/here"), "",
                                       {{"Authorization", "Bearer T0KEN"},
                                        {"Cookie", "c=1"},
                                        {"x-cg-demo-api-key", "K3Y"},
                                        {"Proxy-Authorization", "Basic cHJveHk="},
                                        {"X-Keep", "1"}}));
    run.go(here.url());
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].body, "there");
    const auto first = here.requests();
    ASSERT_EQ(first.size(), 1u);
    // The cookie did reach the first origin, so its absence from the second request is the work of
    // the redirect and not of a client that drops it everywhere.
    EXPECT_EQ(headerOf(first[0], "cookie"), "c=1");
    // Proxy credentials go only to a proxy.
    EXPECT_EQ(headerOf(first[0], "proxy-authorization"), "");
    const auto second = there.requests();
    ASSERT_EQ(second.size(), 1u);
    for (const char* name : {"authorization", "cookie", "x-cg-demo-api-key", "proxy-authorization"})
        EXPECT_EQ(headerOf(second[0], name), "") << name << " in\n" << second[0];
    // An ordinary field survives the change of origin. Without this check, a client that dropped
    // every caller's header would pass too.
    EXPECT_EQ(headerOf(second[0], "x-keep"), "1");
}

TEST(Http1Redirects, ChainEndingInAFaultLeavesTheNextRequestFree) {
    // A redirect followed on the connection, then a 404; the next request is sent from the
    // 404's own "complete".
    ScriptPeer peer(
        {{ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
          ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
          ScriptPeer::request(), ScriptPeer::send(ok("c")), ScriptPeer::silent()}});
    ClientRun<Http1> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
    std::vector<uint32_t> codes;
    // The handler below captures this request and the list of codes by reference, so both have to
    // live until run.go has returned.
    auto next = run.request(method_t::GET, peer.url("/c"));
    // The first "complete" queues the next request from inside the notice, while the client is
    // still finishing the 404; the second one stops the client. Any state of the old exchange
    // cleared after the notice could damage the request just sent.
    run.client.events().on(qel::client::Web::COMPLETE,
                           [&](int32_t, uint64_t, uint32_t code, const std::string&, const std::vector<char>&,
                               const qel::client::Web::headers_t&) {
                               codes.push_back(code);
                               if (codes.size() == 1)
                                   run.streams.push_back(run.client.send(next));
                               else
                                   run.client.stop();
                           });
    run.go(peer.url());
    // The 302 is absent because a redirect that is followed does not reach "complete": three
    // exchanges on the wire give two codes here.
    EXPECT_EQ(codes, (std::vector<uint32_t>{404, 200}));
    ASSERT_EQ(run.streams.size(), 2u);
    // The check asks only that the number grows, since the followed redirect lies between the two
    // sends and their numbers need not be neighbours.
    EXPECT_GT(run.streams[1], run.streams[0]);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].rfind("GET /c HTTP/1.1\r\n", 0), 0u) << seen[2];
}

// The first body has neither a length nor chunks, so the close is its end and not an error. The
// two deflate cases carry the same text with and without the zlib wrapping, and both must decode.
// In the chunked case the extension ";x=y" is skipped, and the pieces of 3 and 2 bytes join into
// "abcde".
TEST(Http1Bodies, ThatRealServersRarelySend) {
    const std::string text = "a body that a peer coded itself, long enough to be worth coding it";
    const struct {
        const char* name;
        std::string answer;
        bool closeAfter;
        std::string body;
    } cases[] = {
        {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true, "until the end"},
        {"deflate as zlib",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
             std::to_string(deflated(text, false).size()) + "\r\n\r\n" + deflated(text, false),
         false, text},
        {"deflate raw",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
             std::to_string(deflated(text, true).size()) + "\r\n\r\n" + deflated(text, true),
         false, text},
        {"chunked in pieces",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", false, "abcde"},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({answering(c.answer, c.closeAfter)});
        ClientRun<Http1> run;
        run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
        run.go(peer.url());
        ASSERT_EQ(run.completes.size(), 1u) << c.name;
        EXPECT_EQ(run.completes[0].body, c.body) << c.name;
        EXPECT_TRUE(has(run.notices, "answer GOOD")) << c.name;
    }
}

TEST(Http1Bodies, BrokenAnswersAreNeverDelivered) {
    std::string manyFields = "HTTP/1.1 200 OK\r\n";
    // The 300 fields take 2,890 bytes, far below the 128 KiB limit for a head, so it is their
    // number that gets the answer refused. With Content-Length there are 301, against a limit of
    // 256.
    for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
    // Each oversize case passes its limit clearly: 140 KiB against 128 KiB for the head, and over
    // 5,000 bytes against 4,096 for the chunk-size line. The body cut short promises 10 bytes and
    // brings 3; unlike a body without a length, its close is a fault.
    const struct {
        const char* name;
        std::string answer;
        bool closeAfter;
    } cases[] = {
        {"head over 128 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(140 * 1024, 'a') + "\r\n\r\n", false},
        {"over 256 fields", manyFields + "Content-Length: 0\r\n\r\n", false},
        {"chunk-size line over 4 KiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n",
         false},
        {"body cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
        // An upgrade nobody asked for: judged, and the connection is no longer HTTP.
        {"101 to an HTTP request", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({answering(c.answer, c.closeAfter)});
        ClientRun<Http1> run;
        run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
        run.go(peer.url());
        EXPECT_TRUE(has(run.notices, "answer FAULT")) << c.name;
        EXPECT_FALSE(has(run.notices, "answer GOOD")) << c.name;
        EXPECT_TRUE(has(run.notices, "active DISCONNECT")) << c.name;
        // The 101 case is recognised by the start of its name, so renaming it would send it on to
        // the two checks below, which are meant for answers that are not delivered.
        if (std::string(c.name).rfind("101", 0) == 0) {
            // Judged like any fault, then closed by the client.
            EXPECT_TRUE(has(run.errors, "Switching Protocols")) << c.name;
            continue;
        }
        EXPECT_TRUE(run.completes.empty()) << c.name;
        // One failure gives one log line. The texts are printed with the failure because a second
        // line usually tells which step reported it again.
        EXPECT_EQ(run.log.lines().size(), 1u) << c.name << ": " << ::testing::PrintToString(run.log.texts());
    }
}

// The peer reads the request, then neither answers nor closes, so the client's own read timeout of
// 1 s has to end the run. That run.go returns is part of the check.
TEST(Http1Bodies, SilentPeerEndsInTheReadTimeout) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::silent()}});
    ClientRun<Http1> run;
    run.client.waitTimeDetect(1, 1, 1);
    run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
    run.go(peer.url());
    EXPECT_TRUE(run.completes.empty());
    EXPECT_EQ(run.notices.back(), "active DISCONNECT");
}

// nginx with a log of the connection number and the credential headers of every request.
struct LoggingNginx : ezo::test::Nginx {
    // The connection number stands first in the format because connectionOf reads up to the first
    // blank. The load_module line is passed apart from the other directives since nginx accepts it
    // only at the top level of its configuration, outside the http block.
    explicit LoggingNginx(const std::string& locations)
        : ezo::test::Nginx(locations,
                           "  log_format seen '$connection $request_method $uri auth=$http_authorization';\n"
                           "  access_log @DIR@/seen.log seen;\n",
                           "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n") {}
    // Reads the log anew at each call, one entry for each request, oldest first. Tests that make
    // several runs against one server index into this list, so adding a request shifts every later
    // index.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        std::istringstream in(dir.read("seen.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// nginx gives each connection its own serial number, so equal numbers in two lines mean the same
// connection.
std::string connectionOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// The four runs share one server and so one log. Their requests take the indices 0 and 1 for the
// redirect, 2 and 3 for Basic, 4 and 5 for the 404 and the request after it, and 6 to 9 for the
// loop; the checks at the end rely on this order of the blocks.
TEST(Http1Nginx, KeepAliveRedirectsChallengesAndFaults) {
    LoggingNginx nginx("    location = /old { return 302 /index.html; }\n"
                       "    location = /loop { return 302 /loop; }\n"
                       "    location /private/ { auth_basic area; auth_basic_user_file @DIR@/users; }\n");
    // nginx opens the password file when a request needs it, so it can be written after the server
    // is set up. The {PLAIN} mark lets the password stand unhashed.
    nginx.dir.write("users", "u:{PLAIN}p\n");
    nginx.dir.write("www/private/index.html", "private\n");
    const std::string index = "<html>index</html>\n";

    { // A same-host 302 on keep-alive: followed on the connection, one "complete".
        ClientRun<Http1> run;
        run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
        run.requests.push_back(run.request(method_t::GET, nginx.url("/old")));
        run.go(nginx.url("/"));
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].body, index);
        EXPECT_EQ(count(run.notices, "answer RETRY"), 1u);
        EXPECT_EQ(count(run.notices, "complete"), 1u);
    }
    { // Basic: challenged, answered on the same connection.
        ClientRun<Http1> run;
        run.client.user("u", "p");
        run.requests.push_back(run.request(method_t::GET, nginx.url("/private/")));
        run.go(nginx.url("/"));
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].code, 200u);
        EXPECT_EQ(run.completes[0].body, "private\n");
        // The 401 is reported as an error although the request succeeds in the end, so an error
        // notice alone does not mean that the request failed.
        EXPECT_TRUE(has(run.errors, "authorization failed"));
    }
    { // A 404 is delivered and the connection carries the next request.
        ClientRun<Http1> run;
        run.requests.push_back(run.request(method_t::GET, nginx.url("/missing")));
        run.requests.push_back(run.request(method_t::GET, nginx.url("/index.html")));
        run.go(nginx.url("/"), 2);
        ASSERT_EQ(run.completes.size(), 2u);
        EXPECT_EQ(run.completes[0].code, 404u);
        EXPECT_EQ(run.completes[1].body, index);
        EXPECT_TRUE(has(run.errors, "Not Found"));
    }
    { // The attempt limit: the last redirect is the answer.
        ClientRun<Http1> run;
        run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
        // The limit counts repeats, not requests: the first request and three more make four on
        // the wire. Each of the four 302s is judged RETRY, but the last has no attempt left and is
        // delivered as it is.
        run.client.attempts(3);
        run.requests.push_back(run.request(method_t::GET, nginx.url("/loop")));
        run.go(nginx.url("/"));
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].code, 302u);
        EXPECT_EQ(count(run.notices, "answer RETRY"), 4u);
    }
    const auto seen = nginx.seen();
    // The sum follows the runs in order. It is an ASSERT because the lines below read up to index
    // 9.
    ASSERT_EQ(seen.size(), 2u + 2u + 2u + 4u) << ::testing::PrintToString(seen);
    // Each run kept its requests on one connection.
    for (size_t first : {0u, 2u, 4u}) EXPECT_EQ(connectionOf(seen[first]), connectionOf(seen[first + 1]));
    // nginx logs a lone "-" for a header that was not sent: the client waits for the challenge
    // before it shows its credentials.
    EXPECT_NE(seen[2].find("auth=-"), std::string::npos) << seen[2];
    // The text after "Basic" is the Base64 form of "u:p", the user and password given to the
    // client.
    EXPECT_NE(seen[3].find("auth=Basic dTpw"), std::string::npos) << seen[3];
    // Comparing the first and the last request of the loop is enough, since a reconnect anywhere
    // between them would have given the last a new number.
    EXPECT_EQ(connectionOf(seen[6]), connectionOf(seen[9]));
}

TEST(Http1Nginx, GzipAndChunkedBodies) {
    LoggingNginx nginx("    location = /echo { echo_read_request_body; echo_request_body; }\n");
    std::string big;
    // The lines add up to 38,890 bytes, and each differs from the others, so a piece that is lost,
    // doubled or swapped shows in the comparison.
    for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i) + "\n";
    nginx.dir.write("www/big.txt", big);
    // By default nginx compresses text/html only, so text/plain has to be named for big.txt.
    ezo::test::Nginx gzip("", "  gzip on; gzip_types text/plain; gzip_min_length 1;\n");
    gzip.dir.write("www/big.txt", big);

    { // One client core at a time: the first one owns the process's event base.
        ClientRun<Http1> run;
        // nginx compresses only for a client that offers gzip; without this line the body could
        // arrive plain and still match.
        run.client.compressors({qel::Http::compressor_t::GZIP});
        run.requests.push_back(
            run.request(method_t::GET, "http://127.0.0.1:" + std::to_string(gzip.port) + "/big.txt"));
        run.go("http://127.0.0.1:" + std::to_string(gzip.port) + "/");
        ASSERT_EQ(run.completes.size(), 1u);
        EXPECT_EQ(run.completes[0].body, big);
        // The body handed over is already decoded, yet the field still names the coding it
        // travelled in. That proves the gzip path was taken, and it also means a caller must not
        // decode the body again.
        const auto coding = run.completes[0].headers.find("content-encoding");
        ASSERT_NE(coding, run.completes[0].headers.end()) << ::testing::PrintToString(run.completes[0].headers);
        EXPECT_EQ(coding->second, "gzip");
    }
    // The block above has ended by now, and the first client was destroyed with it, so this one
    // can be created.
    ClientRun<Http1> echo;
    echo.requests.push_back(echo.request(method_t::POST, nginx.url("/echo"), big));
    echo.go(nginx.url("/"));
    ASSERT_EQ(echo.completes.size(), 1u);
    EXPECT_EQ(echo.completes[0].body, big);
}

// Both folders ask for the same user and realm and differ in the hash, so each pass exercises
// another algorithm of the Digest answer.
TEST(Http1Lighttpd, DigestChallengesAreAnswered) {
    ezo::test::Lighttpd lighttpd(
        "\"/md5/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => \"valid-user\", "
        "\"algorithm\" => \"MD5\"),\n"
        "\"/sha/\" => (\"method\" => \"digest\", \"realm\" => \"area\", \"require\" => \"valid-user\", "
        "\"algorithm\" => \"SHA-256\")",
        "s3cret");
    for (const char* folder : {"md5", "sha"}) {
        lighttpd.dir.write(std::string("www/") + folder + "/index.txt", std::string("secret of ") + folder);
        // A new client for each folder starts without any challenge from the previous one, so the
        // SHA-256 pass cannot lean on what the MD5 pass learned.
        ClientRun<Http1> run;
        run.client.user("alice", "s3cret");
        const std::string origin = "http://127.0.0.1:" + std::to_string(lighttpd.port);
        run.requests.push_back(run.request(method_t::GET, origin + "/" + folder + "/index.txt"));
        run.go(origin + "/");
        ASSERT_EQ(run.completes.size(), 1u) << folder;
        EXPECT_EQ(run.completes[0].code, 200u) << folder;
        EXPECT_EQ(run.completes[0].body, std::string("secret of ") + folder);
        // One RETRY stands for the 401 that brings the challenge. A second would mean that the
        // server turned down the first computed answer, even if a later one succeeded.
        EXPECT_EQ(count(run.notices, "answer RETRY"), 1u) << folder;
    }
}

} // namespace
