#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvel {

namespace {

using Value = rapidjson::Value;

using utf8::decode;

// Characters XML 1.0 allows in a document at all.
bool allowed(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// NameStartChar of XML 1.0, without ":" so that no name claims an undeclared namespace.
bool nameStart(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool nameChar(char32_t c) {
    return nameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x203F && c <= 0x2040);
}

// A valid XML name for a member name: "Item" in front of a name that cannot start one (an
// integer such as 5 becomes Item5), and "_" for every character a name cannot hold.
std::string xmlName(std::string_view name) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    };
    // Most names are ASCII words that are valid as they stand.
    if (!name.empty() && plain(name.front()) && !(name.front() >= '0' && name.front() <= '9') && name.front() != '-' &&
        name.front() != '.' && std::all_of(name.begin(), name.end(), plain))
        return std::string(name);
    std::string result;
    result.reserve(name.size() + 4);
    const auto [first, firstLength] = name.empty() ? std::pair<char32_t, std::size_t>{0, 0} : decode(name, 0);
    if (firstLength == 0 || !nameStart(first)) result = "Item";
    for (std::size_t i = 0; i < name.size();) {
        const auto [point, length] = decode(name, i);
        if (length == 0 || !nameChar(point)) {
            result += '_';
            i += length == 0 ? 1 : length;
        } else {
            result.append(name.substr(i, length));
            i += length;
        }
    }
    return result;
}

class Writer {
public:
    Writer(std::string& out, bool prettify, const qel::Framework* framework)
        : out(out), prettify(prettify), framework(framework) {}

    void line() {
        if (prettify) out += '\n';
    }

    void indent(std::size_t depth) {
        if (prettify) out.append(depth, '\t');
    }

    // Every member (or element, as "item") of a container.
    void members(const Value& container, std::size_t depth) {
        if (container.IsObject()) {
            for (const auto& member : container.GetObject())
                value(std::string_view(member.name.GetString(), member.name.GetStringLength()), member.value, depth);
        } else {
            for (const auto& element : container.GetArray()) value("item", element, depth);
        }
    }

    void value(std::string_view name, const Value& item, std::size_t depth) {
        if (item.IsTrue()) {
            indent(depth);
            out += '<';
            out += xmlName(name);
            out += "/>";
            line();
        } else if (item.IsObject()) {
            object(name, item, depth);
        } else if (item.IsArray()) {
            array(name, item, depth);
        } else {
            element(xmlName(name), item, depth);
        }
    }

private:
    // The attribute names of one element, each once: a short list is searched, a long one
    // hashed.
    class Names {
    public:
        // The name itself, or for a name already used the first free of name_2, name_3, ...
        // Counting on from the last suffix keeps many repeats of one name linear.
        std::string unique(const std::string& name) {
            if (claim(name)) return name;
            std::size_t& suffix = suffixes.try_emplace(name, 1).first->second;
            std::string candidate;
            do candidate = name + '_' + std::to_string(++suffix);
            while (!claim(candidate));
            return candidate;
        }

    private:
        bool claim(const std::string& name) {
            if (hashed.empty() && listed.size() < hashFrom) {
                if (std::find(listed.begin(), listed.end(), name) != listed.end()) return false;
                listed.push_back(name);
                return true;
            }
            if (hashed.empty()) hashed.insert(listed.begin(), listed.end());
            return hashed.insert(name).second;
        }

        static constexpr std::size_t hashFrom = 16;
        std::vector<std::string> listed;
        std::unordered_set<std::string> hashed;
        std::unordered_map<std::string, std::size_t> suffixes;
    };

    // Counts the containers being written, so that no document runs the stack out.
    class Nesting {
    public:
        explicit Nesting(Writer& writer) : writer(writer) {
            if (++writer.nesting > Parser::depthLimit) {
                --writer.nesting;
                throw std::length_error("The document is nested too deeply for XML");
            }
        }
        ~Nesting() { --writer.nesting; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Writer& writer;
    };

    // One scalar as an element of its own.
    void element(const std::string& tag, const Value& item, std::size_t depth) {
        indent(depth);
        out += '<';
        out += tag;
        out += '>';
        scalar(item, false);
        out += "</";
        out += tag;
        out += '>';
        line();
    }

    void object(std::string_view name, const Value& item, std::size_t depth) {
        const Nesting nesting(*this);
        const std::string tag = xmlName(name);
        indent(depth);
        out += '<';
        out += tag;
        bool nested = false;
        for (const auto& member : item.GetObject())
            nested = nested || member.value.IsObject() || member.value.IsArray();
        if (nested) {
            out += '>';
            line();
            members(item, depth + 1);
            indent(depth);
            out += "</";
            out += tag;
            out += '>';
            line();
            return;
        }
        // Scalars become attributes, except the member whose name holds "value", which is the
        // element's text; of two such names the one with "value" further in keeps the text.
        const Value* text = nullptr;
        std::size_t position = 0;
        const auto empty = [](const Value* held) {
            return held == nullptr || (held->IsString() && held->GetStringLength() == 0);
        };
        Names used;
        const auto attribute = [this, &used](const std::string& attributeName, const Value& held) {
            // Two members may give one attribute name; a well-formed element holds each once.
            out += ' ';
            out += used.unique(attributeName);
            out += "=\"";
            scalar(held, true);
            out += '"';
        };
        for (const auto& member : item.GetObject()) {
            const std::string attributeName =
                xmlName(std::string_view(member.name.GetString(), member.name.GetStringLength()));
            const auto found = attributeName.rfind("value");
            if (found != std::string::npos && empty(text)) {
                text = &member.value;
                position = found;
            } else if (found != std::string::npos && position < found) {
                attribute(attributeName.substr(found - position), *text);
                text = &member.value;
                position = found;
            } else {
                attribute(attributeName, member.value);
            }
        }
        if (!empty(text)) {
            out += '>';
            scalar(*text, false);
            out += "</";
            out += tag;
            out += '>';
        } else {
            out += "/>";
        }
        line();
    }

    void array(std::string_view name, const Value& item, std::size_t depth) {
        const Nesting nesting(*this);
        const std::string tag = xmlName(name);
        // An array named item is wrapped in an item element of its own.
        if (name.size() == 4 && framework->compare(std::string(name), "item"))
            wrapped(tag, item, depth);
        else
            elements(name, tag, item, depth);
    }

    // Each element of an array as an element of that name.
    void elements(std::string_view name, const std::string& tag, const Value& item, std::size_t depth) {
        for (const auto& element : item.GetArray()) {
            if (element.IsObject()) {
                object(name, element, depth);
            } else if (element.IsArray()) {
                // An array inside an array keeps the name, its own elements inside as items.
                const Nesting nesting(*this);
                wrapped(tag, element, depth);
            } else {
                this->element(tag, element, depth);
            }
        }
    }

    void wrapped(const std::string& tag, const Value& item, std::size_t depth) {
        indent(depth);
        out += '<';
        out += tag;
        out += '>';
        line();
        elements("item", "item", item, depth + 1);
        indent(depth);
        out += "</";
        out += tag;
        out += '>';
        line();
    }

    // Writes the text of a scalar, escaped; an attribute value also keeps its tabs and line
    // ends, which a reader would otherwise turn into spaces.
    void scalar(const Value& item, bool attribute) {
        if (item.IsString()) {
            escape(std::string_view(item.GetString(), item.GetStringLength()), attribute);
        } else if (const auto text = Scalar::write(framework, Scalar::format_t::XML, item)) {
            out += *text;
        }
    }

    void escape(std::string_view text, bool attribute) {
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (const char* reference = entity(c, attribute)) {
                out += reference;
                ++i;
            } else if (c >= 0x20 && c < 0x80) {
                out += static_cast<char>(c);
                ++i;
            } else {
                // Bytes that are not UTF-8, and characters XML forbids, cannot stand in a document.
                const auto [point, length] = decode(text, i);
                if (length == 0 || !allowed(point))
                    out += utf8::replacement;
                else
                    out.append(text.substr(i, length));
                i += length == 0 ? 1 : length;
            }
        }
    }

    // The reference that stands for a character, or nullptr when it stands for itself. A
    // reader turns a raw carriage return into a line feed, and tabs and line feeds inside
    // attribute values into spaces, so those are written as references where it matters.
    static const char* entity(unsigned char c, bool attribute) {
        switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\r':
            return "&#13;";
        case '\t':
            return attribute ? "&#9;" : "\t";
        case '\n':
            return attribute ? "&#10;" : "\n";
        default:
            return nullptr;
        }
    }

    std::string& out;
    bool prettify;
    const qel::Framework* framework;
    std::size_t nesting = 0;
};

} // namespace

std::string Parser::xml(const rapidjson::Value& document, bool prettify) {
    begin();
    const bool object = document.IsObject() && !document.ObjectEmpty();
    if (!object && !(document.IsArray() && !document.Empty())) return {};
    const std::lock_guard hold(mtx);
    std::string out;
    try {
        Writer writer(out, prettify, framework);
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
        writer.line();
        if (!object || document.MemberCount() > 1 || document.MemberBegin()->value.IsArray()) {
            out += "<!DOCTYPE root>";
            writer.line();
            out += "<root>";
            writer.line();
            writer.members(document, 1);
            out += "</root>";
            writer.line();
        } else {
            const auto& only = *document.MemberBegin();
            out += "<!DOCTYPE " + xmlName(std::string_view(only.name.GetString(), only.name.GetStringLength())) + ">";
            writer.line();
            writer.members(document, 0);
        }
        return out;
    } catch (const std::exception& error) {
        // Half a document is not XML.
        fail(error.what());
    }
    return {};
}

} // namespace orvel
