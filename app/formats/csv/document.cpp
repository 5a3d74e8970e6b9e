#include "app/formats/csv.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
        for (std::size_t c = 0; c < names.size(); ++c) {
            columns[c] = &(result.MemberBegin() + static_cast<rapidjson::SizeType>(target[c]))->value;
            // Each column at its size from the start: the document's allocator keeps every
            // smaller array a growing one leaves behind.
            if (target[c] == c) columns[c]->Reserve(static_cast<rapidjson::SizeType>(table.size() - 1), allocator);
        }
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

rapidjson::Document CSV::document(const std::string& text, char delim, bool header) {
    rapidjson::Document result;
    clear();
    titled = header;
    if (text.empty()) {
        critical("Data for parsing received corrupted");
        return result;
    }
    try {
        auto& allocator = result.GetAllocator();
        if (delim == automatic) delim = detect(text);
        // The values of the rows (or of each column) gather in vectors, which free what they
        // outgrow, and move into the document at their final size.
        std::vector<rapidjson::Value> rows;
        std::vector<std::vector<rapidjson::Value>> columns;
        std::vector<std::size_t> target; // under a repeated name, the first column of it
        fields_t names;
        uint64_t records = 0;
        uint64_t wideLine = 0; // the first row wider than the header
        std::size_t wideFields = 0;
        uint64_t line = 1;
        const callback_t take = [&](const fields_t& fields) {
            // The table's bound holds as if the rows were kept.
            if (fields.size() > fieldLimit - held) return overflow();
            held += fields.size();
            if (records++ == 0 && titled) {
                names = fields;
                columns.resize(names.size());
                std::unordered_map<std::string_view, std::size_t> firstOf;
                for (std::size_t c = 0; c < names.size(); ++c)
                    target.push_back(firstOf.try_emplace(names[c], c).first->second);
                return;
            }
            if (!titled) {
                rapidjson::Value row(rapidjson::kArrayType);
                row.Reserve(static_cast<rapidjson::SizeType>(fields.size()), allocator);
                for (const std::string& field : fields) row.PushBack(typed(field, allocator), allocator);
                rows.push_back(std::move(row));
                return;
            }
            if (fields.size() > names.size() && wideLine == 0) {
                wideLine = line;
                wideFields = fields.size();
            }
            if (wideLine != 0) return; // the text is refused: only its reading goes on
            // A short row is padded with empty fields, so that every value stays in its row; a
            // repeated name has no column of its own to pad.
            const std::size_t width = std::min(fields.size(), names.size());
            for (std::size_t c = 0; c < width; ++c) columns[target[c]].push_back(typed(fields[c], allocator));
            for (std::size_t c = width; c < names.size(); ++c)
                if (target[c] == c) columns[c].emplace_back(rapidjson::kStringType);
        };
        cut(text, delim, line, false, false, &take);
        if (!refused && wideLine != 0) {
            log->print("Line %llu holds %zu fields, more than the %llu of the header", qel::Log::flag_t::CRITICAL,
                       static_cast<unsigned long long>(wideLine), wideFields,
                       static_cast<unsigned long long>(names.size()));
            refused = true;
        }
        if (refused || records == 0) return result;
        const auto fill = [&allocator](rapidjson::Value& array, std::vector<rapidjson::Value>& values) {
            array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
            for (rapidjson::Value& value : values) array.PushBack(value, allocator);
            std::vector<rapidjson::Value>().swap(values);
        };
        if (!titled) {
            result.SetArray();
            fill(result, rows);
            return result;
        }
        result.SetObject();
        for (std::size_t c = 0; c < names.size(); ++c) {
            rapidjson::Value column(rapidjson::kArrayType);
            fill(column, columns[c]);
            result.AddMember(string(names[c], allocator), column, allocator);
        }
    } catch (const std::exception& error) {
        critical(error.what());
        refused = true;
    }
    held = 0;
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
