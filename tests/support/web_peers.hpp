#pragma once
// Web servers for the HTTP tests, each on 127.0.0.1 with a kernel-chosen port and everything in
// its own temporary directory: nginx (plain HTTP, static files, gzip, fixed answers) and
// lighttpd (Basic and Digest authentication from a plain user file). exchange() sends raw bytes
// over a loopback socket and returns everything the server answers until it closes.
//
//     ezo::test::Nginx nginx;                               // started and accepting
//     nginx.dir.write("www/page.txt", text);
//     std::string raw = ezo::test::exchange(nginx.port, "GET /page.txt HTTP/1.1\r\n...");

#include "support/peers.hpp"

#include <poll.h>

#include <memory>
#include <string>

namespace ezo::test {

// Sends the request and reads until the server closes; throws when nothing can be sent or
// the answer does not end within the limit.
inline std::string exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit = 10s) {
    sockaddr_storage address;
    socklen_t length;
    fillAddress("127.0.0.1", port, address, length);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PeerError("socket failed");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) throw PeerError("connect failed");
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw PeerError("send failed");
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw PeerError("the answer did not end in time");
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char block[16384];
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0) throw PeerError("recv failed");
        if (n == 0) return answer;
        answer.append(block, static_cast<size_t>(n));
    }
}

// A server process with its directory and port, accepting when constructed.
struct WebPeer {
    TempDir dir;
    uint16_t port = freePort();
    std::unique_ptr<Peer> peer;

    explicit WebPeer(const std::string& tag) : dir(tag) {}
};

// nginx serving DIR/www; `locations` is added inside the server block, `http` inside the http
// block and `top` before everything (load_module lines); "@DIR@" in them names the directory.
struct Nginx : WebPeer {
    explicit Nginx(std::string locations = "", std::string http = "", std::string top = "") : WebPeer("nginx") {
        const std::string d = dir.path();
        for (std::string* text : {&locations, &http, &top})
            for (size_t at = text->find("@DIR@"); at != std::string::npos; at = text->find("@DIR@", at))
                text->replace(at, 5, d);
        dir.write("www/index.html", "<html>index</html>\n");
        dir.write("nginx.conf", top + "pid " + d +
                                    "/nginx.pid;\n"
                                    "error_log " +
                                    d +
                                    "/error.log;\n"
                                    "events { worker_connections 64; }\n"
                                    "http {\n"
                                    "  access_log " +
                                    d +
                                    "/access.log;\n"
                                    "  client_body_temp_path " +
                                    d +
                                    "/body;\n"
                                    "  proxy_temp_path " +
                                    d +
                                    "/proxy;\n"
                                    "  fastcgi_temp_path " +
                                    d +
                                    "/fastcgi;\n"
                                    "  uwsgi_temp_path " +
                                    d +
                                    "/uwsgi;\n"
                                    "  scgi_temp_path " +
                                    d +
                                    "/scgi;\n"
                                    "  types { text/plain txt; text/html html; }\n"
                                    "  default_type application/octet-stream;\n" +
                                    http +
                                    "  server {\n"
                                    "    listen 127.0.0.1:" +
                                    std::to_string(port) +
                                    ";\n"
                                    "    root " +
                                    d + "/www;\n" + locations +
                                    "  }\n"
                                    "}\n");
        peer =
            std::make_unique<Peer>(std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c",
                                                            d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                                   dir);
        peer->waitAccepting("127.0.0.1", port);
    }
};

// lighttpd serving DIR/www with one user, alice, whose password is `password`; `require` is
// the body of auth.require, e.g. "\"/md5/\" => (\"method\" => \"digest\", ...)".
struct Lighttpd : WebPeer {
    Lighttpd(const std::string& require, const std::string& password) : WebPeer("lighttpd") {
        const std::string d = dir.path();
        dir.write("users", "alice:" + password + "\n");
        dir.write("lighttpd.conf", "server.document-root = \"" + d +
                                       "/www\"\n"
                                       "server.bind = \"127.0.0.1\"\n"
                                       "server.port = " +
                                       std::to_string(port) +
                                       "\n"
                                       "server.errorlog = \"" +
                                       d +
                                       "/error.log\"\n"
                                       "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                                       "mimetype.assign = (\".txt\" => \"text/plain\")\n"
                                       "auth.backend = \"plain\"\n"
                                       "auth.backend.plain.userfile = \"" +
                                       d +
                                       "/users\"\n"
                                       "auth.require = (" +
                                       require + ")\n");
        peer = std::make_unique<Peer>(std::vector<std::string>{"lighttpd", "-D", "-f", d + "/lighttpd.conf"}, dir);
        peer->waitAccepting("127.0.0.1", port);
    }
};

} // namespace ezo::test
