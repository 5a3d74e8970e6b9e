/*
 * Converts between the text of an extensions header and a list of groups, one per extension, each
 * holding a name and its parameters as tokens. Reading strips quotes and escapes, and writing puts
 * them back where a value needs them, so `a; b="x,y", c` becomes {a, b=x,y} and {c} and is written
 * the same way again.
 */
#include "ws/extensions.hpp"

#include <string_view>

namespace qel::ws {

namespace {

// The characters of an HTTP token; a value with any other is written quoted.
bool tokenChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void writeToken(const std::string& token, std::string& value) {
    const size_t equals = token.find('=');
    bool plain = true;
    // Only the part after "=" is tested; a token without "=" is written as it stands.
    if (equals != std::string::npos)
        for (size_t at = equals + 1; at < token.size() && plain; ++at) plain = tokenChar(token[at]);
    if (plain) {
        value += token;
        return;
    }
    value.append(token, 0, equals + 1);
    value += '"';
    for (size_t at = equals + 1; at < token.size(); ++at) {
        // These two would otherwise end or alter the quoted value when read() parses it.
        if (token[at] == '"' || token[at] == '\\') value += '\\';
        value += token[at];
    }
    value += '"';
}

} // namespace

bool Extensions::read(const std::string& value, list_t& into) {
    uint64_t tokens = 0;
    group_t group;
    std::string token;
    bool quoted = false;
    bool escaped = false;
    // A token ends at ";" or ","; false once there is one too many.
    const auto endToken = [&]() {
        // Stray separators as in "a;;b" add no token and do not count toward the limit, which
        // spans all groups together.
        if (token.empty()) return true;
        if (++tokens > MAX_TOKENS) return false;
        group.push_back(std::move(token));
        token.clear();
        return true;
    };
    const auto endGroup = [&]() {
        if (!group.empty()) into.push_back(std::move(group));
        group.clear();
    };
    for (const char c : value) {
        if (escaped) {
            token += c;
            escaped = false;
        } else if (quoted) {
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            else
                token += c;
        } else if (c == '"' && token.find('=') != std::string::npos) {
            // Only a parameter's value may be quoted.
            quoted = true;
        } else if (c == ' ' || c == '\t') {
            continue;
        } else if (c == ';' || c == ',') {
            if (!endToken()) {
                // On failure the groups read so far, this partial one included, stay in `into`.
                endGroup();
                return false;
            }
            if (c == ',') endGroup();
        } else {
            token += c;
        }
    }
    // The last token has no separator after it, so it is closed here.
    const bool fits = endToken();
    endGroup();
    return fits;
}

std::string Extensions::write(const list_t& groups) {
    std::string value;
    for (const group_t& group : groups) {
        bool first = true;
        for (const std::string& token : group) {
            if (token.empty()) continue;
            if (!first)
                value += "; ";
            else if (!value.empty())
                value += ", ";
            writeToken(token, value);
            first = false;
        }
    }
    return value;
}

} // namespace qel::ws
