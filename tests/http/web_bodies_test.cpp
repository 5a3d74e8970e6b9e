// The HTTP/1 parser's bodies: chunked with trailers, announced length, until close, the end of
// a connection, the limits, and the snapshot.

#include "web_fixture.hpp"

#include <gtest/gtest.h>

using qel::Web;
using webtest::Recorder;
using hid_t = Web::hid_t;
using state_t = Web::state_t;

namespace {

const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The head gives the same events in every case below, so the table lists only what follows. Field
// names arrive in lower case.
const std::vector<std::string> CHUNKED_EVENTS = {"response 200 OK", "header transfer-encoding=chunked",
                                                 "headersResponse 1"};

struct Case {
    const char* name;
    std::string body;                // after CHUNKED_HEAD
    std::vector<std::string> events; // after CHUNKED_EVENTS
    // The status the parser reports for the failure, or 0 when the message is good.
    uint32_t fault;
    uint64_t left = 0; // bytes of the input not consumed
};

const std::vector<Case>& chunkCases() {
    // With the two characters "5;" this makes a size line of 4096 bytes, the longest accepted. One
    // more letter is refused at byte 4097, which leaves the 9 bytes from its line ending on.
    static const std::string extension(4094, 'e');
    // A size is judged at its CR: "5x" followed by hello leaves 8 bytes, beginning with the LF. A
    // failed body is still handed over with the chunks gathered so far, before any error event.
    // The size 6400001 in the last row is 104,857,601, one byte over 100 MiB.
    static const std::vector<Case> table = {
        // name, body, events, fault, bytes left
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {"binary hello", "entityClient 200 hello"}, 0},
        {"two chunks", "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", {"binary ab", "binary cde", "entityClient 200 abcde"}, 0},
        {"the next message is left", "1\r\na\r\n0\r\n\r\nHTTP/1.1", {"binary a", "entityClient 200 a"}, 0, 8},
        {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", {"binary hello", "entityClient 200 hello"}, 0},
        {"blank after the size", "5 \t\r\nhello\r\n0\r\n\r\n", {"binary hello", "entityClient 200 hello"}, 0},
        {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", {"binary 0123456789", "entityClient 200 0123456789"}, 0},
        {"blank before the size", " 5\r\nhello\r\n", {"entityClient 200 ", "error Body chunk size is invalid"}, 400, 8},
        {"letter after the size", "5x\r\nhello\r\n", {"entityClient 200 ", "error Body chunk size is invalid"}, 400, 8},
        {"empty size line", "\r\nhello\r\n", {"entityClient 200 ", "error Body chunk size is invalid"}, 400, 8},
        {"17 digits",
         "00000000000000005\r\nhello\r\n",
         {"entityClient 200 ", "error Body chunk size is invalid"},
         400,
         8},
        {"size line of 4096",
         "5;" + extension + "\r\nhello\r\n0\r\n\r\n",
         {"binary hello", "entityClient 200 hello"},
         0},
        {"size line of 4097", "5;" + extension + "e\r\nhello\r\n", {"entityClient 200 "}, 400, 9},
        {"bare line feed in a size line",
         "5\nhello\r\n0\r\n\r\n",
         {"entityClient 200 ", "error Body chunk size is invalid"},
         400,
         6},
        {"data without its CR",
         "5\r\nhelloX0\r\n\r\n",
         {"entityClient 200 ", "error Body chunk contains errors, [\\r] is expected"},
         400,
         5},
        {"size line without its LF",
         "5\rhello",
         {"entityClient 200 ", "error Body chunk contains errors, [\\n] is expected"},
         400,
         4},
        {"chunk without its LF",
         "5\r\nhello\rX",
         {"entityClient 200 ", "error Body chunk contains errors, [\\n] is expected"},
         400},
        {"error after two good chunks",
         "2\r\nab\r\n2\r\ncd\r\n1\rX",
         {"binary ab", "binary cd", "entityClient 200 abcd", "error Body chunk contains errors, [\\n] is expected"},
         400},
        {"trailer field",
         "0\r\nX-Sum: abc\r\nX-Two:  2 \r\n\r\n",
         {"header x-sum=abc", "header x-two=2", "entityClient 200 "},
         0},
        {"line feeds between trailers are ignored", "0\r\nA: 1\r\n\n\r\n", {"header a=1", "entityClient 200 "}, 0},
        {"broken trailer", "0\r\nNoColon\r\n\r\n", {"entityClient 200 ", "error Broken trailer field"}, 400, 3},
        {"trailer name with a blank",
         "0\r\nX A: 1\r\n\r\n",
         {"entityClient 200 ", "error Broken trailer field"},
         400,
         3},
        {"chunk over the body limit", "6400001\r\n", {"entityClient 200 "}, 413, 1},
    };
    return table;
}

class ChunkCases : public ::testing::TestWithParam<bool> {};

TEST_P(ChunkCases, Table) {
    const bool oneByOne = GetParam();
    for (const Case& c : chunkCases()) {
        SCOPED_TRACE(std::string(c.name) + (oneByOne ? " (byte by byte)" : " (whole)"));
        Recorder r(hid_t::CLIENT);
        const std::string input = CHUNKED_HEAD + c.body;
        // Feeding whole or byte by byte must give the same events and the same count. A chunk is
        // therefore reported once, when it is complete, even if its bytes came singly.
        const uint64_t consumed = r.feed(input, oneByOne);
        std::vector<std::string> expected = CHUNKED_EVENTS;
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(r.seen, expected) << r.events_text();
        EXPECT_EQ(r.web.state(), state_t::END);
        EXPECT_EQ(r.web.fault(), c.fault);
        // What follows the end or the fault is not consumed, so the caller can still use it, for
        // instance as the next message.
        EXPECT_EQ(consumed, input.size() - c.left);
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, ChunkCases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByteByByte" : "Whole"; });

TEST(WebBodies, TrailerAnnouncedIsCrossedOff) {
    Recorder r(hid_t::CLIENT);
    r.whole("HTTP/1.1 200 OK\r\nTrailer: X-Sum, X-Late\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: abc\r\n\r\n");
    EXPECT_EQ(r.web.header("x-sum"), "abc");
    // An announced trailer that never came stays in the set, and the message still ends.
    EXPECT_EQ(r.web.trailerNames(), std::unordered_set<std::string>{"x-late"});
}

TEST(WebBodies, AnnouncedLengthStopsAtItsEnd) {
    Recorder r(hid_t::CLIENT);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(r.web.parse(head.data(), head.size()), head.size());
    const std::string body = "0123456789ABCDE";
    // Only the 10 announced bytes of the 15 are taken. The rest belongs to whatever follows on the
    // connection.
    EXPECT_EQ(r.web.parse(body.data(), body.size()), 10u);
    EXPECT_EQ(r.seen.back(), "entityClient 200 0123456789");
    EXPECT_EQ(r.seen[r.seen.size() - 2], "binary 0123456789");
    EXPECT_TRUE(r.web.isEnd());
}

TEST(WebBodies, PiecesOfAFixedBodyFollowThePortions) {
    Recorder r(hid_t::SERVER);
    // Unlike a chunk, a body of known length is passed on as it arrives, here one byte at a time,
    // and gathered only for the final event.
    r.bytewise("POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r.seen, (std::vector<std::string>{"request POST /u", "header content-length=3", "headersRequest 1",
                                                "binary a", "binary b", "binary c", "entityServer abc"}));
}

TEST(WebBodies, UntilCloseNeverEndsByItselfAndFinishCompletesIt) {
    Recorder r(hid_t::CLIENT);
    // Without a length or chunks the body runs until the connection closes, so only finish() can
    // complete it.
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    r.whole(head);
    for (const std::string piece : {"abc", "def"}) EXPECT_EQ(r.web.parse(piece.data(), piece.size()), 3u);
    EXPECT_EQ(r.web.state(), state_t::BODY);
    EXPECT_TRUE(r.web.finish());
    EXPECT_EQ(r.seen.back(), "entityClient 200 abcdef");
    EXPECT_TRUE(r.web.isEnd());
    EXPECT_EQ(r.web.fault(), 0u);
}

TEST(WebBodies, FinishFailsWhatIsUnfinished) {
    // In each of these rows the end of the connection cuts off something promised: announced
    // bytes, a chunk, or the rest of the head. That is a fault of 400, not a completed body.
    const struct {
        const char* name;
        hid_t side;
        std::string input;
        std::string last; // the last event
    } rows[] = {
        {"fixed length", hid_t::CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
         "error Connection closed before the body was complete"},
        {"chunked", hid_t::CLIENT, CHUNKED_HEAD + "5\r\nhel", "error Connection closed before the body was complete"},
        {"request body", hid_t::SERVER, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe",
         "error Connection closed before the body was complete"},
        {"head", hid_t::CLIENT, "HTTP/1.1 200 OK\r\nContent-", "error Connection closed before the head was complete"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder r(row.side);
        r.whole(row.input);
        EXPECT_FALSE(r.web.finish());
        EXPECT_EQ(r.web.fault(), 400u);
        EXPECT_TRUE(r.web.isEnd());
        EXPECT_EQ(r.seen.back(), row.last);
        const std::string more = "lo";
        EXPECT_EQ(r.web.parse(more.data(), more.size()), 0u); // nothing later is read
    }
    // A connection that closes before its first byte has broken nothing, so finish() returns false
    // but sets no fault and leaves the state alone.
    Recorder idle(hid_t::CLIENT);
    EXPECT_FALSE(idle.web.finish());
    EXPECT_EQ(idle.web.state(), state_t::QUERY);
    EXPECT_EQ(idle.web.fault(), 0u);
}

TEST(WebBodies, ClientAbandonKeepsWhatTheOwnerFilled) {
    Recorder r(hid_t::CLIENT);
    // The size zz is no number and fails the message, but the two chunks before it stay readable
    // in the body.
    r.whole(CHUNKED_HEAD + "2\r\nab\r\n2\r\ncd\r\nzz\r\n");
    EXPECT_EQ(r.web.fault(), 400u);
    EXPECT_EQ(std::string(r.web.body().data(), r.web.body().size()), "abcd");
}

TEST(WebBodies, BodyLimitIsSettable) {
    {
        Recorder r(hid_t::CLIENT);
        r.web.limit(10);
        // Exactly 10 bytes still fit. This body has no announced length, so the limit can act only
        // when the eleventh byte arrives.
        r.whole("HTTP/1.0 200 OK\r\n\r\n0123456789");
        EXPECT_EQ(r.web.fault(), 0u);
        const std::string one = "x";
        r.web.parse(one.data(), one.size());
        EXPECT_EQ(r.web.fault(), 413u);
        EXPECT_TRUE(r.web.isEnd());
        EXPECT_TRUE(r.wasLogged("HTTP-body is 11 bytes and is too large, the HTTP-body cannot exceed 10 bytes"));
    }
    {
        Recorder r(hid_t::CLIENT);
        r.web.limit(10);
        // An announced length over the limit is refused from the head alone, before any of the
        // body is sent.
        r.whole("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n");
        EXPECT_EQ(r.web.fault(), 413u);
    }
    {
        Recorder r(hid_t::CLIENT);
        r.web.limit(10);
        // The limit covers the sum of the chunks: 6 + 5 = 11 is over 10, so the second chunk is
        // refused at its size line and the body keeps the first.
        r.whole(CHUNKED_HEAD + "6\r\nabcdef\r\n5\r\n");
        EXPECT_EQ(r.web.fault(), 413u);
        EXPECT_EQ(r.seen.back(), "entityClient 200 abcdef");
    }
}

TEST(WebBodies, ServerTrailerLimits) {
    // Ends with the zero chunk, so whatever a test adds is read as trailers.
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    {
        Recorder r(hid_t::SERVER);
        std::string trailers;
        // All the lines have the same name, so it is the lines that are counted and not the
        // different names.
        for (int at = 0; at < 128; ++at) trailers += "A: 1\r\n";
        r.whole(head + trailers + "\r\n");
        EXPECT_EQ(r.web.fault(), 431u);
        EXPECT_TRUE(r.wasLogged("Request trailer fields are too many"));
    }
    {
        Recorder r(hid_t::SERVER);
        // The line has no ending, so the size must be limited while it is gathered. Waiting for
        // the CR would let it grow without bound.
        r.whole(head + "A: " + std::string(65'536, 'x'));
        EXPECT_EQ(r.web.fault(), 431u);
        EXPECT_TRUE(r.wasLogged("Request trailer fields are too large"));
    }
    {
        Recorder r(hid_t::CLIENT);
        // A client has the same size limit, and its log line speaks of a response.
        r.whole(CHUNKED_HEAD + "0\r\nA: " + std::string(65'536, 'x'));
        EXPECT_EQ(r.web.fault(), 431u);
        EXPECT_TRUE(r.wasLogged("Response trailer fields are too large"));
    }
}

TEST(WebSnapshot, RoundTripIntoAClearedParser) {
    Recorder source(hid_t::CLIENT);
    source.web.id(77);
    source.whole("HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-B: two\r\n\r\nbody");
    const qel::Buffer snapshot = source.web.dump();

    // The target starts with no side and has already read another message, so every value checked
    // below must come from the snapshot.
    Recorder target(hid_t::NONE);
    target.whole("HTTP/1.1 500 Other\r\n\r\n");
    target.web.clear();
    target.web.dump(snapshot);
    EXPECT_EQ(target.web.id(), 77u);
    EXPECT_EQ(target.web.hid(), hid_t::CLIENT);
    EXPECT_EQ(target.web.state(), state_t::END);
    EXPECT_EQ(target.web.response(), source.web.response());
    EXPECT_EQ(target.web.request(), source.web.request());
    EXPECT_EQ(target.web.headers(), source.web.headers());
    EXPECT_EQ(std::string(target.web.body().data(), target.web.body().size()), "body");
    EXPECT_EQ(target.web.length(), 4);

    // A request is tried as well, because the response above leaves the address and the method
    // without content.
    Recorder server(hid_t::SERVER);
    server.whole("GET /a/b?x=1 HTTP/1.0\r\nHost: example.com:8080\r\n\r\n");
    Recorder copy(hid_t::NONE);
    copy.web.dump(server.web.dump());
    EXPECT_EQ(copy.web.request(), server.web.request());
}

TEST(WebSnapshot, DamagedSnapshotsRestoreNothing) {
    Recorder source(hid_t::CLIENT);
    source.whole("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const qel::Buffer snapshot = source.web.dump();
    const std::string bytes(snapshot.data(), snapshot.size());
    // Every shorter length is tried, so the cut falls inside each stored field in turn. The target
    // is a server and the snapshot a client's, so an unchanged side shows that nothing was
    // applied.
    for (size_t size = 1; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        Recorder target(hid_t::SERVER);
        target.web.dump(bytes.data(), size);
        EXPECT_EQ(target.web.hid(), hid_t::SERVER);
        EXPECT_EQ(target.web.response(), Web::Response());
        EXPECT_TRUE(target.web.headers().empty());
        EXPECT_TRUE(target.wasLogged("The parser snapshot is damaged"));
    }
    Recorder longer(hid_t::SERVER);
    // One byte too many is refused too: the snapshot must be used up exactly.
    const std::string extra = bytes + "x";
    longer.web.dump(extra.data(), extra.size());
    EXPECT_EQ(longer.web.hid(), hid_t::SERVER);

    std::string badSide = bytes;
    // The byte at offset 8 holds the side. The length is still right here, so the value itself has
    // to be checked before anything is restored.
    badSide[8] = 7;
    Recorder side(hid_t::SERVER);
    side.web.dump(badSide.data(), badSide.size());
    EXPECT_EQ(side.web.hid(), hid_t::SERVER);
}

} // namespace
