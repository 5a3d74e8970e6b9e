#pragma once
// orvel::Grok::Regex: one expression compiled through PCRE2's POSIX-style functions, with
// the flags every GROK expression uses (case-insensitive, UTF-8). Private to the engine's
// sources, so the library's macros stay out of the engine's public header.

#include "app/events/grok.hpp"

#include <pcre2posix.h>

#include <climits>
#include <cstring>
#include <string>

namespace orvel {

struct Grok::Regex {
    Regex() = default;
    ~Regex() {
        if (compiled) pcre2_regfree(&code);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Empty on success, else the library's message.
    std::string compile(const std::string& pattern) {
        const int status = pcre2_regcomp(&code, pattern.c_str(), REG_ICASE | REG_UTF);
        compiled = status == 0;
        if (compiled) return {};
        char area[256] = {};
        pcre2_regerror(status, &code, area, sizeof(area) - 1);
        // The library pads the offset it appends.
        std::size_t length = std::strlen(area);
        while (length > 0 && area[length - 1] == ' ') --length;
        std::string message(area, length);
        return message.empty() ? std::string("GROK expression does not compile") : message;
    }

    std::size_t groups() const noexcept { return compiled ? code.re_nsub : 0; }

    // One non-empty match over the whole of data; records[0] comes back as the match and
    // records[i] as group i (-1 when it took no part). The library's match, depth and heap
    // limits come back as LIMIT, which is no answer about the text.
    Grok::match_t run(const char* data, std::size_t size, regmatch_t* records, std::size_t count) const {
        if (!compiled || count == 0 || size > static_cast<std::size_t>(INT_MAX)) return Grok::match_t::NONE;
        records[0].rm_so = 0;
        records[0].rm_eo = static_cast<regoff_t>(size);
        switch (pcre2_regexec(&code, data, count, records, REG_NOTEMPTY | REG_STARTEND)) {
        case 0: return Grok::match_t::MATCHED;
        case REG_ESPACE: return Grok::match_t::LIMIT;
        default: return Grok::match_t::MISSED;
        }
    }

    regex_t code{};
    bool compiled = false;
};

} // namespace orvel
