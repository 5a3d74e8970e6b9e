#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"

#include "sys/framework.hpp"
#include "sys/platform/ascii.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel {

namespace {

using Value = rapidjson::Value;

// Plain words a YAML 1.1 or 1.2 reader takes, in any case, for something other than text:
// booleans, null, and the merge and value keys.
constexpr std::array<std::string_view, 12> reservedWords{"true", "false", "yes",  "no", "on", "off",
                                                         "y",    "n",     "null", "~",  "<<", "="};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether a YAML 1.1 or 1.2 reader takes the plain text for a number: integers in 0x, 0o and
// 0b and with "_" between digits, sexagesimal groups ("1:20"), decimals with or without digits
// on either side of the point ("1.", ".5", "1.2.3" in 1.1), exponents, and the infinities and
// not-a-number in any case. A few texts no reader takes are quoted too; that costs nothing.
bool number(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (qel::platform::ascii::same(text, ".inf") || qel::platform::ascii::same(text, ".nan")) return true;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        const std::string_view allowed = text[1] == 'x'   ? "0123456789abcdefABCDEF_"
                                         : text[1] == 'o' ? "01234567_"
                                                          : "01_";
        return text.substr(2).find_first_not_of(allowed) == std::string_view::npos;
    }
    std::size_t i = 0;
    bool digits = false;
    const auto run = [&](std::string_view allowed) {
        for (; i < text.size() && allowed.find(text[i]) != std::string_view::npos; ++i)
            digits = digits || digit(text[i]);
    };
    run("0123456789_");
    while (digits && i + 1 < text.size() && text[i] == ':' && digit(text[i + 1])) {
        ++i;
        run("0123456789");
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        run("0123456789._");
    }
    if (!digits) return false;
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (text[i] == '+' || text[i] == '-') ++i;
        const std::size_t from = i;
        while (i < text.size() && digit(text[i])) ++i;
        if (i == from) return false;
    }
    return i == text.size();
}

// Whether a YAML 1.1 reader takes the plain text for a date or a timestamp: it starts with
// four digits, "-", one or two digits, "-", one or two digits, and ends there or goes on
// with a time.
bool timestamp(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t count = 0;
        while (i < text.size() && count < most && digit(text[i])) ++i, ++count;
        return count >= least;
    };
    if (!digits(4, 4) || i >= text.size() || text[i++] != '-' || !digits(1, 2) || i >= text.size() ||
        text[i++] != '-' || !digits(1, 2))
        return false;
    return i == text.size() || text[i] == 'T' || text[i] == 't' || text[i] == ' ' || text[i] == '\t';
}

class Emit {
public:
    Emit(YAML::Emitter& emitter, const qel::Framework* framework) : emitter(emitter), framework(framework) {}

    void value(const Value& item, std::size_t depth) {
        if (item.IsNull()) {
            emitter << YAML::Null;
        } else if (item.IsBool()) {
            emitter << item.GetBool();
        } else if (item.IsInt64()) {
            emitter << static_cast<long long>(item.GetInt64());
        } else if (item.IsUint64()) {
            emitter << static_cast<unsigned long long>(item.GetUint64());
        } else if (item.IsNumber()) {
            emitter << framework->noexp(item.GetDouble(), true);
        } else if (item.IsString()) {
            string(item);
        } else {
            if (depth >= Parser::depthLimit) throw std::length_error("The document is nested too deeply for YAML");
            if (item.IsArray()) {
                emitter << YAML::BeginSeq;
                for (const auto& element : item.GetArray()) value(element, depth + 1);
                emitter << YAML::EndSeq;
            } else {
                emitter << YAML::BeginMap;
                for (const auto& member : item.GetObject()) {
                    emitter << YAML::Key;
                    string(member.name);
                    emitter << YAML::Value;
                    value(member.value, depth + 1);
                }
                emitter << YAML::EndMap;
            }
        }
    }

private:
    // A string, a key too, as well-formed UTF-8 (ill-formed bytes become U+FFFD), in quotes
    // when a reader would take it for something else.
    void string(const Value& item) {
        const std::string_view bytes(item.GetString(), item.GetStringLength());
        const std::string text = utf8::valid(bytes) ? std::string(bytes) : utf8::repaired(bytes);
        if (quoted(text)) emitter << YAML::DoubleQuoted;
        emitter << text;
    }

    // A string that this reader or any other YAML reader would read back as a number, a
    // boolean, null, a date or a merge key keeps its quotes.
    bool quoted(const std::string& text) const {
        if (text.empty() || framework->is(text, qel::Framework::check_t::NUMBER) ||
            framework->is(text, qel::Framework::check_t::DECIMAL))
            return true;
        for (const std::string_view word : reservedWords)
            if (qel::platform::ascii::same(text, word)) return true;
        return number(text) || timestamp(text);
    }

    YAML::Emitter& emitter;
    const qel::Framework* framework;
};

} // namespace

std::string Parser::yaml(const rapidjson::Value& document) {
    begin();
    if (!((document.IsObject() && !document.ObjectEmpty()) || (document.IsArray() && !document.Empty()))) return {};
    const std::lock_guard hold(mtx);
    try {
        YAML::Emitter emitter;
        Emit(emitter, framework).value(document, 0);
        if (!emitter.good()) throw std::runtime_error(emitter.GetLastError());
        return std::string(emitter.c_str(), emitter.size());
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return {};
}

} // namespace orvel
