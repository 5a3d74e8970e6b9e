// The client's verdict: status codes, redirects (relative, cross-origin, 303) and challenges.

#include "http_fixture.hpp"

using namespace httptest;
using method_t = Web::method_t;
using status_t = Http::status_t;

namespace {

// Feeds the client one complete response at a time and checks its verdict: GOOD, RETRY after a
// redirect or challenge it can follow, or FAULT. answer() starts a clean message, stores the
// request, parses the response and asks for the verdict, and on a redirect that also rewrites the
// stored request. Credentials and the challenge counter outlive answer(), so the calls within a
// test form a sequence and cannot be reordered freely.
class Verdict : public ModuleTest {
protected:
    // The verdict on one response to a request for `url`.
    status_t answer(const std::string& response, const std::string& url = "http://h/dir/page",
                    method_t method = method_t::GET) {
        // Clears what is left of the previous message before the new request is stored, since
        // redirects are resolved against that request.
        client.reset();
        client.clear();
        client.request(Web::Request(method, uri.parse(url)));
        client.parse(response.data(), response.size());
        // Marks the end of the input. Without it a body shorter than its Content-Length would
        // merely look unfinished.
        client.finish();
        return client.auth();
    }
};

TEST_F(Verdict, StatusCodes) {
    // Success is a short list, not the whole 2xx range: 207 is a fault. The 302 row fails because
    // its response has no Location to follow.
    const std::pair<uint32_t, status_t> rows[] = {
        {200, status_t::GOOD},  {201, status_t::GOOD},  {204, status_t::GOOD},  {206, status_t::GOOD},
        {207, status_t::FAULT}, {304, status_t::FAULT}, {101, status_t::FAULT}, {404, status_t::FAULT},
        {500, status_t::FAULT}, {302, status_t::FAULT}, {0, status_t::FAULT}};
    for (const auto& [code, verdict] : rows) {
        const std::string line = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(answer(line), verdict) << code;
    }
    // The interim 103 is skipped and the verdict comes from the final response behind it in the
    // same bytes.
    EXPECT_EQ(answer("HTTP/1.1 103 Early\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), status_t::GOOD);
    EXPECT_EQ(answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"), status_t::FAULT); // cut short
}

TEST_F(Verdict, Redirects) {
    const struct {
        uint32_t code;
        std::string location;
        std::string next; // the request URL afterwards
        // True when scheme, host or port differs from the request's: the https row and the 8080
        // row keep the host and still count as another origin.
        bool elsewhere;
    } rows[] = {
        {302, "http://h/elsewhere", "http://h/elsewhere", false}, {301, "/root?x=1", "http://h/root?x=1", false},
        {307, "sibling", "http://h/dir/sibling", false},          {308, "https://h/secure", "https://h/secure", true},
        {302, "//other/path", "http://other/path", true},         {302, "http://h:8080/", "http://h:8080/", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        // Given again for each row, because a row before it may have led to another origin, where
        // the credentials are withheld.
        client.user("u", "p");
        client.authType(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
        const std::string response = "HTTP/1.1 " + std::to_string(row.code) + " X\r\nLocation: " + row.location +
                                     "\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(answer(response), status_t::RETRY);
        EXPECT_EQ(client.request().url, uri.parse(row.next));
        EXPECT_EQ(client.request().method, method_t::GET);
        EXPECT_EQ(client.crossOrigin(), row.elsewhere);
        // Credentials stay with the origin they were given for.
        EXPECT_EQ(client.auth(Http::process_t::REQUEST, client.request()).empty(), row.elsewhere);
    }
    // A 303 turns the POST into a GET and leaves no body to send, whereas the 307 further down
    // must repeat the POST as it was.
    client.body("form", 4);
    EXPECT_EQ(answer("HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n", "http://h/form",
                     method_t::POST),
              status_t::RETRY);
    EXPECT_EQ(client.request().method, method_t::GET);
    EXPECT_TRUE(client.empty(Http::suite_t::BODY));
    EXPECT_EQ(
        answer("HTTP/1.1 307 X\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n", "http://h/form", method_t::POST),
        status_t::RETRY);
    EXPECT_EQ(client.request().method, method_t::POST);
}

TEST_F(Verdict, Challenges) {
    client.user("u", "p");
    const std::string digest = "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                               "Content-Length: 0\r\n\r\n";
    const std::string stale = "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", stale=true\r\n"
                              "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(answer(digest), status_t::RETRY);
    // The same challenge again means the credentials just used were refused, so a further try
    // would be pointless.
    EXPECT_EQ(answer(digest), status_t::FAULT);
    // Setting a user starts a new round of attempts, which the zero counter confirms.
    client.user("u", "p");
    EXPECT_EQ(client.challenges(), 0);
    // A stale nonce does not speak against the credentials, so it may be retried, but only three
    // times; the fourth ends in FAULT to prevent an endless loop.
    for (const status_t expected : {status_t::RETRY, status_t::RETRY, status_t::RETRY, status_t::FAULT})
        EXPECT_EQ(answer(stale), expected);
    EXPECT_EQ(answer("HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n"), status_t::FAULT);
    // The 401 without a challenge failed but was not counted, so the four stale ones remain; only
    // success returns the count to 0.
    EXPECT_EQ(client.challenges(), 4);
    EXPECT_EQ(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), status_t::GOOD);
    EXPECT_EQ(client.challenges(), 0);

    // 407 reads Proxy-Authenticate; of several challenges the strongest is answered.
    EXPECT_EQ(answer("HTTP/1.1 407 X\r\nWWW-Authenticate: Basic realm=\"w\"\r\nContent-Length: 0\r\n\r\n"),
              status_t::FAULT);
    EXPECT_EQ(
        answer("HTTP/1.1 407 X\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
               "Proxy-Authenticate: Digest realm=\"p\", nonce=\"x\", algorithm=MD5\r\n"
               "Proxy-Authenticate: Digest realm=\"p\", nonce=\"y\", algorithm=SHA-256\r\nContent-Length: 0\r\n\r\n"),
        status_t::RETRY);
    // The SHA-256 challenge carries nonce "y", so both checks show that it was taken over Basic
    // and MD5.
    EXPECT_EQ(client.clientAuthorization().digest().hash, qel::Authorization::hash_t::SHA256);
    EXPECT_EQ(client.clientAuthorization().digest().nonce, "y");

    // An empty user name does not restart the count. It stands at 1 because the 407 without
    // Proxy-Authenticate was not counted.
    client.user("", "p");
    EXPECT_EQ(client.challenges(), 1);
    qel::client::Http copy(&fmk, &log);
    copy.authorization(client.authorization());
    EXPECT_EQ(copy.clientAuthorization().digest().nonce, "y");
}

} // namespace
