// The client base's settings and its TLS question, on a client without a core.
#include "support/log.hpp"

#include "client/http1.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>

namespace {

using flag_t = qel::client::Web::flag_t;

// Opens the base's protected state to the test.
class Probe : public qel::client::Http1 {
public:
    using Http1::Http1;
    using Web::enableSSLEvent;
    // What the settings record holds.
    const uint8_t& attemptLimit = config().attempts;
    // These references bind once, when the probe is built, and later reads through them see what
    // attempts() and mode() have changed in the record since then.
    const bool& stopCore = config().stopCore;
    const bool& tlsDisabled = config().tlsDisabled;
};

class WebBase : public testing::Test {
protected:
    // Declared before the URI parser and the client, which take pointers to both; members are
    // destroyed in reverse order, so the pointers outlive their users.
    qel::Framework fmk;
    ezo::test::RecordingLog log;
    qel::URI uri{&fmk, &log};
    Probe client{&fmk, &log};
};

TEST_F(WebBase, EncryptionFollowsTheScheme) {
    const struct {
        const char* url;
        bool notTls;
        bool encrypted;
    } cases[] = {
        {"https://a.test/", false, true},
        {"HTTPS://a.test/", false, true},
        {"wss://a.test/", false, true},
        {"http://a.test/", false, false},
        {"", false, false},
        {"https://a.test/", true, false},
    };
    for (const auto& c : cases) {
        // One client serves all the cases, so each sets its flags anew: the same https address
        // gives true with an empty set and false with NOT_TLS.
        client.mode(c.notTls ? std::set<flag_t>{flag_t::NOT_TLS} : std::set<flag_t>{});
        EXPECT_EQ(client.enableSSLEvent(uri.parse(c.url), 1, 1), c.encrypted) << c.url << " NOT_TLS " << c.notTls;
    }
}

TEST_F(WebBase, WithoutACoreSettingsWaitForTheNextConnection) {
    client.start();
    EXPECT_TRUE(client.isStarted());
    client.stop();
    EXPECT_FALSE(client.isStarted());
    EXPECT_EQ(client.proto(), qel::Engine::proto_t::NONE);
    EXPECT_FALSE(client.cork(qel::Engine::mode_t::ENABLED));
    client.waitTimeDetect(15, 15, 10);
    const auto& timeouts = client.connection().timeouts;
    EXPECT_EQ(timeouts.read, 15u);
    EXPECT_EQ(timeouts.write, 15u);
    EXPECT_EQ(timeouts.connect, 10u);
    // Zero does not mean no attempts: it brings back ATTEMPT_LIMIT, while 3 is taken as given.
    client.attempts(0);
    EXPECT_EQ(client.attemptLimit, qel::client::Web::ATTEMPT_LIMIT);
    client.attempts(3);
    EXPECT_EQ(client.attemptLimit, 3u);
    client.mode({flag_t::NOT_STOP});
    EXPECT_FALSE(client.stopCore);
    // mode() replaces the whole set, so an empty one drops NOT_STOP and stopCore turns true again.
    client.mode({});
    EXPECT_TRUE(client.stopCore);
    EXPECT_FALSE(client.tlsDisabled);
}

} // namespace
