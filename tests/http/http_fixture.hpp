#pragma once
// Message modules for the tests: a client (qel::client::Http) and a server-side module that
// accepts everything, with a logger that records, and helpers to read heads as text.

#include "http/client_http.hpp"
#include "http/http.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace httptest {

using qel::Http;
using qel::Web;

// A server's module: every message is good.
class ServerModule : public Http {
public:
    ServerModule(const qel::Framework* fmk, const qel::Log* log) : Http(fmk, log) {
        parser().hid(Web::hid_t::SERVER);
        identity(identity_t::HTTP);
    }
    status_t status() override { return status_t::GOOD; }
};

inline std::string text(const qel::Buffer& buffer) { return std::string(buffer.data(), buffer.size()); }

// The value of every Date line replaced by "*".
inline std::string undated(const std::string& head) {
    static const std::regex date("(Date|date): [^\r\n]*");
    return std::regex_replace(head, date, "$1: *");
}

class ModuleTest : public ::testing::Test {
protected:
    ModuleTest() : log(&fmk), uri(&fmk, &log), client(&fmk, &log), server(&fmk, &log) {
        for (Http* module : {static_cast<Http*>(&client), static_cast<Http*>(&server)}) {
            module->events().on(Http::ERROR, [this](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                                    const std::string& message) { errors.push_back(message); });
        }
    }

    // Every line logged, each ended by a newline.
    std::string logged() const { return log.joined(); }

    Web::Request request(Web::method_t method, const std::string& url, double version = 1.1) const {
        return Web::Request(version, method, uri.parse(url));
    }
    std::string head(Http& module, const Web::Request& record) {
        return undated(text(module.process(Http::process_t::REQUEST, record)));
    }
    std::string head(Http& module, const Web::Response& record) {
        return undated(text(module.process(Http::process_t::RESPONSE, record)));
    }
    // Every piece payload() gives, joined.
    static std::string drain(const Http& module) {
        std::string all;
        for (auto piece = module.payload(); !piece.empty(); piece = module.payload()) all += text(piece);
        return all;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::URI uri;
    qel::client::Http client;
    ServerModule server;
    std::vector<std::string> errors;
};

inline const std::string& userAgent() {
    static const std::string text = "ORVEL-WEB (Linux; QEL/4.4.3)";
    return text;
}

inline const std::string& accept() {
    static const std::string text =
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
        "application/signed-exchange;v=b3;q=0.9";
    return text;
}

} // namespace httptest
