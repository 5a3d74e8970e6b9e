// Codings and the cipher end to end (payload pieces, the other side's parser, commit, body),
// chunk pieces, the decompression bound, and the negotiation of Accept-Encoding and TE.

#include "http_fixture.hpp"

#include "sys/hash.hpp"

#include <zlib.h>

using namespace httptest;
using method_t = Web::method_t;
using compressor_t = Http::compressor_t;

namespace {

// Builds repeatable text of exactly the given size: the numbers run 0, 7919, 5831 (15838 - 10007)
// and so on, so the text compresses well without being one repeated line. The loop overshoots by
// part of a line and the final resize cuts that off; size 0 gives an empty string.
std::string sample(size_t size) {
    std::string text;
    for (size_t line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line * 7919 % 10007) + " of text\n";
    text.resize(size);
    return text;
}

class Coding : public ModuleTest {
protected:
    // Wires the module so that it keeps the pieces of the bodies it reads.
    static void keep(Http& module) {
        // The handler holds the module by reference, so the module must outlive its own
        // subscription and stay at the same address. It has to be attached before the first bytes
        // are fed, or the earlier pieces are not handed to body().
        module.events().on(Http::CHUNKING, [&module](uint64_t, std::span<const char> piece, const Http*) {
            module.body(piece.data(), piece.size());
        });
    }
    // Feeds the bytes the way a connection does; true when everything was read.
    static bool feed(Http& module, const std::string& bytes) {
        uint64_t at = 0;
        while (at < bytes.size()) {
            // parse() returns how many bytes it took, which may be fewer than offered, so the rest
            // is offered again from the new position. Zero means the module takes no more; without
            // the break the loop would spin forever on a finished or broken message.
            const uint64_t taken = module.parse(bytes.data() + at, bytes.size() - at);
            if (taken == 0) break;
            at += taken;
        }
        return at == bytes.size();
    }
};

const compressor_t ALL[] = {compressor_t::LZ4,   compressor_t::XZ, compressor_t::ZSTD,   compressor_t::GZIP,
                            compressor_t::BZIP2, compressor_t::BR, compressor_t::DEFLATE};

// Sends a compressed request from a client module to a server module for each coding, with the
// real head and chunks as the only link between the two.
TEST_F(Coding, RequestBodiesRoundTripThroughTheServer) {
    const std::string plain = sample(100'000);
    for (const compressor_t codec : ALL) {
        SCOPED_TRACE(Http::token(codec));
        qel::client::Http sender(&fmk, &log);
        // The coding and the body are set before process(), because the head it returns already
        // has to announce both the coding and the chunked framing.
        sender.compression(codec);
        sender.body(plain.data(), plain.size());
        const std::string head = text(sender.process(Http::process_t::REQUEST, request(method_t::POST, "http://h/up")));
        EXPECT_NE(head.find(std::string("Content-Encoding: ") + Http::token(codec) + "\r\n"), std::string::npos);
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        const std::string pieces = drain(sender);
        if (codec == compressor_t::DEFLATE) {
            // The payload opens with the chunk size line, so the first data byte sits just past
            // the first CRLF. With a size line of "8000\r\n" the CRLF is found at 4 and the data
            // starts at 6.
            const size_t data = pieces.find("\r\n") + 2;
            EXPECT_EQ(static_cast<unsigned char>(pieces[data]), 0x78); // a zlib stream
        }

        ServerModule receiver(&fmk, &log);
        keep(receiver);
        ASSERT_TRUE(feed(receiver, head + pieces));
        EXPECT_TRUE(receiver.is(Http::state_t::GOOD));
        EXPECT_EQ(receiver.applied(), compressor_t::NONE); // a server decodes at once
        EXPECT_EQ(text(receiver.body()), plain);
    }
}

// Unlike the server, the client leaves the body coded when the message completes and decodes it
// inside body(). The checks before and after that call therefore expect different values of
// applied().
TEST_F(Coding, ResponseBodiesDecodeWhenRead) {
    const std::string plain = sample(70'000);
    for (const compressor_t codec : ALL) {
        SCOPED_TRACE(Http::token(codec));
        ServerModule sender(&fmk, &log);
        sender.compression(codec);
        sender.body(plain.data(), plain.size());
        std::string raw = text(sender.process(Http::process_t::RESPONSE, Web::Response(200u)));
        // process() must run before drain(): the head comes first on the wire and the chunks are
        // appended behind it.
        raw += drain(sender);

        qel::client::Http receiver(&fmk, &log);
        keep(receiver);
        receiver.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/"));
        ASSERT_TRUE(feed(receiver, raw));
        EXPECT_TRUE(receiver.is(Http::state_t::GOOD));
        EXPECT_EQ(receiver.applied(), codec); // kept coded until read
        // compression() reports the coding the message came with, while applied() reports the
        // coding still on the stored body; here both agree because nothing has been decoded yet.
        EXPECT_EQ(receiver.compression(), codec);
        EXPECT_EQ(text(receiver.body()), plain);
        EXPECT_EQ(receiver.applied(), compressor_t::NONE);
    }
}

// Some peers send "deflate" as a bare deflate stream without the zlib wrapper, and the client has
// to read that form too.
TEST_F(Coding, RawDeflateStillReads) {
    const std::string plain = sample(5'000);
    // The spare 1024 bytes leave room for the whole stream, so a single deflate() call with
    // Z_FINISH can complete it.
    std::string raw(plain.size() + 1024, '\0');
    z_stream stream{};
    // Negative window bits tell zlib to write no header and no checksum; 15 would give the wrapped
    // form that the round trip test checks for.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(raw.data());
    stream.avail_out = static_cast<uInt>(raw.size());
    deflate(&stream, Z_FINISH);
    // avail_out now holds the unused space, so subtracting it leaves the bytes written. This
    // length also becomes the Content-Length below.
    raw.resize(raw.size() - stream.avail_out);
    deflateEnd(&stream);
    keep(client);
    client.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/"));
    ASSERT_TRUE(feed(client, "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                 std::to_string(raw.size()) + "\r\n\r\n" + raw));
    EXPECT_EQ(text(client.body()), plain);
}

// Combines compression with encryption. The password and salt must match on both sides, but the
// cipher size travels in the message, so the receiver follows the mark rather than its own
// setting.
TEST_F(Coding, CipherRoundTrip) {
    const std::string plain = sample(50'000);
    qel::client::Http sender(&fmk, &log);
    sender.encryption("secret", "salty", qel::Hash::cipher_t::AES256);
    sender.encryption(true);
    sender.compression(compressor_t::ZSTD);
    sender.body(plain.data(), plain.size());
    const std::string head = text(sender.process(Http::process_t::REQUEST, request(method_t::PUT, "http://h/")));
    // One search string spans three headers, so their order and adjacency are checked as well as
    // their values.
    EXPECT_NE(head.find("X-QEL-Encryption: 256\r\nContent-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n"),
              std::string::npos);
    EXPECT_TRUE(sender.crypted());
    const std::string pieces = drain(sender);
    // Taking the last piece of the payload clears the encrypted state, so crypted() is true before
    // drain() and false after it.
    EXPECT_FALSE(sender.crypted());

    ServerModule receiver(&fmk, &log);
    receiver.encryption("secret", "salty", qel::Hash::cipher_t::AES128); // the mark names the cipher
    keep(receiver);
    ASSERT_TRUE(feed(receiver, head + pieces));
    EXPECT_TRUE(receiver.crypted());
    // Reading the body is the step that decrypts it, which is why crypted() changes between the
    // checks on either side.
    EXPECT_EQ(text(receiver.body()), plain);
    EXPECT_FALSE(receiver.crypted());
}

// Any non-empty mark flags the message as encrypted, even a size that is no AES key length ("100")
// or no number at all ("abc").
TEST_F(Coding, CipherMarks) {
    const struct {
        std::string mark;
        bool crypted;
    } rows[] = {{"256", true}, {"100", true}, {"abc", true}, {"", false}};
    for (const auto& row : rows) {
        ServerModule module(&fmk, &log);
        // For the empty row the header is left out altogether, so that row covers a missing mark
        // and not a blank value.
        const std::string head =
            "GET / HTTP/1.1\r\n" + (row.mark.empty() ? "" : "X-QEL-Encryption: " + row.mark + "\r\n") + "\r\n";
        feed(module, head);
        EXPECT_EQ(module.crypted(), row.crypted) << row.mark;
    }
}

// Checks how a body is split and framed. 40,000 bytes give 32,768 (hex 8000) and 7,232 (hex 1C40).
// Each piece has 6 bytes of size line; a middle piece ends with a 2-byte CRLF, the last with 7
// bytes: that CRLF plus "0\r\n\r\n". A body of exactly 32,768 bytes must carry the terminator in
// its single piece, with no empty piece after it.
TEST_F(Coding, PiecesOfTheChunkSize) {
    const struct {
        size_t size;
        std::vector<std::string> heads; // how each piece begins
        std::vector<size_t> lengths;
    } rows[] = {{40'000, {"8000\r\n", "1C40\r\n"}, {6 + 32'768 + 2, 6 + 7'232 + 7}},
                {32'768, {"8000\r\n"}, {6 + 32'768 + 7}}};
    for (const auto& row : rows) {
        qel::client::Http module(&fmk, &log);
        module.encryption("k", "s", qel::Hash::cipher_t::AES128);
        // Encryption brings in the chunked framing here; the lengths also show that the cipher
        // adds no bytes to the data.
        module.encryption(true);
        const std::string plain = sample(row.size);
        module.body(plain.data(), plain.size());
        module.process(Http::process_t::REQUEST, request(method_t::POST, "http://h/"));
        std::vector<std::string> pieces;
        for (auto piece = module.payload(); !piece.empty(); piece = module.payload()) pieces.push_back(text(piece));
        // This must be an ASSERT: the loop below indexes the expected heads and lengths by piece,
        // and extra pieces would read past their end.
        ASSERT_EQ(pieces.size(), row.heads.size());
        for (size_t at = 0; at < pieces.size(); ++at) {
            EXPECT_TRUE(pieces[at].starts_with(row.heads[at]));
            EXPECT_EQ(pieces[at].size(), row.lengths[at]);
        }
        EXPECT_TRUE(pieces.back().ends_with("\r\n0\r\n\r\n"));
    }
    qel::client::Http plain(&fmk, &log);
    plain.chunk(99);
    // The later setting holds, so 250 bytes leave as 100, 100 and 50. With neither coding nor
    // cipher the pieces are bare body bytes without size lines, and an empty payload marks the
    // end.
    plain.chunk(100);
    const std::string body = sample(250);
    plain.body(body.data(), body.size());
    plain.process(Http::process_t::REQUEST, request(method_t::POST, "http://h/"));
    EXPECT_EQ(text(plain.payload()).size(), 100u);
    EXPECT_EQ(text(plain.payload()).size(), 100u);
    EXPECT_EQ(text(plain.payload()), body.substr(200));
    EXPECT_TRUE(plain.payload().empty());
}

// 4 MiB of zeros shrink to a small gzip body, so the announced length is far below the 1 MiB limit
// and only the decoded size breaks it. The client fails when the body is read, with 502; the
// server fails as soon as the message is complete, with 400.
TEST_F(Coding, DecompressionStopsAtTheLimit) {
    const std::string zeros(4 << 20, '\0');
    qel::Hash hash(&log);
    const auto bomb = hash.compress<std::string>(zeros.data(), zeros.size(), qel::Hash::method_t::GZIP);
    const std::string raw =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
        bomb;
    keep(client);
    client.limit(1 << 20);
    client.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/"));
    ASSERT_TRUE(feed(client, raw));
    EXPECT_TRUE(client.is(Http::state_t::GOOD)); // until the body is read
    // Refused when it is read: never the coded bytes in its place.
    EXPECT_TRUE(client.body().empty());
    // These checks must follow the body() call above, since that call does the decoding and sets
    // the fault, the broken state and the error line.
    EXPECT_EQ(client.fault(), 502u);
    EXPECT_EQ(client.auth(), Http::status_t::FAULT);
    EXPECT_TRUE(client.is(Http::state_t::BROKEN));
    EXPECT_EQ(client.applied(), compressor_t::NONE);
    EXPECT_EQ(errors, std::vector<std::string>{"The decoded body exceeds the limit of 1 MiB"});

    ServerModule server(&fmk, &log);
    keep(server);
    server.limit(1 << 20);
    feed(server, "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                     "\r\n\r\n" + bomb);
    // The fault is checked before body() is called, which shows that the server had already tried
    // to decode.
    EXPECT_EQ(server.fault(), 400u);
    EXPECT_TRUE(server.body().empty());
}

// A client body whose coding is broken is refused with the codec's line.
TEST_F(Coding, BrokenCodingIsRefused) {
    const struct {
        const char* coding;
        const char* line;
    } cases[] = {
        {"gzip", "GZip decompression module has failed"},
        {"deflate", "Deflate decompression module has failed"},
        {"br", "Brotli decompression module has failed"},
    };
    const std::string broken = "\x1f\x8b\x08\x00 not what it says";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        // A fresh module per coding hides the fixture's client of the same name, so a fault from
        // one case cannot leak into the next.
        qel::client::Http client(&fmk, &log);
        keep(client);
        std::vector<std::string> said;
        client.events().on(Http::ERROR, [&said](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                                                 const std::string& text) { said.push_back(text); });
        client.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/"));
        ASSERT_TRUE(feed(client, std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + c.coding +
                                     "\r\nContent-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken));
        // The refusal happens inside this call; the fault and the collected line are not there to
        // check until it has run.
        EXPECT_TRUE(client.body().empty());
        EXPECT_EQ(client.fault(), 502u);
        EXPECT_EQ(said, std::vector<std::string>{c.line});
    }
}

// Content-Encoding lists codings in the order they were applied, so the server has to undo them
// from last to first.
TEST_F(Coding, ServerContentCodings) {
    const std::string plain = sample(3'000);
    qel::Hash hash(&log);
    const auto brotli = hash.compress<std::string>(plain.data(), plain.size(), qel::Hash::method_t::BROTLI);
    // Brotli first and gzip around it matches the header "br, gzip"; undoing gzip yields the
    // Brotli stream, and undoing that yields the text.
    const auto both = hash.compress<std::string>(brotli.data(), brotli.size(), qel::Hash::method_t::GZIP);
    const auto post = [](const std::string& codings, const std::string& body) {
        return "POST / HTTP/1.1\r\nContent-Encoding: " + codings +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    ServerModule layered(&fmk, &log);
    keep(layered);
    feed(layered, post("br, gzip", both));
    EXPECT_EQ(layered.fault(), 0u);
    EXPECT_EQ(text(layered.body()), plain);

    const auto gzip = hash.compress<std::string>(plain.data(), plain.size(), qel::Hash::method_t::GZIP);
    ServerModule identity(&fmk, &log);
    keep(identity);
    // "identity" stands for no change, so it is accepted in the list and sets no fault.
    feed(identity, post("gzip, identity", gzip));
    EXPECT_EQ(identity.fault(), 0u);

    ServerModule unknown(&fmk, &log);
    keep(unknown);
    errors.clear();
    unknown.events().on(Http::ERROR, [this](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                            const std::string& message) { errors.push_back(message); });
    feed(unknown, post("gzip, foo", gzip));
    EXPECT_EQ(unknown.fault(), 415u);
    EXPECT_EQ(errors, std::vector<std::string>{"Unsupported content coding [foo]"});
    // One unknown name stops decoding of the whole list: the parser still holds the gzip bytes at
    // full length, although gzip itself is supported.
    EXPECT_EQ(unknown.parser().body().size(), gzip.size());
}

// Each row pairs an offer with the coding the server should choose and the error it should raise,
// if any. Plain "gzip, deflate, br" gives gzip, the first offered, while equal explicit weights
// give br, which stands before gzip in the server's list. A weight of 0 rules a coding out, and a
// malformed weight leaves the answer uncompressed and is reported.
TEST_F(Coding, AcceptEncodingNegotiation) {
    const struct {
        std::string offered;
        compressor_t chosen;
        std::string error;
    } rows[] = {
        {"gzip, deflate, br", compressor_t::GZIP, ""},
        {"gzip;q=0.5, br;q=0.5", compressor_t::BR, ""},
        {"deflate;q=0.1, zstd;q=0.2", compressor_t::ZSTD, ""},
        {"*", compressor_t::ZSTD, ""},
        {"identity", compressor_t::NONE, ""},
        {"lz4, xz", compressor_t::NONE, ""},
        {"gzip;q=0, br;q=0", compressor_t::NONE, ""},
        {"gzip;q=", compressor_t::NONE, "We received data in the wrong format [gzip;q=]"},
        {"gzip;q=high", compressor_t::NONE, "Weight of the requested gzip compressor is not a number [high]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offered);
        ServerModule module(&fmk, &log);
        std::vector<std::string> raised;
        module.events().on(Http::ERROR, [&raised](uint64_t, qel::Log::flag_t, qel::http::error_t,
                                                  const std::string& message) { raised.push_back(message); });
        // The supported list has to be set before the request is fed, because the choice is made
        // while the request is processed. Its first entry, zstd, answers "*", and lz4 and xz are
        // absent from it, so offering those yields no compression.
        module.compressors({compressor_t::ZSTD, compressor_t::BR, compressor_t::GZIP, compressor_t::DEFLATE});
        feed(module, "GET / HTTP/1.1\r\nAccept-Encoding: " + row.offered + "\r\n\r\n");
        EXPECT_EQ(module.compression(), row.chosen);
        // Comparing the whole list also proves that a valid offer raises no error and a malformed
        // one raises exactly one.
        EXPECT_EQ(raised, row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error});
    }
    // Without a configured list nothing is chosen, even when the client offers gzip.
    ServerModule unset(&fmk, &log);
    feed(unset, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(unset.compression(), compressor_t::NONE);
}

// TE applies to one hop, so the server takes in its values, drops the header and removes the TE
// option from Connection, in either letter case. "Upgrade, te, close" becomes "Upgrade, close";
// when nothing remains, as with a lone "TE", the value becomes "keep-alive".
TEST_F(Coding, TransferCodingsAndConnection) {
    const struct {
        std::string connection;
        std::string after;
    } rows[] = {{"TE, keep-alive", "keep-alive"},
                {"keep-alive, TE", "keep-alive"},
                {"TE", "keep-alive"},
                {"close", "close"},
                {"Upgrade, te, close", "Upgrade, close"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.connection);
        ServerModule module(&fmk, &log);
        module.compressors({compressor_t::GZIP});
        feed(module, "GET / HTTP/1.1\r\nTE: trailers, gzip;q=0.5\r\nConnection: " + row.connection + "\r\n\r\n");
        EXPECT_TRUE(module.trailersAccepted());
        EXPECT_TRUE(module.te());
        EXPECT_EQ(module.compression(), compressor_t::GZIP);
        EXPECT_FALSE(module.is(Http::suite_t::HEADER, "te"));
        EXPECT_EQ(module.header("connection"), row.after);
    }
    ServerModule second(&fmk, &log);
    // Headers given as a ready list do not pass through parse(), so commit() is called by hand. On
    // this path trailers are accepted too, but the Connection value stays as it was.
    second.headers2({{":method", "GET"}, {":path", "/"}, {"te", "trailers"}, {"connection", "TE"}});
    second.commit();
    EXPECT_TRUE(second.trailersAccepted());
    EXPECT_TRUE(second.isChunked());
    EXPECT_EQ(second.header("connection"), "TE");

    keep(client);
    client.process(Http::process_t::REQUEST, request(method_t::GET, "http://h/"));
    const std::string gzip = [&] {
        qel::Hash hash(&log);
        return hash.compress<std::string>("abc", 3, qel::Hash::method_t::GZIP);
    }();
    char size[16];
    // Chunk sizes are written in hexadecimal, so std::to_string would announce a wrong length for
    // the gzip data.
    std::snprintf(size, sizeof size, "%zx", gzip.size());
    feed(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + std::string(size) + "\r\n" + gzip +
                     "\r\n0\r\n\r\n");
    // A coding from Transfer-Encoding is tracked and decoded on reading just like a content
    // coding, but its name is taken out of the header, leaving "chunked" alone.
    EXPECT_EQ(client.applied(), compressor_t::GZIP);
    EXPECT_TRUE(client.isChunked());
    EXPECT_EQ(client.headers(), (Web::headers_t{{"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(text(client.body()), "abc");
}

// A finished message takes no further bytes and bears a second commit() without changing its
// result; reset() is needed before the same module can read the next request.
TEST_F(Coding, CommitOncePerMessage) {
    ServerModule module(&fmk, &log);
    feed(module, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(module.is(Http::state_t::GOOD));
    // Zero bytes taken is the signal on which feed() stops.
    EXPECT_EQ(module.parse("GET", 3), 0u);
    module.commit();
    EXPECT_EQ(module.auth(), Http::status_t::GOOD);
    module.reset();
    EXPECT_FALSE(module.is(Http::state_t::END));
    feed(module, "GET /2 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(module.is(Http::state_t::END));
    EXPECT_EQ(module.url().path, std::vector<std::string>{"2"});

    ServerModule broken(&fmk, &log);
    // The second space after the method makes the request line malformed, which must end in the
    // broken state with a fault.
    feed(broken, "GET  / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(broken.is(Http::state_t::BROKEN));
    EXPECT_EQ(broken.auth(), Http::status_t::FAULT);
}

} // namespace
