// The HTTP message module: request heads per second with 0, 5 and 20 caller headers, and the
// codings of a 1 MiB body: payload() (compress and cut into pieces) and commit plus body()
// (read a coded answer and decode it) against the libraries' one-shot calls on the same bytes.

#include "http/client_http.hpp"
#include "quiet.hpp"
#include "ratio.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace {

using compressor_t = qel::Http::compressor_t;

// This is 1,048,576 bytes, the exact length of the sample text. The library decoders' output
// buffer has this size too, and both decoding runs compare their result with it, so all of them
// must change together.
constexpr size_t BODY = 1 << 20;
// The same value goes to deflate and inflate, so the decoder expects the wrapper the encoder
// writes.
constexpr int GZIP_WINDOW = 31; // 15 bits and the gzip wrapper
constexpr int GZIP_MEMORY = 9;
constexpr int ZSTD_LEVEL = 3;

using bench::Quiet;

// Built on the first call and then shared by every benchmark here that needs a framework and a
// log.
Quiet& quiet() {
    static Quiet instance;
    return instance;
}

// Text that compresses as pages do: words and numbers in a shuffled order.
const std::string& sample() {
    static const std::string text = [] {
        static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
        std::string made;
        uint32_t seed = 7;
        while (made.size() < BODY) {
            // The fixed seed and the defined wraparound of unsigned arithmetic give the same text
            // on every run. The first step turns 7 into 3429651764: shifted by 16 and modulo 8
            // that is 4, "epsilon"; shifted by 8 and modulo 1000 it is 77, so the text opens with
            // "epsilon 77 ".
            seed = seed * 1103515245u + 12345u;
            made += words[(seed >> 16) % 8];
            made += ' ';
            made += std::to_string((seed >> 8) % 1000);
            // The low four bits of this generator run through all 16 values before repeating, so
            // exactly every 16th pair ends a line.
            made += (seed & 15) == 0 ? '\n' : ' ';
        }
        // The loop stops only after passing the target, so the tail is cut, perhaps in mid-word,
        // to make the length exact.
        made.resize(BODY);
        return made;
    }();
    return text;
}

// One module and one parsed URL serve the whole run; each iteration refills the headers and builds
// the head again.
void headsQel(benchmark::State& state) {
    qel::client::Http module(&quiet().fmk, &quiet().log);
    qel::URI uri(&quiet().fmk, &quiet().log);
    const qel::Web::Request request(qel::Web::method_t::GET, uri.parse("https://api.example.com/v1/items?page=2"));
    const int64_t count = state.range(0);
    for (auto _ : state) {
        module.clear(qel::Http::suite_t::HEADER);
        // The name and value strings are built inside the timed loop, so their cost is part of the
        // figure and grows with the header count.
        for (int64_t header = 0; header < count; ++header)
            module.header("X-Caller-" + std::to_string(header), "value of header " + std::to_string(header));
        benchmark::DoNotOptimize(module.process(qel::Http::process_t::REQUEST, request));
    }
    // One iteration makes one head, so items per second reads as heads per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(headsQel)->Name("heads/qel")->Arg(0)->Arg(5)->Arg(20);

// >>> the libraries' one-shot calls

std::string gzipCompress(const std::string& text) {
    // Zeroing leaves the allocator hooks null, which tells zlib to use its own.
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW, GZIP_MEMORY, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked for after deflateInit2. With this
    // much room a single Z_FINISH call can take the whole input.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // avail_out now counts the unused bytes, so the difference is the packed size.
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// The caller must size the output for the whole decoded text beforehand: it is never grown here,
// and the return value is the number of bytes written.
size_t gzipDecompress(const std::string& packed, std::string& out) {
    z_stream stream{};
    inflateInit2(&stream, GZIP_WINDOW);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    const size_t size = out.size() - stream.avail_out;
    inflateEnd(&stream);
    return size;
}

std::string brotliCompress(const std::string& text) {
    // This variable is the buffer's capacity on the way in and the number of bytes written on the
    // way out.
    size_t length = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(length, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &length,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(length);
    return out;
}

size_t brotliDecompress(const std::string& packed, std::string& out) {
    size_t length = out.size();
    BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &length,
                            reinterpret_cast<uint8_t*>(out.data()));
    return length;
}

std::string zstdCompress(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), ZSTD_LEVEL));
    return out;
}

size_t zstdDecompress(const std::string& packed, std::string& out) {
    // A zstd error comes back as a huge size_t, so it fails the caller's comparison with the
    // expected size.
    return ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
}

// Each row ties the module's codec and its Content-Encoding token to a library's pair of
// functions. A new row adds four benchmarks, such as payload/qel/gzip, payload/zlib/gzip,
// body/qel/gzip and body/zlib/gzip.
const struct {
    compressor_t codec;
    const char* token;
    const char* library;
    std::string (*compress)(const std::string&);
    size_t (*decompress)(const std::string&, std::string&);
} CODECS[] = {
    {compressor_t::GZIP, "gzip", "zlib", gzipCompress, gzipDecompress},
    {compressor_t::BR, "br", "brotli", brotliCompress, brotliDecompress},
    {compressor_t::ZSTD, "zstd", "zstd", zstdCompress, zstdDecompress},
};

void registerCodings() {
    for (const auto& codec : CODECS) {
        // The row is captured by value because the lambda runs later, after this function has
        // returned.
        benchmark::RegisterBenchmark((std::string("payload/qel/") + codec.token).c_str(), [codec](
                                                                                              benchmark::State& state) {
            qel::client::Http module(&quiet().fmk, &quiet().log);
            module.compression(codec.codec);
            for (auto _ : state) {
                module.payload(sample().data(), sample().size());
                size_t sent = 0;
                // Pieces are taken until an empty one marks the end, so the whole coded body is
                // produced in every iteration.
                for (auto piece = module.payload(); !piece.empty(); piece = module.payload()) sent += piece.size();
                benchmark::DoNotOptimize(sent);
            }
            // Throughput counts the plain bytes, not the packed ones, so codecs with different
            // ratios stay comparable.
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("payload/") + codec.library + "/" + codec.token).c_str(),
                                     [codec](benchmark::State& state) {
                                         for (auto _ : state) benchmark::DoNotOptimize(codec.compress(sample()));
                                         state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY));
                                     })
            ->Unit(benchmark::kMillisecond);

        benchmark::RegisterBenchmark((std::string("body/qel/") + codec.token).c_str(), [codec](
                                                                                           benchmark::State& state) {
            qel::client::Http module(&quiet().fmk, &quiet().log);
            // Pieces of the body reported during parsing are handed back to the module, which is
            // where body() finds them below.
            module.events().on(qel::Http::CHUNKING, [&module](uint64_t, std::span<const char> piece, const qel::Http*) {
                module.body(piece.data(), piece.size());
            });
            // Packing happens ahead of the timed loop, so only reading and decoding are measured.
            const std::string packed = codec.compress(sample());
            // The length is that of the packed bytes, and joining std::string objects keeps any
            // zero bytes among them.
            const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + codec.token +
                                       "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed;
            for (auto _ : state) {
                // The module is reused, so the previous answer's state is dropped before the same
                // bytes are parsed again.
                module.reset();
                module.clear();
                module.parse(answer.data(), answer.size());
                if (module.body().size() != BODY) state.SkipWithError("the body was not decoded");
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("body/") + codec.library + "/" + codec.token).c_str(),
                                     [codec](benchmark::State& state) {
                                         const std::string packed = codec.compress(sample());
                                         // Allocated once and overwritten by each iteration, which
                                         // keeps the allocation out of the timing.
                                         std::string out(BODY, '\0');
                                         for (auto _ : state) {
                                             if (codec.decompress(packed, out) != BODY)
                                                 state.SkipWithError("the library did not decode");
                                         }
                                         state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY));
                                     })
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The codings are registered at run time, so this must come before the run; the heads
    // benchmark registers itself through its macro.
    registerCodings();
    return bench::run(argc, argv);
}
