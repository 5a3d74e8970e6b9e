// Bodies: until close, of announced length and chunked with trailers; the end of a connection.
#include "http/web.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"

#include <algorithm>
#include <cstring>

namespace qel {

using step_t = Web::Chunk::step_t;

namespace {

constexpr uint64_t MAX_SIZE_DIGITS = 16; // a chunk size fits 64 bits

} // namespace

// bodyLength picks the reader, as framing() left it: 0 reads until the connection closes, a
// positive value is the exact length, a negative one means chunks. The result is the number of
// bytes used, which is less than size when the body ends inside them.
uint64_t Web::readPayload(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0 || step != state_t::BODY) return 0;
    if (bodyLength == 0) return untilClose(bytes, size);
    if (bodyLength > 0) return fixedLength(bytes, size);
    return chunked(bytes, size);
}

// Closing the connection completes only a body that is read until close; a fixed or chunked one
// still in BODY was cut short and gets 400. A message already at END without a fault returns true,
// one still at QUERY returns false.
bool Web::finish() {
    if (step == state_t::BODY && bodyLength == 0) {
        decoder.clear();
        complete();
    } else if (step == state_t::BODY) {
        abandon("Connection closed before the body was complete", 400, true);
    } else if (step == state_t::HEADERS) {
        fail("Connection closed before the head was complete", 400);
    }
    return step == state_t::END && faultCode == 0;
}

uint64_t Web::untilClose(const char* bytes, uint64_t size) {
    // A piece that would cross the limit is refused whole: none of it reaches binary(), yet all of
    // it is reported as used.
    if (passed + size > bodyLimit) {
        abandon(sizeText(passed + size), 413, false, Log::flag_t::CRITICAL);
        return size;
    }
    binary({bytes, size});
    return size;
}

uint64_t Web::fixedLength(const char* bytes, uint64_t size) {
    // Here decoder.size counts the body bytes already taken, while in chunked() it is the size of
    // the current chunk. With a bodyLength of 10 and 7 taken, a piece of 5 gives 3 and leaves 2 to
    // the caller.
    const uint64_t taken = std::min(size, static_cast<uint64_t>(bodyLength) - decoder.size);
    decoder.size += taken;
    binary({bytes, taken});
    if (decoder.size == static_cast<uint64_t>(bodyLength)) {
        decoder.clear();
        complete();
    }
    return taken;
}

// The input may break off after any byte: decoder.step, decoder.size and decoder.data carry a
// half-read line or chunk over to the next call.
uint64_t Web::chunked(const char* bytes, uint64_t size) {
    uint64_t at = 0;
    while (at < size && step == state_t::BODY) {
        switch (decoder.step) {
        case step_t::SIZE: {
            const auto* cr = static_cast<const char*>(std::memchr(bytes + at, '\r', size - at));
            const uint64_t stop = cr == nullptr ? size : cr - bytes;
            // The limit covers the whole size line, including what earlier calls left in
            // decoder.data. That part has passed this same check, so the subtraction cannot wrap.
            const uint64_t room = CHUNK_LINE_BYTES - decoder.data.size();
            if (stop - at > room) {
                abandon("Body chunk size line is too long", 400, false);
                return at + room + 1;
            }
            if (cr != nullptr && decoder.data.empty()) {
                // The whole line is here: read in place.
                if (!sizeLine(bytes + at, stop - at)) return stop + 1;
                at = stop + 1;
                decoder.step = step_t::SIZE_LF;
                break;
            }
            decoder.data.insert(decoder.data.end(), bytes + at, bytes + stop);
            at = stop;
            if (cr == nullptr) break;
            ++at;
            if (!sizeLine(decoder.data.data(), decoder.data.size())) return at;
            decoder.data.clear();
            decoder.step = step_t::SIZE_LF;
            break;
        }
        case step_t::SIZE_LF:
            if (bytes[at++] != '\n') {
                abandon("Body chunk contains errors, [\\n] is expected", 400, true);
                return at;
            }
            // A chunk of 5 needs 7 bytes left, its data and the CRLF. With fewer, or with other
            // bytes where the CRLF belongs, chunkData() collects the data and the next steps check
            // the ending.
            if (decoder.size > 0 && size - at >= decoder.size + 2 && bytes[at + decoder.size] == '\r' &&
                bytes[at + decoder.size + 1] == '\n') {
                // The chunk and its CRLF are all here: handed over without being collected.
                binary({bytes + at, decoder.size});
                at += decoder.size + 2;
                decoder.size = 0;
                decoder.step = step_t::SIZE;
            } else if (decoder.size > 0) {
                at += chunkData(bytes + at, size - at);
            } else {
                decoder.data.clear();
                decoder.step = step_t::TRAILERS;
            }
            break;
        case step_t::DATA:
            at += chunkData(bytes + at, size - at);
            break;
        case step_t::DATA_CR:
            if (bytes[at++] != '\r') {
                abandon("Body chunk contains errors, [\\r] is expected", 400, true);
                return at;
            }
            decoder.step = step_t::CLOSE_LF;
            break;
        case step_t::CLOSE_LF:
            if (bytes[at++] != '\n') {
                abandon("Body chunk contains errors, [\\n] is expected", 400, true);
                return at;
            }
            // Both kinds of ending meet here. Size 0 is the last chunk, after the empty line that
            // closes the trailers; any other size is a collected chunk, handed over only now that
            // its CRLF has been seen.
            if (decoder.size == 0) {
                decoder.clear();
                if (faultCode == 0)
                    complete();
                else
                    step = state_t::END;
                return at;
            }
            binary({decoder.data.data(), decoder.data.size()});
            decoder.size = 0;
            decoder.data.clear();
            decoder.step = step_t::SIZE;
            break;
        case step_t::TRAILERS:
            if (!trailerByte(bytes[at++])) return at;
            break;
        default:
            ++at;
            break;
        }
    }
    return at;
}

uint64_t Web::chunkData(const char* bytes, uint64_t size) {
    // Takes no more than the chunk still lacks, so the CR behind the data is left for DATA_CR.
    const uint64_t taken = std::min(size, decoder.size - decoder.data.size());
    decoder.data.insert(decoder.data.end(), bytes, bytes + taken);
    decoder.step = decoder.data.size() == decoder.size ? step_t::DATA_CR : step_t::DATA;
    return taken;
}

// Reads "1A;x" as 1, then 1 * 16 + 10 = 26, and ignores everything from the semicolon on. Only
// blanks may stand between the digits and the semicolon. Leading zeros count as digits, and a 17th
// digit is refused because the shift would have pushed the first one out.
bool Web::sizeLine(const char* text, uint64_t length) {
    uint64_t digits = 0;
    uint64_t value = 0;
    while (digits < length && web::isHex(text[digits])) {
        const char c = web::lower(text[digits]);
        value = (value << 4) | static_cast<uint64_t>(web::isDigit(c) ? c - '0' : c - 'a' + 10);
        ++digits;
    }
    bool valid = digits > 0 && digits <= MAX_SIZE_DIGITS;
    for (uint64_t at = digits; valid && at < length && text[at] != ';'; ++at)
        valid = text[at] == ' ' || text[at] == '\t';
    if (!valid) {
        abandon("Body chunk size is invalid", 400, true);
        return false;
    }
    // The first comparison guards the second: a huge value added to passed could wrap round to a
    // small sum. The refusal comes before any data of the chunk is read.
    if (value > bodyLimit || passed + value > bodyLimit) {
        abandon(sizeText(passed + value), 413, false, Log::flag_t::CRITICAL);
        return false;
    }
    decoder.size = value;
    return true;
}

bool Web::trailerByte(char byte) {
    // Trailer bytes go on top of the head's count, so head and trailers share one limit.
    ++headBytes;
    if (side == hid_t::SERVER && headBytes > SERVER_HEAD_BYTES) {
        abandon("Request trailer fields are too large", 431, false);
        return false;
    }
    if (side != hid_t::SERVER && (decoder.data.size() > CLIENT_TRAILER_LINE || headBytes > CLIENT_HEAD_BYTES)) {
        abandon("Response trailer fields are too large", 431, false);
        return false;
    }
    if (byte == '\n') return true; // only a CR ends a trailer line
    if (byte != '\r') {
        decoder.data.push_back(byte);
        return true;
    }
    // A CR with nothing collected is the empty line that ends the trailers.
    if (decoder.data.empty()) {
        decoder.step = step_t::CLOSE_LF;
        return true;
    }
    if (!trailerLine()) return false;
    decoder.data.clear();
    return true;
}

bool Web::trailerLine() {
    const std::string_view text(decoder.data.data(), decoder.data.size());
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (colon == std::string_view::npos || colon == 0 || name.find_first_of(" \t") != std::string_view::npos ||
        text.find('\0') != std::string_view::npos) {
        abandon("Broken trailer field", 400, true);
        return false;
    }
    // The counter goes on from the head's lines, so trailers get no allowance of their own.
    if (++lines > lineLimit()) {
        abandon(side == hid_t::SERVER ? "Request trailer fields are too many" : "Response trailer fields are too many",
                431, false);
        return false;
    }
    std::string lowered = web::lower(name.data(), name.size());
    // The name was promised by a "trailer" header; what remains in announced has not arrived.
    announced.erase(lowered);
    const std::string_view value = web::trimmed(text.substr(colon + 1));
    store.emplace_back(std::move(lowered), std::string(value));
    const auto& [storedName, storedValue] = store.back();
    registry.call(HEADER, messageId, storedName, storedValue);
    return true;
}

void Web::binary(std::span<const char> piece) {
    // Counted before the handler runs; untilClose() and sizeLine() measure the limit against this
    // sum.
    passed += piece.size();
    registry.call(BINARY, messageId, piece, this);
}

void Web::complete() {
    // The entity handlers run while step is still BODY; END is set after them.
    entity();
    step = state_t::END;
}

// Hands over a copy of content, which is made only if a handler is registered. binary() does not
// fill content: body() and a restored snapshot do.
void Web::entity() const {
    const bool server = side == hid_t::SERVER;
    if (!(server ? registry.is(ENTITY_SERVER) : side == hid_t::CLIENT && registry.is(ENTITY_CLIENT))) return;
    const char* data = content.data();
    const std::vector<char> copy(data, data + content.size());
    if (server)
        registry.call(ENTITY_SERVER, messageId, requestRecord.method, requestRecord.url, copy);
    else
        registry.call(ENTITY_CLIENT, messageId, responseRecord.code, responseRecord.message, copy);
}

// Clearing the decoder ends any view into decoder.data, so sizeLine(), trailerLine() and their
// callers return right after this. Whether this is the first fault is read before fault() is
// called, so that a client's entity handler is not run for a later one.
void Web::abandon(const std::string& text, uint32_t code, bool event, Log::flag_t flag) {
    decoder.clear();
    const bool first = faultCode == 0;
    fault(code);
    // The owner learns that the response ended; its fault says how.
    if (side == hid_t::CLIENT && first) entity();
    if (log != nullptr) log->print("%s", flag, text.c_str());
    if (event) raiseError(text);
    step = state_t::END;
}

} // namespace qel
