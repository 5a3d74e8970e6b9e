// HTTP/2 header lists: request defaults, pseudo-headers, fields never carried, bodies, responses,
// error lists and the CONNECT lists of a proxy tunnel.

#include "http_fixture.hpp"

using namespace httptest;
using method_t = Web::method_t;
using compressor_t = Http::compressor_t;
using list_t = Http::list_t;

namespace {

class Lists : public ModuleTest {
protected:
    list_t list(Http& module, const Web::Request& record) {
        list_t fields = module.process2(Http::process_t::REQUEST, record);
        for (auto& [name, value] : fields)
            if (name == "date") value = "*";
        return fields;
    }
    list_t list(Http& module, const Web::Response& record) {
        list_t fields = module.process2(Http::process_t::RESPONSE, record);
        for (auto& [name, value] : fields)
            if (name == "date") value = "*";
        return fields;
    }
};

TEST_F(Lists, Requests) {
    const list_t defaults = {{"accept", accept()}, {"accept-language", "*"}, {"user-agent", userAgent()}};
    const auto with = [&defaults](list_t head, list_t tail = {}) {
        head.insert(head.end(), defaults.begin(), defaults.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const list_t pseudo = {{":method", "GET"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/p?q=1"}};
    const struct {
        const char* name;
        method_t method;
        std::string url;
        std::function<void(qel::client::Http&)> setup;
        list_t expected;
    } rows[] = {
        {"defaults", method_t::GET, "http://h/p?q=1#f", [](auto&) {}, with(pseudo)},
        {"fields never carried and smart names", method_t::GET, "http://h/p?q=1",
         [](auto& m) {
             m.header("Host", "other");
             m.header("Connection", "close");
             m.header("X-Custom", "1");
         },
         with({{":method", "GET"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/p?q=1"}, {"x-custom", "1"}})},
        {"caller pseudo-header passes the blacklist", method_t::GET, "http://h/p?q=1",
         [](auto& m) {
             m.header(":protocol", "websocket");
             m.blacklist(":protocol");
         },
         with({{":method", "GET"},
               {":scheme", "http"},
               {":authority", "h"},
               {":path", "/p?q=1"},
               {":protocol", "websocket"}})},
        {"te", method_t::GET, "http://h/p?q=1", [](auto& m) { m.header("TE", "gzip"); },
         with(pseudo, {{"te", "trailers"}})},
        {"precise and preferences",
         method_t::GET,
         "https://h:8443/",
         [](auto& m) {
             m.compressors({compressor_t::BR, compressor_t::GZIP});
         },
         {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "h:8443"},
          {":path", "/"},
          {"accept", accept()},
          {"accept-language", "*"},
          {"accept-encoding", "br, gzip"},
          {"user-agent", userAgent()}}},
        {"plain POST", method_t::POST, "http://h/p?q=1", [](auto& m) { m.body("hello", 5); },
         with({{":method", "POST"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/p?q=1"}}, {{"date", "*"}})},
        {"br POST",
         method_t::POST,
         "http://h/p?q=1",
         [](auto& m) {
             m.body("hello", 5);
             m.compression(compressor_t::BR);
         },
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "h"},
          {":path", "/p?q=1"},
          {"accept", accept()},
          {"accept-language", "*"},
          {"accept-encoding", "br"},
          {"user-agent", userAgent()},
          {"date", "*"},
          {"content-encoding", "br"}}},
        {"plain CONNECT names method and authority only",
         method_t::CONNECT,
         "http://h:443/",
         [](auto&) {},
         {{":method", "CONNECT"}, {":authority", "h:443"}, {"user-agent", userAgent()}}},
        {"extended CONNECT keeps scheme and path",
         method_t::CONNECT,
         "http://h:443/chat",
         [](auto& m) { m.header(":protocol", "websocket"); },
         {{":method", "CONNECT"},
          {":scheme", "https"},
          {":authority", "h:443"},
          {":path", "/chat"},
          {":protocol", "websocket"},
          {"user-agent", userAgent()}}},
        {"the scheme follows a plain WebSocket target",
         method_t::CONNECT,
         "ws://h:80/chat",
         [](auto& m) { m.header(":protocol", "websocket"); },
         {{":method", "CONNECT"},
          {":scheme", "http"},
          {":authority", "h:80"},
          {":path", "/chat"},
          {":protocol", "websocket"},
          {"user-agent", userAgent()}}},
    };
    // Each row's list once more, built in the storage the row before left (longer and shorter
    // lists, other names in each place): nothing of the earlier list may stay in it.
    list_t kept;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qel::client::Http module(&fmk, &log);
        row.setup(module);
        EXPECT_EQ(list(module, request(row.method, row.url)), row.expected);
        qel::client::Http again(&fmk, &log);
        row.setup(again);
        kept = again.process2(Http::process_t::REQUEST, request(row.method, row.url), std::move(kept));
        list_t shown = kept;
        for (auto& [name, value] : shown)
            if (name == "date") value = "*";
        EXPECT_EQ(shown, row.expected);
    }
}

TEST_F(Lists, Responses) {
    server.header("X-Trace", "t");
    server.body("hello", 5);
    EXPECT_EQ(list(server, Web::Response(204u)),
              (list_t{{":status", "204"}, {"x-trace", "t"}, {"server", "ORVEL-WEB"}, {"x-powered-by", "QEL/4.4.3"}}));
    EXPECT_TRUE(server.empty(Http::suite_t::BODY));

    ServerModule ok(&fmk, &log);
    ok.header("Connection", "close");
    ok.body("hello", 5);
    ok.compression(compressor_t::GZIP);
    EXPECT_EQ(list(ok, Web::Response(200u)), (list_t{{":status", "200"},
                                                     {"server", "ORVEL-WEB"},
                                                     {"x-powered-by", "QEL/4.4.3"},
                                                     {"content-type", "text/html"},
                                                     {"date", "*"},
                                                     {"content-encoding", "gzip"}}));
    EXPECT_TRUE(ok.isChunked());

    ServerModule socket(&fmk, &log);
    socket.identity(Http::identity_t::WEBSOCKET);
    EXPECT_EQ(list(socket, Web::Response(101u)),
              (list_t{{":status", "101"}, {"server", "ORVEL-WEB"}, {"x-powered-by", "QEL/4.4.3"}, {"date", "*"}}));
    EXPECT_TRUE(list(socket, Web::Response(599u)).empty());
}

TEST_F(Lists, RejectAndProxy) {
    server.serverAuthorization().type(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
    server.header("X-Dropped", "1");
    const list_t got = [&] {
        list_t fields = server.reject2(Web::Response(407u));
        for (auto& [name, value] : fields)
            if (name == "date") value = "*";
        return fields;
    }();
    EXPECT_EQ(got, (list_t{{":status", "407"},
                           {"content-type", "text/html; charset=utf-8"},
                           {"server", "ORVEL-WEB"},
                           {"x-powered-by", "QEL/4.4.3"},
                           {"proxy-authenticate", "Basic realm=\"Please login for access\", charset=\"UTF-8\""},
                           {"date", "*"}}));
    EXPECT_NE(drain(server).find("<h2>407 Proxy Authentication Required</h2>"), std::string::npos);

    client.identity(Http::identity_t::PROXY);
    EXPECT_TRUE(client.proxy2(request(method_t::GET, "http://h:443/")).empty());
    EXPECT_TRUE(client.empty(Http::suite_t::BLACKLIST));
    client.user("u", "p");
    client.authType(qel::Authorization::type_t::BASIC, qel::Authorization::hash_t::MD5);
    EXPECT_EQ(client.proxy2(request(method_t::CONNECT, "http://proxy.example:3128/")),
              (list_t{{":method", "CONNECT"},
                      {":authority", "proxy.example:3128"},
                      {"user-agent", userAgent()},
                      {"proxy-authorization", "Basic dTpw"}}));
    EXPECT_TRUE(client.is(Http::suite_t::BLACKLIST, "Accept"));
}

} // namespace
