#pragma once
// TLS peers for network tests, on top of peers.hpp: a test CA made per run with the openssl
// command (a root, leaves for localhost and 127.0.0.1/::1, a wrong name, a self-signed one, an
// expired one, a revoked one with its CRL, and any further host on request), a hashed CA
// directory, and starters for `openssl s_server`, nginx and nghttpd on loopback.
//
//     ezo::test::TempDir dir("tls");
//     ezo::test::TestCA ca(dir);
//     ezo::test::SServer server(dir, ca.localhost, {"-rev"});       // TLS on 127.0.0.1
//     connect to server.port(), trust ca.file(), expect host "localhost"
//
// Every file lives in the test's own directory; every peer binds loopback only.
#include "support/peers.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ezo::test {

// Runs a command to its end within the limit; throws PeerError with its output when it fails.
inline std::string runTool(std::vector<std::string> argv, const TempDir& dir, std::chrono::milliseconds limit = 20s) {
    Peer tool(std::move(argv), dir);
    tool.waitFor([&] { return !tool.running(); }, limit, "finished");
    const int status = tool.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw PeerError("tool failed (status " + std::to_string(status) + "):\n" + tool.output());
    return tool.output();
}

// A root CA with the leaves the TLS tests need, made in `dir` with the openssl command.
class TestCA {
public:
    explicit TestCA(const TempDir& dir) : dir_(dir) {
        dir_.write("ca/index.txt", "");
        dir_.write("ca/serial", "1000\n");
        dir_.write("ca/crlnumber", "1000\n");
        dir_.write("ca/issued/.keep", "");
        dir_.write("ca/ca.cnf", config());
        runTool({"openssl",
                 "req",
                 "-x509",
                 "-config",
                 dir_.file("ca/ca.cnf"),
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:P-256",
                 "-nodes",
                 "-keyout",
                 dir_.file("ca/ca.key"),
                 "-out",
                 file(),
                 "-subj",
                 "/CN=ezo test root",
                 "-days",
                 "30",
                 "-extensions",
                 "root"},
                dir_);
        localhost = issue("localhost", "DNS:localhost");
        loopback = issue("loopback", "IP:127.0.0.1,IP:::1");
        wrongName = issue("wrong", "DNS:wrong.test");
        expired = issue("expired", "DNS:localhost", "20200101000000Z", "20200201000000Z");
        revoked = issue("revoked", "DNS:localhost");
        runTool({"openssl", "ca", "-batch", "-config", dir_.file("ca/ca.cnf"), "-revoke", revoked.cert}, dir_);
        runTool({"openssl", "ca", "-batch", "-config", dir_.file("ca/ca.cnf"), "-gencrl", "-out", crl()}, dir_);
        selfSigned = {dir_.file("self.pem"), dir_.file("self.key")};
        runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 selfSigned.key, "-out", selfSigned.cert, "-subj", "/CN=localhost", "-days", "30", "-addext",
                 "subjectAltName=DNS:localhost"},
                dir_);
    }

    // A leaf signed by the root for the subject alternative names (e.g. "DNS:a.test,IP:::1"),
    // valid now, or between the two dates ("YYYYMMDDHHMMSSZ").
    Leaf issue(const std::string& name, const std::string& san, const std::string& from = "",
               const std::string& until = "") const {
        const Leaf leaf{dir_.file(name + ".pem"), dir_.file(name + ".key")};
        const std::string request = dir_.file(name + ".csr");
        runTool({"openssl", "req", "-new", "-config", dir_.file("ca/ca.cnf"), "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", leaf.key, "-out", request, "-subj", "/CN=" + name},
                dir_);
        const std::string extensions =
            dir_.write(name + ".ext", "[ leaf ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
                                      "extendedKeyUsage = serverAuth,clientAuth\nauthorityKeyIdentifier = keyid\n"
                                      "subjectAltName = " +
                                          san + "\n");
        std::vector<std::string> sign{
            "openssl",  "ca",       "-batch",      "-notext", "-config", dir_.file("ca/ca.cnf"),
            "-extfile", extensions, "-extensions", "leaf",    "-in",     request,
            "-out",     leaf.cert};
        if (!from.empty()) sign.insert(sign.end(), {"-startdate", from, "-enddate", until});
        runTool(sign, dir_);
        return leaf;
    }

    // The root certificate (PEM).
    std::string file() const { return dir_.file("ca/ca.pem"); }
    std::string crl() const { return dir_.file("ca/crl.pem"); }
    // A directory holding the root under its subject hash, as OpenSSL looks CA directories up.
    std::string hashedDir() const {
        dir_.write("hashed/root.pem", dir_.read("ca/ca.pem"));
        runTool({"openssl", "rehash", dir_.file("hashed")}, dir_);
        return dir_.file("hashed");
    }

    Leaf localhost;  // DNS:localhost
    Leaf loopback;   // IP:127.0.0.1 and IP:::1, no DNS name
    Leaf wrongName;  // DNS:wrong.test
    Leaf expired;    // DNS:localhost, valid in January 2020 only
    Leaf revoked;    // DNS:localhost, listed in crl()
    Leaf selfSigned; // DNS:localhost, signed by its own key

private:
    std::string config() const {
        const std::string ca = dir_.file("ca");
        return "[ ca ]\ndefault_ca = test_ca\n"
               "[ test_ca ]\ndatabase = " +
               ca + "/index.txt\nnew_certs_dir = " + ca +
               "/issued\n"
               "serial = " +
               ca + "/serial\ncrlnumber = " + ca +
               "/crlnumber\n"
               "certificate = " +
               ca + "/ca.pem\nprivate_key = " + ca +
               "/ca.key\n"
               "default_md = sha256\ndefault_days = 30\ndefault_crl_days = 30\n"
               "policy = any_name\nunique_subject = no\n"
               "[ any_name ]\ncommonName = supplied\n"
               "[ req ]\ndistinguished_name = dn\nprompt = no\n"
               "[ dn ]\nCN = unnamed\n"
               "[ root ]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n";
    }

    const TempDir& dir_;
};

// `openssl s_server` on 127.0.0.1 (or ::1) with a kernel-chosen port read from its "ACCEPT"
// line. Its standard input stays open: DTLS and echo-less modes read what the test writes.
class SServer {
public:
    SServer(const TempDir& dir, const Leaf& leaf, const std::vector<std::string>& extra = {},
            const std::string& host = "127.0.0.1")
        : peer_(command(leaf, extra, host), dir, withInput()) {
        const std::smatch found = peer_.waitOutput("ACCEPT \\[?[0-9a-f.:]+\\]?:([0-9]+)");
        port_ = static_cast<uint16_t>(std::stoi(found[1].str()));
    }

    uint16_t port() const { return port_; }
    Peer& peer() { return peer_; }

private:
    static std::vector<std::string> command(const Leaf& leaf, const std::vector<std::string>& extra,
                                            const std::string& host) {
        std::vector<std::string> argv{"openssl", "s_server", "-accept", (isIPv6(host) ? "[" + host + "]" : host) + ":0",
                                      "-cert",   leaf.cert,  "-key",    leaf.key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    static Peer::Options withInput() {
        Peer::Options options;
        options.keepInput = true;
        return options;
    }

    Peer peer_;
    uint16_t port_ = 0;
};

// nginx in the foreground on 127.0.0.1, configured by the `server` blocks given (each with its
// own listen line; {PORT} stands for the port chosen here). The access log writes
// "$ssl_protocol $ssl_server_name $server_protocol" per request to access.log.
class Nginx {
public:
    // A fixed port (443) only in a network namespace of the test's own.
    Nginx(const TempDir& dir, const std::string& servers, const std::string& http = "", uint16_t port = 0)
        : dir_(dir), port_(port != 0 ? port : freePort()) {
        std::string blocks = servers;
        for (size_t at = blocks.find("{PORT}"); at != std::string::npos; at = blocks.find("{PORT}"))
            blocks.replace(at, 6, std::to_string(port_));
        dir.write("nginx/logs/.keep", "");
        dir.write("nginx/nginx.conf", "pid " + dir.file("nginx/nginx.pid") + ";\nerror_log " +
                                          dir.file("nginx/error.log") +
                                          " info;\n"
                                          "events { worker_connections 1024; }\n"
                                          "http {\n"
                                          "  log_format tls '$ssl_protocol $ssl_server_name $server_protocol';\n"
                                          "  access_log " +
                                          dir.file("nginx/access.log") +
                                          " tls;\n"
                                          "  client_body_temp_path " +
                                          dir.file("nginx/body") +
                                          ";\n"
                                          "  proxy_temp_path " +
                                          dir.file("nginx/proxy") +
                                          ";\n"
                                          "  fastcgi_temp_path " +
                                          dir.file("nginx/fastcgi") +
                                          ";\n"
                                          "  uwsgi_temp_path " +
                                          dir.file("nginx/uwsgi") +
                                          ";\n"
                                          "  scgi_temp_path " +
                                          dir.file("nginx/scgi") + ";\n" + http + blocks + "}\n");
        peer_ = std::make_unique<Peer>(
            std::vector<std::string>{"nginx", "-p", dir.file("nginx"), "-e", dir.file("nginx/error.log"), "-c",
                                     dir.file("nginx/nginx.conf"), "-g", "daemon off; master_process off;"},
            dir);
        peer_->waitAccepting("127.0.0.1", port_);
    }

    uint16_t port() const { return port_; }
    std::string accessLog() const { return dir_.read("nginx/access.log"); }
    Peer& peer() { return *peer_; }

private:
    const TempDir& dir_;
    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// nghttpx on 127.0.0.1 over TLS (h2 or http/1.1, as TLS negotiation picks): by default an
// HTTPS forward proxy in front of an HTTP proxy listening on `backend` (tinyproxy), which makes
// the CONNECT tunnels; as REVERSE a reverse proxy in front of the HTTP/1.1 server on `backend`
// (WebSocket included: extended CONNECT on h2 becomes an upgrade there).
class Nghttpx {
public:
    enum class role_t : uint8_t { NONE = 0, FORWARD = 1, REVERSE = 2 };

    // `extra` adds its switches (the frontend's windows, say).
    Nghttpx(const TempDir& dir, const Leaf& leaf, uint16_t backend, role_t role = role_t::FORWARD,
            const std::vector<std::string>& extra = {})
        : port_(freePort()) {
        const std::string tag = "nghttpx-" + std::to_string(port_);
        const std::string conf = dir.write(tag + ".conf", "");
        std::vector<std::string> argv{"nghttpx"};
        // In front of a server, the Location its answers carry goes to the client as it is.
        if (role == role_t::REVERSE)
            argv.insert(argv.end(), {"--no-via", "--no-location-rewrite"});
        else
            argv.push_back("-s");
        argv.insert(argv.end(),
                    {"--frontend=127.0.0.1," + std::to_string(port_), "--backend=127.0.0.1," + std::to_string(backend),
                     leaf.key, leaf.cert, "--no-ocsp", "--workers=1", "--conf=" + conf,
                     "--pid-file=" + dir.file(tag + ".pid"), "--errorlog-file=" + dir.file(tag + ".error.log")});
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<Peer>(std::move(argv), dir);
        peer_->waitAccepting("127.0.0.1", port_);
    }

    uint16_t port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    Peer& peer() { return *peer_; }

private:
    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// nghttpd (the HTTP/2 server of the nghttp2 tools) over TLS on 127.0.0.1, serving DIR/www;
// `extra` adds its switches (--trailer, -p push, -w/-W window bits, -b padding, --echo-upload).
class Nghttpd {
public:
    Nghttpd(const TempDir& dir, const Leaf& leaf, const std::vector<std::string>& extra = {}) : port_(freePort()) {
        dir.write("www/.keep", "");
        std::vector<std::string> argv{"nghttpd", "--address=127.0.0.1", "-d", dir.file("www")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {std::to_string(port_), leaf.key, leaf.cert});
        peer_ = std::make_unique<Peer>(std::move(argv), dir);
        peer_->waitAccepting("127.0.0.1", port_);
    }

    uint16_t port() const { return port_; }
    Peer& peer() { return *peer_; }

private:
    uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

} // namespace ezo::test
