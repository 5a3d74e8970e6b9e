#include "app/formats/parser.hpp"

#include "app/formats/ini.hpp"
#include "app/formats/scalar.hpp"
#include "app/formats/utf8.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvel {

rapidjson::Document Parser::ini(const std::string& text) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        ini::File file;
        // Editors on Windows start a UTF-8 file with a byte order mark; it is no part of the first line.
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        std::istringstream stream(text.starts_with(bom) ? text.substr(bom.size()) : text);
        file.read(stream);
        auto& allocator = result.GetAllocator();
        for (const auto& [name, keys] : file) {
            rapidjson::Value section(rapidjson::kObjectType);
            for (const auto& [key, value] : keys)
                section.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                                  Scalar::typed(framework, Scalar::format_t::INI, value, allocator), allocator);
            result.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                             section, allocator);
        }
    } catch (const std::exception& error) {
        // The document is built only from a whole file: a refused text leaves it empty.
        result.SetObject();
        fail(error.what());
    }
    return result;
}

std::string Parser::ini(const rapidjson::Value& document) {
    begin();
    if (!document.IsObject()) return {};
    const std::lock_guard hold(mtx);
    try {
        ini::File file;
        for (const auto& member : document.GetObject()) {
            const std::string name(member.name.GetString(), member.name.GetStringLength());
            if (file.contains(name)) throw std::invalid_argument("section already exists");
            file.section(name);
            // A value INI has no place for is refused, not dropped.
            if (member.value.IsArray()) throw std::invalid_argument("INI cannot hold the array \"" + name + "\"");
            if (!member.value.IsObject()) continue; // a header alone
            for (const auto& entry : member.value.GetObject()) {
                const std::string key(entry.name.GetString(), entry.name.GetStringLength());
                if (entry.value.IsArray() || entry.value.IsObject())
                    throw std::invalid_argument(std::string("INI cannot hold the ") +
                                                (entry.value.IsArray() ? "array" : "object") + " \"" + name + "." +
                                                key + "\"");
                // Null has no INI form.
                std::optional<std::string> text = Scalar::write(framework, Scalar::format_t::INI, entry.value);
                if (!text) continue;
                file[name][key] = std::move(*text);
            }
        }
        // Bytes that are no UTF-8 become U+FFFD: an editor or reader would refuse them.
        std::string out = file.print();
        return utf8::valid(out) ? out : utf8::repaired(out);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return {};
}

} // namespace orvel
