#include "app/formats/parser.hpp"

#include "app/formats/ini.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace orvel {

namespace {

// The stream's general notation with six significant digits, as INI files commonly hold.
std::string decimalText(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

} // namespace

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
                                  typed(value, allocator, false), allocator);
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
            if (!member.value.IsObject()) continue;  // a header alone
            for (const auto& entry : member.value.GetObject()) {
                const rapidjson::Value& value = entry.value;
                std::string text;
                if (value.IsInt64())
                    text = std::to_string(value.GetInt64());
                else if (value.IsUint64())
                    text = std::to_string(value.GetUint64());
                else if (value.IsNumber())
                    text = decimalText(value.GetDouble());
                else if (value.IsBool())
                    text = value.GetBool() ? "true" : "false";
                else if (value.IsString())
                    text.assign(value.GetString(), value.GetStringLength());
                else
                    continue;  // null, objects and arrays have no INI form
                file[name][std::string(entry.name.GetString(), entry.name.GetStringLength())] = std::move(text);
            }
        }
        return file.print();
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return {};
}

} // namespace orvel
