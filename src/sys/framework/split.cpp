// Splitting, joining, replacing and key-value parsing.

#include "sys/framework.hpp"
#include "sys/platform/report.hpp"

#include <exception>
#include <utility>

namespace qel {

namespace {

using platform::report;

// Works on its own copy, so the text being split is not altered. A piece made of blanks only comes
// back empty, and splitText still stores it.
template <typename S> S trimmed(S piece) {
    try {
        Framework::transform(piece, Framework::transform_t::TRIM);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return piece;
}

// Cuts at non-overlapping occurrences from left to right and keeps empty pieces: "a; b;" cut at
// ";" gives "a", "b" and "". An empty text with a non-empty delimiter gives no entries.
template <typename S> std::vector<S>& splitText(const S& text, const S& delim, std::vector<S>& result) {
    // Old entries are dropped before text is read, so text and delim must not be elements of this
    // same vector.
    result.clear();
    size_t at = text.find(delim, 0);
    if (at == S::npos) {
        if (!text.empty()) result.push_back(trimmed(S(text)));
        return result;
    }
    size_t begin = 0;
    while (at != S::npos) {
        result.push_back(trimmed(text.substr(begin, at - begin)));
        begin = at + delim.size();
        // An empty delimiter cuts after every character.
        at = text.find(delim, delim.empty() ? at + 1 : begin);
    }
    result.push_back(trimmed(text.substr(begin)));
    return result;
}

template <typename S> S joinText(const std::vector<S>& items, const S& delim) {
    S result;
    for (const S& item : items) {
        // The test is on the text built so far, not on the position, so leading empty items leave
        // no delimiter: "", "a", "", "b" joined with "," give "a,,b".
        if (!result.empty()) result += delim;
        result += item;
    }
    return result;
}

// Left to right over the original text, so inserted text is never searched.
template <typename S> S& replaceText(const Framework& framework, S& text, const S& from, const S& to) {
    // compare ignores letter case, so a from and to that differ only in case leave the text as it
    // is. An empty from would match without moving begin forward, and the loop below would not
    // end.
    if (text.empty() || from.empty() || framework.compare(from, to)) return text;
    try {
        size_t at = text.find(from);
        if (at == S::npos) return text;
        S result;
        result.reserve(text.size());
        size_t begin = 0;
        // The search resumes behind the match, so matches do not overlap: "aaa" with "aa" replaced
        // by "b" gives "ba".
        for (; at != S::npos; at = text.find(from, begin)) {
            result.append(text, begin, at - begin);
            result += to;
            begin = at + from.size();
        }
        result.append(text, begin, S::npos);
        // Swapping last means that an exception while result is built leaves the text unchanged.
        text.swap(result);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return text;
}

// Reads pairs from left to right, the key up to the next separator and then the value. With delim
// "&" and sep "=", "a=1&2&b=3" gives a -> "1&2" and b -> "3". Keys and values are stored
// untrimmed, backslashes included, and emplace keeps the first value of a repeated key.
template <typename S>
std::unordered_map<S, S> kvText(const S& text, const S& delim, const S& sep, const std::vector<S>& quotes) {
    using C = typename S::value_type;
    std::unordered_map<S, S> result;
    // An empty delim would trap the loop that skips delimiters. The quotes list must have an entry
    // even if no value is quoted; an empty string will do, as the search below passes over it.
    if (text.empty() || delim.empty() || sep.empty() || quotes.empty()) return result;
    try {
        const size_t size = text.size();
        // The first separator without a backslash before it from unescapedFrom on (npos for
        // none): kept between pairs, as separators after backslashes would otherwise be
        // searched again for every pair.
        size_t unescapedFrom = S::npos, unescaped = S::npos;
        for (size_t keyStart = 0; keyStart < size;) {
            const size_t sepAt = text.find(sep, keyStart);
            if (sepAt == S::npos) break;
            S key = text.substr(keyStart, sepAt - keyStart);
            const size_t valueStart = sepAt + sep.size();
            const S* quote = nullptr;
            for (const S& candidate : quotes) {
                // The first match in list order wins, so a quote that begins with another one must
                // stand before it. A quote at the very end of the text opens nothing and is read
                // as a plain value.
                if (!candidate.empty() && valueStart + candidate.size() < size &&
                    text.compare(valueStart, candidate.size(), candidate) == 0) {
                    quote = &candidate;
                    break;
                }
            }
            size_t valueEnd = 0, after = 0;
            if (quote) {
                // Closed by the same quote behind an even number of backslashes.
                const size_t contentStart = valueStart + quote->size();
                size_t closing = S::npos;
                for (size_t at = text.find(*quote, contentStart); at != S::npos;
                     at = text.find(*quote, at + quote->size())) {
                    // One backslash escapes the quote; two are an escaped backslash followed by a
                    // real closing quote. The count stops at contentStart, so it cannot run into
                    // the opening quote.
                    size_t slashes = 0;
                    while (at - slashes > contentStart && text[at - slashes - 1] == C('\\')) ++slashes;
                    if (slashes % 2 == 0) {
                        closing = at;
                        break;
                    }
                }
                // Without a closing quote the value runs to the end of the text.
                valueEnd = closing == S::npos ? size : closing;
                after = closing == S::npos ? size : closing + quote->size();
                S value = text.substr(contentStart, valueEnd - contentStart);
                // Empty values are not stored, so a later pair with the same key can still supply
                // one.
                if (!value.empty()) result.emplace(std::move(key), std::move(value));
            } else {
                // Up to the last delimiter before the next key, so values may hold delimiters.
                if (unescapedFrom > valueStart + 1 || (unescaped != S::npos && unescaped < valueStart + 1)) {
                    // Starting one past valueStart keeps the character tested for a backslash
                    // inside the value, and a separator right at the start belongs to the value:
                    // "a==b" gives "=b".
                    unescapedFrom = valueStart + 1;
                    unescaped = text.find(sep, unescapedFrom);
                    while (unescaped != S::npos && text[unescaped - 1] == C('\\'))
                        unescaped = text.find(sep, unescaped + 1);
                }
                const size_t nextSep = unescaped;
                valueEnd = S::npos;
                if (nextSep != S::npos) {
                    const size_t last = text.rfind(delim, nextSep);
                    if (last != S::npos && last >= valueStart) valueEnd = last;
                }
                if (valueEnd == S::npos) {
                    // No following key bounds the value, so it ends at the first delimiter or at
                    // the end of the text. A last pair therefore keeps no delimiters: "b=2&3"
                    // gives "2".
                    valueEnd = text.find(delim, valueStart);
                    if (valueEnd == S::npos) valueEnd = size;
                }
                after = valueEnd;
                if (valueEnd > valueStart)
                    result.emplace(std::move(key), text.substr(valueStart, valueEnd - valueStart));
            }
            while (after < size && text.compare(after, delim.size(), delim) == 0) after += delim.size();
            keyStart = after;
        }
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

} // namespace

std::vector<std::string>& Framework::split(const std::string& text, const std::string& delim,
                                           std::vector<std::string>& result) {
    return splitText(text, delim, result);
}

std::vector<std::wstring>& Framework::split(const std::wstring& text, const std::wstring& delim,
                                            std::vector<std::wstring>& result) {
    return splitText(text, delim, result);
}

std::string Framework::join(const std::vector<std::string>& items, const std::string& delim) const {
    return joinText(items, delim);
}

std::wstring Framework::join(const std::vector<std::wstring>& items, const std::wstring& delim) const {
    return joinText(items, delim);
}

std::string& Framework::replace(std::string& text, const std::string& from, const std::string& to) const {
    return replaceText(*this, text, from, to);
}

std::wstring& Framework::replace(std::wstring& text, const std::wstring& from, const std::wstring& to) const {
    return replaceText(*this, text, from, to);
}

std::string Framework::replace(const std::string& text, const std::string& from, const std::string& to) const {
    std::string copy = text;
    return replaceText(*this, copy, from, to);
}

std::wstring Framework::replace(const std::wstring& text, const std::wstring& from, const std::wstring& to) const {
    std::wstring copy = text;
    return replaceText(*this, copy, from, to);
}

std::unordered_map<std::string, std::string> Framework::kv(const std::string& text, const std::string& delim,
                                                           const std::string& sep,
                                                           const std::vector<std::string>& quotes) const {
    return kvText(text, delim, sep, quotes);
}

std::unordered_map<std::wstring, std::wstring> Framework::kv(const std::wstring& text, const std::wstring& delim,
                                                             const std::wstring& sep,
                                                             const std::vector<std::wstring>& quotes) const {
    return kvText(text, delim, sep, quotes);
}

} // namespace qel
