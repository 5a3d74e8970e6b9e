#include "app/formats/parser.hpp"
#include "app/formats/utf8.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

namespace {

struct Line {
    std::size_t number; // from 1
    std::string_view text;
};

// The lines of a text that hold more than blanks; a line ends at a line feed, a carriage
// return and line feed, or a carriage return alone.
std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> lines;
    std::size_t number = 1;
    std::size_t start = 0;
    const auto close = [&](std::size_t end) {
        const std::string_view line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\f\v") != std::string_view::npos) lines.push_back({number, line});
        ++number;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\n' && text[at] != '\r') continue;
        close(at);
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        start = at + 1;
    }
    close(text.size());
    return lines;
}

// Whether a match spans a line end: one event written over several lines. A line end that
// only closes the match (or blanks before it) does not count.
bool spansLines(std::string_view text, std::pair<std::size_t, std::size_t> span) {
    std::string_view matched = text.substr(span.first, span.second - span.first);
    const std::size_t first = matched.find_first_not_of(" \t\f\v\r\n");
    if (first == std::string_view::npos) return false;
    matched = matched.substr(first, matched.find_last_not_of(" \t\f\v\r\n") + 1 - first);
    return matched.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

// The whole text is matched first: a match that spans a line end makes the text one event over
// several lines. Otherwise a text of several lines is a log file: when one of its lines matches
// by itself, every line is an event of its own, and each that does not match is named and left
// out. When none does, the text fails as a whole.
rapidjson::Document Parser::grok(const std::string& text, const std::string& expression) {
    begin();
    rapidjson::Document result(rapidjson::kObjectType);
    if (text.empty() || expression.empty()) return result;
    const std::lock_guard hold(mtx);
    try {
        // The build leaves the expanded expression in its argument: the caller's stays.
        std::string copy = expression;
        const uint64_t id = grokEngine.build(copy);
        // The engine has said why an expression does not compile.
        if (id == 0) {
            failure.store(true, std::memory_order_relaxed);
            return result;
        }
        // A text checked whole needs no check line by line: its lines are cut at line ends.
        const bool checked = utf8::valid(text);
        // A final line end closes the last line: it belongs to no event (piped text has none).
        std::string_view event = text;
        while (!event.empty() && (event.back() == '\n' || event.back() == '\r')) event.remove_suffix(1);
        const Grok::match_t whole = grokEngine.match(event, id, checked);
        const std::vector<Line> lines = whole == Grok::match_t::MATCHED && spansLines(event, grokEngine.span(id))
                                            ? std::vector<Line>{}
                                            : linesOf(text);
        if (lines.size() > 1) {
            grokEngine.reset(id);
            rapidjson::Document records(rapidjson::kArrayType);
            auto& allocator = records.GetAllocator();
            std::vector<std::pair<std::size_t, Grok::match_t>> missed;
            for (const Line& each : lines) {
                const Grok::match_t matched = grokEngine.match(each.text, id, checked);
                if (matched == Grok::match_t::MATCHED)
                    records.PushBack(grokEngine.dump(id, allocator), allocator);
                else
                    missed.emplace_back(each.number, matched);
                grokEngine.reset(id);
            }
            if (!records.Empty()) {
                for (const auto& [number, matched] : missed)
                    log->print(matched == Grok::match_t::LIMIT
                                   ? "GROK expression gave up on line %zu: the regular expression library's match "
                                     "limit was reached"
                                   : "GROK expression does not match line %zu",
                               qel::Log::flag_t::CRITICAL, number);
                if (!missed.empty()) leftOut.store(true, std::memory_order_relaxed);
                return records;
            }
            // No line matches alone, though the text did: its values were dropped for the lines.
            if (whole == Grok::match_t::MATCHED) grokEngine.match(event, id, checked);
        }
        result = grokEngine.dump(id);
        grokEngine.reset(id);
        // A text that does not match is this conversion's failure.
        if (whole == Grok::match_t::LIMIT)
            fail("GROK expression gave up on the text: the regular expression library's match limit was reached");
        else if (whole != Grok::match_t::MATCHED)
            fail("GROK expression does not match the text");
    } catch (const std::exception& error) {
        result.SetObject();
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
