// qel::client::Http2 serving connections through its HTTP/1.1 fallback, against the scripted
// loopback peer: its records, its attempt count, the resend of a stored request after a
// reconnect, and the refusal of WebSocket requests. Then its stream handlers driven as the
// session raises them: interim blocks, bodiless answers, the body bound, credentials on a
// redirect to another origin, and the records a finished stream hands on to the next.
#include "client/client_fixture.hpp"
#include "support/script_peer.hpp"

#include "client/http2.hpp"

#include <algorithm>

namespace {

using ezo::test::ClientRun;
using ezo::test::headerOf;
using ezo::test::ScriptPeer;
using Http2 = qel::client::Http2;
using method_t = qel::Web::method_t;
using flag_t = qel::client::Web::flag_t;

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Http2Fallback, ServesRequestsAndDropsTheirRecords) {
    ScriptPeer peer({{ScriptPeer::request(), ScriptPeer::send(ok("a")), ScriptPeer::request(),
                      ScriptPeer::send(ok("b")), ScriptPeer::silent()}});
    ClientRun<Http2> run;
    run.requests.push_back(run.request(method_t::GET, peer.url("/a")));
    run.requests.push_back(run.request(method_t::GET, peer.url("/b")));
    run.go(peer.url(), 2);
    ASSERT_EQ(run.completes.size(), 2u);
    EXPECT_EQ(run.completes[1].body, "b");
    EXPECT_EQ(run.streams, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(run.client.streams(), 0u);
    // "answer" and "result" come back through the HTTP/2 client.
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "result"), 2);
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "answer GOOD"), 2);
}

TEST(Http2Fallback, SendsWithoutAnAnswerAreBounded) {
    ezo::test::ScriptPeer::Script script;
    for (int i = 0; i < 15; ++i) {
        script.push_back(ScriptPeer::request());
        script.push_back(ScriptPeer::send(ok(std::to_string(i))));
    }
    script.push_back(ScriptPeer::silent());
    ScriptPeer peer({script});
    ClientRun<Http2> run;
    for (int i = 0; i < 16; ++i) run.requests.push_back(run.request(method_t::GET, peer.url("/" + std::to_string(i))));
    run.go(peer.url(), 15);
    ASSERT_EQ(run.streams.size(), 16u);
    EXPECT_EQ(run.streams[14], 15);
    EXPECT_EQ(run.streams[15], -1);
    EXPECT_EQ(run.completes.size(), 15u);
    EXPECT_EQ(peer.requests().size(), 15u);
}

TEST(Http2Fallback, ReconnectResendsTheStoredRequest) {
    ScriptPeer there({{ScriptPeer::request(), ScriptPeer::send(ok("there"))}});
    ScriptPeer here({{ScriptPeer::request(),
                      ScriptPeer::send("HTTP/1.1 303 See Other\r\nLocation: " + there.url("/there") +
                                       "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
                      ScriptPeer::close()}});
    ClientRun<Http2> run;
    run.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    // The application sends its original request again on the new connection.
    run.requests.push_back(run.request(method_t::POST, here.url("/form"), "x=1", {{"Cookie", "c=1"}}));
    run.go(here.url());
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].body, "there");
    const auto seen = there.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("GET /there HTTP/1.1\r\n", 0), 0u) << seen[0];
    EXPECT_EQ(headerOf(seen[0], "cookie"), "") << seen[0];
    EXPECT_EQ(headerOf(seen[0], "content-length"), "") << seen[0];
}

TEST(Http2Fallback, WebSocketRequestsAreRefused) {
    ScriptPeer peer({{ScriptPeer::silent()}});
    ClientRun<Http2> run;
    auto request = run.upgrade(peer.url("/ws"));
    run.requests.push_back(std::move(request));
    run.go(peer.url());
    EXPECT_EQ(run.streams, (std::vector<int32_t>{-1}));
    EXPECT_TRUE(run.log.holds("Websocket protocol is prohibited for connection", qel::Log::flag_t::WARNING));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"Websocket protocol is prohibited for connection"}));
    EXPECT_EQ(run.notices.back(), "active DISCONNECT");
}

} // namespace

namespace {

using h2flag_t = qel::Http2::flag_t;
using frame_t = qel::Http2::frame_t;
using Flags = std::set<h2flag_t>;

// The stream handlers driven directly, as the session raises them, on a client whose core is
// attached but never started: a resend it tries goes nowhere.
class Streams : public Http2 {
public:
    using Http2::Http2;
    using Http2::requests;
    using Http2::spare;
    using Http2::workers;

    bool reconnect() { return redirect(uint64_t{0}, uint16_t{0}); }

    // A stream of a session, as records() makes it on an h2 connection.
    void opened(int32_t sid, const qel::client::Web::Request& request) {
        records(sid, request, -1);
        workers.at(sid)->proto = qel::Engine::proto_t::HTTP2;
    }
    void begin(int32_t sid) { beginSignal(sid); }
    void field(int32_t sid, const std::string& name, const std::string& value) { headerSignal(sid, name, value); }
    void frame(int32_t sid, frame_t kind, const Flags& flags) {
        frameSignal(sid, qel::Http2::direct_t::RECV, kind, flags);
    }
    void data(int32_t sid, const std::string& bytes) {
        chunkSignal(sid, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
};

class Http2Streams : public testing::Test {
protected:
    Http2Streams() {
        run.client.init("https://127.0.0.1:1/", {});
        run.client.opened(1, run.request(method_t::GET, "https://127.0.0.1:1/a"));
    }

    // The notices from the first "stream OPEN" on.
    std::vector<std::string> notices() const {
        const auto open = std::find(run.notices.begin(), run.notices.end(), "stream OPEN");
        return {open, run.notices.end()};
    }

    ClientRun<Streams> run;
};

TEST_F(Http2Streams, AnInterimBlockIsSkippedWhole) {
    run.client.begin(1);
    run.client.field(1, ":status", "103");
    run.client.field(1, "link", "</style.css>; rel=preload");
    run.client.frame(1, frame_t::HEADERS, {h2flag_t::END_HEADERS});
    // The final block raises no begin of its own.
    run.client.field(1, ":status", "200");
    run.client.field(1, "content-type", "text/plain");
    run.client.frame(1, frame_t::HEADERS, {h2flag_t::END_HEADERS});
    run.client.data(1, "hi");
    run.client.frame(1, frame_t::DATA, {h2flag_t::END_STREAM});
    EXPECT_EQ(notices(),
              (std::vector<std::string>{"stream OPEN", "header", "response 200", "headers", "chunks", "answer GOOD",
                                        "handshake", "entity", "complete", "result", "end RECV"}));
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_EQ(run.completes[0].body, "hi");
    EXPECT_EQ(run.completes[0].headers.count("link"), 0u) << "the interim fields are dropped";
    EXPECT_EQ(run.client.streams(), 0u);
}

TEST_F(Http2Streams, AnswersWithoutBodyAreJudgedBeforeTheyAreDelivered) {
    const struct {
        const char* status;
        std::vector<std::pair<std::string, std::string>> fields;
        bool delivered;
        const char* verdict;
    } cases[] = {
        {"204", {}, true, "answer GOOD"},
        // Challenged with credentials at hand: retried, so the 401 is not the answer.
        {"401", {{"www-authenticate", "Basic realm=\"h2\""}}, false, "answer RETRY"},
        {"404", {}, true, "answer FAULT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ClientRun<Streams> one;
        one.client.init("https://127.0.0.1:1/", {});
        one.client.user("alice", "secret");
        one.client.opened(1, one.request(method_t::GET, "https://127.0.0.1:1/a"));
        one.client.begin(1);
        one.client.field(1, ":status", c.status);
        for (const auto& [name, value] : c.fields) one.client.field(1, name, value);
        one.client.frame(1, frame_t::HEADERS, {h2flag_t::END_HEADERS, h2flag_t::END_STREAM});
        EXPECT_EQ(one.completes.size(), c.delivered ? 1u : 0u);
        const auto answer = std::find(one.notices.begin(), one.notices.end(), c.verdict);
        ASSERT_NE(answer, one.notices.end());
        const auto complete = std::find(one.notices.begin(), one.notices.end(), "complete");
        if (c.delivered) EXPECT_LT(answer, complete);
        EXPECT_EQ(std::count(one.notices.begin(), one.notices.end(), "entity"), 0);
    }
}

TEST_F(Http2Streams, ABodyOverTheBoundIsAFault) {
    run.client.workers.at(1)->module.parser().limit(100);
    run.client.begin(1);
    run.client.field(1, ":status", "200");
    run.client.frame(1, frame_t::HEADERS, {h2flag_t::END_HEADERS});
    run.client.data(1, std::string(60, 'a'));
    run.client.data(1, std::string(60, 'b'));
    run.client.data(1, std::string(60, 'c')); // the stream is forgotten: dropped
    run.client.frame(1, frame_t::DATA, {h2flag_t::END_STREAM});
    EXPECT_TRUE(run.completes.empty());
    EXPECT_EQ(run.errors, std::vector<std::string>{"Stream 1 body exceeds the limit of 100 bytes"});
    EXPECT_EQ(std::count(run.notices.begin(), run.notices.end(), "answer FAULT"), 1);
    EXPECT_EQ(run.client.streams(), 0u);
}

TEST_F(Http2Streams, ARedirectToAnotherOriginLeavesTheCredentialsBehind) {
    ClientRun<Streams> one;
    one.client.init("https://127.0.0.1:1/", {});
    one.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    one.client.opened(
        1, one.request(method_t::POST, "https://127.0.0.1:1/a", "form=1",
                       {{"Authorization", "Bearer t"}, {"Cookie", "jar=1"}, {"X-Api-Key", "k"}, {"X-Keep", "1"}}));
    one.client.begin(1);
    one.client.field(1, ":status", "303");
    one.client.field(1, "location", "https://127.0.0.1:2/b");
    one.client.frame(1, frame_t::HEADERS, {h2flag_t::END_HEADERS, h2flag_t::END_STREAM});
    EXPECT_TRUE(one.completes.empty());
    ASSERT_TRUE(one.client.reconnect()) << "the stored request follows on a new connection";
    const auto& stored = *one.client.requests.at(1);
    EXPECT_EQ(stored.method, method_t::GET);
    EXPECT_TRUE(stored.entity.empty());
    EXPECT_EQ(one.uri.url(stored.url), "https://127.0.0.1:2/b");
    ASSERT_EQ(stored.headers.size(), 1u);
    EXPECT_EQ(stored.headers.begin()->first, "X-Keep");
}

TEST_F(Http2Streams, AFinishedStreamLeavesNothingToTheRecordsOfTheNext) {
    ClientRun<Streams> one;
    one.client.init("https://127.0.0.1:1/", {});
    one.client.mode({flag_t::NOT_INFO, flag_t::REDIRECTS});
    // A 200 with one field (when named) and a body.
    const auto answered = [&one](int32_t sid, const std::string& field, const std::string& body) {
        one.client.begin(sid);
        one.client.field(sid, ":status", "200");
        if (!field.empty()) one.client.field(sid, field, "1");
        one.client.frame(sid, frame_t::HEADERS, {h2flag_t::END_HEADERS});
        one.client.data(sid, body);
        one.client.frame(sid, frame_t::DATA, {h2flag_t::END_STREAM});
    };
    one.client.opened(1, one.request(method_t::POST, "https://127.0.0.1:1/a", "form=1", {{"X-First", "1"}}));
    answered(1, "x-first-answer", "one");
    ASSERT_EQ(one.completes.size(), 1u);
    EXPECT_EQ(one.completes[0].body, "one");

    // The next streams take over what the first one finished with.
    one.client.opened(3, one.request(method_t::GET, "https://127.0.0.1:1/b"));
    answered(3, "", "two");
    ASSERT_EQ(one.completes.size(), 2u);
    EXPECT_EQ(one.completes[1].body, "two");
    EXPECT_EQ(one.completes[1].headers.count("x-first-answer"), 0u);

    one.client.opened(5, one.request(method_t::GET, "https://127.0.0.1:1/c"));
    one.client.begin(5);
    one.client.field(5, ":status", "302");
    one.client.field(5, "location", "https://127.0.0.1:2/d");
    one.client.frame(5, frame_t::HEADERS, {h2flag_t::END_HEADERS, h2flag_t::END_STREAM});
    EXPECT_EQ(one.completes.size(), 2u);
    ASSERT_TRUE(one.client.reconnect());
    const auto& stored = *one.client.requests.at(5);
    EXPECT_EQ(stored.method, method_t::GET);
    EXPECT_TRUE(stored.entity.empty());
    EXPECT_TRUE(stored.headers.empty());
    EXPECT_EQ(one.uri.url(stored.url), "https://127.0.0.1:2/d");
}

// A finished stream's body storage serves the next stream of its worker while others run: each
// body still comes whole and alone, longer or shorter than the one before, with a length told or
// not; once no stream runs, the kept storage is given back.
TEST_F(Http2Streams, BodiesReceivedIntoKeptStorageAreTheirOwn) {
    ClientRun<Streams> one;
    one.client.init("https://127.0.0.1:1/", {});
    one.client.mode({flag_t::NOT_INFO});
    const auto answered = [&one](int32_t sid, const std::string& body, bool told) {
        one.client.begin(sid);
        one.client.field(sid, ":status", "200");
        if (told) one.client.field(sid, "content-length", std::to_string(body.size()));
        one.client.frame(sid, frame_t::HEADERS, {h2flag_t::END_HEADERS});
        for (size_t at = 0; at < body.size(); at += 16'384) one.client.data(sid, body.substr(at, 16'384));
        one.client.frame(sid, frame_t::DATA, {h2flag_t::END_STREAM});
    };
    const auto body = [](size_t size, char first) {
        std::string text(size, first);
        for (size_t at = 0; at < size; at += 1000) text[at] = static_cast<char>(first + at / 1000 % 7);
        return text;
    };
    one.client.opened(1, one.request(method_t::GET, "https://127.0.0.1:1/runs"));
    const std::string bodies[] = {body(200'000, 'a'), body(100'000, 'k'), body(300'000, 'p'), body(70'000, 'u')};
    int32_t sid = 3;
    for (size_t i = 0; i < std::size(bodies); ++i, sid += 2) {
        one.client.opened(sid, one.request(method_t::GET, "https://127.0.0.1:1/" + std::to_string(i)));
        answered(sid, bodies[i], i != 2);
        ASSERT_EQ(one.completes.size(), i + 1);
        EXPECT_EQ(one.completes[i].body.size(), bodies[i].size()) << i;
        EXPECT_TRUE(one.completes[i].body == bodies[i]) << i;
    }
    EXPECT_TRUE(std::any_of(one.client.spare.begin(), one.client.spare.end(),
                            [](const auto& node) { return node.mapped()->kept.capacity() != 0; }));
    answered(1, "last", true);
    ASSERT_EQ(one.completes.size(), std::size(bodies) + 1);
    EXPECT_EQ(one.completes.back().body, "last");
    EXPECT_TRUE(one.client.workers.empty());
    for (const auto& node : one.client.spare) EXPECT_EQ(node.mapped()->kept.capacity(), 0u);
}

TEST_F(Http2Streams, FramesOfStreamsWithoutAWorkerChangeNothing) {
    run.client.begin(2);
    run.client.field(2, ":status", "200");
    run.client.data(2, "pushed");
    run.client.frame(2, frame_t::DATA, {h2flag_t::END_STREAM});
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(run.client.streams(), 1u);
}

// The answer a stream keeps from one response to the next.
struct AnswerOf : qel::client::Web {
    using Web::Answer;
};
using fields_t = std::vector<std::pair<std::string, std::string>>;

// The fields in the map's order; the values of one name sorted, as a map of several holds them
// in the order its history left them.
fields_t inOrder(const qel::client::Web::headers_t& headers) {
    fields_t all(headers.begin(), headers.end());
    for (auto from = all.begin(); from != all.end();) {
        const auto to = std::find_if(from, all.end(), [&](const auto& field) { return field.first != from->first; });
        std::sort(from, to);
        from = to;
    }
    return all;
}

TEST(Http2Answer, FieldsRefilledFromHeadToHeadAreThoseOfTheLastInTheOrderOfAFreshMap) {
    const qel::Web::headers_t first = {{"server", "nginx"}, {"date", "Sun"}, {"content-length", "1024"},
                                       {"etag", "\"a\""},   {"vary", "x"},   {"vary", "y"}};
    const std::string large(300, 'l');
    struct Case {
        const char* what;
        qel::Web::headers_t next;
    } cases[] = {
        {"the same names, other values",
         {{"server", "nginx"},
          {"date", "Mon"},
          {"content-length", "2048"},
          {"etag", "\"b\""},
          {"vary", "z"},
          {"vary", ""}}},
        {"one name other",
         {{"server", "nginx"},
          {"date", "Mon"},
          {"content-type", "text/plain"},
          {"etag", "\"b\""},
          {"vary", "z"},
          {"vary", ""}}},
        {"a field more",
         {{"server", "nginx"},
          {"date", "Mon"},
          {"content-length", "2048"},
          {"etag", "\"b\""},
          {"vary", "z"},
          {"vary", ""},
          {"age", "1"}}},
        {"a value past what is kept",
         {{"server", large},
          {"date", "Mon"},
          {"content-length", "2048"},
          {"etag", "\"b\""},
          {"vary", "z"},
          {"vary", ""}}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        qel::Framework fmk;
        ezo::test::RecordingLog log;
        // A map filled from empty with the same sizes asked, as a first answer's is.
        AnswerOf::Answer fresh(&fmk, &log);
        fresh.fields(first);
        fresh.clear();
        fresh.fields({{"a", "1"}});
        fresh.fields(c.next);
        AnswerOf::Answer reused(&fmk, &log);
        for (int round = 0; round < 2; ++round) {
            reused.fields(first);
            reused.clear();
            reused.fields(c.next);
            EXPECT_EQ(inOrder(reused.headers), inOrder(fresh.headers)) << c.what << " round " << round;
            EXPECT_EQ(reused.headers.size(), c.next.size()) << c.what;
            reused.clear();
        }
        reused.fields(c.next);
        reused.fields(first);
        EXPECT_EQ(reused.headers.count("vary"), 2u) << c.what;
        EXPECT_EQ(reused.headers.find("date")->second, "Sun") << c.what;
    }
}

} // namespace
