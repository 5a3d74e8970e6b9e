// Large request bodies over HTTP/2 against nghttpd --echo-upload on 127.0.0.1: far more than
// the connection's send queue holds, under the server's default windows and under 2^24 ones,
// each echoed back whole.
#include "client/client_fixture.hpp"
#include "support/tls_peers.hpp"

#include "client/http2.hpp"
#include "client/qel.hpp"

#include <cstring>
#include <random>

namespace {

using namespace ezo::test;
using Http2 = qel::client::Http2;
using proto_t = qel::Engine::proto_t;
using mode_t = Web::mode_t;

constexpr size_t MB = 1'000'000;

std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint32_t word = random();
        std::memcpy(&bytes[at], &word, 4);
    }
    return bytes;
}

struct Upload {
    method_t method;
    size_t size;
    bool wide; // the server's windows 2^24 - 1 (-w 24 -W 24), else its defaults
};

class H2Upload : public testing::TestWithParam<Upload> {};

TEST_P(H2Upload, ArrivesWhole) {
    const Upload& upload = GetParam();
    TempDir dir("h2-upload");
    TestCA ca(dir);
    std::vector<std::string> extra{"--echo-upload"};
    if (upload.wide) extra.insert(extra.end(), {"-w", "24", "-W", "24"});
    Nghttpd server(dir, ca.loopback, extra);
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string body = noise(upload.size, static_cast<uint32_t>(upload.size));

    ClientRun<Http2> run;
    run.core.proto(proto_t::HTTP2);
    qel::Node::SSL tls;
    tls.ca = ca.file();
    run.core.ssl(tls);
    run.requests.push_back(run.request(upload.method, origin + "/", body));
    run.go(origin);
    ASSERT_EQ(run.completes.size(), 1u) << run.log.texts().size();
    EXPECT_EQ(run.completes[0].code, 200u);
    EXPECT_EQ(run.completes[0].body.size(), body.size());
    EXPECT_TRUE(run.completes[0].body == body) << "the echo differs";
}

TEST(H2Send2, TheFacadesRawFormsReachNghttpd) {
    TempDir dir("h2-send2");
    TestCA ca(dir);
    Nghttpd server(dir, ca.loopback, {"--echo-upload"});
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    qel::Framework fmk;
    RecordingLog log;
    qel::client::Core core(&fmk, &log);
    core.proto(proto_t::HTTP2);
    qel::Node::SSL tls;
    tls.ca = ca.file();
    core.ssl(tls);
    qel::client::QEL facade(&core, &fmk, &log);
    facade.mode({flag_t::NOT_INFO});
    facade.waitTimeDetect(5, 5, 5);
    const std::string body = noise(200'000, 5);
    int32_t stream = -1;
    bool sent = false;
    std::vector<std::pair<int32_t, mode_t>> closed;
    qel::Callback registry(&log);
    registry.on(Web::ACTIVE, [&](mode_t mode) {
        if (mode != mode_t::CONNECT) return facade.stop();
        stream =
            facade.send2(-1, {{":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", "/"}},
                         qel::Http2::flag_t::NONE);
        sent = facade.send2(stream, body.data(), body.size(), qel::Http2::flag_t::END_STREAM);
    });
    registry.on(Web::STREAM, [&](int32_t sid, uint64_t, mode_t mode) {
        closed.emplace_back(sid, mode);
        if (mode == mode_t::CLOSE) facade.stop();
    });
    facade.callback(registry);
    facade.init("https://" + authority + "/", {});
    const Watchdog dog(std::chrono::seconds(40), "a facade's raw HTTP/2 stream");
    facade.start();
    EXPECT_EQ(stream, 1);
    EXPECT_TRUE(sent);
    // The stream closes without an error only once nghttpd has answered it and ended it.
    EXPECT_EQ(closed, (std::vector<std::pair<int32_t, mode_t>>{{1, mode_t::CLOSE}}))
        << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(facade.send2(-1, qel::Http2::fields_t{}, qel::Http2::flag_t::NONE) >= 0);
}

// method, size, wide windows
INSTANTIATE_TEST_SUITE_P(Bodies, H2Upload,
                         testing::Values(Upload{method_t::PUT, 20 * MB, false}, Upload{method_t::POST, 20 * MB, false},
                                         Upload{method_t::PUT, 20 * MB, true}, Upload{method_t::POST, 20 * MB, true},
                                         Upload{method_t::PUT, 100 * MB, false},
                                         Upload{method_t::POST, 100 * MB, false}, Upload{method_t::PUT, 100 * MB, true},
                                         Upload{method_t::POST, 100 * MB, true}));

} // namespace
