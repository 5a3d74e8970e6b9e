// The CEF reader: one line into the record.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"

#include <cstddef>
#include <cstring>
#include <exception>
#include <istream>
#include <utility>
#include <vector>

namespace orvel {

namespace {

using check_t = qel::Framework::check_t;
using transform_t = qel::Framework::transform_t;

// The next "|" from `start` that no backslash escapes, or npos.
std::size_t pipe(const std::string& text, std::size_t start) {
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '|')
            return i;
    }
    return std::string::npos;
}

// Whether the character at `at` is escaped by an odd run of backslashes in front of it.
bool escaped(const std::string& text, std::size_t at, std::size_t from) {
    std::size_t run = 0;
    while (at > from + run && text[at - run - 1] == '\\') ++run;
    return run % 2 == 1;
}

std::size_t unescapedFind(const std::string& text, char wanted, std::size_t from) {
    for (std::size_t i = text.find(wanted, from); i != std::string::npos; i = text.find(wanted, i + 1))
        if (!escaped(text, i, from)) return i;
    return std::string::npos;
}

// The quote that closes a quoted value: unescaped and ending the value (a blank or the end
// of the line behind it), or npos when the value is not quoted after all.
std::size_t closingQuote(const std::string& text, std::size_t from) {
    for (std::size_t i = unescapedFind(text, '"', from); i != std::string::npos; i = unescapedFind(text, '"', i + 1))
        if (i + 1 == text.size() || text[i + 1] == ' ') return i;
    return std::string::npos;
}

// closingQuote over one extension text, remembering its last answer: whether a quote closes
// a value depends on its position only (a value starts behind a quote, so no backslash run
// reaches back past it), so a later search that starts before that answer gets it again.
// This keeps a line of unclosed quotes from being rescanned to its end for every pair.
class QuoteScan {
public:
    explicit QuoteScan(const std::string& text) : text(text) {}
    std::size_t next(std::size_t from) {
        if (searched != std::string::npos && from >= searched && (found == std::string::npos || found >= from))
            return found;
        searched = from;
        found = closingQuote(text, from);
        return found;
    }

private:
    const std::string& text;
    std::size_t searched = std::string::npos;
    std::size_t found = std::string::npos;
};

// The five text fields between the version and the severity, in line order.
struct Field {
    std::size_t offset;
    std::size_t capacity;
    const char* missing;
};

const Field fields[] = {
    {offsetof(Cef::Event, vendor), sizeof(Cef::Event::vendor), "Device vendor is not found"},
    {offsetof(Cef::Event, product), sizeof(Cef::Event::product), "Device product is not found"},
    {offsetof(Cef::Event, version), sizeof(Cef::Event::version), "Device version is not found"},
    {offsetof(Cef::Event, signature), sizeof(Cef::Event::signature), "Signature ID is not found"},
    {offsetof(Cef::Event, name), sizeof(Cef::Event::name), "Event name is not found"},
};

// The severity words and the number each stands for.
struct Level {
    const char* word;
    uint8_t severity;
};

const Level levels[] = {{"LOW", 0}, {"MEDIUM", 4}, {"HIGH", 7}, {"VERY-HIGH", 9}};

} // namespace

void CefCodec::levelOf(Cef::Event& event) {
    static const char* const words[] = {"Low",    "Low",  "Low",  "Low",       "Medium",   "Medium",
                                        "Medium", "High", "High", "Very-High", "Very-High"};
    copyFn(event.level, sizeof(event.level), event.severity < std::size(words) ? words[event.severity] : "");
}

bool CefCodec::severityOf(const qel::Framework& framework, Cef::Event& event, const std::string& word) {
    const std::string upper = framework.transform(word, transform_t::UPPER);
    for (const Level& level : levels) {
        if (upper == level.word) {
            event.severity = level.severity;
            return true;
        }
    }
    return false;
}

bool Cef::parse(const std::string& text) {
    try {
        if (text.empty()) {
            CefCodec::warn(*this, "No parsing data passed");
            return false;
        }
        if (text.size() > lineLimit) {
            CefCodec::warn(*this, "CEF line is longer than " + std::to_string(lineLimit) + " bytes");
            return false;
        }
        const std::size_t mark = text.find("CEF:");
        if (mark == std::string::npos) {
            CefCodec::warn(*this, "An invalid data format was passed");
            return false;
        }
        if (mark > 0) {
            std::string before = text.substr(0, mark);
            prefix = framework->transform(before, transform_t::TRIM);
        }
        std::size_t start = mark + 4;
        std::size_t end = pipe(text, start);
        if (end == std::string::npos) {
            CefCodec::warn(*this, "Version is not found");
            return false;
        }
        const std::string version = text.substr(start, end - start);
        if (!framework->is(version, check_t::NUMBER)) {
            CefCodec::warn(*this, "Container version must be a number");
            return false;
        }
        number = std::stod(version);

        auto* bytes = reinterpret_cast<char*>(&block);
        for (const Field& field : fields) {
            start = end + 1;
            end = pipe(text, start);
            if (end == std::string::npos) {
                CefCodec::warn(*this, field.missing);
                return false;
            }
            // An empty field leaves what the record held.
            if (end > start)
                copyFn(bytes + field.offset, field.capacity, CefCodec::unescape(text.substr(start, end - start), true));
        }

        start = end + 1;
        end = pipe(text, start);
        const std::string severity =
            end == std::string::npos ? std::string() : CefCodec::unescape(text.substr(start, end - start), true);
        if (severity.empty()) {
            CefCodec::warn(*this, "Severity is not found");
            return false;
        }
        if (framework->is(severity, check_t::NUMBER)) {
            block.severity = static_cast<uint8_t>(std::stoi(severity));
            CefCodec::levelOf(block);
        } else {
            copyFn(block.level, sizeof(block.level), severity);
            CefCodec::severityOf(*framework, block, severity);
        }

        // An empty extension part is valid CEF: the header fields alone make the record.
        const std::string extensions = text.substr(end + 1);
        if (extensions.find_first_not_of(" \t") == std::string::npos) return true;
        return prepare(extensions);
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
        return false;
    }
}

Cef& Cef::operator=(const std::string& text) {
    if (!text.empty()) parse(text);
    return *this;
}

std::istream& operator>>(std::istream& stream, Cef& record) {
    std::string word;
    stream >> word;
    if (!word.empty()) record.parse(word);
    return stream;
}

bool Cef::prepare(const std::string& text) {
    try {
        // Key and value pairs separated by blanks: a quoted value runs to its closing quote;
        // any other value runs to the last blank in front of the next unescaped "=" (so it may
        // hold blanks), and the last value runs to the end of the line. Keys never hold an
        // escaped "=".
        std::vector<std::pair<std::string, std::string>> pairs;
        QuoteScan quotes(text);
        const std::size_t size = text.size();
        std::size_t at = text.find_first_not_of(' ');
        while (at != std::string::npos && at < size) {
            const std::size_t equals = unescapedFind(text, '=', at);
            if (equals == std::string::npos) break;
            std::string key = text.substr(at, equals - at);
            const std::size_t from = equals + 1;
            std::size_t next = size;
            std::string value;
            const std::size_t close = from + 1 < size && text[from] == '"' ? quotes.next(from + 1) : std::string::npos;
            if (close != std::string::npos) {
                value = text.substr(from + 1, close - from - 1);
                next = close + 1;
            } else {
                const std::size_t following = unescapedFind(text, '=', from);
                if (following == std::string::npos) {
                    value = text.substr(from);
                } else {
                    std::size_t blank = text.rfind(' ', following);
                    if (blank == std::string::npos || blank < from) blank = text.find(' ', from);
                    if (blank == std::string::npos) blank = size;
                    value = text.substr(from, blank - from);
                    next = blank;
                }
            }
            if (!value.empty()) pairs.emplace_back(std::move(key), std::move(value));
            at = next < size ? text.find_first_not_of(' ', next) : std::string::npos;
        }
        if (pairs.empty()) {
            CefCodec::warn(*this, "No parsing extensions passed");
            return false;
        }
        for (auto& [key, value] : pairs) {
            if (strictness == mode_t::STRONG) {
                const bool known =
                    !key.empty() && (dictionaryV0.count(key) || (number == 1.0 && dictionaryV1.count(key)));
                if (!known) {
                    CefCodec::warn(*this, "\"" + key + "\" key does not comply with CEF standard");
                    continue;
                }
            }
            store(key, CefCodec::unescape(value, false), 0);
        }
        return true;
    } catch (const std::exception& error) {
        CefCodec::critical(*this, error.what());
        return false;
    }
}

} // namespace orvel
