#include "app/formats/parser.hpp"

#include "sys/framework.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <stdexcept>
#include <string>

namespace orvel {

namespace {

using Value = rapidjson::Value;

// Plain words a YAML reader takes for something other than text.
constexpr std::array<const char*, 8> reservedWords{"true", "false", "yes", "no", "on", "off", "null", "~"};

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
            const std::string text(item.GetString(), item.GetStringLength());
            if (quoted(text)) emitter << YAML::DoubleQuoted;
            emitter << text;
        } else {
            if (depth >= Parser::depthLimit) throw std::length_error("The document is nested too deeply for YAML");
            if (item.IsArray()) {
                emitter << YAML::BeginSeq;
                for (const auto& element : item.GetArray()) value(element, depth + 1);
                emitter << YAML::EndSeq;
            } else {
                emitter << YAML::BeginMap;
                for (const auto& member : item.GetObject()) {
                    emitter << YAML::Key << std::string(member.name.GetString(), member.name.GetStringLength());
                    emitter << YAML::Value;
                    value(member.value, depth + 1);
                }
                emitter << YAML::EndMap;
            }
        }
    }

private:
    // A string that would read back as a number, a boolean or null keeps its quotes.
    bool quoted(const std::string& text) const {
        if (text.empty() || framework->is(text, qel::Framework::check_t::NUMBER) ||
            framework->is(text, qel::Framework::check_t::DECIMAL))
            return true;
        for (const char* word : reservedWords)
            if (framework->compare(text, word)) return true;
        return false;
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
