// The syntax checks behind the engine's shortcut for captured values (see regex.hpp).
#include "app/events/grok/regex.hpp"

#include <vector>

namespace orvel {

namespace {

// Index just past the character class opening at `at` (a "["), or npos when it never closes.
std::size_t pastClass(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '^') ++i;
    if (i < text.size() && text[i] == ']') ++i; // a "]" first is a member
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text.compare(i, 2, "[:") == 0) {
            const std::size_t end = text.find(":]", i + 2);
            if (end == std::string_view::npos) return end;
            i = end + 2;
        } else if (text[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// Index just past the escape at `at` (a backslash), or npos for one that refers elsewhere or
// quotes what follows; boundaries and anchors are noted in `alone`.
std::size_t pastEscape(std::string_view text, std::size_t at, Grok::Regex::Alone& alone) {
    if (at + 1 >= text.size()) return std::string_view::npos;
    const char c = text[at + 1];
    constexpr std::string_view refused = "KQEgkC123456789";
    if (refused.find(c) != std::string_view::npos) return std::string_view::npos;
    if (c == 'b' || c == 'B') alone.words = true;
    if (c == 'A' || c == 'G') alone.start = true;
    if (c == 'z' || c == 'Z') alone.end = true;
    if (c == 'c') return at + 3; // a control character names the next one
    if ((c == 'x' || c == 'o' || c == 'p' || c == 'P' || c == 'N') && at + 2 < text.size() && text[at + 2] == '{') {
        const std::size_t end = text.find('}', at + 3);
        return end == std::string_view::npos ? end : end + 1;
    }
    return at + 2;
}

// Index just past the refusing look-around whose inside starts at `at`, or npos unless that
// inside only matches characters: no anchor, boundary, look-around, reference or verb.
std::size_t pastLook(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        switch (text[i]) {
        case '\\': {
            Grok::Regex::Alone asserts;
            i = pastEscape(text, i, asserts);
            if (asserts.words || asserts.start || asserts.end) return std::string_view::npos;
            break;
        }
        case '[':
            i = pastClass(text, i);
            break;
        case '(':
            if (text.compare(i, 3, "(?:") == 0) {
                i += 3;
            } else if (text.compare(i, 2, "(?") == 0 || text.compare(i, 2, "(*") == 0) {
                return std::string_view::npos;
            } else {
                ++i;
            }
            ++depth;
            break;
        case ')':
            if (depth == 0) return i + 1;
            --depth;
            ++i;
            break;
        case '^':
        case '$':
            return std::string_view::npos;
        default:
            ++i;
            break;
        }
        if (i == std::string_view::npos) return i;
    }
    return std::string_view::npos;
}

// Index just past a repeat that starts at `at`, or `at` when none does.
std::size_t pastRepeat(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '*' || text[at] == '+' || text[at] == '?') return at + 1;
    if (text[at] != '{') return at;
    const std::size_t end = text.find('}', at);
    return end == std::string_view::npos ? at : end + 1;
}

} // namespace

Grok::Regex::Alone Grok::Regex::alone(std::string_view sub) {
    constexpr auto npos = std::string_view::npos;
    Alone found;
    std::size_t i = 0;
    // The groups open at i: whether each is atomic, and whether it holds a refusing look-around
    // past the first ones.
    struct Open {
        bool atomic;
        bool looks = false;
    };
    std::vector<Open> open;
    std::size_t atomic = 0; // of them
    const auto enter = [&](bool isAtomic) {
        open.push_back({isAtomic});
        atomic += isAtomic;
    };
    // Refusing look-behinds may come first, inside groups opened before them; an alternative
    // beside them (at their depth or above) would not pass through them.
    bool behind = false;
    std::size_t behindDepth = 0;
    for (;;) {
        if (sub.compare(i, 3, "(?:") == 0 || sub.compare(i, 3, "(?>") == 0) {
            enter(sub[i + 2] == '>');
            i += 3;
        } else if (i < sub.size() && sub[i] == '(' && sub.compare(i, 2, "(?") != 0 && sub.compare(i, 2, "(*") != 0) {
            enter(false);
            ++i;
        } else if (sub.compare(i, 4, "(?<!") == 0) {
            // Its inside looks at what precedes the text: anything may stand there.
            std::size_t inner = 1;
            for (i += 4; i < sub.size() && inner > 0;) {
                if (sub[i] == '\\')
                    i = pastEscape(sub, i, found);
                else if (sub[i] == '[')
                    i = pastClass(sub, i);
                else {
                    inner += sub[i] == '(';
                    inner -= sub[i] == ')';
                    ++i;
                }
                if (i == npos) return Alone();
            }
            if (inner > 0) return Alone();
            behind = true;
            behindDepth = open.size();
        } else {
            break;
        }
    }
    while (i < sub.size()) {
        switch (sub[i]) {
        case '\\':
            i = pastEscape(sub, i, found);
            break;
        case '[':
            i = pastClass(sub, i);
            break;
        case '(':
            // Only groups that match what they hold, and refusing look-arounds that only match
            // characters: no other look-around, name, option, condition, recursion, comment or
            // verb.
            if (sub.compare(i, 3, "(?!") == 0 || sub.compare(i, 4, "(?<!") == 0) {
                // Where one held beside the text, its inside found nothing there; the text
                // alone holds fewer characters, so it holds alone too. Alone it may hold where
                // it failed before, which only an atomic group or a possessive repeat around
                // it could turn into a miss.
                if (atomic > 0) return Alone();
                i = pastLook(sub, i + (sub[i + 2] == '!' ? 3 : 4));
                if (i == npos || pastRepeat(sub, i) != i) return Alone();
                if (!open.empty()) open.back().looks = true;
                break;
            }
            if (sub.compare(i, 2, "(?") == 0) {
                if (sub.compare(i, 3, "(?:") != 0 && sub.compare(i, 3, "(?>") != 0) return Alone();
                enter(sub[i + 2] == '>');
                i += 3;
            } else if (sub.compare(i, 2, "(*") == 0) {
                return Alone();
            } else {
                enter(false);
                ++i;
            }
            break;
        case ')': {
            if (open.empty()) return Alone();
            const Open closed = open.back();
            open.pop_back();
            atomic -= closed.atomic;
            ++i;
            const std::size_t repeat = pastRepeat(sub, i);
            if (closed.looks && repeat != i && repeat < sub.size() && sub[repeat] == '+') return Alone();
            if (!open.empty()) open.back().looks = open.back().looks || closed.looks;
            break;
        }
        case '|':
            if (behind && open.size() <= behindDepth) return Alone();
            ++i;
            break;
        case '^':
            found.start = true;
            ++i;
            break;
        case '$':
            found.end = true;
            ++i;
            break;
        default:
            ++i;
            break;
        }
        if (i == npos) return Alone();
    }
    found.sure = open.empty();
    return found;
}

bool Grok::Regex::plain(std::string_view expression) {
    for (std::size_t i = expression.find('('); i != std::string_view::npos; i = expression.find('(', i + 1)) {
        if (i + 1 >= expression.size()) break;
        const char next = expression[i + 1];
        if (next == '*') return false;
        if (next != '?' || i + 2 >= expression.size()) continue;
        constexpr std::string_view options = "imnsxUJ-^";
        if (options.find(expression[i + 2]) != std::string_view::npos) return false;
    }
    return true;
}

} // namespace orvel
