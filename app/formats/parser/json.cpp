#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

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
                ++i;  // an escaped character never closes the string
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

// Whether the strings of a document are checked as they are written, and whether one had to
// be repaired: a document written twice is checked once, unless it needed repairs.
struct Check {
    bool strings = true;
    bool repaired = false;
};

// Hands write the string's text as well-formed UTF-8: ill-formed bytes become U+FFFD.
template <typename Write>
bool wellFormed(const rapidjson::Value& string, Check& check, Write&& write) {
    const std::string_view text(string.GetString(), string.GetStringLength());
    if (!check.strings || utf8::valid(text)) return write(text);
    check.repaired = true;
    const std::string fixed = utf8::repaired(text);
    return write(std::string_view(fixed));
}

// What Value::Accept does, with a bound on the nesting and well-formed text.
template <typename Writer>
void emit(const rapidjson::Value& value, Writer& writer, std::size_t depth, Check& check) {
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

// A document's text is counted first, then written once into a text of that size: the document
// and its text are the most a conversion holds at once, and a buffer growing as it goes holds
// the text once more (and more again while it moves).
struct Counter {
    using Ch = char;
    std::size_t size = 0;
    void Put(char) { ++size; }
    void Flush() {}
};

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

template <bool pretty>
std::string written(const rapidjson::Value& document) {
    using rapidjson::PrettyWriter;
    using rapidjson::Writer;
    Counter counter;
    Check check;
    {
        std::conditional_t<pretty, PrettyWriter<Counter>, Writer<Counter>> writer(counter);
        emit(document, writer, 0, check);
    }
    std::string text(counter.size, '\0');
    Filler filler{text.data(), text.data() + text.size()};
    check.strings = check.repaired;
    {
        std::conditional_t<pretty, PrettyWriter<Filler>, Writer<Filler>> writer(filler);
        emit(document, writer, 0, check);
    }
    if (filler.at != filler.end) throw std::logic_error("The JSON text fell short of its count.");
    return text;
}

bool writable(const rapidjson::Value& document) {
    return (document.IsObject() && !document.ObjectEmpty()) || (document.IsArray() && !document.Empty());
}

} // namespace

rapidjson::Document Parser::json(const std::string& text) {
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
        result.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(input);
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

} // namespace orvel
