#pragma once
// A qel::Web with every event written down as a line of text, fed whole or one byte at a time
// the way a connection hands bytes over (what is not consumed is offered again).

#include "http/web.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webtest {

using qel::Web;

inline const char* methodName(Web::method_t method) {
    static const char* names[] = {"NONE", "GET",   "PUT",   "DELETE",  "POST",
                                  "HEAD", "PATCH", "TRACE", "OPTIONS", "CONNECT"};
    const auto index = static_cast<size_t>(method);
    return index < std::size(names) ? names[index] : "?";
}

inline std::string text(std::span<const char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// One parser and what it raised.
class Recorder {
public:
    explicit Recorder(Web::hid_t side) : log(&fmk), events(&log), web(&fmk, &log), uri(&fmk, &log) {
        web.hid(side);
        events.on(Web::REQUEST, [this](uint64_t, Web::method_t method, const qel::URI::URL& url) {
            const std::string target = uri.query(url);
            seen.push_back(std::string("request ") + methodName(method) + " " + (target.empty() ? "/" : target));
        });
        events.on(Web::RESPONSE, [this](uint64_t, uint32_t code, const std::string& reason) {
            seen.push_back("response " + std::to_string(code) + " " + reason);
        });
        events.on(Web::HEADER, [this](uint64_t, const std::string& name, const std::string& value) {
            seen.push_back("header " + name + "=" + value);
        });
        events.on(Web::HEADERS_REQUEST,
                  [this](uint64_t, Web::method_t, const qel::URI::URL&, const Web::headers_t& all) {
                      seen.push_back("headersRequest " + std::to_string(all.size()));
                  });
        events.on(Web::HEADERS_RESPONSE, [this](uint64_t, uint32_t, const std::string&, const Web::headers_t& all) {
            seen.push_back("headersResponse " + std::to_string(all.size()));
        });
        events.on(Web::ENTITY_SERVER,
                  [this](uint64_t, Web::method_t, const qel::URI::URL&, const std::vector<char>& body) {
                      seen.push_back("entityServer " + text(body));
                  });
        events.on(Web::ENTITY_CLIENT,
                  [this](uint64_t, uint32_t code, const std::string&, const std::vector<char>& body) {
                      seen.push_back("entityClient " + std::to_string(code) + " " + text(body));
                  });
        events.on(Web::ERROR, [this](uint64_t, qel::Log::flag_t, qel::http::error_t, const std::string& message) {
            seen.push_back("error " + message);
        });
        web.callback(events);
        // The owner keeps the body, as the message module does.
        web.events().on(Web::BINARY, [this](uint64_t, std::span<const char> piece, const Web*) {
            seen.push_back("binary " + text(piece));
            web.body(piece.data(), piece.size());
        });
    }

    // Feeds everything at once, then again while something is consumed; returns the bytes consumed.
    uint64_t whole(const std::string& bytes) {
        uint64_t total = 0;
        while (total < bytes.size()) {
            const uint64_t taken = web.parse(bytes.data() + total, bytes.size() - total);
            if (taken == 0) break;
            total += taken;
        }
        return total;
    }

    // Hands one more byte at a time with the unconsumed rest; returns the bytes consumed.
    uint64_t bytewise(const std::string& bytes) {
        std::string held;
        uint64_t total = 0;
        for (const char byte : bytes) {
            held.push_back(byte);
            uint64_t taken = 0;
            while (!held.empty() && (taken = web.parse(held.data(), held.size())) > 0) {
                held.erase(0, taken);
                total += taken;
            }
        }
        return total;
    }

    uint64_t feed(const std::string& bytes, bool oneByOne) { return oneByOne ? bytewise(bytes) : whole(bytes); }

    bool wasLogged(const std::string& part) const { return log.holds(part); }

    std::string events_text() const {
        std::string all;
        for (const auto& line : seen) all += line + "\n";
        return all;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::Callback events;
    Web web;
    qel::URI uri;
    std::vector<std::string> seen;
};

} // namespace webtest
