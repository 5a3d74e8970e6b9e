#include "app/formats/parser.hpp"
#include "app/formats/scalar.hpp"

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvel {

namespace {

using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Aliases share nodes, so a short text can name a tree of billions of nodes; a walk may visit
// this many nodes plus one per byte of the text.
constexpr std::size_t nodeAllowance = 1'000'000;
// Aliases of a long scalar copy its text each time: what they add beyond the text itself is
// bounded too, in bytes.
constexpr std::size_t textAllowance = 16 * 1024 * 1024;

// Loading spends some 500 bytes on each node, and a text holds about one node per structure
// indicator: their count bounds the memory a text may cost before it is loaded.
constexpr std::size_t indicatorLimit = 1'000'000;

// Whether the text holds more than indicatorLimit flow brackets and commas, and block entry,
// key and value marks ("-", "?" and ":" before a blank or the end of the text).
bool crowded(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case ',':
        case '[':
        case '{':
            break;
        case '-':
        case '?':
        case ':':
            if (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n' && text[i + 1] != '\r' &&
                text[i + 1] != '\t')
                continue;
            break;
        default:
            continue;
        }
        if (++count > indicatorLimit) return true;
    }
    return false;
}

template <typename Type>
class Walk {
public:
    Walk(Type type, Allocator& allocator, std::size_t budget, std::size_t bytes, const qel::Log* log)
        : type(std::move(type)), allocator(allocator), budget(budget), bytes(bytes), log(log) {}

    // The JSON value of a node below the root; false for an undefined node, which adds nothing.
    bool value(const YAML::Node& node, Value& out, std::size_t depth) {
        if (budget == 0) throw std::length_error("The YAML document expands to too many nodes");
        --budget;
        switch (node.Type()) {
        case YAML::NodeType::Null:
            out.SetNull();
            return true;
        case YAML::NodeType::Scalar:
            out = scalar(node);
            return true;
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map:
            // Also the bound on an alias that names a node holding itself.
            if (depth >= Parser::depthLimit) throw std::length_error("The YAML document is nested too deeply");
            container(node, out, depth);
            return true;
        case YAML::NodeType::Undefined:
            break;
        }
        return false;
    }

    // A sequence or map into out, which becomes an array or object; each entry joins it once
    // complete.
    void container(const YAML::Node& node, Value& out, std::size_t depth) {
        if (node.IsSequence()) {
            out.SetArray();
            for (const auto& entry : node) {
                Value item;
                if (value(entry, item, depth + 1)) out.PushBack(item, allocator);
                else undefined();
            }
            return;
        }
        out.SetObject();
        for (const auto& pair : node) {
            // Only scalar keys name members; others are left out.
            if (!pair.first.IsScalar()) continue;
            const std::string& key = pair.first.Scalar();
            spend(key.size());
            Value item;
            if (value(pair.second, item, depth + 1))
                out.AddMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator), item,
                              allocator);
            else
                undefined();
        }
    }

    // Quoted and block scalars carry the tag "!" and stay text.
    Value scalar(const YAML::Node& node) {
        const std::string& text = node.Scalar();
        spend(text.size());
        if (node.Tag() == "!") return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
        return type(text);
    }

private:
    void spend(std::size_t size) {
        if (size > bytes) throw std::length_error("The YAML document expands to too much text");
        bytes -= size;
    }

    void undefined() const { log->print("%s", qel::Log::flag_t::CRITICAL, "Node method is undefined"); }

    Type type;
    Allocator& allocator;
    std::size_t budget;
    std::size_t bytes;
    const qel::Log* log;
};

} // namespace

rapidjson::Document Parser::yaml(const std::string& text) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        if (crowded(text)) {
            fail("The YAML document holds too many nodes");
            return result;
        }
        const YAML::Node root = YAML::Load(text);
        auto& allocator = result.GetAllocator();
        const auto type = [this, &allocator](const std::string& scalar) { return Scalar::typed(framework, Scalar::format_t::YAML, scalar, allocator); };
        Walk walk(type, allocator, nodeAllowance + text.size(), textAllowance + text.size(), log);
        switch (root.Type()) {
        case YAML::NodeType::Undefined:
            fail("Method is undefined", qel::Log::flag_t::WARNING);
            break;
        case YAML::NodeType::Null:
            break;
        case YAML::NodeType::Scalar: {
            Value value = walk.scalar(root);
            static_cast<Value&>(result) = value;
            break;
        }
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map:
            walk.container(root, result, 0);
            break;
        }
    } catch (const std::exception& error) {
        // yaml-cpp's parser exceptions are standard exceptions too. Part of a document is not
        // the document: a read that gives up gives nothing.
        result.SetObject();
        fail(error.what());
    }
    return result;
}

} // namespace orvel
