#include "app/formats/csv.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace orvel {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

rapidjson::Value string(const std::string& text, Allocator& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

} // namespace

rapidjson::Value CSV::typed(const std::string& field, Allocator& allocator) const {
    return Scalar::typed(fmk, titled ? Scalar::format_t::CSV_HEADED : Scalar::format_t::CSV, field, allocator);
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
        // A short row is padded with empty fields, so that every value stays in its row; a
        // repeated name has no column of its own to pad.
        for (std::size_t r = 1; r < table.size(); ++r) {
            const fields_t& fields = table[r];
            const std::size_t width = std::min(fields.size(), names.size());
            for (std::size_t c = 0; c < width; ++c) columns[c]->PushBack(typed(fields[c], allocator), allocator);
            for (std::size_t c = width; c < names.size(); ++c)
                if (target[c] == c) columns[c]->PushBack(rapidjson::Value(rapidjson::kStringType), allocator);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return result;
}

std::string CSV::text(const rapidjson::Value& value) const {
    return Scalar::write(fmk, Scalar::format_t::CSV, value).value_or(std::string());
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
