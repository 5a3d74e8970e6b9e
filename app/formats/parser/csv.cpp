#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"

#include <exception>

namespace orvel {

rapidjson::Document Parser::csv(const std::string& text, bool header, char delimiter) {
    begin();
    if (text.empty()) return rapidjson::Document(rapidjson::kObjectType);
    const std::lock_guard hold(mtx);
    csvTable.clear();
    csvTable.parse(text, delimiter);
    if (!csvTable.failed() && header) {
        // A value beyond the last column has no name to go under.
        const uint64_t width = csvTable.cols();
        for (uint64_t i = 1; i < csvTable.rows(); ++i) {
            const std::size_t fields = csvTable.get()[i].size();
            if (fields <= width) continue;
            log->print("Line %llu holds %zu fields, more than the %llu of the header", qel::Log::flag_t::CRITICAL,
                       static_cast<unsigned long long>(csvTable.line(i)), fields,
                       static_cast<unsigned long long>(width));
            failure.store(true, std::memory_order_relaxed);
            break;
        }
    }
    if (csvTable.failed() || failed()) {
        // Half a table is no conversion.
        csvTable.clear();
        failure.store(true, std::memory_order_relaxed);
        return rapidjson::Document(rapidjson::kObjectType);
    }
    csvTable.header(header);
    rapidjson::Document result = csvTable.dump();
    csvTable.clear();  // the rows are not needed once the document holds them
    return result;
}

std::string Parser::csv(const rapidjson::Value& document, bool header, char delimiter) {
    begin();
    const bool filled = (document.IsObject() && !document.ObjectEmpty()) || (document.IsArray() && !document.Empty());
    if (!filled) return {};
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
