#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"
#include "sys/platform/memory.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvel {

namespace {

// The offset of the first "[" or "{" nested deeper than limit, or npos. The parser recurses
// once per level, so a text is measured before it is parsed. Up to the first syntax error the
// count equals the parser's own depth.
std::size_t tooDeep(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string_view::npos;
    std::size_t depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i; // an escaped character never closes the string
            else if (c == '"')
                quoted = false;
            continue;
        }
        switch (c) {
        case '"':
            quoted = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) return i;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return std::string_view::npos;
}

// The parse's input over a text it may consume: the pages it has read past go back to the
// system every kRecedeStep bytes, so the text and its document are never held whole together.
// The parse copies every value it keeps out of the text and never looks back.
constexpr std::size_t kRecedeStep = std::size_t{1} << 20;

template <typename Input> class Receding {
public:
    using Ch = char;

    Receding(Input& input, char* text) : input(input), text(text), kept(text) {}

    Ch Peek() const { return input.Peek(); }
    // Taken for every byte, inside the parser's loops; the release stays out of line.
    [[gnu::always_inline]] Ch Take() {
        if (input.Tell() >= next) [[unlikely]]
            recede();
        return input.Take();
    }
    std::size_t Tell() const { return input.Tell(); }

    // An input only: the parser never writes to it.
    void Put(Ch) {}
    void Flush() {}
    Ch* PutBegin() { return nullptr; }
    std::size_t PutEnd(Ch*) { return 0; }

private:
    [[gnu::noinline]] void recede() {
        kept = qel::platform::releasePages(kept, text + input.Tell());
        next = input.Tell() + kRecedeStep;
    }

    Input& input;
    char* const text;
    char* kept;                     // the first byte still held
    std::size_t next = kRecedeStep; // the offset of the next release
};

// Whether the strings of a document are checked as they are written, and whether one had to
// be repaired: a document written twice is checked once, unless it needed repairs.
struct Check {
    bool strings = true;
    bool repaired = false;
};

// Hands write the string's text as well-formed UTF-8: ill-formed bytes become U+FFFD.
template <typename Write> bool wellFormed(const rapidjson::Value& string, Check& check, Write&& write) {
    const std::string_view text(string.GetString(), string.GetStringLength());
    if (!check.strings || utf8::valid(text)) return write(text);
    check.repaired = true;
    const std::string fixed = utf8::repaired(text);
    return write(std::string_view(fixed));
}

// What Value::Accept does, with a bound on the nesting and well-formed text.
template <typename Writer> void emit(const rapidjson::Value& value, Writer& writer, std::size_t depth, Check& check) {
    bool written = true;
    switch (value.GetType()) {
    case rapidjson::kNullType:
        written = writer.Null();
        break;
    case rapidjson::kFalseType:
        written = writer.Bool(false);
        break;
    case rapidjson::kTrueType:
        written = writer.Bool(true);
        break;
    case rapidjson::kStringType:
        written = wellFormed(value, check, [&writer](std::string_view text) {
            return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        });
        break;
    case rapidjson::kNumberType:
        if (value.IsDouble())
            written = writer.Double(value.GetDouble());
        else if (value.IsInt())
            written = writer.Int(value.GetInt());
        else if (value.IsUint())
            written = writer.Uint(value.GetUint());
        else if (value.IsInt64())
            written = writer.Int64(value.GetInt64());
        else
            written = writer.Uint64(value.GetUint64());
        break;
    case rapidjson::kObjectType:
    case rapidjson::kArrayType:
        if (depth >= Parser::depthLimit) throw std::length_error("The document is nested too deeply.");
        if (value.IsObject()) {
            writer.StartObject();
            for (const auto& member : value.GetObject()) {
                wellFormed(member.name, check, [&writer](std::string_view text) {
                    return writer.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()));
                });
                emit(member.value, writer, depth + 1, check);
            }
            writer.EndObject(value.MemberCount());
        } else {
            writer.StartArray();
            for (const auto& element : value.GetArray()) emit(element, writer, depth + 1, check);
            writer.EndArray(value.Size());
        }
        break;
    }
    // The writer refuses only NaN and infinity, which no reader produces.
    if (!written) throw std::invalid_argument("The document holds a number JSON cannot represent.");
}

// A document is written twice: first nowhere, counting its text, so that whatever it fails on
// it fails on before a byte of the text exists; then into a text of that count or out in pieces.
struct Counter {
    using Ch = char;
    std::size_t size = 0;
    void Put(char) { ++size; }
    void Flush() {}
};

// One text of the counted size: a buffer growing as it goes would hold the text once more (and
// more again while it moves).
struct Filler {
    using Ch = char;
    char* at;
    char* end;
    void Put(char c) {
        if (at == end) throw std::logic_error("The JSON text outgrew its count.");
        *at++ = c;
    }
    void Flush() {}
};

// The text goes out in pieces of this size, so the document and its whole text are never held
// together.
constexpr std::size_t kPieceSize = std::size_t{64} * 1024;

struct Pieces {
    using Ch = char;
    const Parser::put_t& put;
    std::unique_ptr<char[]> piece = std::make_unique<char[]>(kPieceSize);
    std::size_t used = 0;
    bool refused = false; // once a piece is refused, the rest goes nowhere
    void Put(char c) {
        piece[used++] = c;
        if (used == kPieceSize) Flush();
    }
    void Flush() {
        if (used > 0 && !refused) refused = !put(piece.get(), used);
        used = 0;
    }
};

template <bool pretty, typename Stream> void writeInto(Stream& stream, const rapidjson::Value& document, Check& check) {
    std::conditional_t<pretty, rapidjson::PrettyWriter<Stream>, rapidjson::Writer<Stream>> writer(stream);
    emit(document, writer, 0, check);
}

// The first writing, which raises what the document fails on; it leaves check ready for the second.
template <bool pretty> std::size_t counted(const rapidjson::Value& document, Check& check) {
    Counter counter;
    writeInto<pretty>(counter, document, check);
    check.strings = check.repaired;
    return counter.size;
}

template <bool pretty> std::string written(const rapidjson::Value& document) {
    Check check;
    std::string text(counted<pretty>(document, check), '\0');
    Filler filler{text.data(), text.data() + text.size()};
    writeInto<pretty>(filler, document, check);
    if (filler.at != filler.end) throw std::logic_error("The JSON text fell short of its count.");
    return text;
}

// Counts the document, raising what it fails on, then gives the producer that puts its text in
// pieces.
template <bool pretty> Parser::producer_t inPieces(const rapidjson::Value& document, Check& check) {
    counted<pretty>(document, check);
    return [&document, &check](const Parser::put_t& put) {
        Pieces pieces{put};
        writeInto<pretty>(pieces, document, check);
        pieces.Flush();
        return !pieces.refused;
    };
}

bool writable(const rapidjson::Value& document) {
    return (document.IsObject() && !document.ObjectEmpty()) || (document.IsArray() && !document.Empty());
}

} // namespace

rapidjson::Document Parser::json(const std::string& text) { return jsonOf(text, nullptr); }

rapidjson::Document Parser::json(std::string&& text) { return jsonOf(text, text.data()); }

rapidjson::Document Parser::jsonOf(std::string_view text, char* owned) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        if (const auto offset = tooDeep(text, depthLimit); offset != std::string_view::npos) {
            failure.store(true, std::memory_order_relaxed);
            log->print("Parsing JSON: (offset %zu): %s", qel::Log::flag_t::CRITICAL, offset,
                       "The document is nested too deeply.");
            return result;
        }
        rapidjson::MemoryStream memory(text.data(), text.size());
        // Skips a UTF-8 byte order mark.
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        // A failed parse leaves the root as it was: the empty object.
        if (owned != nullptr) {
            Receding<decltype(input)> receding(input, owned);
            result.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(receding);
        } else {
            result.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(input);
        }
        if (result.HasParseError()) {
            failure.store(true, std::memory_order_relaxed);
            log->print("Parsing JSON: (offset %zu): %s", qel::Log::flag_t::CRITICAL, result.GetErrorOffset(),
                       rapidjson::GetParseError_En(result.GetParseError()));
        }
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return result;
}

std::string Parser::json(const rapidjson::Value& document, bool prettify) {
    begin();
    if (!writable(document)) return {};
    const std::lock_guard hold(mtx);
    try {
        return prettify ? written<true>(document) : written<false>(document);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return {};
}

bool Parser::json(const rapidjson::Value& document, bool prettify, const output_t& output) {
    begin();
    if (!writable(document)) return false;
    const std::lock_guard hold(mtx);
    producer_t pieces;
    Check check;
    try {
        pieces = prettify ? inPieces<true>(document, check) : inPieces<false>(document, check);
    } catch (const std::exception& error) {
        fail(error.what());
        return false;
    }
    // The second writing cannot fail where the first did not, but for memory.
    output([this, &pieces](const put_t& put) {
        try {
            return pieces(put);
        } catch (const std::exception& error) {
            fail(error.what());
        }
        return false;
    });
    return true;
}

} // namespace orvel
