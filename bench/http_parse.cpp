// The HTTP/1 parser against http-parser on the same bytes: response heads captured from nginx
// (476 to 655 bytes; we store every header, http-parser is given no callbacks and stores none),
// and chunked bodies of 4 and 32 KiB chunks that both sides keep in one byte vector.

#include "http/web.hpp"
#include "quiet.hpp"
#include "ratio.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <string>
#include <vector>

namespace {

// Answers of nginx 1.22 to a browser-like GET, headers as it wrote them.
const std::vector<std::string>& heads() {
    // Built once, on the first call, and handed out by reference, so the timed loops copy no head.
    // Every entry ends in a blank line and holds 13 to 15 header lines. headsQel fails a run with
    // fewer than 10 stored headers, so an added head needs at least that many.
    static const std::vector<std::string> captured = {
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sat, 26 Dec 2026 21:46:23 GMT\r\nContent-Type: text/plain\r\n"
        "Last-Modified: Sat, 26 Dec 2026 21:46:23 GMT\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
        "ETag: W/\"6b3035af-37d4\"\r\nCache-Control: public, max-age=3600\r\nX-Frame-Options: SAMEORIGIN\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "Set-Cookie: session=8f14e45fceea167a5a36dedd4bea2543; Path=/; HttpOnly; SameSite=Lax\r\n"
        "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sat, 26 Dec 2026 21:46:25 GMT\r\nContent-Type: text/plain\r\n"
        "Content-Length: 14292\r\nLast-Modified: Sat, 26 Dec 2026 21:46:23 GMT\r\nConnection: close\r\n"
        "ETag: \"6b3035af-37d4\"\r\nContent-Security-Policy: default-src 'self'; script-src 'self' "
        "https://cdn.example.com; style-src 'self' 'unsafe-inline'; img-src * data:\r\n"
        "Access-Control-Allow-Origin: https://app.example.com\r\nAccess-Control-Allow-Credentials: true\r\n"
        "Access-Control-Expose-Headers: X-Request-Id, X-Trace\r\nX-Request-Id: 7c9e6679-7425-40de-944b-e07fc1f90ae7\r\n"
        "Set-Cookie: theme=dark; Path=/; Max-Age=31536000\r\nSet-Cookie: lang=en; Path=/\r\nAccept-Ranges: "
        "bytes\r\n\r\n",
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sat, 26 Dec 2026 21:46:27 GMT\r\nContent-Type: text/plain\r\n"
        "Content-Length: 14292\r\nLast-Modified: Sat, 26 Dec 2026 21:46:23 GMT\r\nConnection: close\r\n"
        "ETag: \"6b3035af-37d4\"\r\nCache-Control: public, max-age=3600\r\nX-Frame-Options: SAMEORIGIN\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "Set-Cookie: session=8f14e45fceea167a5a36dedd4bea2543; Path=/; HttpOnly; SameSite=Lax\r\n"
        "Vary: Accept-Encoding\r\nAccept-Ranges: bytes\r\n\r\n"};
    return captured;
}

// Both body benchmarks test the kept size for equality with this, so a chunk size must divide it
// exactly: 4096 gives 256 chunks, 32768 gives 32. Any other size would overshoot, because
// chunkedResponse writes only whole chunks.
constexpr size_t BODY_BYTES = 1 << 20;

// A chunked response of about 1 MiB in chunks of the given size.
std::string chunkedResponse(size_t chunk) {
    std::string bytes = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: application/octet-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // A chunk's size line is hexadecimal: 4096 becomes "1000" and 32768 becomes "8000", each
    // followed by CRLF. All chunks have the same size, so the line is formatted once.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    for (size_t made = 0; made < BODY_BYTES; made += chunk) {
        bytes += size;
        // The alphabet runs on across chunk borders because `made` is added: with 4096-byte chunks
        // the second one starts at 4096 % 26 = 14, the letter 'o'.
        for (size_t at = 0; at < chunk; ++at) bytes.push_back(static_cast<char>('a' + (made + at) % 26));
        bytes += "\r\n";
    }
    // The zero-size chunk and the blank line after it end the body; chunkedQel's isEnd() test
    // depends on them.
    return bytes + "0\r\n\r\n";
}

using bench::Quiet;

void headsQel(benchmark::State& state) {
    // Declared before `web`, which is given pointers into it, and therefore destroyed after it.
    Quiet quiet;
    qel::Web web(&quiet.fmk, &quiet.log);
    web.hid(qel::Web::hid_t::CLIENT);
    size_t next = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const std::string& head = heads()[next++ % heads().size()];
        // One parser object serves all heads, so it is put back to its start before each one. This
        // happens inside the timed loop, just as http_parser_init does on the other side.
        web.reset();
        web.clear();
        benchmark::DoNotOptimize(web.parse(head.data(), head.size()));
        bytes += head.size();
        if (web.headers().size() < 10) state.SkipWithError("headers were not stored");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(headsQel)->Name("heads/qel");

void headsHttpParser(benchmark::State& state) {
    http_parser parser;
    // Value-initialised, so every callback pointer is null and http-parser only walks the bytes.
    http_parser_settings settings{};
    size_t next = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const std::string& head = heads()[next++ % heads().size()];
        // Needed before every head: after the first one, which is chunked, the parser would take
        // the next status line for a chunk size, and after a head with Content-Length for body
        // bytes.
        http_parser_init(&parser, HTTP_RESPONSE);
        benchmark::DoNotOptimize(http_parser_execute(&parser, &settings, head.data(), head.size()));
        bytes += head.size();
        if (parser.http_errno != HPE_OK) state.SkipWithError("http-parser refused a head");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(headsHttpParser)->Name("heads/http_parser");

void chunkedQel(benchmark::State& state) {
    Quiet quiet;
    const std::string bytes = chunkedResponse(static_cast<size_t>(state.range(0)));
    qel::Web web(&quiet.fmk, &quiet.log);
    web.hid(qel::Web::hid_t::CLIENT);
    std::vector<char> kept;
    // Reserving the whole body up front, and clearing without giving up capacity, keeps
    // reallocation out of the timing. chunkedHttpParser does the same.
    kept.reserve(BODY_BYTES);
    web.events().on(qel::Web::BINARY, [&kept](uint64_t, std::span<const char> piece, const qel::Web*) {
        kept.insert(kept.end(), piece.begin(), piece.end());
    });
    for (auto _ : state) {
        kept.clear();
        web.reset();
        web.clear();
        benchmark::DoNotOptimize(web.parse(bytes.data(), bytes.size()));
        // The size shows that the data arrived without its chunk framing, isEnd() that the closing
        // chunk was taken as well.
        if (kept.size() != BODY_BYTES || !web.isEnd()) state.SkipWithError("the body was not read");
    }
    // Counts the bytes as sent, head and framing included: 8 bytes per chunk here, six for the
    // size line and two for the CRLF after the data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(chunkedQel)->Name("chunked/qel")->Arg(4096)->Arg(32768);

// May be called several times for one body, so it appends. Returning 0 lets http-parser go on;
// another value would stop it with an error.
int keepBody(http_parser* parser, const char* at, size_t length) {
    auto* kept = static_cast<std::vector<char>*>(parser->data);
    kept->insert(kept->end(), at, at + length);
    return 0;
}

void chunkedHttpParser(benchmark::State& state) {
    const std::string bytes = chunkedResponse(static_cast<size_t>(state.range(0)));
    http_parser parser;
    http_parser_settings settings{};
    settings.on_body = keepBody;
    std::vector<char> kept;
    kept.reserve(BODY_BYTES);
    for (auto _ : state) {
        kept.clear();
        http_parser_init(&parser, HTTP_RESPONSE);
        // Must be set before execute, since keepBody casts and uses the pointer without a test.
        parser.data = &kept;
        benchmark::DoNotOptimize(http_parser_execute(&parser, &settings, bytes.data(), bytes.size()));
        if (kept.size() != BODY_BYTES) state.SkipWithError("http-parser did not read the body");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(chunkedHttpParser)->Name("chunked/http_parser")->Arg(4096)->Arg(32768);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
