#pragma once
// What the client core tests share: a core with one client scheme, handlers that keep what the
// core reports (and open the scheme when asked), hooks a test sets to drive the exchange, and a
// bounded run of the loop on the test's thread.
#include "core/transport/client_core.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"
#include "support/peers.hpp"

#include "core/loop/callback.hpp"
#include "core/loop/timer.hpp"
#include "sys/framework.hpp"
#include "sys/platform/inet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ezo::test {

using Core = qel::client::Core;
using kind_t = Core::error_t;
using flag_t = qel::Log::flag_t;
using sonet_t = qel::Scheme::sonet_t;
using namespace std::chrono_literals;

// One "error" the core raised.
struct Raised {
    flag_t flag;
    kind_t kind;
    std::string text;
};

class CoreTest : public testing::Test {
protected:
    CoreTest() : log(&fmk), scheme(&fmk, &log), core(&fmk, &log), events(&log), later(&fmk, &log) {
        events.on(Core::OPEN, [this](uint16_t sid) { core.open(sid); });
        events.on(Core::CONNECT, [this](uint64_t bid, uint16_t) {
            note("connect");
            if (onConnect) onConnect(bid);
        });
        events.on(Core::CONNECT_PROXY, [this](uint64_t bid, uint16_t) {
            note("connectProxy");
            if (onProxy) onProxy(bid);
        });
        events.on(Core::DISCONNECT, [this](uint64_t bid, uint16_t sid) {
            note(bid == 0 ? "disconnect 0" : "disconnect");
            EXPECT_EQ(sid, scheme.sid);
            if (onDisconnect)
                onDisconnect(bid);
            else
                core.stop();
        });
        events.on(Core::READ, [this](const char* data, uint64_t size, uint64_t bid, uint16_t) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                received.append(data, size);
                chunks.push_back(size);
            }
            if (onRead) onRead(bid);
        });
        events.on(Core::READ_PROXY, [this](const char* data, uint64_t size, uint64_t bid, uint16_t) {
            proxied.append(data, size);
            if (onProxyRead) onProxyRead(bid);
        });
        events.on(Core::ERROR, [this](flag_t flag, kind_t kind, const std::string& text) {
            std::lock_guard<std::mutex> hold(mutex);
            raised.push_back({flag, kind, text});
        });
        events.on(Core::SSL_EVENT, [this](const qel::URI::URL&, uint64_t, uint16_t) { return tls; });
        core.callback(events);
        core.scheme(&scheme);
    }

    // The scheme's target (or its proxy's), as a resolved address.
    static void aim(qel::URI::URL& url, uint16_t port, const std::string& domain = "",
                    const std::string& ip = "127.0.0.1") {
        url.ip = ip;
        url.domain = domain;
        url.host = domain.empty() ? ip : domain;
        url.port = port;
        url.family = ip.find(':') == std::string::npos ? qel::platform::FAMILY_IPV4 : qel::platform::FAMILY_IPV6;
    }
    void target(uint16_t port, const std::string& domain = "") { aim(scheme.url, port, domain); }

    // Runs the loop until a handler stops it; false when the bound ran out first.
    bool run(std::chrono::milliseconds bound = 20s) {
        return runBounded([this] { core.start(); }, [this] { core.stop(); }, bound);
    }

    void note(const std::string& event) {
        std::lock_guard<std::mutex> hold(mutex);
        seen.push_back(event);
    }
    std::vector<std::string> history() {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
    std::string got() {
        std::lock_guard<std::mutex> hold(mutex);
        return received;
    }
    // Whether an "error" of that flag and kind starts with the text.
    bool raisedWith(flag_t flag, kind_t kind, const std::string& start) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const Raised& r : raised)
            if (r.flag == flag && r.kind == kind && r.text.rfind(start, 0) == 0) return true;
        return false;
    }
    // Bytes that show a lost, doubled or misplaced piece.
    static std::string pattern(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
        return bytes;
    }
    std::string transcript() {
        std::string all;
        for (const auto& [flag, text] : log.lines()) all += std::to_string(static_cast<int>(flag)) + " " + text + "\n";
        return all;
    }

    qel::Framework fmk;
    RecordingLog log;
    qel::client::Scheme scheme; // outlives the core, as a client's scheme does
    Core core;
    qel::Callback events;
    qel::Timer later; // for a test that lets the loop run on a while
    bool tls = false; // the answer to "ssl"
    std::function<void(uint64_t)> onConnect, onProxy, onDisconnect, onRead, onProxyRead;
    std::string proxied;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::string received;
    std::vector<uint64_t> chunks; // the size of each read
    std::vector<Raised> raised;
};

} // namespace ezo::test
