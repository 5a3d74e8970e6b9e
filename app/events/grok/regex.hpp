#pragma once
// orvel::Grok::Regex: one expression compiled with the flags every GROK expression uses
// (case-insensitive, UTF-8). Private to the engine's sources; the engine serialises its
// matching (see grok.hpp), which is all a program asks.

#include "app/events/grok.hpp"

#include "sys/regexp.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

struct Grok::Regex : qel::RegExp::Program {
    // Empty on success, else the library's message.
    std::string compile(const std::string& pattern) {
        using option_t = qel::RegExp::option_t;
        return Program::compile(pattern, {option_t::ICASE, option_t::UTF});
    }

    // One non-empty match over the whole of data, its groups then in group(). The library's
    // match, depth and heap limits come back as LIMIT, which is no answer about the text.
    // `piece`: data is a piece, cut at character boundaries, of a text already matched, so its
    // UTF-8 needs no check.
    Grok::match_t match(const char* data, std::size_t size, bool piece = false) {
        using result_t = qel::RegExp::result_t;
        switch (run(data, size, piece)) {
        case result_t::MATCH:
            return Grok::match_t::MATCHED;
        case result_t::LIMIT:
            return Grok::match_t::LIMIT;
        default:
            return Grok::match_t::MISSED;
        }
    }

    // What makes sure that a text its group took inside a larger text matches `sub` on its
    // own. Nothing, when nothing in `sub` looks outside what it matches; word boundaries ask
    // that no word character stands beside the text, anchors that the text starts (or ends)
    // the larger one, so that they hold alone as they held there. Refusing look-behinds ahead
    // of everything else hold at the start of the text alone as they did inside the larger
    // one; elsewhere, a refusing look-around that only matches characters holds alone where it
    // held there, outside atomic groups and possessive repeats. Any other look-around, a
    // back-reference, recursion, condition or verb (or anything unknown): nothing makes sure,
    // and `sure` is false.
    struct Alone {
        bool sure = false;
        bool words = false; // \b or \B
        bool start = false; // ^, \A, \G
        bool end = false;   // $, \z, \Z
    };
    static Alone alone(std::string_view sub);
    // Whether an expression sets no option inside itself and holds no verb: either could make
    // its parts mean something else than they mean alone.
    static bool plain(std::string_view expression);
};

} // namespace orvel
