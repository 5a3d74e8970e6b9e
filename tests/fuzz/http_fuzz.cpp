// Feeds a message to the HTTP/1 parser in portions, restores its snapshot and the input itself
// as a snapshot, reads the input as challenges and Authorization values, and hands it to a
// message module of the same side, which commits and decodes what it reads.
//
// Byte 0: bit 0 the side (client or server), bits 1-3 the method the responses answer.
// Byte 1: the seed of the portion sizes (1 to 64 bytes). The rest: the bytes of the connection.
#include "quiet.hpp"

#include "http/client_auth.hpp"
#include "http/client_http.hpp"
#include "http/server_auth.hpp"
#include "http/web.hpp"

namespace {

constexpr uint64_t BODY_LIMIT = 1 << 20; // keeps the harness far below its RSS limit
constexpr uint64_t LARGEST_PORTION = 64;

// One parser reused between runs, rewound to the same state before each.
qel::Web& parser(qel::Web::hid_t side, qel::Web::method_t asked) {
    static qel::Web web(&fuzz::framework(), &fuzz::log());
    static const bool wired = [] {
        web.limit(BODY_LIMIT);
        web.events().on(qel::Web::BINARY, [](uint64_t, std::span<const char> piece, const qel::Web*) {
            web.body(piece.data(), piece.size());
        });
        return true;
    }();
    (void)wired;
    web.reset();
    web.clear();
    web.upgrade("");
    web.hid(side);
    web.asked(asked);
    return web;
}

qel::Web& restored() {
    static qel::Web web(&fuzz::framework(), &fuzz::log());
    web.reset();
    web.clear();
    web.upgrade("");
    return web;
}

// A server's module that accepts every message.
class ServerModule : public qel::Http {
public:
    ServerModule() : Http(&fuzz::framework(), &fuzz::log()) { parser().hid(qel::Web::hid_t::SERVER); }
    status_t status() override { return status_t::GOOD; }
};

// The module of the side, rewound, keeping the pieces of the bodies it reads.
qel::Http& module(bool client) {
    static qel::client::Http clientModule(&fuzz::framework(), &fuzz::log());
    static ServerModule serverModule;
    static const bool wired = [] {
        for (qel::Http* each : {static_cast<qel::Http*>(&clientModule), static_cast<qel::Http*>(&serverModule)}) {
            each->limit(BODY_LIMIT);
            each->compressors({qel::Http::compressor_t::GZIP, qel::Http::compressor_t::BR});
            each->events().on(qel::Http::CHUNKING, [each](uint64_t, std::span<const char> piece, const qel::Http*) {
                each->body(piece.data(), piece.size());
            });
        }
        return true;
    }();
    (void)wired;
    qel::Http& chosen = client ? static_cast<qel::Http&>(clientModule) : serverModule;
    chosen.reset();
    chosen.clear();
    return chosen;
}

qel::server::Auth& serverAuth() {
    static qel::server::Auth auth(&fuzz::framework(), &fuzz::log());
    static const bool wired = [] {
        auth.extractPassCallback([](const std::string&) { return std::string("p"); });
        auth.authCallback([](const std::string&, const std::string&) { return false; });
        return true;
    }();
    (void)wired;
    return auth;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto side = (data[0] & 1) != 0 ? qel::Web::hid_t::CLIENT : qel::Web::hid_t::SERVER;
    const auto asked = static_cast<qel::Web::method_t>((data[0] >> 1) % 10);
    uint32_t seed = data[1];
    const std::string bytes = fuzz::text(data + 2, size - 2);

    qel::Web& web = parser(side, asked);
    std::string held;
    for (size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t portion = std::min<size_t>(1 + (seed >> 16) % LARGEST_PORTION, bytes.size() - at);
        held.append(bytes, at, portion);
        at += portion;
        uint64_t taken = 0;
        while (!held.empty() && (taken = web.parse(held.data(), held.size())) > 0) held.erase(0, taken);
        if (web.isEnd() && web.fault() == 0) {
            web.reset();
            web.clear();
        }
    }
    web.finish();
    restored().dump(web.dump());

    qel::Http& reader = module(side == qel::Web::hid_t::CLIENT);
    uint64_t read = 0;
    while (read < bytes.size()) {
        const uint64_t taken = reader.parse(bytes.data() + read, bytes.size() - read);
        if (taken == 0) break;
        read += taken;
    }
    reader.finish();
    reader.body();
    reader.header2(":authority", bytes);
    reader.header2(":status", bytes);
    restored().dump(bytes.data(), bytes.size());

    static qel::client::Auth client(&fuzz::framework(), &fuzz::log());
    client.header(bytes);
    client.choose({bytes, "Basic realm=\"x\""});
    client.user("u");
    client.pass("p");
    client.uri(bytes);
    client.auth("get");
    qel::server::Auth& server = serverAuth();
    for (const auto scheme : {qel::Authorization::type_t::BASIC, qel::Authorization::type_t::DIGEST}) {
        server.type(scheme, qel::Authorization::hash_t::MD5);
        server.header(bytes);
        server.check("GET");
    }
    return 0;
}
