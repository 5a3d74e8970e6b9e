#pragma once
// What the engine tests share: an engine with a logger that records its lines, and bounded
// drivers for handshakes, reads and writes over non-blocking sockets.
#include "net/engine.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <poll.h>

namespace ezo::test {

using Engine = qel::Engine;
using type_t = Engine::type_t;
using proto_t = Engine::proto_t;
using mode_t = Engine::mode_t;
using status_t = Engine::Address::status_t;
using flag_t = qel::Log::flag_t;
using namespace std::chrono_literals;

inline constexpr int32_t V4 = qel::platform::FAMILY_IPV4;
inline constexpr int32_t V6 = qel::platform::FAMILY_IPV6;
inline constexpr int32_t STREAM = qel::platform::SOCKET_STREAM;
inline constexpr int32_t DGRAM = qel::platform::SOCKET_DATAGRAM;
inline constexpr int32_t TCP = qel::platform::PROTOCOL_TCP;
inline constexpr int32_t UDP = qel::platform::PROTOCOL_UDP;

class EngineTest : public testing::Test {
protected:
    EngineTest() : log(&fmk), engine(&fmk, &log) {}

    // Whether a line of that flag holds the text.
    bool logged(flag_t flag, const std::string& text) { return log.holds(text, flag); }
    void forget() { log.clear(); }
    std::string transcript() {
        std::string all;
        for (const auto& [flag, text] : log.lines()) all += std::to_string(static_cast<int>(flag)) + " " + text + "\n";
        return all;
    }

    // A client endpoint on 127.0.0.1 (or ::1) towards the port, not yet connected.
    void client(Engine::Address& address, uint32_t port, int32_t type = STREAM, const std::string& ip = "127.0.0.1") {
        address.sonet(type, type == STREAM ? TCP : UDP);
        address.network = {ip};
        address.init(ip, port, ip.find(':') != std::string::npos ? V6 : V4, type_t::CLIENT, false);
        ASSERT_NE(address.fd, -1) << transcript();
    }
    // A listening endpoint on 127.0.0.1 with a port the kernel chose.
    void listener(Engine::Address& address, int32_t type = STREAM) {
        address.sonet(type, type == STREAM ? TCP : UDP);
        address.network = {"127.0.0.1"};
        address.init("127.0.0.1", 0, V4, type_t::SERVER, false);
        ASSERT_NE(address.fd, -1) << transcript();
        ASSERT_TRUE(address.list());
    }

    qel::Framework fmk;
    RecordingLog log;
    Engine engine;
};

// Waits for the socket to turn readable (or writable) within the limit; false when it did not.
inline bool ready(int fd, short events, std::chrono::milliseconds limit) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// Drives a handshake to its end within the limit: 1 done, 0 failed or out of time. A DTLS
// timer that expires is handed to retransmit, as the event loop does.
inline int drive(Engine::Context& context, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int step = context.negotiate();
        if (step >= 0) return step;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const uint32_t timer = context.retransmission();
        if (timer != 0) wait = std::min(wait, std::chrono::milliseconds(timer));
        if (!ready(context.address()->fd, step == -2 ? POLLOUT : POLLIN, wait) && timer != 0 && !context.retransmit())
            return 0;
    }
    return 0;
}

// Reads until `until` appears, the connection ends or the time runs out; what arrived.
inline std::string receive(Engine::Context& context, const std::string& until, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buffer[16384];
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        const int64_t count = context.read(buffer, sizeof(buffer));
        if (count == 0) break;
        if (count > 0)
            got.append(buffer, static_cast<size_t>(count));
        else
            ready(context.address()->fd, POLLIN, 50ms);
    }
    return got;
}

// Writes all of the text; false when the connection ended first or the time ran out.
inline bool send(Engine::Context& context, const std::string& text, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < text.size() && std::chrono::steady_clock::now() < end) {
        const int64_t count = context.write(text.data() + done, text.size() - done);
        if (count == 0) return false;
        if (count > 0)
            done += static_cast<size_t>(count);
        else
            ready(context.address()->fd, POLLOUT, 50ms);
    }
    return done == text.size();
}

} // namespace ezo::test
