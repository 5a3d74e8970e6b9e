// Requests one after the other through one facade: a request body goes as its caller gave it
// whatever coding the answer before it used, and a chain of redirects logs each move as an info
// line, the last answer alone deciding whether the request failed.
#include "client/client_fixture.hpp"
#include "support/script_peer.hpp"
#include "support/web_peers.hpp"
#include "support/zlib.hpp"

#include "client/qel.hpp"

namespace {

using namespace ezo::test;
using namespace std::chrono_literals;
using QEL = qel::client::QEL;
using Line = RecordingLog::Line;

std::string gzipped(const std::string& text) { return ezo::test::zlibCoded(text, 15 + 16); }

// The bytes after the request's head, as they came.
std::string bodyOf(const std::string& request) {
    const size_t blank = request.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : request.substr(blank + 4);
}

// One facade on a core of its own.
struct Facade {
    explicit Facade(const std::set<Web::flag_t>& flags) : core(&fmk, &log), facade(&core, &fmk, &log), uri(&fmk, &log) {
        facade.mode(flags);
        facade.waitTimeDetect(5, 5, 5);
    }
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core;
    QEL facade;
    qel::URI uri;
};

TEST(FacadeSequence, EachPostGetsItsOwnBytesBack) {
    const Watchdog watchdog(60s, "two posts");
    // Echoes the body it read, gzip-coded, as a server does that codes its answers but never
    // offered to read coded requests.
    const auto echo = ScriptPeer::reply([](const std::string& request) {
        const std::string coded = gzipped(bodyOf(request));
        return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(coded.size()) +
               "\r\nConnection: close\r\n\r\n" + coded;
    });
    ScriptPeer peer(
        {{ScriptPeer::request(), echo, ScriptPeer::close()}, {ScriptPeer::request(), echo, ScriptPeer::close()}});
    Facade one({Web::flag_t::NOT_INFO});
    const std::string first(3000, 'a'), second = "the second body, " + std::string(2000, 'b');
    const qel::URI::URL url = one.uri.parse(peer.url("/echo"));
    const std::vector<char> firstBack = one.facade.POST(url, first.data(), first.size(), {});
    const std::vector<char> secondBack = one.facade.POST(url, second.data(), second.size(), {});
    EXPECT_EQ(std::string(firstBack.begin(), firstBack.end()), first);
    EXPECT_EQ(std::string(secondBack.begin(), secondBack.end()), second);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& request : requests) {
        EXPECT_EQ(headerOf(request, "Content-Encoding"), "") << request.substr(0, request.find("\r\n\r\n"));
        // The answer's coding is not the only one offered next time.
        EXPECT_NE(headerOf(request, "Accept-Encoding"), "gzip");
    }
    EXPECT_EQ(bodyOf(requests[1]), second);
}

TEST(FacadeSequence, RedirectsLogInfoLinesAndOnlyTheLastAnswerCounts) {
    const Watchdog watchdog(120s, "the redirect chains");
    Nginx nginx("    location = /r1 { return 302 /r2; }\n"
                "    location = /r2 { return 302 /r3; }\n"
                "    location = /r3 { return 302 /index.html; }\n"
                "    location = /gone { return 302 /missing; }\n");
    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port);
    const std::string found = "Redirect: 302 Moved Temporarily \xE2\x86\x92 " + origin;
    // A move to a target that carries credentials, on a server of the test's own.
    ScriptPeer secret({{ScriptPeer::request(), ScriptPeer::reply([](const std::string& request) {
                            return "HTTP/1.1 302 Found\r\nLocation: http://bob:hunter2@" + headerOf(request, "Host") +
                                   "/next\r\nContent-Length: 0\r\n\r\n";
                        }),
                        ScriptPeer::request(), ScriptPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"),
                        ScriptPeer::close()}});
    const std::string secretOrigin = "http://127.0.0.1:" + std::to_string(secret.port());
    const struct {
        const char* what;
        std::string url;
        std::string body;
        std::vector<std::string> moves; // the info lines, in order
        std::string warning;            // the one warning, or ""
    } cases[] = {
        {"three moves to a page",
         origin + "/r1",
         "<html>index</html>\n",
         {found + "/r2", found + "/r3", found + "/index.html"},
         ""},
        {"a move to a missing page", origin + "/gone", "", {found + "/missing"}, "Request failed: 404 Not Found"},
        {"a move to a target with credentials",
         secretOrigin + "/",
         "done",
         {"Redirect: 302 Found \xE2\x86\x92 " + secretOrigin + "/next"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Facade one({Web::flag_t::REDIRECTS});
        const std::vector<char> body = one.facade.GET(one.uri.parse(c.url), {});
        if (!c.body.empty()) {
            EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
        }
        std::vector<std::string> moves;
        for (const std::string& text : one.log.texts(qel::Log::flag_t::INFO))
            if (text.rfind("Redirect: ", 0) == 0) moves.push_back(text);
        EXPECT_EQ(moves, c.moves) << ::testing::PrintToString(one.log.texts());
        const std::vector<std::string> warnings = one.log.texts(qel::Log::flag_t::WARNING);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        EXPECT_FALSE(one.log.holds("hunter2"));
    }
}

} // namespace
