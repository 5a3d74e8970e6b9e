#pragma once
// What the client tests share: a client of a given kind on its own core, a table of notices in
// the order the client raised them, and a bounded run of the core's loop that sends the
// queued requests on each "active" CONNECT and stops after the expected "complete"s.
//
//     ezo::test::ClientRun<qel::client::Http1> run;
//     run.requests.push_back(run.request(qel::Web::method_t::GET, peer.url("/a")));
//     run.go(peer.url());                       // returns once the exchange is over
//     EXPECT_EQ(run.completes.size(), 1u);
#include "support/log.hpp"
#include "support/peers.hpp"

#include "client/http1.hpp"
#include "core/transport/client_core.hpp"
#include "net/uri.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ezo::test {

using Web = qel::client::Web;
using flag_t = Web::flag_t;
using mode_t = Web::mode_t;
using method_t = qel::Web::method_t;
using status_t = qel::Http::status_t;

// One delivered response.
struct Delivered {
    uint32_t code = 0;
    std::string body;
    Web::headers_t headers;
};

template <typename Client> class ClientRun {
public:
    // Bounds one run of the loop; the silent peer's tests wait longest (the read timeout).
    static constexpr std::chrono::seconds kRunLimit{40};

    ClientRun() : core(&fmk, &log), client(&core, &fmk, &log), uri(&fmk, &log) {
        client.mode({flag_t::NOT_INFO});
        client.waitTimeDetect(5, 5, 5);
        watch();
    }

    Web::Request request(method_t method, const std::string& url, const std::string& body = "",
                         Web::headers_t headers = {}) {
        Web::Request made(&fmk, &log);
        made.method = method;
        made.url = uri.parse(url);
        made.headers = std::move(headers);
        if (!body.empty()) made.entity.push(body.data(), body.size());
        return made;
    }

    // A GET that asks for a WebSocket at the URL.
    Web::Request upgrade(const std::string& url) {
        Web::Request made = request(method_t::GET, url);
        made.agent = Web::agent_t::WEBSOCKET;
        return made;
    }

    // Sends `requests` on every connect and runs until `expected` responses were delivered
    // or the connection is gone for good.
    void go(const std::string& origin, size_t expected = 1) {
        wanted = expected;
        client.init(origin, {});
        const Watchdog dog(kRunLimit, "a client run");
        client.start();
    }

    // Notices with their first interesting argument, e.g. "answer GOOD", "end SEND".
    std::vector<std::string> notices;
    std::vector<Delivered> completes;
    std::vector<std::string> errors;
    std::vector<Web::Request> requests;
    std::vector<int32_t> streams; // what each send answered
    bool stopAtEnd = false;       // stop at "end"(RECV) rather than at "complete"

    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core;
    Client client;
    qel::URI uri;

private:
    static const char* word(mode_t mode) {
        switch (mode) {
        case mode_t::OPEN:
            return "OPEN";
        case mode_t::CLOSE:
            return "CLOSE";
        case mode_t::CONNECT:
            return "CONNECT";
        case mode_t::DISCONNECT:
            return "DISCONNECT";
        default:
            return "?";
        }
    }
    static const char* word(status_t status) {
        switch (status) {
        case status_t::GOOD:
            return "GOOD";
        case status_t::RETRY:
            return "RETRY";
        case status_t::FAULT:
            return "FAULT";
        default:
            return "NONE";
        }
    }

    void watch() {
        auto& events = client.events();
        events.on(Web::ACTIVE, [this](mode_t mode) {
            notices.push_back(std::string("active ") + word(mode));
            if (mode != mode_t::CONNECT) {
                client.stop();
                return;
            }
            for (auto& one : requests) streams.push_back(client.send(one));
        });
        events.on(Web::END, [this](int32_t, uint64_t, Web::direct_t direct) {
            notices.push_back(direct == Web::direct_t::SEND ? "end SEND" : "end RECV");
            if (stopAtEnd && direct == Web::direct_t::RECV && completes.size() >= wanted) client.stop();
        });
        events.on(Web::STREAM,
                  [this](int32_t, uint64_t, mode_t mode) { notices.push_back(std::string("stream ") + word(mode)); });
        events.on(Web::RESPONSE, [this](int32_t, uint64_t, uint32_t code, const std::string&) {
            notices.push_back("response " + std::to_string(code));
        });
        events.on(Web::HEADER, [this](int32_t, uint64_t, const std::string&, const std::string&) {
            // One entry for a run of fields.
            if (notices.empty() || notices.back() != "header") notices.push_back("header");
        });
        events.on(Web::HEADERS, [this](int32_t, uint64_t, uint32_t, const std::string&, const Web::headers_t&) {
            notices.push_back("headers");
        });
        events.on(Web::CHUNKS, [this](int32_t, uint64_t, const std::vector<char>&) {
            if (notices.empty() || notices.back() != "chunks") notices.push_back("chunks");
        });
        events.on(Web::ANSWER, [this](int32_t, uint64_t, status_t status) {
            notices.push_back(std::string("answer ") + word(status));
        });
        events.on(Web::RESULT, [this](int32_t, uint64_t) { notices.push_back("result"); });
        events.on(Web::HANDSHAKE, [this](int32_t, uint64_t, Web::agent_t) { notices.push_back("handshake"); });
        events.on(Web::ENTITY, [this](int32_t, uint64_t, uint32_t, const std::string&, const std::vector<char>&) {
            notices.push_back("entity");
        });
        events.on(Web::COMPLETE, [this](int32_t, uint64_t, uint32_t code, const std::string&,
                                        const std::vector<char>& body, const Web::headers_t& headers) {
            notices.push_back("complete");
            completes.push_back({code, std::string(body.begin(), body.end()), headers});
            if (!stopAtEnd && completes.size() >= wanted) client.stop();
        });
        events.on(Web::ERROR, [this](qel::Log::flag_t, qel::http::error_t, const std::string& text) {
            notices.push_back("error");
            errors.push_back(text);
        });
    }

    size_t wanted = 1;
};

// The value of the first header of that name (any case) in a raw request, or "".
inline std::string headerOf(const std::string& request, const std::string& name) {
    std::string lower = request, key = "\r\n" + name + ":";
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    while (from < request.size() && request[from] == ' ') ++from;
    return request.substr(from, request.find("\r\n", from) - from);
}

} // namespace ezo::test
