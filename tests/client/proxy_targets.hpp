#pragma once
// What the proxy tests share: nginx as the target on 127.0.0.1, one plain and one TLS server
// (the test CA's loopback leaf) answering "hello in clear" and "hello over tls" and logging the
// request line with the Proxy-Authorization it was sent ("-" for none); the proxies are each
// test's own. Started once per test suite.
#include "support/tls_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace ezo::test {

class ProxyTargets : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("proxy-targets");
        ca = std::make_unique<TestCA>(*dir);
        plainPort = freePort();
        const std::string logged = dir->file("auth.log");
        nginx = std::make_unique<Nginx>(*dir,
                                        "  server {\n    listen 127.0.0.1:{PORT} ssl;\n    ssl_certificate " +
                                            ca->loopback.cert + ";\n    ssl_certificate_key " + ca->loopback.key +
                                            ";\n    access_log " + logged +
                                            " auth;\n    location / { return 200 \"hello over tls\\n\"; }\n  }\n"
                                            "  server {\n    listen 127.0.0.1:" +
                                            std::to_string(plainPort) + ";\n    access_log " + logged +
                                            " auth;\n    location / { return 200 \"hello in clear\\n\"; }\n  }\n",
                                        "  log_format auth '$request [$http_proxy_authorization]';\n");
    }
    static void TearDownTestSuite() {
        nginx.reset();
        ca.reset();
        dir.reset();
    }

    static std::string tlsOrigin() { return "https://127.0.0.1:" + std::to_string(nginx->port()); }
    static std::string plainOrigin() { return "http://127.0.0.1:" + std::to_string(plainPort); }
    static std::string tlsTarget() { return tlsOrigin() + "/tls"; }
    static std::string plainTarget() { return plainOrigin() + "/plain"; }
    // nginx writes a request's line after its answer went out, so a client that has the answer
    // may look before the line is there: an awaited line is waited for, at most five seconds.
    static std::string authLog(const std::string& awaited = {}) {
        std::string text = dir->read("auth.log");
        for (int i = 0; i < 250 && !awaited.empty() && text.find(awaited) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = dir->read("auth.log");
        }
        return text;
    }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<TestCA> ca;
    static inline std::unique_ptr<Nginx> nginx;
    static inline uint16_t plainPort = 0;
};

} // namespace ezo::test
