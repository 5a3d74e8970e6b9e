// Receiving: commit, negotiation of codings, the cipher mark; the body's codings and its pieces.
#include "http/http.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <exception>

namespace qel {

namespace {

// Settles what a fully parsed message says about its codings, then decodes the body when it is
// read and codes it again when it is handed out. parse() and finish() feed the parser and end in
// commit(), which fixes the verdict and reads the coding headers in a set order. From there on two
// mutable marks, appliedCodec and cryptedFlag, say which form the held body is in, and the const
// methods change body and marks together. body() undoes encryption and then compression; payload()
// applies compression and then encryption, and cuts the result into pieces.
struct Codec {
    const char* token;
    const char* label; // in failure messages
};

// By compressor_t value.
constexpr std::array<Codec, 8> CODECS = {{{"", ""},
                                          {"lz4", "LZ4"},
                                          {"xz", "LZma"},
                                          {"zstd", "Zstandard"},
                                          {"gzip", "GZip"},
                                          {"bzip2", "BZip2"},
                                          {"br", "Brotli"},
                                          {"deflate", "Deflate"}}};

// Codings listed without a weight are ranked by position: three of them get 1.0, 0.9 and 0.8.
constexpr float WEIGHT_STEP = 0.1f;
// The fault of a received body the client cannot decode: an upstream answer it cannot use.
constexpr uint32_t BROKEN_BODY = 502;
constexpr uint64_t MIB = 1 << 20;

// A limit in the unit it was most likely given in.
std::string sized(uint64_t bytes) {
    // 2097152 gives "2 MiB", while 1500 gives "1500 bytes".
    return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Guards the lookups in CODECS: slot 0 stands for no coding, and a value past the table is refused
// too.
bool known(Http::compressor_t codec) {
    const auto value = static_cast<size_t>(codec);
    return value >= 1 && value < CODECS.size();
}

// HTTP "deflate" is a zlib stream; reading it also accepts raw deflate.
Hash::method_t method(Http::compressor_t codec) {
    // Apart from DEFLATE the value is cast as it is, so both enums must keep the same numbers for
    // the same codings.
    return codec == Http::compressor_t::DEFLATE ? Hash::method_t::ZLIB : static_cast<Hash::method_t>(codec);
}

// The pieces of every line of the name, trimmed, in arrival order.
std::vector<std::string> tokens(const Web& web, const std::string& name) {
    // Empty pieces are kept: "gzip,,br" gives three entries, and a header with an empty value
    // gives one empty entry.
    std::vector<std::string> all;
    for (const auto& [key, value] : web.headers()) {
        if (!web::iequals(key, name)) continue;
        std::string_view list = value;
        while (true) {
            const size_t comma = list.find(',');
            all.emplace_back(web::trimmed(list.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            list = list.substr(comma + 1);
        }
    }
    return all;
}

} // namespace

// The empty string stands for NONE and for values outside the table, so the result can be used
// without a null check.
const char* Http::token(compressor_t codec) noexcept {
    return known(codec) ? CODECS[static_cast<size_t>(codec)].token : "";
}

Http::compressor_t Http::codec(const std::string& text) noexcept {
    // Starts at 1 because slot 0 has an empty token, which an empty text would match.
    for (size_t at = 1; at < CODECS.size(); ++at)
        if (web::iequals(text, CODECS[at].token)) return static_cast<compressor_t>(at);
    return compressor_t::NONE;
}

// Returns how many bytes the parser took. Once the message is settled, good or broken, it takes
// none, so a caller must not loop until all its bytes are gone.
uint64_t Http::parse(const char* bytes, uint64_t size) {
    if (stateValue == state_t::GOOD || stateValue == state_t::BROKEN) return 0;
    const uint64_t taken = web.parse(bytes, size);
    if (web.fault() != 0) {
        // A parser fault settles the message here without commit(), so its coding headers are not
        // read.
        stateValue = state_t::BROKEN;
        verdict = status_t::FAULT;
    } else if (web.isEnd()) {
        commit();
    }
    return taken;
}

// Settles the message as parse() does, but without new bytes. If the parser reports neither a
// fault nor the end, the state stays as it was.
void Http::finish() {
    if (stateValue == state_t::GOOD || stateValue == state_t::BROKEN) return;
    web.finish();
    if (web.fault() != 0) {
        stateValue = state_t::BROKEN;
        verdict = status_t::FAULT;
    } else if (web.isEnd()) {
        commit();
    }
}

// The order of the steps matters: the cipher mark decides whether a server may decompress yet,
// Content-Encoding decides whether a client looks at Transfer-Encoding, and TE may replace what
// Accept-Encoding chose.
void Http::commit() {
    // A verdict already given stops a second run, which would decode the body and edit the headers
    // again.
    if (verdict != status_t::NONE) return;
    verdict = status();
    stateValue = verdict == status_t::GOOD ? state_t::GOOD : state_t::BROKEN;
    try {
        const std::string& mark = web.header("x-qel-encryption");
        cryptedFlag = !mark.empty();
        if (cryptedFlag) {
            int64_t number = 0;
            const char* begin = mark.data();
            while (begin < mark.data() + mark.size() && web::isSpace(*begin)) ++begin;
            // from_chars skips no leading spaces, hence the loop before it. Text without a leading
            // number, or a number outside 32 bits, selects AES128; another size such as 512 leaves
            // the cipher as it was.
            const auto [end, failed] = std::from_chars(begin, mark.data() + mark.size(), number);
            if (failed != std::errc() || number < INT32_MIN || number > INT32_MAX)
                cipher = Hash::cipher_t::AES128;
            else if (number == 128 || number == 192 || number == 256)
                cipher = static_cast<Hash::cipher_t>(number);
        }
        // contentEncoding() returns early when the header is missing, so a coding left from before
        // has to be cleared first.
        appliedCodec = compressor_t::NONE;
        contentEncoding();
        if (web.hid() == Web::hid_t::CLIENT) {
            clientTransfer();
        } else if (web.hid() == Web::hid_t::SERVER) {
            acceptEncoding();
            transferEncodings();
        }
        web.state(Web::state_t::END);
    } catch (const std::exception& failure) {
        // The exception is reported and goes no further; the verdict set before the try block
        // stands.
        error(failure.what(), Log::flag_t::CRITICAL);
    }
}

// Codings are listed in the order they were applied, so they are undone from the back. With "gzip,
// br" the loop undoes br, and gzip is left in appliedCodec for the last step.
void Http::contentEncoding() {
    if (!web.isHeader("content-encoding") || web.headers().empty()) return;
    const std::vector<std::string> list = tokens(web, "content-encoding");
    const bool server = web.hid() == Web::hid_t::SERVER;
    if (server) {
        // A server checks the whole list before it decodes anything, so an unknown coding gives
        // 415 with the body still untouched.
        for (const std::string& item : list) {
            if (item.empty() || web::iequals(item, "identity") || codec(item) != compressor_t::NONE) continue;
            error("Unsupported content coding [" + item + "]");
            web.fault(415);
            return;
        }
    }
    // A server must be able to read the body: a coding it cannot undo refuses it.
    for (size_t at = list.size(); at-- > 1;) {
        // decompress() clears appliedCodec on success. If it is still set afterwards, undecoded()
        // takes that as a failure on a server.
        appliedCodec = codec(list[at]);
        decompress();
        undecoded();
    }
    appliedCodec = list.empty() ? compressor_t::NONE : codec(list.front());
    // A server undoes the last coding now, so that a bad body is refused during commit. An
    // encrypted body has to wait for decrypt(), and a client's waits for body().
    if (server && !cryptedFlag) {
        decompress();
        undecoded();
    }
}

void Http::clientTransfer() {
    // Transfer codings are read just when Content-Encoding left none, since appliedCodec can hold
    // a single pending coding.
    if (web.isHeader("transfer-encoding") && appliedCodec == compressor_t::NONE && !web.headers().empty()) {
        const std::vector<std::string> list = tokens(web, "transfer-encoding");
        const auto classify = [this](const std::string& item) {
            const compressor_t found = codec(item);
            // An item that is neither a known coding nor "chunked" changes nothing. The result
            // tells the loop whether there is something to decompress.
            if (found != compressor_t::NONE)
                appliedCodec = found;
            else if (web::iequals(item, "chunked"))
                chunked = true;
            return found != compressor_t::NONE;
        };
        for (size_t at = list.size(); at-- > 1;)
            if (classify(list[at])) decompress();
        // The first coding stays pending, as in contentEncoding(): "gzip, chunked" sets chunked
        // and leaves gzip in appliedCodec.
        if (!list.empty()) classify(list.front());
        // The codings are now tracked in appliedCodec, so the header is rewritten to name at most
        // "chunked".
        web.delHeader("transfer-encoding");
        if (chunked) web.header("Transfer-Encoding", "chunked");
    }
    // Keeps the received coding after body() has undone it, so that payload() can compress with
    // the same one.
    if (appliedCodec != compressor_t::NONE) chosen = appliedCodec;
}

// Collects the peer's codings by weight; a malformed item is reported and skipped, and the rest
// still count. With transfer set, "trailers" and "chunked" are noted as flags, since they are no
// compressors.
void Http::offers(const std::string& name, std::multimap<float, compressor_t>& into, bool transfer) {
    for (const auto& [key, value] : web.headers()) {
        if (!web::iequals(key, name)) continue;
        // A lone "*" accepts whatever is on offer, so the own preferences enter with their own
        // weights.
        if (!transfer && web::trimmed(value) == "*") {
            for (const auto& [weight, preference] : preferred) into.emplace(weight, preference);
            continue;
        }
        float implicit = 1.0f;
        std::vector<std::string> list;
        fmk->split(value, ",", list);
        for (const std::string& item : list) {
            std::string lowered = web::lower(item.data(), item.size());
            const size_t weighted = lowered.find(";q=");
            if (weighted == std::string::npos) {
                const compressor_t found = codec(item);
                if (found != compressor_t::NONE) into.emplace(implicit, found);
                if (transfer && lowered == "trailers") acceptsTrailers = true;
                if (transfer && lowered == "chunked") chunked = true;
                // Lowered for unknown names too, so the weight follows the position among the
                // unweighted items.
                implicit -= WEIGHT_STEP;
                continue;
            }
            const size_t semicolon = item.rfind(';');
            // "gzip;q=" has its semicolon at 4 and a size of 7, below 8: no digit follows. In
            // "gzip;q=0.5" the number starts at 7.
            if (item.size() < semicolon + 4) {
                error("We received data in the wrong format [" + item + "]");
                continue;
            }
            const std::string number = item.substr(semicolon + 3);
            const std::string named(web::trimmed(std::string_view(item).substr(0, semicolon)));
            float weight = 0;
            const char* end = number.data() + number.size();
            const bool numeric =
                fmk->is(number, Framework::check_t::DECIMAL) || fmk->is(number, Framework::check_t::NUMBER);
            const auto [last, failed] = std::from_chars(number.data(), end, weight);
            // from_chars stops at the first character it cannot use and would read "0.5x" as 0.5,
            // so the text has to pass its own check as well.
            if (!numeric || failed != std::errc()) {
                error("Weight of the requested " + named + " compressor is not a number [" + number + "]");
                continue;
            }
            const compressor_t found = codec(named);
            if (found != compressor_t::NONE) into.emplace(weight, found);
        }
    }
}

// Walks from the highest weight down and returns the first coding that is also in preferred. The
// peer's weights decide; the weights in preferred are not compared. Among equal weights the one
// inserted last comes first.
Http::compressor_t Http::choose(const std::multimap<float, compressor_t>& list) const {
    for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
        // q=0 means "not acceptable".
        if (entry->first <= 0) break;
        for (const auto& [weight, preference] : preferred)
            if (preference == entry->second) return preference;
    }
    return compressor_t::NONE;
}

void Http::acceptEncoding() {
    // Cleared before the early return, so a request without Accept-Encoding gets an uncompressed
    // answer unless TE chooses a coding.
    chosen = compressor_t::NONE;
    if (preferred.empty() || !web.isHeader("accept-encoding") || web.headers().empty()) return;
    std::multimap<float, compressor_t> list;
    offers("accept-encoding", list, false);
    chosen = choose(list);
}

void Http::transferEncodings() {
    teFlag = web.isHeader("te");
    if (!teFlag) return;
    // Above 1.1 the header is neither read nor removed, and chosen keeps what Accept-Encoding
    // gave. payload() adds no chunk lines for such versions, even with chunked set.
    if (web.request().version > 1.1) {
        acceptsTrailers = true;
        chunked = true;
        return;
    }
    std::multimap<float, compressor_t> list;
    offers("te", list, true);
    if (!list.empty() && !preferred.empty()) {
        const compressor_t found = choose(list);
        // Replaces the Accept-Encoding choice only when a shared coding was found.
        if (found != compressor_t::NONE) chosen = found;
    }
    web.delHeader("te");
    // TE is a connection option: take its token out of Connection.
    const std::string connection = web.header("connection");
    // A copy, because the header is deleted below while its options are still needed: "te,close"
    // becomes "close", and a lone "te" becomes "keep-alive".
    if (connection.empty()) return;
    std::vector<std::string> options;
    fmk->split(connection, ",", options);
    std::string kept;
    bool named = false;
    for (const std::string& option : options) {
        if (web::iequals(option, "te")) {
            named = true;
        } else if (!option.empty()) {
            kept += (kept.empty() ? "" : ", ") + option;
        }
    }
    if (!named) return;
    web.delHeader("connection");
    web.header("Connection", kept.empty() ? "keep-alive" : kept);
}

// The order of the list is the preference: the first gets weight 1.0, the next 0.9. An empty list
// keeps the earlier preferences.
void Http::compressors(const std::vector<compressor_t>& list) {
    if (list.empty()) return;
    preferred.clear();
    float weight = 1.0f;
    for (const compressor_t item : list) {
        preferred.emplace(weight, item);
        weight -= WEIGHT_STEP;
    }
}

// Callers must pass a known codec, as it indexes CODECS. The result is built apart and replaces
// the body on success alone, so after a failure both body and appliedCodec are unchanged, which
// undecoded() and unreadable() rely on.
void Http::coding(compressor_t codec, bool encode) const {
    Buffer& held = web.body();
    std::vector<char> result;
    if (encode)
        hash.compress(held.data(), held.size(), method(codec), result);
    else
        hash.decompress(held.data(), held.size(), method(codec), result);
    const char* label = CODECS[static_cast<size_t>(codec)].label;
    if (result.empty()) {
        // Output over the size limit also comes back empty; asking the hash tells it apart from
        // damaged input.
        if (!encode && hash.overLimit()) return error("The decoded body exceeds the limit of " + sized(web.limit()));
        error(std::string(label) + (encode ? " compression module has failed" : " decompression module has failed"));
        return;
    }
    held = std::move(result);
    appliedCodec = encode ? codec : compressor_t::NONE;
}

void Http::compress() const {
    // A coding already applied stops this, so repeated payload() calls do not compress the
    // remaining bytes again.
    if (appliedCodec != compressor_t::NONE || web.body().empty() || !known(chosen)) return;
    coding(chosen, true);
}

void Http::decompress() const {
    if (!known(appliedCodec) || web.body().empty()) return;
    coding(appliedCodec, false);
}

void Http::encrypt() const {
    if (cryptedFlag || !encryptionFlag || web.body().empty()) return;
    Buffer& held = web.body();
    std::vector<char> result;
    hash.encode(held.data(), held.size(), cipher, result);
    // The mark follows the result, and while it is set the next payload() call does not encrypt
    // the rest a second time.
    cryptedFlag = !result.empty();
    if (!cryptedFlag) return error("Encryption module has failed");
    held = std::move(result);
}

void Http::decrypt() const {
    if (!cryptedFlag || web.body().empty()) return;
    Buffer& held = web.body();
    std::vector<char> result;
    hash.decode(held.data(), held.size(), cipher, result);
    // A failed decryption leaves the mark set, which is how unreadable() notices it on a client.
    cryptedFlag = result.empty();
    if (cryptedFlag) return error("Decryption module has failed");
    held = std::move(result);
}

void Http::undecoded() const {
    // Meant to follow decompress(): a coding still set then could not be undone. An encrypted body
    // is exempt, since its coding cannot be tried before decryption.
    if (web.hid() != Web::hid_t::SERVER || appliedCodec == compressor_t::NONE || cryptedFlag || web.body().empty())
        return;
    web.fault(400);
    web.body().clear();
    appliedCodec = compressor_t::NONE;
}

void Http::unreadable() const {
    if (web.hid() != Web::hid_t::CLIENT || (appliedCodec == compressor_t::NONE && !cryptedFlag) || web.body().empty())
        return;
    // Never the coded bytes in place of the answer.
    web.fault(BROKEN_BODY);
    // With the body and both marks cleared, later reads find nothing left to decode, and the
    // broken state makes parse() take no more bytes.
    web.body().clear();
    appliedCodec = compressor_t::NONE;
    cryptedFlag = false;
    verdict = status_t::FAULT;
    stateValue = state_t::BROKEN;
}

// Decodes on the first read; later calls find the marks cleared and return the same body.
// Decryption goes first because payload() encrypts last.
const Buffer& Http::body() const {
    decrypt();
    decompress();
    undecoded();
    unreadable();
    return web.body();
}

void Http::body(const Buffer& bytes) { body(bytes.data(), bytes.size()); }
void Http::body(const std::vector<char>& bytes) { body(bytes.data(), bytes.size()); }

void Http::body(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return;
    // The held body is brought back to plain form first, so that plain bytes are not added to
    // coded ones.
    decrypt();
    decompress();
    web.body(bytes, size);
}

void Http::payload(const Buffer& bytes) { payload(bytes.data(), bytes.size()); }
void Http::payload(const std::vector<char>& bytes) { payload(bytes.data(), bytes.size()); }

void Http::payload(const char* bytes, uint64_t size) {
    // Unlike body(), this undoes no coding first: the bytes go in as they come.
    if (bytes != nullptr && size != 0) web.body(bytes, size);
}

// Hands out the next piece and removes it from the body, so a caller repeats it until the result
// is empty. The first call codes the whole body, and the later ones only cut from it.
Buffer Http::payload() const {
    Buffer result(fmk, log);
    compress();
    encrypt();
    Buffer& held = web.body();
    if (!held.empty()) {
        const bool client = web.hid() == Web::hid_t::CLIENT;
        const double version = client ? web.request().version : web.response().version;
        // Chunk lines exist in HTTP/1.1 only, so 1.0 and anything above 1.1 get bare pieces. The
        // version is that of the message being sent: the request on a client, the response
        // otherwise.
        const bool framed = chunked && version > 1.0 && version <= 1.1;
        const uint64_t size = held.size();
        if (!framed) {
            if (size < chunkSize) {
                result = std::move(held);
            } else {
                result.push(held.data(), chunkSize);
                held.erase(chunkSize);
            }
        } else {
            const uint64_t piece = std::min(size, chunkSize);
            // With a chunkSize of 1000, a body of 2500 goes out as 3E8, 3E8 and 1F4 (1000, 1000,
            // 500), and the last piece also carries the zero chunk.
            const bool last = size <= chunkSize;
            char line[24];
            const int length = std::snprintf(line, sizeof line, "%llX\r\n", static_cast<unsigned long long>(piece));
            // 7 is the longest tail, the line end plus the zero chunk and its blank line.
            result.reserve(piece + length + 7);
            result.push(line, static_cast<uint64_t>(length));
            result.push(held.data(), piece);
            if (!last) {
                result.push("\r\n", 2);
                held.erase(piece);
            } else {
                // When trailers wait, the final blank line is held back, because trailer fields
                // belong between the zero chunk and that line.
                const bool trailing = !client && acceptsTrailers && !waiting.empty();
                result.push(trailing ? "\r\n0\r\n" : "\r\n0\r\n\r\n", trailing ? 5 : 7);
                held.clear();
            }
        }
    }
    // The marks describe the held bytes; once those are gone, the next body starts plain and can
    // be coded afresh.
    if (held.empty()) {
        cryptedFlag = false;
        appliedCodec = compressor_t::NONE;
    }
    return result;
}

void Http::chunking(uint64_t messageId, std::span<const char> piece, const Web*) {
    // Handlers receive this object, not the Web that the parser passes in.
    registry.call(CHUNKING, messageId, piece, this);
}

} // namespace qel
