#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"
#include "sys/platform/report.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zstd.h>

#include <array>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

namespace qel {

namespace {

using Codecs = Hash::Codecs;

// By method_t value.
const std::array<Codecs::Method, 9> methods{{
    {"None: %s", &Codecs::none, &Codecs::none},
    {"Lz4: %s", &Codecs::lz4Compress, &Codecs::lz4Decompress},
    {"LZma: %s", &Codecs::lzmaCompress, &Codecs::lzmaDecompress},
    {"Zstandard: %s", &Codecs::zstdCompress, &Codecs::zstdDecompress},
    {"GZip: %s", &Codecs::gzipCompress, &Codecs::gzipDecompress},
    {"BZip2: %s", &Codecs::bzip2Compress, &Codecs::bzip2Decompress},
    {"Brotli: %s", &Codecs::brotliCompress, &Codecs::brotliDecompress},
    {"Deflate: %s", &Codecs::deflateCompress, &Codecs::deflateDecompress},
    {"Zlib: %s", &Codecs::zlibCompress, &Codecs::zlibDecompress},
}};

struct Preset {
    int32_t lz4Acceleration;
    int32_t zlibLevel;
    int32_t zstdLevel;
};

// By level_t value; 0 changes nothing.
constexpr std::array<Preset, 4> presets{{{0, 0, 0}, {0, 9, 100}, {3, 1, 3}, {1, -1, 22}}};

// A first capacity for results whose size is stored nowhere.
uint64_t guess(uint64_t size) { return std::max<uint64_t>(2 * size, 16'384); }

// LZ4 can expand a byte to at most 255, plus a few bytes of its last sequence.
constexpr uint64_t LZ4_RATIO = 255;
constexpr uint64_t LZ4_MIN_MATCH = 4;
constexpr uint64_t LZ4_MAX_OUTPUT = 2'147'483'647;

// The .xz stream header and footer together.
constexpr uint64_t XZ_FRAME = 2 * LZMA_STREAM_HEADER_SIZE;
constexpr uint64_t XZ_MEMORY = 134'217'728;
constexpr uint32_t XZ_DICTIONARY = 1'048'576;

// A Zstandard frame header may claim any size: trust it only this far past the input.
constexpr uint64_t ZSTD_PRESIZE = uint64_t{1} << 26;

constexpr int BZIP2_BLOCK = 5;

void zstdError(size_t code) { platform::report((std::string("Zstandard: ") + ZSTD_getErrorName(code)).c_str()); }

struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
struct EncoderFree {
    void operator()(BrotliEncoderState* state) const noexcept { BrotliEncoderDestroyInstance(state); }
};
struct DecoderFree {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
struct IndexFree {
    void operator()(lzma_index* index) const noexcept { lzma_index_end(index, nullptr); }
};

// The window each thread lends its growths, made on first use and kept with the thread:
// allocating and faulting in fresh memory for every message costs more than filling it. A
// result that outgrows it doubles it, up to WINDOW_MOST, so that a result of up to that size is
// handed to the output in one exact piece: growing the output itself would copy it into ever
// larger fresh memory, and free that memory again, once a doubling.
constexpr uint64_t WINDOW = 262'144;
constexpr uint64_t WINDOW_MOST = 4'194'304;

struct Window {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
    bool lent = false;
};

Window& threadWindow() {
    thread_local Window window;
    return window;
}

} // namespace

Codecs::Growth::Growth(Output& output, uint64_t limit, uint64_t start)
    : output(output), limited(limit != 0), ceiling(limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1) {
    uint64_t first = std::max<uint64_t>(start, 1);
    if (limited) first = std::min(first, ceiling);
    output.clear();
    output.reserve(first);
    Window& shared = threadWindow();
    if (!shared.lent) {
        if (!shared.bytes) {
            shared.bytes.reset(new uint8_t[WINDOW]);
            shared.size = WINDOW;
        }
        shared.lent = borrowed = true;
        window = shared.bytes.get();
        windowSize = shared.size;
    } else {
        windowSize = std::min(first, WINDOW);
        own.reset(new uint8_t[windowSize]);
        window = own.get();
    }
}

Codecs::Growth::~Growth() {
    if (borrowed) threadWindow().lent = false;
}

void Codecs::Growth::flush() {
    if (pending == 0) return;
    output.append(window, pending);
    pending = 0;
}

void Codecs::Growth::widen() {
    Window& shared = threadWindow();
    const uint64_t wider = std::min(2 * windowSize, WINDOW_MOST);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[wider]);
    std::memcpy(bytes.get(), window, pending);
    shared.bytes = std::move(bytes);
    shared.size = wider;
    window = shared.bytes.get();
    windowSize = wider;
}

bool Codecs::Growth::room() {
    if (limited && produced >= ceiling) {
        output.overflow = true;
        return false;
    }
    if (pending == windowSize) {
        if (borrowed && windowSize < WINDOW_MOST)
            widen();
        else
            flush();
    }
    return true;
}

bool Codecs::Growth::finish() {
    flush();
    output.overflow = output.overflow || (limited && produced >= ceiling);
    return !output.overflow;
}

bool Codecs::none(const Hash&, const uint8_t* data, uint64_t size, Output& result) {
    result.assign(data, size);
    return true;
}

bool Codecs::lz4Compress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    if (size > LZ4_MAX_INPUT_SIZE) return false;
    const int bound = LZ4_compressBound(static_cast<int>(size));
    if (bound <= 0) return false;
    // The block needs its worst case at once; only what it took is kept.
    const std::unique_ptr<char[]> out(new char[static_cast<size_t>(bound)]);
    const int written = LZ4_compress_fast(reinterpret_cast<const char*>(data), out.get(), static_cast<int>(size), bound,
                                          hash.lz4Acceleration);
    if (written <= 0) return false;
    result.assign(out.get(), static_cast<size_t>(written));
    return true;
}

// The block stores no decoded size, but its sequences tell it: the literal and match lengths
// are read without decoding, so the output is sized once. Nothing is returned for a block that
// is malformed or decodes to more than the ceiling.
std::optional<uint64_t> lz4Size(const uint8_t* data, uint64_t size, uint64_t ceiling) {
    uint64_t at = 0, total = 0;
    const auto length = [&](uint64_t nibble) -> std::optional<uint64_t> {
        if (nibble != 15) return nibble;
        for (uint8_t byte = 255; byte == 255; nibble += byte) {
            if (at == size) return std::nullopt;
            byte = data[at++];
        }
        return nibble;
    };
    while (at < size) {
        const uint8_t token = data[at++];
        const auto literals = length(token >> 4);
        if (!literals || size - at < *literals) return std::nullopt;
        at += *literals;
        total += *literals;
        // The last sequence holds literals only and ends the block.
        if (at == size) return total <= ceiling ? std::optional(total) : std::nullopt;
        if (size - at < 2) return std::nullopt;
        at += 2;
        const auto match = length(token & 0x0F);
        if (!match) return std::nullopt;
        total += *match + LZ4_MIN_MATCH;
        if (total > ceiling) return std::nullopt;
    }
    return std::nullopt;
}

bool Codecs::lz4Decompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    if (size > LZ4_MAX_INPUT_SIZE) return false;
    const auto total = lz4Size(data, size, std::min(LZ4_RATIO * size + 16, LZ4_MAX_OUTPUT));
    if (!total || *total == 0) return false;
    if (hash.limit != 0 && *total > hash.limit) {
        result.overflow = true;
        return false;
    }
    uint8_t* out = result.resize(*total);
    // The decoder still checks every offset and length against the buffers.
    return LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out),
                               static_cast<int>(size), static_cast<int>(*total)) == static_cast<int>(*total);
}

bool Codecs::lzmaCompress(const Hash&, const uint8_t* data, uint64_t size, Output& result) {
    lzma_options_lzma options{};
    options.dict_size = XZ_DICTIONARY;
    options.preset_dict = nullptr;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 128;
    options.mf = LZMA_MF_HC3;
    options.depth = 4;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const size_t bound = lzma_stream_buffer_bound(size);
    if (bound == 0) return false;
    const std::unique_ptr<uint8_t[]> out(new uint8_t[bound]);
    size_t written = 0;
    if (lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_NONE, nullptr, data, size, out.get(),
                                  &written, bound) != LZMA_OK)
        return false;
    result.assign(out.get(), written);
    return true;
}

// The decoded size comes from the stream's index, so the limit holds before any decoding.
bool Codecs::lzmaDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    if (size < XZ_FRAME) return false;
    lzma_stream_flags footer{};
    if (lzma_stream_footer_decode(&footer, data + size - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return false;
    if (footer.backward_size > size - XZ_FRAME) return false;
    const uint64_t indexAt = size - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
    lzma_index* raw = nullptr;
    uint64_t memory = XZ_MEMORY;
    size_t position = 0;
    if (lzma_index_buffer_decode(&raw, &memory, nullptr, data + indexAt, &position, size - indexAt) != LZMA_OK)
        return false;
    const std::unique_ptr<lzma_index, IndexFree> index(raw);
    const uint64_t total = lzma_index_uncompressed_size(index.get());
    if (total == 0) return false;
    if (hash.limit != 0 && total > hash.limit) {
        result.overflow = true;
        return false;
    }
    uint8_t* out = result.resize(total);
    memory = XZ_MEMORY;
    position = 0;
    size_t written = 0;
    if (lzma_stream_buffer_decode(&memory, 0, nullptr, data, &position, size, out, &written, total) != LZMA_OK)
        return false;
    result.resize(written);
    return true;
}

bool Codecs::zstdCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) return false;
    size_t code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, hash.zstdLevel);
    if (ZSTD_isError(code)) {
        zstdError(code);
        return false;
    }
    const size_t bound = ZSTD_compressBound(size);
    Growth output(result, 0, ZSTD_isError(bound) ? guess(size) : bound);
    ZSTD_inBuffer in{data, size, 0};
    // One call that ends the frame lets the library record the content size in it.
    do {
        output.room();
        ZSTD_outBuffer out{output.next(), output.free(), 0};
        code = ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(code)) {
            zstdError(code);
            return false;
        }
        output.wrote(out.pos);
    } while (code != 0);
    return output.finish();
}

bool Codecs::zstdDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) return false;
    uint64_t start = guess(size);
    const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    // One spare byte lets the frame end without a last, needless doubling.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
        start = std::min<uint64_t>(declared + 1, start + ZSTD_PRESIZE);
    Growth output(result, hash.limit, start);
    ZSTD_inBuffer in{data, size, 0};
    size_t code = 0;
    for (;;) {
        if (!output.room()) return false;
        ZSTD_outBuffer out{output.next(), output.free(), 0};
        const size_t used = in.pos;
        code = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(code)) {
            zstdError(code);
            return false;
        }
        output.wrote(out.pos);
        // Done when the input is used up and nothing is left to flush; a frame cut short
        // leaves code above 0 with room to spare.
        if (in.pos == in.size && (code == 0 || out.pos < out.size)) break;
        if (out.pos == 0 && in.pos == used) return false;
    }
    return output.finish() && code == 0;
}

bool Codecs::bzip2Compress(const Hash&, const uint8_t* data, uint64_t size, Output& result) {
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, BZIP2_BLOCK, 0, 0) != BZ_OK) return false;
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&stream, &BZ2_bzCompressEnd);
    Growth output(result, 0, size + size / 100 + 600);
    Feeder feeder(data, size);
    for (;;) {
        // Once BZ_FINISH is given no more input may follow, so it waits for the last piece.
        feeder.feed(stream);
        const int action = feeder.last() ? BZ_FINISH : BZ_RUN;
        output.room();
        stream.next_out = reinterpret_cast<char*>(output.next());
        stream.avail_out = static_cast<unsigned int>(output.free(MAX_STEP));
        const unsigned int room = stream.avail_out;
        const int code = BZ2_bzCompress(&stream, action);
        output.wrote(room - stream.avail_out);
        if (code == BZ_STREAM_END) break;
        if (code != (action == BZ_FINISH ? BZ_FINISH_OK : BZ_RUN_OK)) return false;
    }
    return output.finish();
}

bool Codecs::bzip2Decompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&stream, &BZ2_bzDecompressEnd);
    Growth output(result, hash.limit, guess(size));
    Feeder feeder(data, size);
    for (;;) {
        feeder.feed(stream);
        if (!output.room()) return false;
        stream.next_out = reinterpret_cast<char*>(output.next());
        stream.avail_out = static_cast<unsigned int>(output.free(MAX_STEP));
        const unsigned int input = stream.avail_in, room = stream.avail_out;
        const int code = BZ2_bzDecompress(&stream);
        output.wrote(room - stream.avail_out);
        if (code == BZ_STREAM_END) break;
        // A step that moves nothing means the stream was cut short.
        if (code != BZ_OK || (input == stream.avail_in && room == stream.avail_out)) return false;
    }
    return output.finish();
}

bool Codecs::brotliCompress(const Hash&, const uint8_t* data, uint64_t size, Output& result) {
    const std::unique_ptr<BrotliEncoderState, EncoderFree> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!encoder) return false;
    const size_t bound = BrotliEncoderMaxCompressedSize(size);
    Growth output(result, 0, bound == 0 ? guess(size) : bound);
    size_t available = size;
    const uint8_t* next = data;
    while (!BrotliEncoderIsFinished(encoder.get())) {
        output.room();
        size_t room = output.free();
        uint8_t* out = output.next();
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available, &next, &room, &out,
                                         nullptr))
            return false;
        output.wrote(output.free() - room);
    }
    return output.finish();
}

bool Codecs::brotliDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    const std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return false;
    Growth output(result, hash.limit, guess(size));
    size_t available = size;
    const uint8_t* next = data;
    for (;;) {
        if (!output.room()) return false;
        size_t room = output.free();
        uint8_t* out = output.next();
        const BrotliDecoderResult code =
            BrotliDecoderDecompressStream(decoder.get(), &available, &next, &room, &out, nullptr);
        output.wrote(output.free() - room);
        if (code == BROTLI_DECODER_RESULT_SUCCESS) break;
        // Needing more input means the stream was cut short.
        if (code != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return false;
    }
    return output.finish();
}

void Hash::codec(const uint8_t* data, uint64_t size, method_t method, event_t event, Output& result) const {
    const Codecs::Method& codec = methods[static_cast<size_t>(method)];
    bool done = false;
    exceeded = false;
    try {
        result.clear();
        done = (event == event_t::ENCODE ? codec.compress : codec.decompress)(*this, data, size, result);
    } catch (const std::exception&) {
        done = false;
    }
    if (!done) result.clear();
    exceeded = !done && event == event_t::DECODE && result.overflow;
    if (result.empty()) warn(codec.label, event == event_t::ENCODE ? "compress failed" : "decompress failed");
}

template <typename T> void Hash::run(const void* data, uint64_t size, method_t method, event_t event, T& result) const {
    if (data == nullptr || size == 0 || static_cast<size_t>(method) >= methods.size()) return;
    // The output is cleared before the work: an input inside it is copied first.
    if (hash_detail::overlaps(data, size, result)) {
        try {
            const std::string copy(static_cast<const char*>(data), size);
            return run(copy.data(), copy.size(), method, event, result);
        } catch (const std::exception&) {
            result.clear();
            return warn(methods[static_cast<size_t>(method)].label,
                        event == event_t::ENCODE ? "compress failed" : "decompress failed");
        }
    }
    Output output(result);
    codec(static_cast<const uint8_t*>(data), size, method, event, output);
}

template void Hash::run(const void*, uint64_t, method_t, event_t, std::string&) const;
template void Hash::run(const void*, uint64_t, method_t, event_t, std::vector<char>&) const;

void Hash::level(level_t preset) noexcept {
    const auto index = static_cast<size_t>(preset);
    if (index == 0 || index >= presets.size()) return;
    lz4Acceleration = presets[index].lz4Acceleration;
    zlibLevel = presets[index].zlibLevel;
    zstdLevel = presets[index].zstdLevel;
}

void Hash::limitDecompress(uint64_t bytes) noexcept { limit = bytes; }

} // namespace qel
