// The TLS session on memory BIOs without a peer: what it sends first, what it refuses to hold,
// and a peer that does not speak TLS; and with a server session in the test, a large write.
// The sessions with peers are in the proxy tests.
#include "engine_fixture.hpp"

#include "support/tls_peers.hpp"

#include <openssl/ssl.h>

#include <memory>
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

// The server end of a nested session, on memory BIOs, in the test's own thread.
class MemoryServer {
public:
    explicit MemoryServer(const Leaf& leaf) : context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
        if (!context || SSL_CTX_use_certificate_chain_file(context.get(), leaf.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), leaf.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw PeerError("the memory server cannot load " + leaf.cert);
        session.reset(SSL_new(context.get()));
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(session.get(), in, out);
        SSL_set_accept_state(session.get());
    }

    // Carries what each side has for the other until both are quiet; false when the layer failed.
    bool exchange(Layer& layer) {
        for (int round = 0; round < 100; ++round) {
            std::vector<char> up;
            layer.take(up);
            if (!up.empty()) BIO_write(in, up.data(), static_cast<int>(up.size()));
            SSL_do_handshake(session.get());
            std::string down(BIO_ctrl_pending(out), '\0');
            if (!down.empty()) BIO_read(out, down.data(), static_cast<int>(down.size()));
            if (!down.empty() && !layer.feed(down.data(), down.size())) return false;
            if (up.empty() && down.empty()) return true;
        }
        return false;
    }
    // Every plaintext byte the server has now.
    std::string read() {
        std::string all;
        char block[16384];
        for (int count; (count = SSL_read(session.get(), block, sizeof block)) > 0;) all.append(block, count);
        return all;
    }

private:
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context;
    std::unique_ptr<SSL, void (*)(SSL*)> session{nullptr, SSL_free};
    BIO* in = nullptr;
    BIO* out = nullptr;
};

// A piece far larger than the room the write side keeps goes out whole, and the session writes
// on once that room was given back.
TEST_F(EngineTest, LayerWritesOnAfterALargePiece) {
    TempDir dir("engine-layer");
    TestCA ca(dir);
    engine.ca(ca.file(), "");
    MemoryServer server(ca.localhost);
    Layer layer(&fmk, &log);
    ASSERT_TRUE(layer.open(engine, proto_t::HTTP1_1, "localhost"));
    for (int step = layer.negotiate(); step != 1; step = layer.negotiate()) {
        ASSERT_EQ(step, -1) << transcript();
        ASSERT_TRUE(server.exchange(layer)) << transcript();
    }
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i % 251);
    for (const std::string& sent : {piece, std::string("and on\n")}) {
        ASSERT_EQ(layer.write(sent.data(), sent.size()), static_cast<int64_t>(sent.size())) << transcript();
        ASSERT_TRUE(server.exchange(layer)) << transcript();
        EXPECT_TRUE(server.read() == sent) << sent.size() << " bytes";
    }
}

} // namespace
} // namespace ezo::test
