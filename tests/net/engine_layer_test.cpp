// The TLS session on memory BIOs without a peer: what it sends first, what it refuses to hold,
// and a peer that does not speak TLS. The sessions with peers are in the proxy tests.
#include "engine_fixture.hpp"

#include <string>
#include <vector>

namespace ezo::test {
namespace {

using Layer = qel::Engine::Layer;

TEST_F(EngineTest, LayerBeforeOpenDoesNothing) {
    Layer layer(&fmk, &log);
    char byte = 0;
    EXPECT_FALSE(layer.feed("x", 1));
    EXPECT_EQ(layer.read(&byte, 1), 0);
    EXPECT_EQ(layer.write("x", 1), 0);
    EXPECT_EQ(layer.negotiate(), 0);
    std::vector<char> out;
    EXPECT_EQ(layer.take(out), 0u);
    EXPECT_FALSE(layer.waiting());
}

TEST_F(EngineTest, LayerSendsItsHelloAndFailsOnWhatIsNotTls) {
    Layer layer(&fmk, &log);
    ASSERT_TRUE(layer.open(engine, proto_t::HTTP1_1, "target.test"));
    EXPECT_EQ(layer.negotiate(), -1) << "nothing came back yet";
    ASSERT_TRUE(layer.waiting());
    std::vector<char> hello;
    ASSERT_GT(layer.take(hello), 5u);
    EXPECT_EQ(hello[0], 0x16) << "a handshake record";
    const std::string sent(hello.begin(), hello.end());
    EXPECT_NE(sent.find("target.test"), std::string::npos) << "the name in SNI";
    EXPECT_NE(sent.find("\x08http/1.1"), std::string::npos) << "HTTP/1.1 offered";
    EXPECT_EQ(sent.find("\x06http/1"), std::string::npos) << "and nothing else";
    EXPECT_EQ(sent.find("\x02h2"), std::string::npos);
    EXPECT_FALSE(layer.waiting());
    const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    ASSERT_TRUE(layer.feed(answer.data(), answer.size()));
    EXPECT_EQ(layer.negotiate(), 0);
}

TEST_F(EngineTest, LayerRefusesToHoldMoreThanItsBound) {
    Layer layer(&fmk, &log);
    ASSERT_TRUE(layer.open(engine, proto_t::HTTP1_1, "target.test"));
    const std::string block(Layer::MAX_HELD / 4, 'x');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(layer.feed(block.data(), block.size())) << i;
    EXPECT_FALSE(layer.feed("x", 1));
    EXPECT_TRUE(logged(flag_t::CRITICAL, "Nested TLS input exceeds"));
}

} // namespace
} // namespace ezo::test
