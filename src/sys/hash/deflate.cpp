#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"
#include "sys/log.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace qel {

namespace {

using Codecs = Hash::Codecs;

constexpr int GZIP_WRAPPER = 16; // added to the window bits
constexpr int GZIP_MEMORY = 9;
constexpr int DEFLATE_MEMORY = 4;
constexpr int ZLIB_WINDOW = 15; // a zlib header names its own window
constexpr uint64_t DEFLATE_SCRATCH = 16'384;

struct DeflateGuard {
    void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
};

// The two bytes of a zlib header: method 8, a window within 32 KiB, a valid check.
bool zlibHeader(const uint8_t* data, uint64_t size) {
    return size >= 2 && (data[0] & 0x0F) == 8 && data[0] < 0x80 && (data[0] * 256 + data[1]) % 31 == 0;
}

// Deflate expands a byte to at most about 1032.
constexpr uint64_t DEFLATE_RATIO = 1032;

// The gzip trailer records the decoded size modulo 2^32: taken as the first capacity, plus a
// spare byte for the trailer itself, when it is plausible for the input's size.
uint64_t gzipSizeHint(const uint8_t* data, uint64_t size) {
    const uint64_t guess = std::max<uint64_t>(2 * size, DEFLATE_SCRATCH);
    if (size < 18) return guess;
    const uint8_t* trailer = data + size - 4;
    const uint64_t recorded =
        uint64_t{trailer[0]} | uint64_t{trailer[1]} << 8 | uint64_t{trailer[2]} << 16 | uint64_t{trailer[3]} << 24;
    return recorded != 0 && recorded <= DEFLATE_RATIO * size ? recorded + 1 : guess;
}

enum class outcome_t : uint8_t { NONE = 0, DONE = 1, END = 2, LIMIT = 3, FAILED = 4 };

// zlib's data_type bit for "stopped at a block boundary".
constexpr int BLOCK_BOUNDARY = 128;

// Inflates the whole input. A message that ends in a flush rather than a final block is
// done once its input is used up and inflate has nothing more to give, provided it stopped
// between blocks: stopping inside one means the message was cut short.
outcome_t inflating(z_stream& stream, int flush, const uint8_t* data, uint64_t size, Codecs::Growth& output) {
    Codecs::Feeder feeder(data, size);
    stream.avail_in = 0;
    for (;;) {
        feeder.feed(stream);
        if (!output.room()) return outcome_t::LIMIT;
        stream.next_out = output.next();
        stream.avail_out = static_cast<uInt>(output.free(Codecs::MAX_STEP));
        const uInt room = stream.avail_out;
        const int code = inflate(&stream, flush);
        output.wrote(room - stream.avail_out);
        if (code == Z_STREAM_END) return outcome_t::END;
        const bool used = feeder.last() && stream.avail_in == 0;
        // Between blocks with the input used up there is nothing more to give, even when the
        // output just filled to its last byte (the next call would forget the boundary).
        if ((code == Z_OK || code == Z_BUF_ERROR) && used && (stream.data_type & BLOCK_BOUNDARY) != 0)
            return outcome_t::DONE;
        if (code == Z_OK && !(used && stream.avail_out != 0)) continue;
        return outcome_t::FAILED;
    }
}

bool deflating(z_stream& stream, int flush, const uint8_t* data, uint64_t size, Hash::Output& result) {
    Codecs::Growth output(result, 0, std::max<uint64_t>(deflateBound(&stream, size) + 16, DEFLATE_SCRATCH));
    Codecs::Feeder feeder(data, size);
    stream.avail_in = 0;
    for (;;) {
        feeder.feed(stream);
        const int mode = feeder.last() ? flush : Z_NO_FLUSH;
        output.room();
        stream.next_out = output.next();
        stream.avail_out = static_cast<uInt>(output.free(Codecs::MAX_STEP));
        const uInt room = stream.avail_out;
        const int code = deflate(&stream, mode);
        output.wrote(room - stream.avail_out);
        const bool used = feeder.last() && stream.avail_in == 0;
        if (code == Z_STREAM_END || (code == Z_BUF_ERROR && used)) break;
        if (code != Z_OK) return false;
        // Room to spare after a flush means the flush is complete.
        if (used && stream.avail_out != 0) break;
    }
    return output.finish();
}

template <typename T> void appendTail(T& data, const std::array<char, 4>& tail) {
    data.insert(data.end(), tail.begin(), tail.end());
}

template <typename T> void removeTail(T& data, const std::array<char, 4>& tail) {
    if (data.size() > tail.size() && std::equal(tail.begin(), tail.end(), data.end() - tail.size()))
        data.resize(data.size() - tail.size());
}

} // namespace

void Hash::DeflateEnd::operator()(z_stream_s* stream) const noexcept {
    deflateEnd(stream);
    delete stream;
}

void Hash::InflateEnd::operator()(z_stream_s* stream) const noexcept {
    inflateEnd(stream);
    delete stream;
}

bool Codecs::gzipCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    z_stream stream{};
    if (deflateInit2(&stream, hash.zlibLevel, Z_DEFLATED, hash.windowBits | GZIP_WRAPPER, GZIP_MEMORY,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const std::unique_ptr<z_stream, DeflateGuard> end(&stream);
    return deflating(stream, Z_FINISH, data, size, result);
}

// The one-shot streams an object keeps: a message that needs a stream of its own gets the
// kept one reset, rather than a state built and freed (and its memory handed back to the
// system) for each.
z_stream_s* Codecs::freshDeflater(const Hash& hash) {
    Hash::Fresh& fresh = hash.fresh;
    if (fresh.deflater && fresh.bits == hash.windowBits && fresh.level == hash.zlibLevel &&
        deflateReset(fresh.deflater.get()) == Z_OK)
        return fresh.deflater.get();
    fresh.deflater.reset();
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), hash.zlibLevel, Z_DEFLATED, -hash.windowBits, DEFLATE_MEMORY, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return nullptr;
    fresh.deflater.reset(stream.release());
    fresh.bits = hash.windowBits;
    fresh.level = hash.zlibLevel;
    return fresh.deflater.get();
}

// Any wrapper and window: inflateReset2 sets them as a new stream would have them.
z_stream_s* Codecs::freshInflater(const Hash& hash, int bits) {
    Hash::Fresh& fresh = hash.fresh;
    if (fresh.inflater && inflateReset2(fresh.inflater.get(), bits) == Z_OK) return fresh.inflater.get();
    fresh.inflater.reset();
    auto stream = std::make_unique<z_stream>();
    if (inflateInit2(stream.get(), bits) != Z_OK) return nullptr;
    fresh.inflater.reset(stream.release());
    return fresh.inflater.get();
}

// Only the first gzip member is decoded; what follows it is ignored.
bool Codecs::gzipDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    z_stream* stream = freshInflater(hash, hash.windowBits | GZIP_WRAPPER);
    if (stream == nullptr) return false;
    Growth output(result, hash.limit, gzipSizeHint(data, size));
    // A gzip member ends in its trailer: running out of input before it is a failure.
    return inflating(*stream, Z_NO_FLUSH, data, size, output) == outcome_t::END && output.finish();
}

bool Codecs::deflateCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    // The persistent stream flushes fully, so that every message also decodes alone.
    if (z_stream* persistent = hash.deflater.get()) return deflating(*persistent, Z_FULL_FLUSH, data, size, result);
    z_stream* stream = freshDeflater(hash);
    return stream != nullptr && deflating(*stream, Z_SYNC_FLUSH, data, size, result);
}

bool Codecs::zlibCompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    z_stream stream{};
    if (deflateInit2(&stream, hash.zlibLevel, Z_DEFLATED, hash.windowBits, GZIP_MEMORY, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const std::unique_ptr<z_stream, DeflateGuard> end(&stream);
    return deflating(stream, Z_FINISH, data, size, result);
}

bool Codecs::deflateDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    if (z_stream* persistent = hash.inflater.get()) {
        Growth output(result, hash.limit, std::max<uint64_t>(2 * size, DEFLATE_SCRATCH));
        const outcome_t outcome = inflating(*persistent, Z_SYNC_FLUSH, data, size, output);
        // A peer that ends its stream starts a new one with the next message.
        if (outcome == outcome_t::END) inflateReset(persistent);
        return (outcome == outcome_t::DONE || outcome == outcome_t::END) && output.finish();
    }
    return zlibDecompress(hash, data, size, result);
}

// One message on its own: input that looks zlib-wrapped is tried as such first; raw data
// that merely passes the header test gets a second pass as raw deflate.
bool Codecs::zlibDecompress(const Hash& hash, const uint8_t* data, uint64_t size, Output& result) {
    const uint64_t start = std::max<uint64_t>(2 * size, DEFLATE_SCRATCH);
    for (bool wrapped = zlibHeader(data, size);; wrapped = false) {
        z_stream* stream = freshInflater(hash, wrapped ? ZLIB_WINDOW : -hash.windowBits);
        if (stream == nullptr) return false;
        Growth output(result, hash.limit, start);
        const outcome_t outcome = inflating(*stream, Z_NO_FLUSH, data, size, output);
        if (outcome == outcome_t::DONE || outcome == outcome_t::END) return output.finish();
        if (outcome == outcome_t::LIMIT || !wrapped) return false;
    }
}

void Hash::wbit(int16_t bits) {
    if (bits >= MIN_WBITS && bits <= MAX_WBITS) {
        windowBits = bits;
        return;
    }
    if (log != nullptr)
        log->print("Window bits %d are outside %d to %d: %d kept", Log::flag_t::WARNING, int{bits}, int{MIN_WBITS},
                   int{MAX_WBITS}, int{windowBits});
}

void Hash::takeoverCompress(bool mode) {
    if (mode == (deflater != nullptr)) return;
    if (!mode) return deflater.reset();
    try {
        auto stream = std::make_unique<z_stream>();
        if (deflateInit2(stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, DEFLATE_MEMORY,
                         Z_DEFAULT_STRATEGY) == Z_OK) {
            deflater.reset(stream.release());
            return;
        }
    } catch (const std::exception&) {}
    if (log != nullptr) log->print("Deflate stream is not create", Log::flag_t::CRITICAL);
}

void Hash::takeoverDecompress(bool mode) {
    if (mode == (inflater != nullptr)) return;
    if (!mode) return inflater.reset();
    try {
        auto stream = std::make_unique<z_stream>();
        if (inflateInit2(stream.get(), -windowBits) == Z_OK) {
            inflater.reset(stream.release());
            return;
        }
    } catch (const std::exception&) {}
    if (log != nullptr) log->print("Inflate stream is not create", Log::flag_t::CRITICAL);
}

void Hash::setTail(std::vector<char>& data) const { appendTail(data, tail); }
void Hash::setTail(std::string& data) const { appendTail(data, tail); }
void Hash::rmTail(std::vector<char>& data) const { removeTail(data, tail); }
void Hash::rmTail(std::string& data) const { removeTail(data, tail); }

} // namespace qel
