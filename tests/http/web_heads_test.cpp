// The HTTP/1 parser: records, start lines, header lines, framing decisions, limits and the
// header store, each head fed whole and one byte at a time.

#include "web_fixture.hpp"

#include <gtest/gtest.h>

using qel::Web;
using webtest::Recorder;
using hid_t = Web::hid_t;
using state_t = Web::state_t;

namespace {

// S makes the parser read requests and C makes it read responses. The same fault is reported by
// side: a broken head gives 400 on S and 502 on C.
constexpr hid_t S = hid_t::SERVER;
constexpr hid_t C = hid_t::CLIENT;

// One row of the table: input goes to a fresh parser on the given side, and the remaining fields
// are what must hold afterwards. Rows are filled by position, so a new field belongs at the end
// with a default, or existing rows shift or stop compiling.
struct Case {
    // Printed through SCOPED_TRACE when a check fails. All rows share one test body, so this is
    // what tells them apart.
    const char* name;
    hid_t side;
    std::string input;
    // Compared after joined(), so a body is written here as one "binary" line however it was fed.
    // With a body of known length the order is head, "binary ok", then "entityClient 200 ok",
    // because the Recorder stores each piece as it arrives and the entity event reports the stored
    // whole.
    std::vector<std::string> events; // what the parser raised, in order
    // END is also where a refused message stops, so this field alone does not tell success from
    // failure; read it together with fault.
    state_t state;
    // 0 means nothing was refused. The two rows with a length over the limit expect 413 without
    // any error line among the events, so there only this field shows the refusal.
    uint32_t fault;
    // Set where bytes must stay unread. In the answer to HEAD the head is 17 + 19 + 2 = 38 bytes
    // and the five of "hello" are left over; with a CR as the last byte only the 16 bytes of the
    // start line are taken, since the header line is not finished.
    int64_t consumed = -1; // -1: the whole input
    // The method of the request being answered, handed to the parser before feeding. It decides
    // framing: an answer to HEAD has no body despite its Content-Length, and a 2xx to CONNECT ends
    // with its head instead of running until close.
    Web::method_t asked = Web::method_t::NONE;
};

// Pieces of one body in a row as one line: how a body is cut follows the portions fed.
std::vector<std::string> joined(const std::vector<std::string>& events) {
    // Only neighbouring pieces merge: "binary o", "binary k" becomes "binary ok", while any other
    // event in between starts a new line. An event out of order therefore still shows up in the
    // comparison.
    std::vector<std::string> result;
    for (const std::string& event : events) {
        // The test for an empty result must come before back(), which is undefined on an empty
        // vector. The 7 in substr below is the length of "binary " with its blank, so both have to
        // change together.
        if (event.starts_with("binary ") && !result.empty() && result.back().starts_with("binary "))
            result.back() += event.substr(7);
        else
            result.push_back(event);
    }
    return result;
}

// Builds heads that break the limit on the number of lines and not the one on size: 129 lines of
// "A: 1" with CR LF are 129 * 6 = 774 bytes, far below 64 KiB.
std::string lines(size_t count, const std::string& line) {
    std::string text;
    for (size_t at = 0; at < count; ++at) text += line;
    return text;
}

// The table is built on the first call and shared by both feeding modes, so it is handed out as
// const. A row must hold for both modes; the one allowance is the consumed count after a fault,
// which is checked for the whole feed only.
const std::vector<Case>& cases() {
    // Inputs with a NUL inside are built with an explicit length, because a std::string made from
    // a plain literal would stop at the NUL. The length counts every byte: "GET /" is 5, the NUL
    // 1, " HTTP/1.1" 9 and two CR LF pairs 4, giving 19. The 64 KiB row needs its start line to
    // get past the limit: 16 + 3 + 65530 = 65549 bytes, while the header line alone has 65533,
    // fewer than 65536.
    static const std::vector<Case> table = {
        // name, side, input, events, step after, fault, consumed
        {"server request",
         S,
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         {"request GET /", "header host=a", "headersRequest 1"},
         state_t::END,
         0},
        {"bare line feeds",
         C,
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
         {"response 200 OK", "header content-length=2", "headersResponse 1", "binary ok", "entityClient 200 ok"},
         state_t::END,
         0},
        {"empty lines before a request",
         S,
         "\r\n\n\r\nGET /a HTTP/1.1\r\n\r\n",
         {"request GET /a", "headersRequest 0"},
         state_t::END,
         0},
        {"empty lines before a response",
         C,
         "\n\r\n\nHTTP/1.1 204 No Content\r\n\r\n",
         {"response 204 No Content", "headersResponse 0"},
         state_t::END,
         0},
        {"only empty lines", C, "\r\n\n\r\n", {}, state_t::QUERY, 0},
        {"gzip then chunked",
         S,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         {"request POST /", "header transfer-encoding=gzip, chunked", "headersRequest 1", "entityServer "},
         state_t::END,
         0},
        {"chunked then gzip",
         S,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         {"request POST /", "header transfer-encoding=chunked, gzip", "headersRequest 1",
          "error Request Transfer-Encoding must end with chunked"},
         state_t::END,
         400},
        {"two coding lines",
         S,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"request POST /", "header transfer-encoding=gzip", "header transfer-encoding=chunked", "headersRequest 2"},
         state_t::BODY,
         0},
        {"coding and length",
         S,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         {"request POST /", "header transfer-encoding=chunked", "header content-length=3", "headersRequest 2",
          "error Request contains both Content-Length and Transfer-Encoding"},
         state_t::END,
         400},
        {"response coding not chunked runs until close",
         C,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         {"response 200 OK", "header transfer-encoding=gzip", "headersResponse 1"},
         state_t::BODY,
         0},
        {"repeated length",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 10, 10\r\n\r\n0123456789",
         {"response 200 OK", "header content-length=10, 10", "headersResponse 1", "binary 0123456789",
          "entityClient 200 0123456789"},
         state_t::END,
         0},
        {"leading zeros",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 0010\r\n\r\n0123456789",
         {"response 200 OK", "header content-length=0010", "headersResponse 1", "binary 0123456789",
          "entityClient 200 0123456789"},
         state_t::END,
         0},
        {"disagreeing lengths",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 10, 11\r\n\r\n",
         {"response 200 OK", "header content-length=10, 11", "headersResponse 1", "error Content-Length is invalid"},
         state_t::END,
         400},
        {"empty length piece",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 10,\r\n\r\n",
         {"response 200 OK", "header content-length=10,", "headersResponse 1", "error Content-Length is invalid"},
         state_t::END,
         400},
        {"signed length",
         S,
         "POST / HTTP/1.1\r\nContent-Length: +10\r\n\r\n",
         {"request POST /", "header content-length=+10", "headersRequest 1", "error Content-Length is invalid"},
         state_t::END,
         400},
        {"19 digits",
         S,
         "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n",
         {"request POST /", "header content-length=1234567890123456789", "headersRequest 1",
          "error Content-Length is invalid"},
         state_t::END,
         400},
        {"length over the limit",
         S,
         "POST / HTTP/1.1\r\nContent-Length: 104857601\r\n\r\n",
         {"request POST /", "header content-length=104857601", "headersRequest 1"},
         state_t::END,
         413},
        {"length over the limit, client",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\n",
         {"response 200 OK", "header content-length=104857601", "headersResponse 1"},
         state_t::END,
         413},
        {"name and colon only",
         C,
         "HTTP/1.1 204 X\r\nX-Empty:\r\n\r\n",
         {"response 204 X", "headersResponse 0"},
         state_t::END,
         0},
        {"value of one blank",
         C,
         "HTTP/1.1 204 X\r\nX-Empty: \r\n\r\n",
         {"response 204 X", "header x-empty=", "headersResponse 1"},
         state_t::END,
         0},
        {"two blanks after the method",
         S,
         "GET  / HTTP/1.1\r\n\r\n",
         {"error Broken request client"},
         state_t::END,
         400},
        {"trailing blank", S, "GET / HTTP/1.1 \r\n\r\n", {"error Broken request client"}, state_t::END, 400},
        {"two minor digits", S, "GET / HTTP/1.10\r\n\r\n", {"error Broken request client"}, state_t::END, 400},
        {"method with a bad character",
         S,
         "G(T / HTTP/1.1\r\n\r\n",
         {"error Broken request client"},
         state_t::END,
         400},
        {"target with a control byte",
         S,
         "GET /\x7f HTTP/1.1\r\n\r\n",
         {"error Broken request client"},
         state_t::END,
         400},
        {"start line without a blank", S, "GET\r\n\r\n", {"error Broken request client"}, state_t::END, 400},
        {"start line with a NUL inside",
         S,
         std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
         {"error Broken request client"},
         state_t::END,
         400},
        {"version 2.0", S, "GET / HTTP/2.0\r\n\r\n", {"error HTTP version not supported"}, state_t::END, 505},
        {"unknown method", S, "BREW /pot HTTP/1.1\r\n\r\n", {"request NONE /pot", "headersRequest 0"}, state_t::END, 0},
        {"header without colon, client",
         C,
         "HTTP/1.1 204 X\r\nNoColon\r\n\r\n",
         {"response 204 X", "headersResponse 0"},
         state_t::END,
         0},
        {"header without colon, server",
         S,
         "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
         {"request GET /", "error Broken request header"},
         state_t::END,
         400},
        {"folded line, server",
         S,
         "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n",
         {"request GET /", "header a=1", "error Broken request header"},
         state_t::END,
         400},
        {"folded line with colon, server",
         S,
         "GET / HTTP/1.1\r\nA: 1\r\n\tB: 2\r\n\r\n",
         {"request GET /", "header a=1", "error Broken request header"},
         state_t::END,
         400},
        // An answer's fold, bare CR, NUL or blank in a name never reaches a caller.
        {"folded line, client",
         C,
         "HTTP/1.1 204 X\r\nA: 1\r\n folded\r\n\r\n",
         {"response 204 X", "header a=1", "error Broken response header"},
         state_t::END,
         502},
        {"folded line with colon, client",
         C,
         "HTTP/1.1 204 X\r\nA: 1\r\n B: 2\r\n\r\n",
         {"response 204 X", "header a=1", "error Broken response header"},
         state_t::END,
         502},
        {"bare CR in a value, client",
         C,
         "HTTP/1.1 204 X\r\nA: 1\rB: 2\r\n\r\n",
         {"response 204 X", "error Broken response header"},
         state_t::END,
         502},
        {"NUL in a value, client",
         C,
         std::string("HTTP/1.1 204 X\r\nA: 1\0\r\n\r\n", 25),
         {"response 204 X", "error Broken response header"},
         state_t::END,
         502},
        {"bare CR in the reason, client",
         C,
         "HTTP/1.1 204 X\rY\r\n\r\n",
         {"error Broken response server"},
         state_t::END,
         502},
        {"name with a blank, client",
         C,
         "HTTP/1.1 204 X\r\nX A: 1\r\n\r\n",
         {"response 204 X", "error Broken response header"},
         state_t::END,
         502},
        {"name with a blank, server",
         S,
         "GET / HTTP/1.1\r\nX A: 1\r\n\r\n",
         {"request GET /", "error Broken request header"},
         state_t::END,
         400},
        {"empty name, server",
         S,
         "GET / HTTP/1.1\r\n: 1\r\n\r\n",
         {"request GET /", "error Broken request header"},
         state_t::END,
         400},
        {"NUL in a header, server",
         S,
         std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24),
         {"request GET /", "error Broken request header"},
         state_t::END,
         400},
        {"CR without LF in an unfinished line",
         S,
         "GET / HTTP/1.1\r\nA: 1\rB",
         {"request GET /", "error Broken request line ending"},
         state_t::END,
         400,
         16},
        {"CR as the last byte", S, "GET / HTTP/1.1\r\nA: 1\r", {"request GET /"}, state_t::HEADERS, 0, 16},
        {"trailer announced",
         C,
         "HTTP/1.1 204 X\r\nTrailer: X-Sum\r\n\r\n",
         {"response 204 X", "headersResponse 0"},
         state_t::END,
         0},
        {"129 header lines", S, "GET / HTTP/1.1\r\n" + lines(129, "A: 1\r\n") + "\r\n",
         [] {
             // Header events are raised line by line, so the lines accepted before the limit are
             // still reported and the expected list has to contain them.
             std::vector<std::string> events{"request GET /"};
             // 128 lines pass and the 129th is refused. Moving the limit means changing this count
             // and the number of lines in the input together.
             for (int at = 0; at < 128; ++at) events.push_back("header a=1");
             // The error takes the place of the 129th header event, and no headersRequest follows
             // because the head never completes.
             events.push_back("error Request header fields are too large");
             return events;
         }(),
         state_t::END, 431},
        {"one header past 64 KiB before its line feed",
         S,
         "GET / HTTP/1.1\r\nA: " + std::string(65'530, 'x'),
         {"request GET /", "error Request header fields are too large"},
         state_t::END,
         431,
         16},
        {"257 response header lines", C, "HTTP/1.1 204 X\r\n" + lines(257, "A: 1\r\n") + "\r\n",
         [] {
             // The response side allows twice as many lines as the request side: 256 pass and the
             // 257th is refused.
             std::vector<std::string> events{"response 204 X"};
             for (int at = 0; at < 256; ++at) events.push_back("header a=1");
             // The fault is 431 here as well, although other broken response heads in the table
             // give 502.
             events.push_back("error Response header fields are too large");
             return events;
         }(),
         state_t::END, 431},
        {"response head past 128 KiB",
         C,
         "HTTP/1.1 204 X\r\nA: " + std::string(131'072, 'x'),
         {"response 204 X", "error Response header fields are too large"},
         state_t::END,
         431,
         16},
        // A status line that is none is refused at once, with nothing after it read.
        {"broken status line",
         C,
         "XTTP/1.1 200 OK\r\nHTTP/1.1 204 Y\r\n\r\n",
         {"error Broken response server"},
         state_t::END,
         502},
        {"status line without a blank", C, "garbage\r\n", {"error Broken response server"}, state_t::END, 502},
        {"unreadable version",
         C,
         "HTTP/x 204 OK\r\n\r\n",
         {"error Status line version cannot be read"},
         state_t::END,
         502},
        {"unreadable code", C, "HTTP/1.1 abc OK\r\n\r\n", {"error Status line code cannot be read"}, state_t::END, 502},
        {"no reason text",
         C,
         "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
         {"response 200 ", "header content-length=0", "headersResponse 1"},
         state_t::END,
         0},
        // The framing of responses (RFC 9112 section 6.3).
        {"no length runs until close",
         C,
         "HTTP/1.0 200 OK\r\n\r\nabc",
         {"response 200 OK", "headersResponse 0", "binary abc"},
         state_t::BODY,
         0},
        {"length 0 with close ends at once",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         {"response 200 OK", "header content-length=0", "header connection=close", "headersResponse 2"},
         state_t::END,
         0},
        {"answer to HEAD",
         C,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         {"response 200 OK", "header content-length=5", "headersResponse 1"},
         state_t::END,
         0,
         38,
         Web::method_t::HEAD},
        {"204 with a length",
         C,
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
         {"response 204 No Content", "header content-length=5", "headersResponse 1"},
         state_t::END,
         0,
         46},
        {"304 chunked",
         C,
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"response 304 Not Modified", "header transfer-encoding=chunked", "headersResponse 1"},
         state_t::END,
         0},
        {"2xx to CONNECT",
         C,
         "HTTP/1.1 200 Connection established\r\n\r\n",
         {"response 200 Connection established", "headersResponse 0"},
         state_t::END,
         0,
         -1,
         Web::method_t::CONNECT},
        {"101 ends the message",
         C,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nContent-Length: 4\r\n\r\n",
         {"response 101 Switching Protocols", "header upgrade=websocket", "header content-length=4",
          "headersResponse 2"},
         state_t::END,
         0},
        {"interim answers",
         C,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         {"response 200 OK", "header content-length=2", "headersResponse 1", "binary ok", "entityClient 200 ok"},
         state_t::END,
         0},
    };
    return table;
}

// The parameter is the feeding mode, true for one byte at a time. The fixture holds no state of
// its own; the parser is made anew for each row in the test body.
class HeadCases : public ::testing::TestWithParam<bool> {};

// Runs the whole table in one test per mode. The checks are EXPECT, so a failing row is reported
// and the rows after it still run.
TEST_P(HeadCases, Table) {
    const bool oneByOne = GetParam();
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.name) + (oneByOne ? " (byte by byte)" : " (whole)"));
        // A new Recorder per row keeps headers, events and above all a stored fault from reaching
        // the next row, since a parser with a fault ignores the lines it is given.
        Recorder r(c.side);
        // Has to come before feeding, because whether a body follows is settled as soon as the
        // head is complete.
        r.web.asked(c.asked);
        const uint64_t consumed = r.feed(c.input, oneByOne);
        // The comparison uses the merged list, but a failure prints the events as they were
        // raised, so the real cuts of the body can be seen.
        EXPECT_EQ(joined(r.seen), c.events) << r.events_text();
        EXPECT_EQ(r.web.state(), c.state);
        EXPECT_EQ(r.web.fault(), c.fault);
        // After a failure the whole feed goes on consuming complete lines; one byte at a time stops.
        if (c.fault == 0 || !oneByOne) {
            // The sign is tested before the cast: -1 turned into uint64_t would be
            // 18446744073709551615 and could never match.
            EXPECT_EQ(consumed, c.consumed < 0 ? c.input.size() : static_cast<uint64_t>(c.consumed));
        }
    }
}

// The generated names are Feeds/HeadCases.Table/Whole and Feeds/HeadCases.Table/ByteByByte, which
// a test filter can pick one by one. Names from this function must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Feeds, HeadCases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByteByByte" : "Whole"; });

TEST(WebRecords, DefaultsEqualityAndDecoder) {
    // A lone double is taken as the version; method and url stay at their empty defaults.
    const Web::Request byVersion(1.0);
    EXPECT_EQ(byVersion.method, Web::method_t::NONE);
    EXPECT_TRUE(byVersion.url.empty());
    // A lone string is taken as the reason text. The code stays 0 and the version falls back to
    // 1.1.
    const Web::Response byText(std::string("OK"));
    EXPECT_EQ(byText.code, 0u);
    EXPECT_EQ(byText.version, 1.1);
    // The reason text takes part in equality and its case counts.
    EXPECT_NE(Web::Response(200u, "OK"), Web::Response(200u, "ok"));
    // Leaving the version out equals giving 1.1, so the two constructors must keep the same
    // default.
    EXPECT_EQ(Web::Response(1.1, 200u, "OK"), Web::Response(200u, "OK"));

    qel::URI::URL url;
    url.path = {"a"};
    Web::Request request(Web::method_t::GET, url);
    Web::Request copy = request;
    EXPECT_EQ(copy, request);
    // Only the version differs from here on, which shows that equality looks at it besides method
    // and url.
    copy.version = 1.0;
    EXPECT_NE(copy, request);

    Web::Chunk chunk;
    // 100 bytes make the buffer large enough that a clear() which gave the memory back would show
    // in the capacity check below.
    chunk.data.assign(100, 'x');
    chunk.size = 7;
    chunk.step = Web::Chunk::step_t::DATA;
    // Read before clear(), which must drop the bytes but keep the allocation. Replacing the buffer
    // with a fresh one inside clear() would fail here.
    const size_t capacity = chunk.data.capacity();
    chunk.clear();
    EXPECT_TRUE(chunk.data.empty());
    EXPECT_EQ(chunk.data.capacity(), capacity);
    EXPECT_EQ(chunk.size, 0u);
    EXPECT_EQ(chunk.step, Web::Chunk::step_t::SIZE);
}

// Methods match in any letter case, and a higher minor digit such as 1.9 is read as 1.1. This is
// the accepted side of the version rule; the table holds the refused one, with 505 for 2.0 and 400
// for the two digits of 1.10.
TEST(WebHeads, RequestLineVersionsAndMethods) {
    const struct {
        std::string line;
        Web::method_t method;
        double version;
    } rows[] = {
        {"get / HTTP/1.0", Web::method_t::GET, 1.0},
        {"GET / HTTP/1.9", Web::method_t::GET, 1.1},
        {"Delete /x HTTP/1.1", Web::method_t::DELETE, 1.1},
        {"OPTIONS * HTTP/1.1", Web::method_t::OPTIONS, 1.1},
        {"CONNECT h:443 HTTP/1.1", Web::method_t::CONNECT, 1.1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Recorder r(S);
        // The rows hold only the request line, so its line ending and the empty line that closes
        // the head are added here.
        r.whole(row.line + "\r\n\r\n");
        EXPECT_EQ(r.web.fault(), 0u);
        EXPECT_EQ(r.web.request().method, row.method);
        // An exact comparison of doubles: the parser has to store the very value of the literals
        // 1.0 and 1.1, not a sum that merely comes close.
        EXPECT_EQ(r.web.request().version, row.version);
    }
}

// The Host value is split into the url of the request. Port 443 gives https; 8080 and a missing
// port give http, the latter with port 80. An address goes to ip, without brackets for IPv6, and a
// name goes to domain in lower case; the other of the two stays empty. A name is given the IPv4
// family.
TEST(WebHeads, HostHeaderFillsTheRequestUrl) {
    const struct {
        std::string host;
        uint32_t port;
        std::string scheme;
        int32_t family;
        std::string ip;
        std::string domain;
    } rows[] = {
        {"[::1]:8080", 8080, "http", qel::platform::FAMILY_IPV6, "::1", ""},
        {"ExAmple.COM:443", 443, "https", qel::platform::FAMILY_IPV4, "", "example.com"},
        {"127.0.0.1", 80, "http", qel::platform::FAMILY_IPV4, "127.0.0.1", ""},
        {"a.example", 80, "http", qel::platform::FAMILY_IPV4, "", "a.example"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        Recorder r(S);
        r.whole("GET /p HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n");
        const qel::URI::URL& url = r.web.request().url;
        EXPECT_EQ(url.port, row.port);
        EXPECT_EQ(url.scheme, row.scheme);
        EXPECT_EQ(url.family, row.family);
        EXPECT_EQ(url.ip, row.ip);
        EXPECT_EQ(url.domain, row.domain);
        // The stored header keeps the value as it was sent: "ExAmple.COM:443" stays in mixed case
        // with its port, although the url holds "example.com" and 443.
        EXPECT_EQ(r.web.header("host"), row.host);
    }
}

TEST(WebHeads, TrailerNamesAndUpgrade) {
    Recorder r(C);
    r.whole("HTTP/1.1 204 X\r\nTrailer: X-Sum, X-Other\r\nUpgrade: h2c\r\n\r\n");
    // The list is split at commas, trimmed and lowered. It is compared as a set, so the order of
    // the names does not matter.
    EXPECT_EQ(r.web.trailerNames(), (std::unordered_set<std::string>{"x-sum", "x-other"}));
    // Trailer is taken out into trailerNames() and not stored as a header, which is why the table
    // row that announces a trailer expects "headersResponse 0".
    EXPECT_FALSE(r.web.isHeader("trailer"));
    EXPECT_EQ(r.web.upgrade(), "h2c");
}

TEST(WebHeads, HeaderStoreKeepsArrivalOrder) {
    Recorder r(C);
    r.whole("HTTP/1.1 204 X\r\nB: 1\r\nA: 2\r\nb: 3\r\n\r\n");
    // Received names are stored in lower case and repeated ones stay separate entries, so "B" and
    // "b" give two "b" lines around "a".
    const Web::headers_t expected{{"b", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(r.web.headers(), expected);
    EXPECT_EQ(r.web.header("B"), "3"); // the line stored last is found first
    EXPECT_TRUE(r.web.isHeader("A"));
    // An empty name finds nothing and gives an empty string.
    EXPECT_EQ(r.web.header(""), "");
    // With two arguments header() stores. The name keeps its spelling, as the list below shows
    // with "X-Own", yet it is found in any letter case.
    r.web.header("X-Own", "v");
    // Storing an empty value adds nothing. A received line differs: "X-Empty: " with a blank after
    // the colon is kept with an empty value, as the table shows.
    r.web.header("X-None", "");
    EXPECT_EQ(r.web.header("x-own"), "v");
    EXPECT_FALSE(r.web.isHeader("x-none"));
    // Removes every entry of that name, both "b" lines here, and leaves the rest in order.
    r.web.delHeader("b");
    EXPECT_EQ(r.web.headers(), (Web::headers_t{{"a", "2"}, {"X-Own", "v"}}));
    r.web.clearHeaders();
    EXPECT_TRUE(r.web.headers().empty());
}

TEST(WebHeads, StandardTable) {
    qel::Framework fmk;
    // The parser is given pointers to both objects, so they are declared first and outlive it.
    qel::Log log(&fmk);
    Web web(&fmk, &log);
    EXPECT_TRUE(web.isStandard("Content-Length"));
    EXPECT_FALSE(web.isStandard(""));
    EXPECT_FALSE(web.isStandard("x-unknown"));
    EXPECT_EQ(web.proto("TE"), (std::set<Web::proto_t>{Web::proto_t::CONTROL, Web::proto_t::HTTP11}));
    // A known name may carry the single mark NONE, while an unknown name gives an empty set.
    // Callers can tell the two apart only if this difference stays.
    EXPECT_EQ(web.proto("content-md5"), std::set<Web::proto_t>{Web::proto_t::NONE});
    EXPECT_TRUE(web.proto("x-unknown").empty());
    // Pins the size of the table: adding or removing a standard name means changing this number
    // too.
    EXPECT_EQ(qel::http::standardHeaders().size(), 80u);
}

TEST(WebHeads, FaultKeepsTheFirstAndResetRewinds) {
    Recorder r(S);
    r.web.fault(400);
    // The second fault is ignored, so the first cause is the one reported: 400 stays although 413
    // comes later.
    r.web.fault(413);
    EXPECT_EQ(r.web.fault(), 400u);
    r.whole("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.web.state(), state_t::QUERY); // a stored fault swallows the lines
    EXPECT_TRUE(r.seen.empty());
    // Needed before the parser can be used again; it drops the stored fault, and the same bytes
    // that were ignored above are then parsed.
    r.web.reset();
    EXPECT_EQ(r.web.fault(), 0u);
    // 16 bytes of start line, 9 of Host and 2 of the empty line make 27, so nothing is left over.
    EXPECT_EQ(r.whole("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), 27u);
    EXPECT_TRUE(r.web.isEnd());
    // Empties the headers and the request but does not move the step, so clear() alone does not
    // make a finished parser ready for the next message.
    r.web.clear();
    EXPECT_TRUE(r.web.headers().empty());
    EXPECT_EQ(r.web.request(), Web::Request());
    EXPECT_TRUE(r.web.isEnd()); // clear keeps the step
}

TEST(WebHeads, ClientKeepsTheRequestItAnswers) {
    Recorder r(C);
    qel::URI::URL url = r.uri.parse("http://example.com/a");
    r.web.request(Web::Request(Web::method_t::HEAD, url));
    // Set apart from the request record above, as this is the value the framing goes by. Without
    // it the parser would wait for the five bytes announced by Content-Length and not reach the
    // end.
    r.web.asked(Web::method_t::HEAD);
    r.whole("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(r.web.isEnd());
    // Parsing a response leaves the stored request untouched, so a client can still look up what
    // it had asked for.
    EXPECT_EQ(r.web.request().url, url);
    r.web.clear();
    r.web.reset();
    // The asked method survives both clear() and reset(). Whoever reuses the parser for another
    // request has to set it again, or the next answer is also framed as one to HEAD.
    EXPECT_EQ(r.web.asked(), Web::method_t::HEAD);
}

TEST(WebHeads, SharedRegistryTakesOnlyKnownEvents) {
    qel::Framework fmk;
    qel::Log log(&fmk);
    qel::Callback mine(&log);
    int headers = 0;
    int binaries = 0;
    // Counters are captured by reference and declared before the parser, so they are still alive
    // whenever it calls back.
    mine.on(Web::HEADER, [&](uint64_t, const std::string&, const std::string&) { ++headers; });
    mine.on(Web::BINARY, [&](uint64_t, std::span<const char>, const Web*) { ++binaries; });
    Web web(&fmk, &log);
    web.hid(C);
    // Handlers are registered in the shared registry before it is handed over, and the side is set
    // before any byte is parsed.
    web.callback(mine);
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
    web.parse(bytes.data(), bytes.size());
    EXPECT_EQ(headers, 1);
    // BINARY is not taken from a shared registry, so this handler stays silent even though the
    // response has a body. To receive body pieces, register on web.events() as the Recorder does.
    EXPECT_EQ(binaries, 0);
}

} // namespace
