#include "app/formats/parser.hpp"

#include <exception>

namespace orvel {

rapidjson::Document Parser::grok(const std::string& text, const std::string& expression) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty() || expression.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        // The build leaves the expanded expression in its argument: the caller's stays.
        std::string copy = expression;
        const uint64_t id = grokEngine.build(copy);
        const Grok::match_t matched = grokEngine.match(text, id);
        result = grokEngine.dump(id);
        grokEngine.reset(id);
        // The engine has said why an expression does not compile; a text that does not
        // match is this conversion's failure.
        if (id == 0)
            failure.store(true, std::memory_order_relaxed);
        else if (matched == Grok::match_t::LIMIT)
            fail("GROK expression gave up on the text: the regular expression library's match limit was reached");
        else if (matched != Grok::match_t::MATCHED)
            fail("GROK expression does not match the text");
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return result;
}

bool Parser::compiles(const std::string& expression) {
    const std::lock_guard hold(mtx);
    std::string copy = expression;
    return grokEngine.build(copy) != 0;
}

void Parser::pattern(const std::string& name, const std::string& expression) {
    const std::lock_guard hold(mtx);
    grokEngine.pattern(name, expression);
}

void Parser::patterns(const rapidjson::Value& document) {
    const std::lock_guard hold(mtx);
    grokEngine.patterns(document);
}

void Parser::clearPatterns() {
    const std::lock_guard hold(mtx);
    grokEngine.clearPatterns();
}

} // namespace orvel
