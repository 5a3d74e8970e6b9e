// qel::Hash against the libraries' own one-shot calls, side by side in one run:
// SHA-256 and Base64 against OpenSSL, each codec against its library, at 1 MiB and 64 MiB.
// Throughput is reported over the uncompressed bytes in both directions.

#include "sys/framework.hpp"
#include "sys/hash.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>

namespace {

using method_t = qel::Hash::method_t;

constexpr size_t MiB = 1 << 20;
// 64 MiB is 67,108,864 bytes, which still fits the int lengths that the LZ4 and EVP calls take.
constexpr size_t sizes[] = {1 * MiB, 64 * MiB};

// Log text: words and numbers in a random order, compressible but not trivially.
const std::string& sample(size_t size) {
    static std::map<size_t, std::string> cache;
    // References into a std::map stay valid when other sizes are added, so callers may keep the
    // returned one.
    std::string& text = cache[size];
    if (text.empty()) {
        static const char* words[] = {"GET", "POST", "/api/v1/items", "200", "404", "user", "session", "timeout"};
        // Seeding with the size makes the text the same in every run, since the standard fixes the
        // output of mt19937.
        std::mt19937 random(size);
        // The last round can run past the size by at most 19 bytes: it starts at least one byte
        // short and adds up to 13 for the word, 5 digits and 2 separators. The 32 spare bytes
        // therefore spare a reallocation.
        text.reserve(size + 32);
        while (text.size() < size) {
            text += words[random() % 8];
            text += ' ';
            text += std::to_string(random() % 100000);
            text += random() % 8 == 0 ? '\n' : ' ';
        }
        // Cuts the text to the exact size, perhaps in the middle of a word, so that the reported
        // byte counts are right.
        text.resize(size);
    }
    return text;
}

// The three statics are made in this order on the first call because each later one holds a
// pointer to an earlier one, and they are destroyed in reverse. All benchmarks share the one hash.
qel::Hash& hasher() {
    static qel::Framework fmk;
    static qel::Log log(&fmk);
    static qel::Hash hash(&log);
    return hash;
}

// One untimed step first, so that neither side pays for first touching its output buffer.
void run(benchmark::State& state, size_t size, const std::function<size_t()>& step) {
    benchmark::DoNotOptimize(step());
    for (auto _ : state) benchmark::DoNotOptimize(step());
    // Counts the uncompressed size given by the caller, not what the step returns, so compressing
    // and decompressing are reported on the same scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---- the libraries' one-shot calls, with the parameters qel::Hash uses by default

lzma_options_lzma xzOptions() {
    // The braces zero the fields not set below, which means no preset dictionary and lp = 0.
    // liblzma requires lc + lp to be at most 4, which 3 + 0 meets.
    lzma_options_lzma options{};
    options.dict_size = 1 << 20;
    options.lc = 3;
    options.pb = 2;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 128;
    options.mf = LZMA_MF_HC3;
    options.depth = 4;
    return options;
}

// Each case sizes the output for the worst case, lets the library write into it, then cuts it to
// the length produced. A method without a case gives an empty string.
std::string libraryCompress(method_t method, const std::string& in) {
    std::string out;
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    switch (method) {
    case method_t::LZ4: {
        out.resize(LZ4_compressBound(static_cast<int>(in.size())));
        // The inner call has finished before the resize takes effect, so shrinking cannot cut off
        // the buffer while it is being written. The last argument is the acceleration, where 1 is
        // the ordinary setting.
        out.resize(
            LZ4_compress_fast(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()), 1));
        break;
    }
    case method_t::LZMA: {
        lzma_options_lzma options = xzOptions();
        // The entry with LZMA_VLI_UNKNOWN ends the filter chain. The chain only points to the
        // options, so they must stay alive until the encoding is done.
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        out.resize(lzma_stream_buffer_bound(in.size()));
        // The encoder starts writing at this offset and moves it to the end of the output. On an
        // error it is set to 0, so a failure gives an empty string.
        size_t position = 0;
        if (lzma_stream_buffer_encode(filters, LZMA_CHECK_NONE, nullptr, src, in.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &position, out.size()) != LZMA_OK)
            position = 0;
        out.resize(position);
        break;
    }
    case method_t::ZSTD:
        out.resize(ZSTD_compressBound(in.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
        break;
    // compress2 writes a zlib stream for either method, so these two baselines do the same work.
    case method_t::GZIP:
    case method_t::DEFLATE: {
        // Goes in as the room available and comes back as the length written, which is why the
        // buffer is resized a second time.
        uLongf length = compressBound(in.size());
        out.resize(length);
        compress2(reinterpret_cast<Bytef*>(out.data()), &length, src, in.size(), Z_DEFAULT_COMPRESSION);
        out.resize(length);
        break;
    }
    case method_t::BZIP2: {
        // bzip2 asks for room of 1% more than the input plus 600 bytes: 1,059,661 for 1 MiB.
        unsigned int length = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
        out.resize(length);
        // The cast is needed because the interface takes a non-const source. Block size 5 means
        // blocks of 500,000 bytes, and the two zeros select no messages and the default work
        // factor.
        BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(in.data()),
                                 static_cast<unsigned int>(in.size()), 5, 0, 0);
        out.resize(length);
        break;
    }
    case method_t::BROTLI: {
        size_t length = BrotliEncoderMaxCompressedSize(in.size());
        out.resize(length);
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, in.size(), src,
                              &length, reinterpret_cast<uint8_t*>(out.data()));
        out.resize(length);
        break;
    }
    default:
        break;
    }
    return out;
}

// Writes into out as it stands and never resizes it, so the caller must have given it the
// uncompressed size beforehand. Returns the number of bytes produced.
size_t libraryDecompress(method_t method, const std::string& in, std::string& out) {
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    switch (method) {
    case method_t::LZ4:
        return static_cast<size_t>(
            LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size())));
    case method_t::LZMA: {
        // The decoder refuses input that needs more memory than this; the largest value amounts to
        // no limit.
        uint64_t memory = UINT64_MAX;
        size_t inPos = 0, outPos = 0;
        return lzma_stream_buffer_decode(&memory, 0, nullptr, src, &inPos, in.size(), dst, &outPos, out.size()) ==
                       LZMA_OK
                   ? outPos
                   : 0;
    }
    case method_t::ZSTD:
        return ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    case method_t::GZIP:
    case method_t::DEFLATE: {
        uLongf length = out.size();
        uncompress(dst, &length, src, in.size());
        return length;
    }
    case method_t::BZIP2: {
        unsigned int length = static_cast<unsigned int>(out.size());
        // The first of the two zeros chooses the faster decoder over the one that saves memory;
        // the second turns messages off.
        BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(in.data()),
                                   static_cast<unsigned int>(in.size()), 0, 0);
        return length;
    }
    case method_t::BROTLI: {
        size_t length = out.size();
        BrotliDecoderDecompress(in.size(), src, &length, dst);
        return length;
    }
    default:
        return 0;
    }
}

// The compressed sample, made once: Brotli at its default quality takes minutes on 64 MiB.
// The libraries' decoders read what qel::Hash writes, except that uncompress wants the zlib
// wrapper, which neither GZIP nor raw DEFLATE carries.
const std::string& packedSample(method_t method, size_t size, bool forLibrary) {
    static std::map<std::tuple<method_t, size_t, bool>, std::string> cache;
    // True when qel::Hash makes the data. The key uses this rather than forLibrary, so both
    // decoders of a codec share one entry where they can: Brotli is packed once per size, while
    // GZIP gets one entry from qel::Hash and one from compress2.
    const bool own = !forLibrary || (method != method_t::GZIP && method != method_t::DEFLATE);
    std::string& packed = cache[{method, size, own}];
    // An empty entry means not made yet, since packed data of a non-empty sample has at least a
    // few bytes.
    if (packed.empty()) {
        const std::string& text = sample(size);
        packed = own ? hasher().compress<std::string>(text.data(), text.size(), method) : libraryCompress(method, text);
    }
    return packed;
}

const struct {
    method_t method;
    const char* name;
    // These two only label the results; the calls themselves are chosen by the switches in
    // libraryCompress and libraryDecompress. A codec added here needs a case in both, or its
    // baselines would measure the empty default branch.
    const char* packer; // the baselines' names
    const char* unpacker;
} codecs[] = {
    {method_t::LZ4, "lz4", "LZ4_compress_fast", "LZ4_decompress_safe"},
    {method_t::LZMA, "xz", "lzma_stream_buffer_encode", "lzma_stream_buffer_decode"},
    {method_t::ZSTD, "zstd", "ZSTD_compress", "ZSTD_decompress"},
    {method_t::GZIP, "gzip", "compress2", "uncompress"},
    {method_t::BZIP2, "bzip2", "BZ2_bzBuffToBuffCompress", "BZ2_bzBuffToBuffDecompress"},
    {method_t::BROTLI, "brotli", "BrotliEncoderCompress", "BrotliDecoderDecompress"},
    {method_t::DEFLATE, "deflate", "compress2", "uncompress"},
};

// Registers 34 benchmarks per size: two each for SHA-256, Base64 encoding and Base64 decoding, and
// four for each of the seven codecs.
void registerAll() {
    for (const size_t size : sizes) {
        const std::string suffix = "/" + std::to_string(size / MiB) + "MiB";

        // The size is captured by value because the benchmark runs after this loop has ended. The
        // sample is fetched inside the benchmark but ahead of run, so generating it is not timed.
        benchmark::RegisterBenchmark(("sha256/qel" + suffix).c_str(), [size](benchmark::State& state) {
            const std::string& text = sample(size);
            std::string out;
            run(state, size, [&] {
                hasher().hashing(text, qel::Hash::type_t::SHA256, out);
                return out.size();
            });
        });
        benchmark::RegisterBenchmark(("sha256/openssl_SHA256" + suffix).c_str(), [size](benchmark::State& state) {
            const std::string& text = sample(size);
            unsigned char digest[SHA256_DIGEST_LENGTH];
            run(state, size, [&] {
                // SHA256 returns a pointer to the digest. It is turned into a number only to give
                // the step a result that keeps the call from being optimised away; it is not a
                // length.
                return reinterpret_cast<size_t>(
                    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest));
            });
        });

        benchmark::RegisterBenchmark(("base64_encode/qel" + suffix).c_str(), [size](benchmark::State& state) {
            const std::string& text = sample(size);
            std::string out;
            run(state, size, [&] {
                hasher().encode(text.data(), text.size(), qel::Hash::cipher_t::BASE64, out);
                return out.size();
            });
        });
        benchmark::RegisterBenchmark(
            ("base64_encode/openssl_EVP_EncodeBlock" + suffix).c_str(), [size](benchmark::State& state) {
                const std::string& text = sample(size);
                std::string out;
                run(state, size, [&] {
                    // Base64 writes four characters for every three bytes begun, and
                    // EVP_EncodeBlock adds a terminating zero, hence the extra byte. 1 MiB needs
                    // 349,526 groups, so 1,398,105 bytes.
                    out.resize((text.size() + 2) / 3 * 4 + 1);
                    return static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                               reinterpret_cast<const unsigned char*>(text.data()),
                                                               static_cast<int>(text.size())));
                });
            });
        benchmark::RegisterBenchmark(("base64_decode/qel" + suffix).c_str(), [size](benchmark::State& state) {
            const std::string& text = sample(size);
            // Encoded once ahead of the timed steps, so only decoding is measured.
            const auto encoded = hasher().encode<std::string>(text.data(), text.size(), qel::Hash::cipher_t::BASE64);
            std::string out;
            run(state, size, [&] {
                hasher().decode(encoded.data(), encoded.size(), qel::Hash::cipher_t::BASE64, out);
                return out.size();
            });
        });
        benchmark::RegisterBenchmark(
            ("base64_decode/openssl_EVP_DecodeBlock" + suffix).c_str(), [size](benchmark::State& state) {
                const std::string& text = sample(size);
                const auto encoded =
                    hasher().encode<std::string>(text.data(), text.size(), qel::Hash::cipher_t::BASE64);
                std::string out;
                run(state, size, [&] {
                    // EVP_DecodeBlock writes three bytes for every four characters and counts
                    // padding as data. 1 MiB leaves one byte over in its last group, so 1,398,104
                    // characters decode to 1,048,578 bytes, two more than the sample.
                    out.resize(encoded.size() / 4 * 3);
                    return static_cast<size_t>(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                               reinterpret_cast<const unsigned char*>(encoded.data()),
                                                               static_cast<int>(encoded.size())));
                });
            });

        for (const auto& codec : codecs) {
            // Copied out of the table entry so that the lambdas below can capture the method by
            // value.
            const method_t method = codec.method;
            const std::string name = codec.name;
            benchmark::RegisterBenchmark((name + "_compress/qel" + suffix).c_str(), [size,
                                                                                     method](benchmark::State& state) {
                const std::string& text = sample(size);
                std::string out;
                run(state, size, [&] {
                    hasher().compress(text.data(), text.size(), method, out);
                    return out.size();
                });
            })->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "_compress/" + codec.packer + suffix).c_str(),
                                         [size, method](benchmark::State& state) {
                                             const std::string& text = sample(size);
                                             run(state, size, [&] { return libraryCompress(method, text).size(); });
                                         })
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "_decompress/qel" + suffix).c_str(), [size, method](
                                                                                          benchmark::State& state) {
                // The data is packed before the timed steps. Here it is always the output of
                // qel::Hash, also for GZIP and DEFLATE.
                const std::string& packed = packedSample(method, size, false);
                std::string out;
                run(state, size, [&] {
                    hasher().decompress(packed.data(), packed.size(), method, out);
                    return out.size();
                });
            })->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "_decompress/" + codec.unpacker + suffix).c_str(),
                                         [size, method](benchmark::State& state) {
                                             const std::string& packed = packedSample(method, size, true);
                                             // Given its full size at once, because
                                             // libraryDecompress takes the string's size as the
                                             // room it may fill.
                                             std::string out(size, '\0');
                                             run(state, size, [&] { return libraryDecompress(method, packed, out); });
                                         })
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // The benchmarks must be registered before RunSpecifiedBenchmarks, which runs only those known
    // by then.
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so anything left over is a mistyped option;
    // the program stops here instead of spending minutes on the wrong run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
