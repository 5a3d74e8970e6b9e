#include "app/formats/csv.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <unordered_map>

namespace orvel {

namespace {

using Allocator = rapidjson::Document::AllocatorType;
constexpr std::string_view blanks = " \t\n\r\f\v";

rapidjson::Value string(const std::string& text, Allocator& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

template <typename T>
bool integer(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The longest leading number, a decimal comma read as a point; false when out of range.
bool decimal(std::string_view text, double& value) {
    std::string copy(text);
    for (char& c : copy)
        if (c == ',') c = '.';
    const char* begin = copy.data() + (!copy.empty() && copy.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, copy.data() + copy.size(), value);
    return error == std::errc() && end != begin;
}

} // namespace

rapidjson::Value CSV::typed(const std::string& field, Allocator& allocator) const {
    // The tests see a lower-cased copy under a header; the value keeps the field's own text.
    const std::string lowered = titled ? fmk->transform(field, qel::Framework::transform_t::LOWER) : std::string();
    const std::string& subject = titled ? lowered : field;
    const std::string_view core = trimmed(subject);
    if (fmk->is(subject, qel::Framework::check_t::NUMBER)) {
        if (core.front() == '-') {
            if (int64_t value = 0; integer(core, value)) return rapidjson::Value(value);
        } else if (uint64_t value = 0; integer(core.front() == '+' ? core.substr(1) : core, value)) {
            return rapidjson::Value(value);
        }
    } else if (fmk->is(subject, qel::Framework::check_t::DECIMAL)) {
        if (double value = 0; decimal(core, value)) return rapidjson::Value(value);
    } else if (fmk->compare(subject, "true")) {
        return rapidjson::Value(true);
    } else if (fmk->compare(subject, "false")) {
        return rapidjson::Value(false);
    }
    return string(field, allocator);
}

rapidjson::Document CSV::dump() const {
    rapidjson::Document result;
    if (table.empty()) return result;
    try {
        auto& allocator = result.GetAllocator();
        if (!titled) {
            result.SetArray();
            result.Reserve(static_cast<rapidjson::SizeType>(table.size()), allocator);
            for (const fields_t& fields : table) {
                rapidjson::Value row(rapidjson::kArrayType);
                row.Reserve(static_cast<rapidjson::SizeType>(fields.size()), allocator);
                for (const std::string& field : fields) row.PushBack(typed(field, allocator), allocator);
                result.PushBack(row, allocator);
            }
            return result;
        }
        result.SetObject();
        const fields_t& names = table.front();
        // A repeated name sends its values to the first column of that name.
        std::vector<std::size_t> target(names.size());
        std::unordered_map<std::string_view, std::size_t> firstOf;
        for (std::size_t c = 0; c < names.size(); ++c) {
            target[c] = firstOf.try_emplace(names[c], c).first->second;
            result.AddMember(string(names[c], allocator), rapidjson::Value(rapidjson::kArrayType), allocator);
        }
        std::vector<rapidjson::Value*> columns(names.size());
        for (std::size_t c = 0; c < names.size(); ++c)
            columns[c] = &(result.MemberBegin() + static_cast<rapidjson::SizeType>(target[c]))->value;
        for (std::size_t r = 1; r < table.size(); ++r) {
            const fields_t& fields = table[r];
            const std::size_t width = std::min(fields.size(), names.size());
            for (std::size_t c = 0; c < width; ++c) columns[c]->PushBack(typed(fields[c], allocator), allocator);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return result;
}

std::string CSV::text(const rapidjson::Value& value) const {
    if (value.IsString()) return std::string(value.GetString());  // up to a NUL byte
    if (value.IsInt64()) return std::to_string(value.GetInt64());
    if (value.IsUint64()) return std::to_string(value.GetUint64());
    if (value.IsNumber()) return fmk->noexp(value.GetDouble(), true);
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    return {};
}

void CSV::dump(const rapidjson::Value& document) {
    try {
        if (document.IsObject() && !document.ObjectEmpty()) {
            titled = true;
            clear();
            table.emplace_back();
            std::size_t width = 0;
            for (const auto& member : document.GetObject()) {
                if (!member.value.IsArray()) continue;
                table.front().emplace_back(member.name.GetString(), member.name.GetStringLength());
                ++width;
                // Every value stays in its own column: short rows are padded first, and a
                // value without text (null, an object, an array) is an empty field.
                std::size_t r = 1;
                for (const auto& element : member.value.GetArray()) {
                    if (table.size() == r) table.emplace_back();
                    fields_t& row = table[r++];
                    row.resize(width - 1);
                    row.push_back(text(element));
                }
            }
            for (std::size_t r = 1; r < table.size(); ++r) table[r].resize(width);
            held = width * table.size();
            return;
        }
        titled = false;
        if (!document.IsArray()) return;
        for (const auto& element : document.GetArray()) {
            table.emplace_back();
            if (!element.IsArray()) continue;
            fields_t& row = table.back();
            for (const auto& value : element.GetArray()) row.push_back(text(value));
            held += row.size();
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

CSV::operator std::string() const {
    const rapidjson::Document document = dump();
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace orvel
