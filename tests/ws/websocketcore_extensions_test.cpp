// Extension negotiation: codec weights, each received token in either role, the offers and
// answers written, and answers read into the agreed state.
#include "client_ws_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using namespace wstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using hid_t = Web::hid_t;
using cipher_t = qel::Hash::cipher_t;

// The first codec in the list gets weight 1.0 and the next one 0.9. The map sorts by weight, so
// the preferred codec is its last entry, and it also becomes the current compression.
TEST_F(LayerTest, CompressorsWeighCodecsByOrder) {
    client.compressors({compressor_t::ZSTD, compressor_t::BR});
    EXPECT_EQ(client.weights(), (std::map<float, compressor_t>{{0.9f, compressor_t::BR}, {1.0f, compressor_t::ZSTD}}));
    EXPECT_EQ(client.compression(), compressor_t::ZSTD);
    client.compressors({compressor_t::GZIP}); // weight 1.0 is taken
    // An empty list changes nothing; it does not clear the earlier weights.
    client.compressors({});
    EXPECT_EQ(client.weights().size(), 2u);
    EXPECT_EQ(client.compression(), compressor_t::ZSTD);
}

TEST_F(LayerTest, ExtractAppliesOneToken) {
    // The state after one token, from takeover on for both sides, window bits 15, BR accepted.
    struct Case {
        // The end the layer plays. It changes what a token does: server_no_context_takeover turns
        // off only the server's takeover on a client, but both on a server.
        hid_t role;
        std::string token;
        // What extract() returns. A token can be recognised and still change nothing, as
        // permessage-gzip does on a server that accepts only BR.
        bool recognised;
        compressor_t codec;
        int16_t clientBits;
        int16_t serverBits;
        bool clientTakeover;
        bool serverTakeover;
        bool crypt;
        cipher_t cipher;
        std::string warning; // logged and raised; empty: none
    };
    const auto C = hid_t::CLIENT;
    const auto S = hid_t::SERVER;
    const auto N = compressor_t::NONE;
    const auto A = cipher_t::AES128;
    const std::string clientWarning = "Deflate max_window_bits for the client is set incorrectly";
    const std::string serverWarning = "Deflate max_window_bits for the server is set incorrectly";
    // Window bits are held between 8 and 15: 20 becomes 15 and 5 becomes 8, with a warning on a
    // client and silently on a server. A value that is no number leaves 15. Names match in any
    // letter case but only from the start of the token, so the x- prefix is not recognised. An
    // unknown cipher size such as 512 keeps the 192 set before, while a value that is no number
    // gives AES128.
    const Case cases[] = {
        {C, "", false, N, 15, 15, true, true, false, A, ""},
        {C, "x-foo", false, N, 15, 15, true, true, false, A, ""},
        {C, "PerMessage-Deflate", true, compressor_t::DEFLATE, 15, 15, true, true, false, A, ""},
        {C, "perframe-zstd", true, compressor_t::ZSTD, 15, 15, true, true, false, A, ""},
        {C, "permessage-xz", true, compressor_t::XZ, 15, 15, true, true, false, A, ""},
        {C, "permessage-br", true, compressor_t::BR, 15, 15, true, true, false, A, ""},
        {S, "permessage-br", true, compressor_t::BR, 15, 15, true, true, false, A, ""},
        {S, "permessage-gzip", true, N, 15, 15, true, true, false, A, ""}, // not accepted here
        {C, "permessage-deflate=1", false, N, 15, 15, true, true, false, A, ""},
        {C, "server_no_context_takeover", true, N, 15, 15, true, false, false, A, ""},
        {S, "server_no_context_takeover", true, N, 15, 15, false, false, false, A, ""},
        {C, "CLIENT_NO_CONTEXT_TAKEOVER", true, N, 15, 15, false, true, false, A, ""},
        {C, "client_max_window_bits=10", true, N, 10, 15, true, true, false, A, ""},
        {C, "client_max_window_bits=20", true, N, 15, 15, true, true, false, A, clientWarning},
        {C, "client_max_window_bits=5", true, N, 8, 15, true, true, false, A, clientWarning},
        {S, "client_max_window_bits=5", true, N, 8, 15, true, true, false, A, ""},
        {S, "client_max_window_bits=20", true, N, 15, 15, true, true, false, A, ""},
        {C, "client_max_window_bits=ten", true, N, 15, 15, true, true, false, A, ""},
        {C, "server_max_window_bits=9", true, N, 15, 9, true, true, false, A, ""},
        {C, "server_max_window_bits=16", true, N, 15, 15, true, true, false, A, serverWarning},
        {C, "x-client_max_window_bits=9", false, N, 15, 15, true, true, false, A, ""},
        {C, "permessage-encrypt=256", true, N, 15, 15, true, true, true, cipher_t::AES256, ""},
        {C, "permessage-encrypt=192", true, N, 15, 15, true, true, true, cipher_t::AES192, ""},
        {C, "permessage-encrypt=512", true, N, 15, 15, true, true, true, cipher_t::AES192, ""}, // stays
        {C, "permessage-encrypt=x", true, N, 15, 15, true, true, true, A, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token + (c.role == S ? " (server)" : " (client)"));
        ClientLayer layer(&fmk, &log);
        // The role has to be set before any token is read, since extract() acts on it.
        layer.parser().hid(c.role);
        layer.compressors({compressor_t::BR});
        // Setting the list of codecs also selects the first one, so the choice is put back to
        // none. A codec seen afterwards then comes from the token.
        layer.compression(N);
        // Both takeovers start switched on, because the no_context_takeover tokens can only show
        // an effect by switching them off.
        layer.takeover(C, true);
        layer.takeover(S, true);
        layer.extract("permessage-encrypt=192"); // a known cipher, and crypt on
        // Turns encryption off again but keeps AES192 as the cipher. Crypt seen on afterwards is
        // therefore the token's doing, and the 512 row can show that the earlier cipher stays.
        layer.encryption(false);
        std::vector<std::string> raised;
        layer.events().on(Http::ERROR,
                          [&](uint64_t, qel::Log::flag_t flag, qel::http::error_t, const std::string& text) {
                              EXPECT_EQ(flag, qel::Log::flag_t::WARNING);
                              raised.push_back(text);
                          });
        // Drops what the set-up logged, so that only messages from the token under test are
        // counted.
        log.clear();
        EXPECT_EQ(layer.extract(c.token), c.recognised);
        EXPECT_EQ(layer.compression(), c.codec);
        EXPECT_EQ(layer.wbit(C), c.clientBits);
        EXPECT_EQ(layer.wbit(S), c.serverBits);
        EXPECT_EQ(layer.takeover(C), c.clientTakeover);
        EXPECT_EQ(layer.takeover(S), c.serverTakeover);
        EXPECT_EQ(layer.crypted(), c.crypt);
        // The cipher matters only when encryption is on; the value in the other rows is not
        // compared.
        if (c.crypt) {
            EXPECT_EQ(layer.cipherValue(), c.cipher);
        }
        if (c.warning.empty()) {
            EXPECT_THAT(raised, IsEmpty());
        } else {
            // One bad value must give exactly one warning, both as an event and in the log.
            EXPECT_THAT(raised, ElementsAre(c.warning));
            EXPECT_THAT(log.texts(qel::Log::flag_t::WARNING), ElementsAre(c.warning));
        }
    }
}

// A later token must not undo the cipher, whether that token is unknown or the cipher itself comes
// last after a codec.
TEST_F(LayerTest, CipherStaysOnOnceRead) {
    for (const auto& tokens : {std::vector<std::string>{"permessage-encrypt=256", "x-other"},
                               std::vector<std::string>{"permessage-deflate", "permessage-encrypt=128"}}) {
        ClientLayer layer(&fmk, &log);
        for (const std::string& token : tokens) layer.extract(token);
        EXPECT_TRUE(layer.crypted()) << tokens[0];
    }
}

// The settings are applied first and then written as one header. Extensions are joined by commas
// and the parameters of one extension by semicolons.
TEST_F(LayerTest, OffersAndAnswersWritten) {
    struct Case {
        const char* what;
        process_t kind;
        compressor_t codec;
        bool clientTakeover;
        bool serverTakeover;
        int16_t clientBits;
        int16_t serverBits;
        bool cipher; // on, with a password
        WebsocketCore::groups_t groups;
        std::vector<std::string> headers; // the Sec-WebSocket-Extensions values
    };
    const auto R = process_t::REQUEST;
    const auto D = compressor_t::DEFLATE;
    // A takeover that is off is written as a no_context_takeover parameter. In a request the
    // client window of 15 appears without a number and a server window of 15 is left out; a
    // response names both with their numbers. Windows and takeovers belong to deflate, so the zstd
    // row offers the bare name although its windows are 10.
    const Case cases[] = {
        {"nothing to offer", R, compressor_t::NONE, true, true, 15, 15, false, {}, {}},
        {"deflate, fresh contexts, with the cipher",
         R,
         D,
         false,
         false,
         15,
         15,
         true,
         {},
         {"permessage-deflate; server_no_context_takeover; client_no_context_takeover; client_max_window_bits, "
          "permessage-encrypt=256"}},
        {"deflate with takeover and windows",
         R,
         D,
         true,
         true,
         10,
         12,
         false,
         {},
         {"permessage-deflate; client_max_window_bits=10; server_max_window_bits=12"}},
        {"another codec", R, compressor_t::ZSTD, false, false, 10, 10, false, {}, {"permessage-zstd"}},
        {"the user's groups, each an extension",
         R,
         compressor_t::BR,
         true,
         true,
         15,
         15,
         false,
         {{"a", "b"}, {"c"}, {"x", "p1", "p2", "p3", "p4"}},
         {"permessage-br, a; b, c, x; p1; p2; p3; p4"}},
        {"an answer names both windows",
         process_t::RESPONSE,
         D,
         true,
         false,
         15,
         9,
         false,
         {},
         {"permessage-deflate; server_no_context_takeover; client_max_window_bits=15; server_max_window_bits=9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientLayer layer(&fmk, &log);
        layer.compression(c.codec);
        layer.takeover(Web::hid_t::CLIENT, c.clientTakeover);
        layer.takeover(Web::hid_t::SERVER, c.serverTakeover);
        // The window sizes are set by feeding in the tokens a peer would send; the rows stay
        // within 8 to 15, so no value is adjusted.
        layer.extract("client_max_window_bits=" + std::to_string(c.clientBits));
        layer.extract("server_max_window_bits=" + std::to_string(c.serverBits));
        if (c.cipher) {
            // The password has to be there for the cipher to be offered; switching encryption on
            // alone writes nothing, as the next test shows.
            layer.encryption("secret", "salt", cipher_t::AES256);
            layer.extract("permessage-encrypt=256");
            layer.encryption(true);
        }
        // Two overloads do different jobs: this one stores the user's groups, the next one writes
        // the header. The groups have to be stored first to be part of it.
        layer.extensions(c.groups);
        layer.extensions(c.kind);
        std::vector<std::string> written;
        // Gathers every header of that name, so a second one beside the expected one would fail
        // the comparison.
        for (const auto& [name, value] : layer.headers())
            if (name == "Sec-WebSocket-Extensions") written.push_back(value);
        EXPECT_EQ(written, c.headers);
    }
}

TEST_F(LayerTest, OfferLeavesACallersHeaderAndNeedsAPasswordForTheCipher) {
    client.compression(compressor_t::DEFLATE);
    client.header("Sec-WebSocket-Extensions", "mine");
    client.extensions(process_t::REQUEST);
    EXPECT_EQ(client.header("Sec-WebSocket-Extensions"), "mine");
    // The count shows that the layer added nothing beside the caller's own header.
    EXPECT_EQ(client.headers().size(), 1u);

    ClientLayer plain(&fmk, &log);
    plain.encryption(true); // no password: nothing to encipher with
    plain.extensions(process_t::REQUEST);
    EXPECT_TRUE(plain.headers().empty());
}

// Parameters belong to the extension before them. After permessage-deflate the known ones set the
// agreement, and an unknown one becomes a group of its own. After the unknown x-foo,
// client_max_window_bits=9 stays in that group and the client window remains 15.
TEST_F(LayerTest, AnswersReadIntoTheAgreement) {
    struct Case {
        std::vector<std::string> headers;
        compressor_t codec;
        int16_t clientBits;
        int16_t serverBits;
        bool serverTakeover;
        // The user's groups after reading, with an empty list standing for just the one set at the
        // start.
        WebsocketCore::groups_t groups;
    };
    const auto D = compressor_t::DEFLATE;
    const Case cases[] = {
        {{"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10"}, D, 10, 15, true, {}},
        {{"Sec-WebSocket-Extensions: x-foo; y"}, compressor_t::NONE, 15, 15, true, {{"kept"}, {"x-foo", "y"}}},
        {{"Sec-WebSocket-Extensions: x-foo; client_max_window_bits=9, permessage-deflate; server_no_context_takeover"},
         D,
         15,
         15,
         false,
         {{"kept"}, {"x-foo", "client_max_window_bits=9"}}},
        {{"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10; x-param",
          "Sec-WebSocket-Extensions: x-bar"},
         D,
         15,
         10,
         true,
         {{"kept"}, {"x-param"}, {"x-bar"}}},
        {{"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=\"11\"; server_max_window_bits"},
         D,
         15,
         15,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.front());
        ClientLayer layer(&fmk, &log);
        // A group that exists before the answer shows that unknown extensions are appended and do
        // not replace what the user set.
        layer.extensions({{"kept"}});
        // Starts switched on, so that the row with server_no_context_takeover can be seen to turn
        // it off.
        layer.takeover(Web::hid_t::SERVER, true);
        // Deflate must be among the accepted codecs for the answer to select it.
        layer.compressors({compressor_t::DEFLATE});
        std::vector<std::string> headers = {"Upgrade: websocket", "Connection: Upgrade"};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        exchange(layer, "HTTP/1.1 101 Switching Protocols", headers);
        EXPECT_EQ(layer.compression(), c.codec);
        EXPECT_EQ(layer.wbit(Web::hid_t::CLIENT), c.clientBits);
        EXPECT_EQ(layer.wbit(Web::hid_t::SERVER), c.serverBits);
        EXPECT_EQ(layer.takeover(Web::hid_t::SERVER), c.serverTakeover);
        WebsocketCore::groups_t expected = c.groups;
        if (expected.empty()) expected = {{"kept"}};
        EXPECT_EQ(layer.extensions(), expected);
    }
}

// The server's answer is the same in both rows and only the client's offer differs. Without an
// offer encryption stays off and the handshake fails. With one it passes, even though the answer
// names 192 and the offer AES128.
TEST_F(LayerTest, AnUnaskedCipherFailsTheHandshake) {
    struct Case {
        const char* what;
        bool offered;
        bool crypted;
        bool passes;
    };
    const Case cases[] = {
        {"offered and agreed", true, true, true},
        {"not offered", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientLayer layer(&fmk, &log);
        if (c.offered) {
            layer.encryption("secret", "salt", cipher_t::AES128);
            layer.encryption(true);
        }
        log.clear();
        // The request has to be built first: it makes the key from which the accept line below is
        // derived. With a wrong accept value the handshake would fail for another reason.
        layer.process(process_t::REQUEST, request("ws://example.org/"));
        const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                                 accept(layer) + "\r\nSec-WebSocket-Extensions: permessage-encrypt=192\r\n\r\n";
        layer.parse(head.data(), head.size());
        EXPECT_EQ(layer.crypted(), c.crypted);
        // Asks for the single check first and then for the whole verdict, which shows that the
        // extension check is what decides it.
        EXPECT_EQ(layer.check(flag_t::EXTENSIONS), c.passes);
        EXPECT_EQ(layer.handshake(process_t::RESPONSE), c.passes);
        if (!c.passes) {
            EXPECT_TRUE(
                log.holds("The server answered with an extension that was not offered", qel::Log::flag_t::CRITICAL));
        }
    }
}

// For a side that is neither client nor server the setter does nothing, and the getters return
// fixed values: takeover off and 15 window bits.
TEST_F(LayerTest, SidesOutsideClientAndServer) {
    client.takeover(Web::hid_t::NONE, true);
    EXPECT_FALSE(client.takeover(Web::hid_t::NONE));
    EXPECT_EQ(client.wbit(Web::hid_t::NONE), 15);
}

} // namespace
