#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"

#include <algorithm>
#include <exception>

namespace orvel {

rapidjson::Document Parser::csv(const std::string& text, bool header, char delimiter) {
    begin();
    if (text.empty()) return rapidjson::Document(rapidjson::kObjectType);
    const std::lock_guard hold(mtx);
    // Read straight into the document: the rows of a large text are never held as a table.
    // Half a table is no conversion.
    rapidjson::Document result = csvTable.document(text, delimiter, header);
    if (csvTable.failed()) {
        csvTable.clear();
        failure.store(true, std::memory_order_relaxed);
        return rapidjson::Document(rapidjson::kObjectType);
    }
    return result;
}

namespace {

// Whether a document gives CSV a row: an array holding a row (an array), or an object
// holding a column (an array). Anything else would be written as empty lines, or nothing.
bool tabular(const rapidjson::Value& document) {
    const auto isArray = [](const rapidjson::Value& value) { return value.IsArray(); };
    if (document.IsArray()) return std::any_of(document.Begin(), document.End(), isArray);
    if (!document.IsObject()) return false;
    return std::any_of(document.MemberBegin(), document.MemberEnd(),
                       [&](const auto& member) { return isArray(member.value); });
}

} // namespace

std::string Parser::csv(const rapidjson::Value& document, bool header, char delimiter) {
    begin();
    // An empty table writes nothing, and says nothing of its shape.
    if ((document.IsObject() && document.ObjectEmpty()) || (document.IsArray() && document.Empty())) return {};
    if (!tabular(document)) {
        fail("CSV needs an array of rows or an object of columns");
        return {};
    }
    const std::lock_guard hold(mtx);
    std::string result;
    try {
        csvTable.clear();
        csvTable.header(header);
        csvTable.dump(document);
        for (uint64_t i = 0; i < csvTable.rows(); ++i) {
            result += csvTable.row(i, delimiter);
            result += "\r\n";
        }
        // Bytes that are no UTF-8 become U+FFFD: a reader would refuse them.
        if (!utf8::valid(result)) result = utf8::repaired(result);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return result;
}

} // namespace orvel
