// HTTP/1.1 heads byte for byte: request defaults and their order, codings and framing, CONNECT
// and proxy heads, responses, error pages, refused injections, and each head read back by the
// parser with equal records and headers.

#include "http_fixture.hpp"

using namespace httptest;
using method_t = Web::method_t;
using compressor_t = Http::compressor_t;

namespace {

const std::string DEFAULTS = "Accept: " + accept() + "\r\nConnection: keep-alive\r\nAccept-Language: *\r\n";
const std::string AGENT = "User-Agent: " + userAgent() + "\r\n";

struct RequestCase {
    const char* name;
    method_t method;
    std::string url;
    std::function<void(qel::client::Http&)> setup;
    std::string head; // Date values as "*"
    double version = 1.1;
};

class RequestHeads : public ModuleTest {};

TEST_F(RequestHeads, Table) {
    const auto none = [](qel::client::Http&) {};
    const std::vector<RequestCase> rows = {
        {"defaults", method_t::GET, "http://example.com/p?q=1", none,
         "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\n" + DEFAULTS + AGENT + "\r\n"},
        {"preferences", method_t::GET, "http://example.com/",
         [](auto& m) {
             m.compressors({compressor_t::ZSTD, compressor_t::BR, compressor_t::GZIP, compressor_t::DEFLATE});
         },
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + DEFAULTS + "Accept-Encoding: zstd, br, gzip, deflate\r\n" + AGENT +
             "\r\n"},
        {"chosen coding", method_t::GET, "http://example.com/",
         [](auto& m) {
             m.compressors({compressor_t::ZSTD});
             m.compression(compressor_t::GZIP);
         },
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + DEFAULTS + "Accept-Encoding: gzip\r\n" + AGENT + "\r\n"},
        {"precise", method_t::GET, "http://example.com/", [](auto& m) { m.precise(true); },
         "GET / HTTP/1.1\r\nHost: example.com:80\r\n" + DEFAULTS + AGENT + "\r\n"},
        {"port that is not the default", method_t::GET, "https://h:8443/a", none,
         "GET /a HTTP/1.1\r\nHost: h:8443\r\n" + DEFAULTS + AGENT + "\r\n"},
        {"no fragment", method_t::GET, "http://h/a?b=1#part", none,
         "GET /a?b=1 HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT + "\r\n"},
        {"version 1.0", method_t::HEAD, "http://h/", none, "HEAD / HTTP/1.0\r\nHost: h\r\n" + DEFAULTS + AGENT + "\r\n",
         1.0},
        {"smart case and caller connection", method_t::GET, "http://h/",
         [](auto& m) {
             m.header("content-md5", "x");
             m.header("connection", "close");
             m.header("X-REQUEST-ID", "7");
         },
         "GET / HTTP/1.1\r\nContent-Md5: x\r\nX-Request-Id: 7\r\nHost: h\r\nAccept: " + accept() +
             "\r\nConnection: close\r\nAccept-Language: *\r\n" + AGENT + "\r\n"},
        {"TE", method_t::GET, "http://h/", [](auto& m) { m.header("te", "Trailers"); },
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: " + accept() +
             "\r\nConnection: TE, keep-alive\r\nAccept-Language: *\r\n" + AGENT + "TE: trailers\r\n\r\n"},
        {"caller host, accept and agent", method_t::GET, "http://h/",
         [](auto& m) {
             m.header("Host", "other");
             m.header("accept", "*/*");
             m.header("User-Agent", "mine");
         },
         "GET / HTTP/1.1\r\nHost: other\r\nAccept: */*\r\nUser-Agent: mine\r\nConnection: keep-alive\r\n"
         "Accept-Language: *\r\n\r\n"},
        {"blacklisted agent", method_t::GET, "http://h/",
         [](auto& m) {
             m.header("user-agent", "mine");
             m.blacklist("USER-agent");
         },
         "GET / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + "\r\n"},
        {"plain POST", method_t::POST, "http://h/form", [](auto& m) { m.body("hello", 5); },
         "POST /form HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT + "Date: *\r\nContent-Length: 5\r\n\r\n"},
        {"gzip POST", method_t::POST, "http://h/form",
         [](auto& m) {
             m.body("hello", 5);
             m.compression(compressor_t::GZIP);
         },
         "POST /form HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + "Accept-Encoding: gzip\r\n" + AGENT +
             "Date: *\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"gzip POST in HTTP/1.0", method_t::POST, "http://h/form",
         [](auto& m) {
             m.body("hello", 5);
             m.compression(compressor_t::GZIP);
         },
         "POST /form HTTP/1.0\r\nHost: h\r\n" + DEFAULTS + "Accept-Encoding: gzip\r\n" + AGENT +
             "Date: *\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n",
         1.0},
        {"gzip POST without Transfer-Encoding", method_t::PUT, "http://h/form",
         [](auto& m) {
             m.body("hello", 5);
             m.compression(compressor_t::GZIP);
             m.blacklist("Transfer-Encoding");
         },
         "PUT /form HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + "Accept-Encoding: gzip\r\n" + AGENT +
             "Date: *\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n"},
        {"POST to stream, announced", method_t::PATCH, "http://h/",
         [](auto& m) {
             m.compression(compressor_t::BR);
             m.header("Transfer-Encoding", "chunked");
         },
         "PATCH / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + "Accept-Encoding: br\r\n" + AGENT +
             "Date: *\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"empty POST with a length", method_t::POST, "http://h/", [](auto& m) { m.header("Content-Length", "0"); },
         "POST / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT + "Date: *\r\nContent-Length: 0\r\n\r\n"},
        {"GET drops its body", method_t::GET, "http://h/", [](auto& m) { m.body("hello", 5); },
         "GET / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT + "\r\n"},
        {"CONNECT", method_t::CONNECT, "http://example.com:443/", [](auto& m) { m.compressors({compressor_t::GZIP}); },
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: keep-alive\r\n" + AGENT + "\r\n"},
        {"Basic credentials", method_t::GET, "http://h/",
         [](auto& m) {
             m.user("Aladdin", "open sesame");
             m.authType(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
         },
         "GET / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT +
             "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        {"through a proxy", method_t::GET, "http://h/",
         [](auto& m) {
             m.identity(Http::identity_t::PROXY);
             m.user("u", "p");
             m.authType(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
         },
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: " + accept() +
             "\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\nAccept-Language: *\r\n" + AGENT +
             "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        {"encrypted GET announces the cipher", method_t::GET, "http://h/", [](auto& m) { m.encryption(true); },
         "GET / HTTP/1.1\r\nHost: h\r\n" + DEFAULTS + AGENT + "X-QEL-Encryption: 128\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qel::client::Http module(&fmk, &log);
        row.setup(module);
        const Web::Request record = request(row.method, row.url, row.version);
        const std::string built = head(module, record);
        EXPECT_EQ(built, row.head);
        EXPECT_EQ(module.request(), record);
        if (row.method != method_t::POST && row.method != method_t::PUT && row.method != method_t::PATCH) {
            EXPECT_TRUE(drain(module).empty());
        }

        // The parser reads the head back: same start line, same headers.
        Web reader(&fmk, &log);
        reader.hid(Web::hid_t::SERVER);
        const std::string raw = text(module.process(Http::process_t::REQUEST, record));
        EXPECT_EQ(reader.parse(raw.data(), raw.size()), raw.size());
        EXPECT_EQ(reader.fault(), 0u);
        EXPECT_EQ(reader.request().method, row.method);
        EXPECT_EQ(reader.request().version, row.version);
        size_t lines = 0;
        for (size_t at = raw.find("\r\n"); at + 2 < raw.size(); at = raw.find("\r\n", at + 2)) ++lines;
        EXPECT_EQ(reader.headers().size(), lines - 1) << raw;
    }
}

TEST_F(RequestHeads, UserAgentBecomesTheIdentificationOnce) {
    client.ident("", "Sample", "");
    head(client, request(method_t::GET, "http://h/"));
    EXPECT_EQ(client.ident(Http::process_t::REQUEST), "Sample (Linux; QEL/4.4.3)");
    client.ident("", "Other", "");
    EXPECT_NE(head(client, request(method_t::GET, "http://h/")).find("User-Agent: Sample (Linux; QEL/4.4.3)\r\n"),
              std::string::npos);
    client.userAgent("");
    client.userAgent("own/1");
    EXPECT_NE(head(client, request(method_t::GET, "http://h/")).find("User-Agent: own/1\r\n"), std::string::npos);
}

TEST_F(RequestHeads, SidesOtherThanTheClientWriteTheCallerHeadersOnly) {
    server.header("x-a", "1");
    server.header("host", "h");
    EXPECT_EQ(head(server, request(method_t::GET, "http://h/p")), "GET /p HTTP/1.1\r\nX-A: 1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(head(server, request(method_t::CONNECT, "http://h:443/")), "CONNECT h:443 HTTP/1.1\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(head(client, request(method_t::NONE, "http://h/")), "");
    EXPECT_EQ(head(client, Web::Request(method_t::GET)), "");
}

TEST_F(RequestHeads, InjectionIsRefused) {
    const struct {
        const char* name;
        std::function<void(qel::client::Http&)> setup;
        std::string warning;
    } rows[] = {
        {"CR LF in a value", [](auto& m) { m.header("X-A", "1\r\nX-B: 2"); }, "Header [X-A] cannot be sent"},
        {"NUL in a value", [](auto& m) { m.header("X-A", std::string("1\0", 2)); }, "Header [X-A] cannot be sent"},
        {"blank in a name", [](auto& m) { m.header("X A", "1"); }, "Header [X?A] cannot be sent"},
        {"colon in a name", [](auto& m) { m.header("X:A", "1"); }, "Header [X:a] cannot be sent"},
        {"line feed in the agent", [](auto& m) { m.userAgent("a\nb"); }, "Header [User-Agent] cannot be sent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qel::client::Http module(&fmk, &log);
        module.events().on(Http::ERROR, [this](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                               const std::string& message) { errors.push_back(message); });
        log.clear();
        errors.clear();
        row.setup(module);
        EXPECT_TRUE(module.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/")).empty());
        EXPECT_NE(logged().find(row.warning), std::string::npos) << logged();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(logged().find("X-B"), std::string::npos);
        EXPECT_TRUE(module.process2(Http::process_t::REQUEST, request(method_t::GET, "http://h/")).empty());
    }
    server.header("X-A", "1\r\n");
    EXPECT_TRUE(server.process(Http::process_t::RESPONSE, Web::Response(200u, "OK")).empty());
    ServerModule other(&fmk, &log);
    EXPECT_TRUE(other.process(Http::process_t::RESPONSE, Web::Response(200u, "O\r\nK")).empty());
    EXPECT_TRUE(other.reject(Web::Response(500u, "bad\n")).empty());
}

class ResponseHeads : public ModuleTest {};

const std::string SERVER_DEFAULTS = "Server: ORVEL-WEB\r\nConnection: keep-alive\r\nX-Powered-By: QEL/4.4.3\r\n";

TEST_F(ResponseHeads, Table) {
    const struct {
        const char* name;
        uint32_t code;
        std::function<void(ServerModule&)> setup;
        std::string head;
        std::string payload; // what payload() then sends
    } rows[] = {
        {"200", 200, [](auto& m) { m.body("hello", 5); },
         "HTTP/1.1 200 OK\r\n" + SERVER_DEFAULTS + "Content-Type: text/html\r\nDate: *\r\nContent-Length: 5\r\n\r\n",
         "hello"},
        {"204", 204, [](auto& m) { m.body("hello", 5); }, "HTTP/1.1 204 No Content\r\n" + SERVER_DEFAULTS + "\r\n", ""},
        {"304", 304, [](auto& m) { m.body("hello", 5); }, "HTTP/1.1 304 Not Modified\r\n" + SERVER_DEFAULTS + "\r\n",
         ""},
        {"308 keeps its body", 308,
         [](auto& m) {
             m.header("Location", "/new");
             m.body("moved", 5);
         },
         "HTTP/1.1 308 Permanent Redirect\r\nLocation: /new\r\n" + SERVER_DEFAULTS +
             "Content-Type: text/html\r\nDate: *\r\nContent-Length: 5\r\n\r\n",
         "moved"},
        {"answer to HEAD", 200,
         [](auto& m) {
             m.parser().request(Web::Request(method_t::HEAD));
             m.body("hello", 5);
         },
         "HTTP/1.1 200 OK\r\n" + SERVER_DEFAULTS + "\r\n", ""},
        {"caller headers", 200,
         [](auto& m) {
             m.header("server", "mine");
             m.header("Content-Type", "text/plain");
             m.header("Content-Length", "99");
             m.header("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
             m.body("abc", 3);
         },
         "HTTP/1.1 200 OK\r\nServer: mine\r\nContent-Type: text/plain\r\nDate: *\r\nConnection: keep-alive\r\n"
         "X-Powered-By: QEL/4.4.3\r\nContent-Length: 3\r\n\r\n",
         "abc"},
        {"gzip body", 200,
         [](auto& m) {
             m.compression(compressor_t::GZIP);
             m.body("hello", 5);
         },
         "HTTP/1.1 200 OK\r\n" + SERVER_DEFAULTS +
             "Content-Type: text/html\r\nDate: *\r\nContent-Encoding: gzip\r\n"
             "Transfer-Encoding: chunked\r\n\r\n",
         ""},
        {"empty body to stream", 200, [](auto& m) { m.header("Transfer-Encoding", "chunked"); },
         "HTTP/1.1 200 OK\r\n" + SERVER_DEFAULTS + "Content-Type: text/html\r\nDate: *\r\n\r\n", ""},
        {"empty coded body to stream", 200,
         [](auto& m) {
             m.compression(compressor_t::BR);
             m.header("Transfer-Encoding", "chunked");
         },
         "HTTP/1.1 200 OK\r\n" + SERVER_DEFAULTS +
             "Content-Type: text/html\r\nDate: *\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServerModule module(&fmk, &log);
        row.setup(module);
        Web::Response record(row.code);
        EXPECT_EQ(head(module, record), row.head);
        if (!row.payload.empty()) {
            EXPECT_EQ(drain(module), row.payload);
        } else if (row.code == 204 || row.code == 304) {
            EXPECT_TRUE(drain(module).empty());
        }

        Web reader(&fmk, &log);
        reader.hid(Web::hid_t::CLIENT);
        const std::string raw = text(module.process(Http::process_t::RESPONSE, record));
        reader.parse(raw.data(), raw.size());
        EXPECT_EQ(reader.fault(), 0u);
        EXPECT_EQ(reader.response().code, row.code);
        EXPECT_EQ(reader.response().message, module.message(row.code));
    }
}

TEST_F(ResponseHeads, ChallengesReasonsAndSides) {
    server.serverAuthorization().type(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
    EXPECT_NE(head(server, Web::Response(401u)).find("WWW-Authenticate: Basic realm=\"Please login for access\""),
              std::string::npos);
    EXPECT_NE(head(server, Web::Response(407u)).find("Proxy-Authenticate: Basic realm="), std::string::npos);
    EXPECT_EQ(server.response().message, "Proxy Authentication Required");
    EXPECT_EQ(head(server, Web::Response(499u)), "");

    client.header("X-A", "1");
    EXPECT_EQ(head(client, Web::Response(200u, "Fine")), "HTTP/1.1 200 Fine\r\nX-A: 1\r\n\r\n");

    ServerModule te(&fmk, &log);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nTE: trailers, gzip\r\nConnection: TE\r\n\r\n";
    te.compressors({compressor_t::GZIP});
    te.parse(request.data(), request.size());
    te.clear(Http::suite_t::HEADER);
    te.body("hello", 5);
    EXPECT_NE(head(te, Web::Response(200u)).find("Transfer-Encoding: gzip, chunked\r\n"), std::string::npos);
}

TEST_F(ResponseHeads, RejectPages) {
    const std::string page500 = "<html>\n<head>\n<title>500 Internal Server Error</title>\n</head>\n<body>\n"
                                "<h2>500 Internal Server Error</h2>\n</body>\n</html>\n";
    EXPECT_EQ(undated(text(server.reject(Web::Response(500u)))),
              "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Server: ORVEL-WEB\r\nX-Powered-By: QEL/4.4.3\r\nDate: *\r\nContent-Length: " +
                  std::to_string(page500.size()) + "\r\n\r\n");
    EXPECT_EQ(drain(server), page500);

    ServerModule proxying(&fmk, &log);
    proxying.identity(Http::identity_t::PROXY);
    const std::string head407 = undated(text(proxying.reject(Web::Response(407u))));
    EXPECT_NE(head407.find("Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(undated(text(ServerModule(&fmk, &log).reject(Web::Response(999u)))), "");
}

TEST_F(RequestHeads, ProxyConnect) {
    client.identity(Http::identity_t::PROXY);
    EXPECT_TRUE(client.proxy(request(method_t::GET, "http://h:443/")).empty());
    qel::URI::URL portless = uri.parse("http://h/");
    portless.port = 0;
    EXPECT_TRUE(client.proxy(Web::Request(method_t::CONNECT, portless)).empty());
    EXPECT_TRUE(client.empty(Http::suite_t::BLACKLIST));
    client.user("u", "p");
    client.authType(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
    EXPECT_EQ(text(client.proxy(request(method_t::CONNECT, "http://example.com:443/"))),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: keep-alive\r\n"
              "Proxy-Connection: keep-alive\r\n" +
                  AGENT + "Proxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_TRUE(client.is(Http::suite_t::BLACKLIST, "accept-encoding"));
    EXPECT_EQ(client.clientAuthorization().digest().uri, "example.com:443");
    EXPECT_EQ(client.auth(Http::process_t::REQUEST, request(method_t::CONNECT, "http://example.com:443/")),
              "Basic dTpw");
}

} // namespace
