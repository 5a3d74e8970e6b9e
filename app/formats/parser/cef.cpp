#include "app/formats/parser.hpp"

namespace orvel {

rapidjson::Document Parser::cef(const std::string& text, Cef::mode_t mode) {
    begin();
    if (text.empty()) return rapidjson::Document(rapidjson::kObjectType);
    const std::lock_guard hold(mtx);
    cefRecord.clear();
    cefRecord.mode(mode);
    // The record has logged why; what it did read is still handed on.
    if (!cefRecord.parse(text)) failure.store(true, std::memory_order_relaxed);
    return cefRecord.dump();
}

std::string Parser::cef(const rapidjson::Value& document, Cef::mode_t mode) {
    begin();
    if (!document.IsObject() || document.ObjectEmpty()) return {};
    const std::lock_guard hold(mtx);
    cefRecord.clear();
    // The document's own "mode" member wins; the given mode stands in for a missing one.
    cefRecord.dump(document, mode);
    return cefRecord.cef();
}

} // namespace orvel
