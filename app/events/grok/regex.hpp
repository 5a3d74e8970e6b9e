#pragma once
// orvel::Grok::Regex: one expression compiled with the flags every GROK expression uses
// (case-insensitive, UTF-8). Private to the engine's sources; the engine serialises its
// matching (see grok.hpp), which is all a program asks.

#include "app/events/grok.hpp"

#include "sys/regexp.hpp"

#include <cstddef>
#include <string>

namespace orvel {

struct Grok::Regex : qel::RegExp::Program {
    // Empty on success, else the library's message.
    std::string compile(const std::string& pattern) {
        using option_t = qel::RegExp::option_t;
        return Program::compile(pattern, {option_t::ICASE, option_t::UTF});
    }

    // One non-empty match over the whole of data, its groups then in group(). The library's
    // match, depth and heap limits come back as LIMIT, which is no answer about the text.
    Grok::match_t match(const char* data, std::size_t size) {
        using result_t = qel::RegExp::result_t;
        switch (run(data, size)) {
        case result_t::MATCH: return Grok::match_t::MATCHED;
        case result_t::LIMIT: return Grok::match_t::LIMIT;
        default: return Grok::match_t::MISSED;
        }
    }
};

} // namespace orvel
