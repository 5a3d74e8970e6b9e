// Compression codecs of qel::Hash, raw deflate with its persistent streams and tail bytes.

#include "hash_fixture.hpp"
#include "sys/hash/codecs.hpp"

#include <brotli/decode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <tuple>

using qel::Hash;
using method_t = Hash::method_t;

namespace {

// The methods that every CodecTest case runs with. NONE and ZLIB are left to separate tests below.
constexpr method_t codecs[] = {method_t::LZ4,   method_t::LZMA,   method_t::ZSTD,   method_t::GZIP,
                               method_t::BZIP2, method_t::BROTLI, method_t::DEFLATE};

// The enumerator's number is the index, so the order of the labels must follow method_t, and a
// method numbered above 7 must not be passed. The labels serve both as the prefix expected in log
// lines and as test name suffixes, which is why they hold letters and digits only.
std::string labelOf(method_t method) {
    static const char* labels[] = {"None", "Lz4", "LZma", "Zstandard", "GZip", "BZip2", "Brotli", "Deflate"};
    return labels[static_cast<size_t>(method)];
}

// The length is given because the text starts with a zero byte and would otherwise be empty. These
// are the length 0 and its complement of the empty stored block that ends a sync flush.
const std::string tail("\x00\x00\xFF\xFF", 4);

bool endsWithTail(const std::string& data) { return data.size() >= 4 && data.compare(data.size() - 4, 4, tail) == 0; }

// What each library's own one-shot decoder makes of the bytes; the expected size is known.
std::string foreignDecode(method_t method, const std::string& in, size_t size) {
    // The buffer has exactly the expected size, so longer output cannot fit and shorter output is
    // caught by comparing lengths. Failure is returned as an empty string, which works because the
    // callers expect text that is not empty.
    std::string out(size, '\0');
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    switch (method) {
    case method_t::LZ4:
        return LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(size)) ==
                       static_cast<int>(size)
                   ? out
                   : "";
    case method_t::LZMA: {
        // The highest value means no memory limit for the decoder.
        uint64_t memory = UINT64_MAX;
        size_t inPos = 0, outPos = 0;
        return lzma_stream_buffer_decode(&memory, 0, nullptr, src, &inPos, in.size(), dst, &outPos, size) == LZMA_OK
                   ? out
                   : "";
    }
    case method_t::ZSTD:
        // On failure the library returns an error code in place of a size, and that differs from
        // the expected size too, so one comparison covers both.
        return ZSTD_decompress(out.data(), size, in.data(), in.size()) == size ? out : "";
    case method_t::BZIP2: {
        // The length goes in as the capacity and comes back as the number of bytes written; the
        // Brotli case works the same way.
        unsigned int length = static_cast<unsigned int>(size);
        return BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(in.data()),
                                          static_cast<unsigned int>(in.size()), 0, 0) == BZ_OK &&
                       length == size
                   ? out
                   : "";
    }
    case method_t::BROTLI: {
        size_t length = size;
        return BrotliDecoderDecompress(in.size(), src, &length, dst) == BROTLI_DECODER_RESULT_SUCCESS && length == size
                   ? out
                   : "";
    }
    case method_t::GZIP:
    case method_t::DEFLATE: {
        z_stream stream{};
        // 31 is a 15-bit window plus 16, which makes zlib accept a gzip wrapper only; a negative
        // value means raw deflate without any wrapper.
        inflateInit2(&stream, method == method_t::GZIP ? 31 : -15);
        stream.next_in = const_cast<Bytef*>(src);
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = dst;
        stream.avail_out = static_cast<uInt>(size);
        const int code = inflate(&stream, Z_SYNC_FLUSH);
        // Output that ends with a sync flush has no final block, so inflate reports Z_OK rather
        // than Z_STREAM_END. Z_OK alone does not prove that the message is whole, hence the check
        // of the total.
        const bool done = (code == Z_STREAM_END || code == Z_OK) && stream.total_out == size;
        inflateEnd(&stream);
        return done ? out : "";
    }
    default:
        return "";
    }
}

// A raw deflate stream written by zlib itself: sync-flushed messages on one stream, so that
// later messages refer back to earlier ones.
std::vector<std::string> takeoverMessages(const std::vector<std::string>& texts) {
    // One stream serves every text and is never reset in the loop, so its window still holds the
    // earlier texts when the next one is compressed.
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::string> messages;
    for (const std::string& text : texts) {
        // The extra 1024 bytes leave space for a text that does not shrink. A single deflate call
        // completes the flush only if output space is left over.
        std::string out(text.size() + 1024, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        // The sync flush ends the message on a byte boundary with the tail bytes, but keeps the
        // window, which Z_FINISH would not allow for a following message.
        deflate(&stream, Z_SYNC_FLUSH);
        out.resize(out.size() - stream.avail_out);
        messages.push_back(out);
    }
    deflateEnd(&stream);
    return messages;
}

} // namespace

// Joins the fixture with the method under test; each case reads the method through GetParam().
class CodecTest : public HashTest, public ::testing::WithParamInterface<method_t> {};

TEST_P(CodecTest, RoundTripsAMebibyteInBothForms) {
    const std::string text = sample(1 << 20);
    const auto packed = hash.compress<std::string>(text.data(), text.size(), GetParam());
    ASSERT_FALSE(packed.empty()) << allMessages();
    EXPECT_LT(packed.size(), text.size() / 2);
    EXPECT_EQ(hash.decompress<std::string>(packed.data(), packed.size(), GetParam()), text);

    // The vector form must give the same bytes as the string form. As it is the second message on
    // the same object, this also shows that the first one left nothing behind that alters the
    // output.
    const auto bytes = hash.compress<std::vector<char>>(text.data(), text.size(), GetParam());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), packed);
    const auto back = hash.decompress<std::vector<char>>(bytes.data(), bytes.size(), GetParam());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), text.begin(), text.end()));
    EXPECT_TRUE(log.lines().empty()) << allMessages();
}

TEST_P(CodecTest, OutputIsReadByTheLibraryItselfAndBack) {
    // Text that shrinks well, random bytes that hardly can, and a single byte. Output may be
    // longer than its input for the last two.
    for (const std::string& text : {sample(300'000, 3), random(70'000), std::string("x")}) {
        const auto packed = hash.compress<std::string>(text.data(), text.size(), GetParam());
        EXPECT_EQ(foreignDecode(GetParam(), packed, text.size()), text) << text.size();
        EXPECT_EQ(hash.decompress<std::string>(packed.data(), packed.size(), GetParam()), text) << text.size();
    }
}

TEST_P(CodecTest, CorruptOrTruncatedInputFailsWithTheLabel) {
    const std::string text = sample(200'000, 5);
    const auto packed = hash.compress<std::string>(text.data(), text.size(), GetParam());
    // LZ4 blocks and raw deflate carry no check, so flipped bytes may still decode: those two
    // get input that breaks their structure instead.
    std::string flipped = packed;
    // Inverts 16 bytes from one third on, past the header and well before the end, so that the
    // damage lies in the packed data.
    for (size_t at = flipped.size() / 3; at < flipped.size() / 3 + 16; ++at)
        flipped[at] = static_cast<char>(~flipped[at]);
    // Token 1F announces 1 literal and a match with a longer length. "A" is the literal, and "B"
    // is only the first of the two offset bytes. The literal is split because A and B are hex
    // digits and would otherwise be read as part of the escape.
    if (GetParam() == method_t::LZ4)
        flipped = "\x1F"
                  "AB";                                                // a match whose offset is cut short
    if (GetParam() == method_t::DEFLATE) flipped = "\xFF\xFF\xFF\xFF"; // block type 3 does not exist
    const std::string truncated = packed.substr(0, packed.size() / 2);
    for (const auto& [name, bad] : {std::pair{"flipped", flipped}, std::pair{"truncated", truncated}}) {
        // Never the part decoded before the fault.
        std::string result = "old";
        // The old content must go as well: a caller that looks only at the output sees a failure
        // as empty.
        hash.decompress(bad.data(), bad.size(), GetParam(), result);
        EXPECT_TRUE(result.empty()) << name << " gave " << result.size() << " bytes";
    }
    EXPECT_TRUE(logged(labelOf(GetParam()) + ": decompress failed")) << allMessages();
}

TEST_P(CodecTest, LimitAcceptsExactlyItsSize) {
    const size_t limit = 300'000;
    hash.limitDecompress(limit);
    const std::string exact = sample(limit, 9);
    // One byte past the limit, the smallest excess there is, so a comparison that is off by one
    // fails on either this text or the exact one.
    const std::string over = sample(limit + 1, 9);
    const auto fits = hash.compress<std::string>(exact.data(), exact.size(), GetParam());
    const auto big = hash.compress<std::string>(over.data(), over.size(), GetParam());
    EXPECT_EQ(hash.decompress<std::string>(fits.data(), fits.size(), GetParam()), exact);
    EXPECT_FALSE(hash.overLimit());
    EXPECT_TRUE(log.lines().empty()) << allMessages();
    EXPECT_TRUE(hash.decompress<std::string>(big.data(), big.size(), GetParam()).empty());
    EXPECT_TRUE(logged(labelOf(GetParam()) + ": decompress failed"));
    // Told apart from broken input, which fails for another reason.
    EXPECT_TRUE(hash.overLimit());
    // The flag speaks of the latest call: it was true after the oversized message, and this broken
    // input must set it back.
    EXPECT_TRUE(hash.decompress<std::string>("\xFF\xFF\xFF\xFF", 4, GetParam()).empty());
    EXPECT_FALSE(hash.overLimit());

    // A limit of 0 means none, so the message refused above now decodes. This also shows that it
    // was refused for its size and not for its content.
    hash.limitDecompress(0);
    EXPECT_EQ(hash.decompress<std::string>(big.data(), big.size(), GetParam()), over);
}

INSTANTIATE_TEST_SUITE_P(Methods, CodecTest, ::testing::ValuesIn(codecs),
                         [](const auto& info) { return labelOf(info.param); });

TEST_F(HashTest, DefaultLimitIsOneHundredMebibytes) {
    // No limit is set in this test, so the built-in one applies. A single repeated letter keeps
    // the packed form small although the text is large.
    const std::string exact(Hash::DEFAULT_LIMIT, 'a');
    const auto fits = hash.compress<std::string>(exact.data(), exact.size(), method_t::GZIP);
    EXPECT_EQ(hash.decompress<std::string>(fits.data(), fits.size(), method_t::GZIP).size(), Hash::DEFAULT_LIMIT);
    const std::string over(Hash::DEFAULT_LIMIT + 1, 'a');
    const auto big = hash.compress<std::string>(over.data(), over.size(), method_t::GZIP);
    // The text is one byte longer than the default limit and must come back empty, not cut to the
    // limit.
    EXPECT_TRUE(hash.decompress<std::string>(big.data(), big.size(), method_t::GZIP).empty());
    EXPECT_TRUE(logged("GZip: decompress failed"));
}

TEST_F(HashTest, ZlibStreamsAndTheirDecoder) {
    const std::string text = sample(20'000);
    const auto wrapped = hash.compress<std::string>(text.data(), text.size(), method_t::ZLIB);
    ASSERT_FALSE(wrapped.empty());
    EXPECT_EQ(wrapped[0], '\x78'); // method 8, a 32 KiB window
    std::string inflated(text.size(), '\0');
    // uncompress needs the capacity on entry and replaces it with the decoded length, which is why
    // the comparison below cuts the buffer to it.
    uLongf length = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                         reinterpret_cast<const Bytef*>(wrapped.data()), wrapped.size()),
              Z_OK);
    EXPECT_EQ(inflated.substr(0, length), text);
    EXPECT_EQ(hash.decompress<std::string>(wrapped.data(), wrapped.size(), method_t::ZLIB), text);
    // A peer that sends raw deflate, ended by a final block or by a flush, is read all the same.
    std::string raw(text.size() + 1024, '\0');
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(raw.data());
    stream.avail_out = static_cast<uInt>(raw.size());
    // Z_FINISH writes a final block, so this stream has an end of its own; the DEFLATE output
    // further down ends with a flush instead, and ZLIB has to accept both.
    deflate(&stream, Z_FINISH);
    raw.resize(raw.size() - stream.avail_out);
    deflateEnd(&stream);
    EXPECT_EQ(hash.decompress<std::string>(raw.data(), raw.size(), method_t::ZLIB), text);
    const auto flushed = hash.compress<std::string>(text.data(), text.size(), method_t::DEFLATE);
    EXPECT_EQ(hash.decompress<std::string>(flushed.data(), flushed.size(), method_t::ZLIB), text);
    hash.takeoverDecompress(true); // a WebSocket stream of the same object is left alone
    EXPECT_EQ(hash.decompress<std::string>(wrapped.data(), wrapped.size(), method_t::ZLIB), text);
}

TEST_F(HashTest, FormatsCarryTheExpectedHeaders) {
    const std::string text = sample(5000);
    // Packs the same text with each method, so the checks below look only at the first or last
    // bytes of the output.
    const auto of = [&](method_t method) { return hash.compress<std::string>(text.data(), text.size(), method); };
    // The digit after "BZh" is the block size in units of 100,000 bytes, here 500,000.
    EXPECT_EQ(of(method_t::BZIP2).substr(0, 4), "BZh5");
    // .xz magic, then stream flags 00 00: check type none.
    EXPECT_EQ(of(method_t::LZMA).substr(0, 8), std::string("\xFD"
                                                           "7zXZ\x00\x00\x00",
                                                           8));
    // gzip: deflate, no flags, modification time 0.
    EXPECT_EQ(of(method_t::GZIP).substr(0, 8), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8));
    // The zstd magic number 0xFD2FB528 in little-endian order.
    EXPECT_EQ(of(method_t::ZSTD).substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
    EXPECT_TRUE(endsWithTail(of(method_t::DEFLATE)));
    // A raw LZ4 block: one byte is a token and the literal.
    EXPECT_EQ(hash.compress<std::string>("z", 1, method_t::LZ4), std::string("\x10z", 2));
    EXPECT_EQ(hash.decompress<std::string>("\x10z", 2, method_t::LZ4), "z");
}

TEST_F(HashTest, NoneCopiesAndUnknownMethodsDoNothing) {
    // The zero byte in the middle shows that the copy goes by the given size and does not stop as
    // a C string would.
    const std::string text("a\0b", 3);
    EXPECT_EQ(hash.compress<std::string>(text.data(), text.size(), method_t::NONE), text);
    EXPECT_EQ(hash.decompress<std::string>(text.data(), text.size(), method_t::NONE), text);
    std::string kept = "kept";
    // Four calls that must leave the output alone: two unknown methods, a null input and an empty
    // one. They differ from failed decoding, which empties the output.
    hash.compress(text.data(), text.size(), static_cast<method_t>(9), kept);
    hash.decompress(text.data(), text.size(), static_cast<method_t>(200), kept);
    hash.compress(nullptr, 3, method_t::GZIP, kept);
    hash.compress(text.data(), 0, method_t::GZIP, kept);
    EXPECT_EQ(kept, "kept");
    // The form that returns its result starts from an empty container, so a call that does nothing
    // gives an empty one.
    EXPECT_TRUE(hash.compress<std::string>(nullptr, 3, method_t::ZSTD).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashTest, ShortXzAndGzipOfOtherWrappersFail) {
    const std::string text = sample(10'000);
    const std::string xz = hash.compress<std::string>(text.data(), text.size(), method_t::LZMA);
    // compressBound gives the largest size that compress2 can need. The length goes in as this
    // capacity and comes back as the real size, to which the string is then cut.
    std::string zlibWrapped(compressBound(text.size()), '\0');
    uLongf length = zlibWrapped.size();
    compress2(reinterpret_cast<Bytef*>(zlibWrapped.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 6);
    zlibWrapped.resize(length);
    const std::string raw = hash.compress<std::string>(text.data(), text.size(), method_t::DEFLATE);
    // An .xz header and footer take 12 bytes each, so 23 bytes cannot hold both, while 24 could by
    // size alone but here do not begin with the magic. Both pieces end in a genuine footer. GZIP
    // must refuse the zlib and raw forms, although DEFLATE and ZLIB read more than one form.
    const std::pair<method_t, std::string> cases[] = {
        {method_t::LZMA, xz.substr(xz.size() - 23)},
        {method_t::LZMA, xz.substr(xz.size() - 24)},
        {method_t::GZIP, zlibWrapped},
        {method_t::GZIP, raw},
    };
    for (const auto& [method, input] : cases)
        EXPECT_TRUE(hash.decompress<std::string>(input.data(), input.size(), method).empty()) << labelOf(method);
    EXPECT_TRUE(logged("LZma: decompress failed"));
    EXPECT_TRUE(logged("GZip: decompress failed"));
}

TEST_F(HashTest, LevelPresetsReachTheLibraries) {
    const std::string text = sample(200'000, 13);
    const auto zstd = [&] { return hash.compress<std::string>(text.data(), text.size(), method_t::ZSTD); };
    // The library's own one-shot call at a given level. Equal bytes show that the preset arrived
    // as that level, which a round trip could not, since output of any level decodes.
    const auto library = [&](int level) {
        std::string out(ZSTD_compressBound(text.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level));
        return out;
    };
    EXPECT_EQ(zstd(), library(3));
    // The values 0 and 4 are not taken as presets: the level in force stays, so the output still
    // equals that of level 3.
    hash.level(static_cast<Hash::level_t>(0));
    hash.level(static_cast<Hash::level_t>(4));
    EXPECT_EQ(zstd(), library(3));
    hash.level(Hash::level_t::BEST); // level 100, which the library takes as its highest
    EXPECT_EQ(zstd(), library(ZSTD_maxCLevel()));
    hash.level(Hash::level_t::NORMAL);
    EXPECT_EQ(zstd(), library(22));
}

TEST_F(HashTest, TailBytes) {
    struct Case {
        std::string in;
        std::string removed;
        std::string appended;
    };
    // In the first case the data is nothing but the tail, and rmTail leaves it alone; it cuts the
    // tail only when something stands before it, as in "x" plus tail. The three-byte start of a
    // tail is left too. setTail appends in every case, even after a tail that is already there, so
    // calling it twice would add two.
    const Case cases[] = {
        {tail, tail, tail + tail},
        {"x" + tail, "x", "x" + tail + tail},
        {"abcdef", "abcdef", "abcdef" + tail},
        {"", "", tail},
        {std::string("\x00\x00\xFF", 3), std::string("\x00\x00\xFF", 3), std::string("\x00\x00\xFF", 3) + tail},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        hash.rmTail(text);
        EXPECT_EQ(text, c.removed);
        std::vector<char> bytes(c.in.begin(), c.in.end());
        hash.setTail(bytes);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.appended);
    }
}

TEST_F(HashTest, DeflateMessagesTravelWithoutTheirTail) {
    // The last: an output that fills the growing buffer to its last byte.
    for (const std::string& text : {std::string("a"), sample(100), sample(200'000), std::string(1 << 20, 'a')}) {
        auto packed = hash.compress<std::vector<char>>(text.data(), text.size(), method_t::DEFLATE);
        ASSERT_TRUE(endsWithTail(std::string(packed.begin(), packed.end())));
        // Removing and restoring the tail must be exact opposites here, since the decoder gets the
        // restored bytes.
        hash.rmTail(packed);
        hash.setTail(packed);
        EXPECT_EQ(hash.decompress<std::string>(packed.data(), packed.size(), method_t::DEFLATE), text);
    }
}

TEST_F(HashTest, PersistentDeflateMessagesEachDecodeAlone) {
    // Switching on twice must work like switching on once; the same is tried for switching off at
    // the end.
    hash.takeoverCompress(true);
    hash.takeoverCompress(true);
    EXPECT_TRUE(hash.takeoverCompress());
    // This decoder does not keep a window between messages. The same text is sent three times,
    // which would invite references to the message before, and decoding fails here if the
    // persistent stream ever writes one.
    Hash fresh(&log);
    const std::string text = sample(20'000, 17);
    for (int message = 0; message < 3; ++message) {
        auto packed = hash.compress<std::string>(text.data(), text.size(), method_t::DEFLATE);
        ASSERT_TRUE(endsWithTail(packed));
        hash.rmTail(packed);
        hash.setTail(packed);
        EXPECT_EQ(fresh.decompress<std::string>(packed.data(), packed.size(), method_t::DEFLATE), text);
    }
    hash.takeoverCompress(false);
    hash.takeoverCompress(false);
    EXPECT_FALSE(hash.takeoverCompress());
    EXPECT_TRUE(log.lines().empty()) << allMessages();
}

TEST_F(HashTest, PersistentInflateKeepsTheWindowAcrossMessages) {
    const std::string first = sample(5000, 21);
    // The second text repeats the first with a short ending and the third equals it, so both can
    // be written mostly as references into the window.
    const std::vector<std::string> texts{first, first + "tail", first};
    const auto packed = takeoverMessages(texts);
    // Guards the premise: 5,000 characters in under 100 bytes. Without it, the failure expected of
    // the fresh decoder at the end would prove nothing.
    ASSERT_LT(packed[2].size(), 100u) << "the third message must refer back to the first";

    // Takeover must be on before the first message and the messages must be read in order, since
    // each fills the window that the next one refers to.
    hash.takeoverDecompress(true);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(hash.decompress<std::string>(packed[i].data(), packed[i].size(), method_t::DEFLATE), texts[i]) << i;
    EXPECT_TRUE(log.lines().empty()) << allMessages();

    // Without the window the back references cannot be resolved.
    Hash fresh(&log);
    EXPECT_TRUE(fresh.decompress<std::string>(packed[2].data(), packed[2].size(), method_t::DEFLATE).empty());
    EXPECT_TRUE(logged("Deflate: decompress failed"));
}

// One object keeps one stream each way for messages that start afresh and resets it: each
// message comes out as a new object makes it, whatever came before it on the same object.
TEST_F(HashTest, MessagesWithoutTakeoverStartAfreshOnTheKeptStreams) {
    const std::string first = sample(40'000, 31);
    // Starts with 30,000 bytes of the first text, so leftover history from that message would have
    // something to match.
    const std::string second = first.substr(0, 30'000) + sample(300'000, 32);
    struct Step {
        const std::string& text;
        int16_t bits;
        Hash::level_t level;
    };
    // The steps repeat a message with the same settings, then change text and window, then only
    // the level, then everything. The kept stream has to follow each change and still forget the
    // message before.
    const Step steps[] = {
        {first, 15, Hash::level_t::NONE},  {first, 15, Hash::level_t::NONE}, // no back reference to the message before
        {second, 10, Hash::level_t::NONE}, {second, 10, Hash::level_t::SPEED}, {first, 15, Hash::level_t::BEST},
    };
    for (const Step& step : steps) {
        hash.wbit(step.bits);
        hash.level(step.level);
        // A new object with the same settings gives the expected bytes, so any difference comes
        // from what the kept stream remembers.
        Hash fresh(&log);
        fresh.wbit(step.bits);
        fresh.level(step.level);
        const auto packed = hash.compress<std::string>(step.text.data(), step.text.size(), method_t::DEFLATE);
        EXPECT_EQ(packed, fresh.compress<std::string>(step.text.data(), step.text.size(), method_t::DEFLATE))
            << step.bits;
        EXPECT_EQ(foreignDecode(method_t::DEFLATE, packed, step.text.size()), step.text) << step.bits;
    }

    // The inflate stream, through every wrapper, and again after a message that failed half way.
    hash.wbit(15);
    const auto raw = hash.compress<std::string>(second.data(), second.size(), method_t::DEFLATE);
    const auto gzip = hash.compress<std::string>(first.data(), first.size(), method_t::GZIP);
    std::string zlib(compressBound(first.size()), '\0');
    uLongf length = zlib.size();
    compress2(reinterpret_cast<Bytef*>(zlib.data()), &length, reinterpret_cast<const Bytef*>(first.data()),
              first.size(), 6);
    zlib.resize(length);
    // Half a message stops the inflate stream in the middle of a block, the state from which the
    // next message must recover.
    const std::string cut = raw.substr(0, raw.size() / 2);
    struct Message {
        const std::string& bytes;
        method_t method;
        std::string text; // empty: fails
    };
    // Cut messages stand between whole ones, and raw, gzip and zlib data take turns. The whole
    // ones come back complete only if the stream is reset and set to the right wrapper each time,
    // also after a failure.
    const Message messages[] = {
        {raw, method_t::DEFLATE, second}, {cut, method_t::DEFLATE, ""},     {raw, method_t::DEFLATE, second},
        {gzip, method_t::GZIP, first},    {zlib, method_t::DEFLATE, first}, {cut, method_t::DEFLATE, ""},
        {zlib, method_t::ZLIB, first},    {raw, method_t::DEFLATE, second},
    };
    for (size_t i = 0; i < std::size(messages); ++i)
        EXPECT_EQ(hash.decompress<std::string>(messages[i].bytes.data(), messages[i].bytes.size(), messages[i].method),
                  messages[i].text)
            << i;
}

// A growing output fills a window and hands it over when full; a second one in the same thread
// while the first is open must not share the first one's window. Bytes, sizes and the limit hold
// across the window's edges.
TEST(HashGrowth, TwoAtOnceInOneThreadKeepTheirBytes) {
    using Growth = Hash::Codecs::Growth;
    // Both containers start with old content, which must not show up in the results compared at
    // the end.
    std::string a = "old";
    std::vector<char> b{'o'};
    Hash::Output outA(a), outB(b);
    // The first has a limit of 0, so none, and runs past 900,000 bytes; the second may hold
    // 700,000.
    Growth first(outA, 0, 16);
    Growth second(outB, 700'000, 1 << 20);
    std::string wantA, wantB;
    // Pieces of uneven length and changing letters, so that the window edges fall inside them.
    size_t count = 0;
    // The lengths run 1, 8, 57, 400, 2801, 19608, 17230 and so on: the remainder wraps them below
    // 40,009, and the added 1 keeps a piece from being empty, which would stall the loop.
    for (size_t piece = 1; wantA.size() < 900'000; piece = piece * 7 % 40'009 + 1, ++count) {
        for (auto [growth, want, letter] : {std::tuple{&first, &wantA, 'a'}, std::tuple{&second, &wantB, 'n'}}) {
            // The first writer uses the letters a to m and the second n to z, so a byte that lands
            // in the wrong window is recognised at once.
            const char c = static_cast<char>(letter + count % 13);
            // The order matters: room() makes sure there is space or says that the limit is
            // passed, free() and next() describe the space, and wrote() counts the bytes only once
            // they are there. A piece may need several turns when it crosses a window's edge.
            for (size_t left = piece; left > 0 && growth->room();) {
                const size_t step = std::min<uint64_t>(left, growth->free());
                std::memset(growth->next(), c, step);
                want->append(step, c);
                growth->wrote(step);
                left -= step;
            }
        }
    }
    // The last, partly filled window still has to be handed over, so the string is compared only
    // after finish().
    EXPECT_TRUE(first.finish());
    EXPECT_EQ(a.size(), wantA.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 900,000
    // characters.
    EXPECT_TRUE(a == wantA);
    // Stopped one byte past its limit: refused, and no more than that was kept.
    EXPECT_FALSE(second.finish());
    EXPECT_TRUE(outB.overflow);
    // One byte more than allowed is accepted, because only that byte tells a result that is too
    // long from one that fits exactly.
    EXPECT_EQ(wantB.size(), 700'001u);
    EXPECT_TRUE(std::string(b.begin(), b.end()) == wantB);
}

// The thread's window widens for a result that outgrows it, up to a bound past which full
// windows go to the output as before; a later, smaller result in the wide window keeps exactly
// its own bytes.
TEST_F(HashTest, ResultsPastEveryWindowWidthDecodeWhole) {
    // The order matters: 9 MiB widens the thread's window first, and the 300,000 bytes then run in
    // the wide one, where leftovers of the larger result would show.
    for (const size_t size : {size_t{9} << 20, size_t{300'000}}) {
        std::string text = sample(size, 11);
        // A mark every 100,000 bytes, so that a piece handed over twice or lost shows.
        for (size_t at = 0; at < text.size(); at += 100'000) text[at] = static_cast<char>('A' + at / 100'000 % 26);
        for (const method_t method : {method_t::DEFLATE, method_t::GZIP}) {
            const auto packed = hash.compress<std::vector<char>>(text.data(), text.size(), method);
            const auto back = hash.decompress<std::string>(packed.data(), packed.size(), method);
            EXPECT_EQ(back.size(), text.size()) << size;
            EXPECT_TRUE(back == text) << size;
        }
    }
    EXPECT_TRUE(log.lines().empty()) << allMessages();
}

TEST_F(HashTest, DeflateReadsZlibStreamsAndRawDataThatLooksLikeThem) {
    const std::string text = sample(10'000);
    std::string wrapped(compressBound(text.size()), '\0');
    uLongf length = wrapped.size();
    compress2(reinterpret_cast<Bytef*>(wrapped.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 6);
    wrapped.resize(length);
    // Read as the number 0x789C this is 30,876, or 31 times 996, and such a multiple of 31 with
    // method 8 is what marks a zlib header.
    ASSERT_EQ(wrapped.substr(0, 2), "\x78\x9C");
    EXPECT_EQ(hash.decompress<std::string>(wrapped.data(), wrapped.size(), method_t::DEFLATE), text);

    // A stored block of 29 bytes whose first two bytes (08 1D) pass the zlib header test;
    // as a zlib stream its block lengths do not match, so it is read again as raw data.
    const std::string payload = "twenty-nine bytes of payload!";
    ASSERT_EQ(payload.size(), 29u);
    // 08 opens a stored block that is not the last, and its upper bits are padding. 1D 00 is the
    // length 29 and E2 FF its complement. As a zlib header, 08 1D is 2,077, or 31 times 67. The
    // lengths would then be read from E2 FF and the letters "tw", which are not complements.
    const std::string stored = std::string("\x08\x1D\x00\xE2\xFF", 5) + payload;
    EXPECT_EQ(hash.decompress<std::string>(stored.data(), stored.size(), method_t::DEFLATE), payload);
    EXPECT_TRUE(log.lines().empty()) << allMessages();
}

TEST_F(HashTest, WindowBitsOutsideTheRawRangeAreRefused) {
    // The accepted values are plain sizes from 9 to 15. The negative form that zlib itself uses
    // for raw data is refused as well, and each refusal logs one line.
    for (const int16_t bits : {8, 16, 0, -15}) hash.wbit(bits);
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_TRUE(logged("Window bits 8"));
    // The window in force is still usable, and so is the smallest one.
    hash.takeoverCompress(true);
    EXPECT_TRUE(hash.takeoverCompress());
    hash.takeoverCompress(false);
    // The smallest window is 512 bytes. The output must still suit a decoder with the full 32 KiB
    // window, as in foreignDecode, and this object's own decoder.
    hash.wbit(9);
    const std::string text = sample(50'000);
    const auto packed = hash.compress<std::string>(text.data(), text.size(), method_t::DEFLATE);
    EXPECT_EQ(foreignDecode(method_t::DEFLATE, packed, text.size()), text);
    EXPECT_EQ(hash.decompress<std::string>(packed.data(), packed.size(), method_t::DEFLATE), text);
    const auto gzip = hash.compress<std::string>(text.data(), text.size(), method_t::GZIP);
    EXPECT_EQ(hash.decompress<std::string>(gzip.data(), gzip.size(), method_t::GZIP), text);
}

TEST_F(HashTest, CompressIntoTheBufferThatHoldsTheInput) {
    std::string text = sample(10'000);
    const std::string original = text;
    // Input and output are the same string, so the result must not be written into it, nor the
    // string cleared or grown, while the codec still reads from the pointer taken before the call.
    hash.compress(text.data(), text.size(), method_t::ZSTD, text);
    hash.decompress(text.data(), text.size(), method_t::ZSTD, text);
    EXPECT_EQ(text, original);
}
