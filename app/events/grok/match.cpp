/*
 * Runs a compiled expression against a text and hands out the captured fields as strings or JSON.
 * match() finds the cache entry by id, runs its regex and copies each accepted group into the
 * entry's values, raising a held flag beside it; get() and dump() read only the flagged values.
 * The result lives in the entry, so an id has one set of captures at a time. reset() has to come
 * between two texts for the same id, or fields held from the first one stay.
 */
#include "app/events/grok.hpp"
#include "app/events/grok/regex.hpp"
#include "app/formats/scalar.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

namespace orvel {

std::string Grok::Variables::get(const std::string& value, std::size_t position) const {
    try {
        // The answer is the field's name, not the value: it tells whether the value on its own
        // matches one of the patterns kept under that name. Several may share a name, and one
        // match is enough.
        if (value.empty() || position >= names.size()) return {};
        const std::string& name = names[position];
        if (name.empty()) return {};
        const auto [first, last] = patterns.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (it->second->match(value.data(), value.size()) == match_t::MATCHED) return name;
    } catch (const std::exception& error) {
        complain("get", std::string(error.what()) + ". Input text [" + value + "]");
    }
    return {};
}

namespace {

// Whether a byte starts a UTF-8 character (or is one).
bool starts(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// A word character of the expressions: without Unicode properties, ASCII letters, digits, "_".
bool word(unsigned char byte) {
    // Bytes from 0x80 up are not word characters, so in "é42" the digits count as standing apart
    // on their left.
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_';
}

} // namespace

bool Grok::Variables::takes(std::string_view text, std::size_t start, std::size_t end, std::size_t position) const {
    if (start >= end || end > text.size() || position >= names.size() || names[position].empty()) return false;
    const std::string_view value = text.substr(start, end - start);
    const Own& mine = own[position];
    // The regex run below can be skipped when the surroundings of the capture cannot have changed
    // the outcome. In "id=42;" the capture 3..5 lies between "=" and ";", so a word boundary holds
    // there just as at the ends of "42" alone. In "x42" the capture 1..3 follows a word character,
    // so an expression with boundaries goes on to the full check. Anchors need the capture to
    // touch that end of the text.
    if (shortcuts && mine.regex != nullptr && mine.sure) {
        const bool apart = (start == 0 || !word(static_cast<unsigned char>(text[start - 1]))) &&
                           (end == text.size() || !word(static_cast<unsigned char>(text[end])));
        if ((!mine.words || apart) && (!mine.start || start == 0) && (!mine.end || end == text.size())) return true;
    }
    // The text passed the library's UTF-8 check; a piece of it cut between characters needs
    // none of its own.
    const bool piece = starts(static_cast<unsigned char>(text[start])) &&
                       (end == text.size() || starts(static_cast<unsigned char>(text[end])));
    const auto [first, last] = patterns.equal_range(names[position]);
    for (auto it = first; it != last; ++it)
        if (it->second->match(value.data(), value.size(), piece) == match_t::MATCHED) return true;
    return false;
}

Grok::match_t Grok::match(std::string_view text, uint64_t id, bool checked) {
    if (text.empty() || id == 0) return match_t::NONE;
    try {
        const auto found = cache.find(id);
        if (found == cache.end() || !found->second->compiled) return match_t::NONE;
        Cache& entry = *found->second;
        Regex& regex = *entry.regex;
        // Any other outcome goes back to the caller unchanged, before the held values are touched.
        if (const match_t outcome = regex.match(text.data(), text.size(), checked); outcome != match_t::MATCHED)
            return outcome;
        const Variables& variables = entry.variables;
        std::lock_guard<std::mutex> lock(captureLock);
        // Only the groups of fields, in order: the first value of a field stays.
        for (const auto [position, field] : variables.named()) {
            // Several groups can feed one field. A group that is skipped or refused below leaves
            // the flag down, so a later group of the same field can still fill it.
            if (field >= entry.held.size() || entry.held[field]) continue;
            // Positions count from 0 while group 0 is the whole match, so position 0 reads group
            // 1.
            const auto [start, end] = regex.group(position + 1);
            // Groups that took no part or matched nothing are passed over, so a held value is
            // never empty.
            if (start == Regex::unset || start >= end) continue;
            if (!variables.takes(text, start, end, position)) continue;
            entry.values[field].assign(text.substr(start, end - start));
            entry.held[field] = 1;
        }
        return match_t::MATCHED;
    } catch (const std::exception& error) {
        critical(error.what());
        return match_t::NONE;
    }
}

std::pair<std::size_t, std::size_t> Grok::span(uint64_t id) const {
    const auto found = cache.find(id);
    // {0, 0} stands for an unknown id, an uncompiled entry or an unset group; an empty match at
    // the very start of the text gives the same pair.
    if (found == cache.end() || !found->second->compiled) return {0, 0};
    const auto [start, end] = found->second->regex->group(0);
    return start == Regex::unset ? std::pair<std::size_t, std::size_t>{0, 0} : std::pair{start, end};
}

std::string Grok::get(const std::string& name, uint64_t id) const {
    try {
        const auto found = cache.find(id);
        if (found == cache.end()) return {};
        const Cache& entry = *found->second;
        const auto& fields = entry.variables.fields();
        const auto at = std::find(fields.begin(), fields.end(), name);
        const auto field = static_cast<std::size_t>(at - fields.begin());
        // The flag decides, not the text: after reset() the old value is still in its slot and
        // must not be returned. As match() holds no empty values, an empty result means that the
        // field is unknown or was not captured.
        return at != fields.end() && field < entry.held.size() && entry.held[field] ? entry.values[field]
                                                                                    : std::string();
    } catch (const std::exception& error) {
        critical(error.what());
        return {};
    }
}

rapidjson::Document Grok::dump(uint64_t id) const {
    rapidjson::Document document;
    // The cast selects the assignment of Value, which fills the root and leaves the document with
    // the allocator that the members were built in.
    static_cast<rapidjson::Value&>(document) = dump(id, document.GetAllocator());
    return document;
}

rapidjson::Value Grok::dump(uint64_t id, rapidjson::Document::AllocatorType& allocator) const {
    // An unknown id gives an empty object, and after an exception the members added so far are
    // still returned.
    rapidjson::Value object(rapidjson::kObjectType);
    try {
        const auto found = cache.find(id);
        if (found == cache.end()) return object;
        const Cache& entry = *found->second;
        // Members follow the fields' order in the expression.
        const auto& fields = entry.variables.fields();
        for (std::size_t field = 0; field < fields.size() && field < entry.held.size(); ++field) {
            if (!entry.held[field]) continue;
            const std::string& name = fields[field];
            // Passing the allocator makes the key a copy, so it does not point into the cache
            // entry, which forget() may drop.
            rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
            object.AddMember(key, Scalar::typed(framework, Scalar::format_t::GROK, entry.values[field], allocator),
                             allocator);
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return object;
}

void Grok::reset(uint64_t id) {
    try {
        // match() fills values and flags under this same lock. Lowering the flags is enough, since
        // the readers check them first, and their count stays the same.
        std::lock_guard<std::mutex> lock(captureLock);
        const auto found = cache.find(id);
        // The texts keep their room for the next match.
        if (found != cache.end()) found->second->held.assign(found->second->held.size(), 0);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Grok::clear() {
    // clearPatterns() returns early when there are no user patterns, so the cache has to be
    // dropped separately here. The built-in patterns stay.
    forget();
    clearPatterns();
}

} // namespace orvel
