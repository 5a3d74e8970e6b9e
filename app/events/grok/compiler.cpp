#include "app/events/grok.hpp"
#include "app/events/grok/regex.hpp"

#include "sys/cityhash.hpp"

#include <algorithm>
#include <exception>

namespace orvel {

namespace {

// Where the escape that starts at i ends; "\Q...\E" quotes everything up to "\E".
std::size_t escapeEnd(const std::string& text, std::size_t i) {
    if (i + 1 < text.size() && text[i + 1] == 'Q') {
        const std::size_t close = text.find("\\E", i + 2);
        return close == std::string::npos ? text.size() : close + 2;
    }
    return std::min(i + 2, text.size());
}

// Where the bracket expression that opens at i ends: parentheses inside one are
// characters, not groups. A "]" right after "[" or "[^" is a member.
std::size_t classEnd(const std::string& text, std::size_t i) {
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '^') ++j;
    if (j < text.size() && text[j] == ']') ++j;
    while (j < text.size()) {
        const char c = text[j];
        if (c == '\\') {
            j = escapeEnd(text, j);
        } else if (c == '[' && j + 1 < text.size() && text[j + 1] == ':') {
            const std::size_t close = text.find(":]", j + 2);
            j = close == std::string::npos ? j + 1 : close + 2;
        } else if (c == ']') {
            return j + 1;
        } else {
            ++j;
        }
    }
    return text.size();
}

// Where a "(?#...)" comment that opens at i ends, or i when none opens there.
std::size_t commentEnd(const std::string& text, std::size_t i) {
    if (text.compare(i, 3, "(?#") != 0) return i;
    const std::size_t close = text.find(')', i + 3);
    return close == std::string::npos ? text.size() : close + 1;
}

// A group that opens at i and captures without a name: not "(?..." nor a verb "(*...".
bool capturing(const std::string& text, std::size_t i) {
    return i + 1 < text.size() && text[i + 1] != '?' && text[i + 1] != '*';
}

// Where an escape, a bracket expression or a comment that starts at i ends, or i when none
// starts there: what every scan of a pattern passes over whole, since no "(" or ")" inside one
// opens or closes a group. Inline: every scan asks it at each character.
[[gnu::always_inline]] inline std::size_t passedOver(const std::string& text, std::size_t i) {
    switch (text[i]) {
    case '\\':
        return escapeEnd(text, i);
    case '[':
        return classEnd(text, i);
    case '(':
        return commentEnd(text, i);
    default:
        return i;
    }
}

// One pass that copies a pattern into out. What passedOver names is copied whole; at each
// "(" and ")" of a group the step may write its own form into out and return where the pass
// goes on, or return i to have the character copied as it stands.
template <typename Step> void rewrite(const std::string& text, std::string& out, Step step) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (const std::size_t next = passedOver(text, i); next != i) {
            out.append(text, i, next - i);
            i = next;
        } else if (const std::size_t stepped = c == '(' || c == ')' ? step(i) : i; stepped != i) {
            i = stepped; // the step wrote it
        } else {
            out += c;
            ++i;
        }
    }
}

// The name of a named group opening at i, as "<name>", and where its body starts;
// lookbehind assertions and every other "(?" form give no name.
bool namedOpening(const std::string& text, std::size_t i, std::string& name, std::size_t& body) {
    std::size_t from = 0;
    char close = '>';
    if (text.compare(i, 3, "(?<") == 0) {
        from = i + 3;
    } else if (text.compare(i, 4, "(?P<") == 0) {
        from = i + 4;
    } else if (text.compare(i, 3, "(?'") == 0) {
        from = i + 3;
        close = '\'';
    } else {
        return false;
    }
    if (from >= text.size() || text[from] == '=' || text[from] == '!') return false;
    const std::size_t end = text.find(close, from);
    if (end == std::string::npos) return false;
    name = "<" + text.substr(from, end - from) + ">";
    body = end + 1;
    return true;
}

// The first complete reference at or after from, with positions in the whole text.
// "%%{" is a literal '%' before a reference.
Grok::Reference referenceAt(const std::string& text, std::size_t from) {
    const std::size_t open = text.find("%{", from);
    if (open == std::string::npos) return {};
    Grok::Reference found{open + 2, 0, 0};
    for (std::size_t j = found.start; j < text.size(); ++j) {
        if (text[j] == '}') {
            found.length = j - found.start;
            return found;
        }
        if (text[j] == ':' && found.colon == 0) found.colon = j;
    }
    return {};
}

} // namespace

Grok::Variables::Variables(const qel::Log* log) : log(log) {}

void Grok::Variables::complain(const char* where, const std::string& text) const {
    if (log != nullptr) log->print("\"Grok:Variables:%s\": %s", qel::Log::flag_t::CRITICAL, where, text.c_str());
}

Grok::Variables::~Variables() {
    try {
        patterns.clear();
    } catch (const std::exception& error) {
        complain("~", error.what());
    }
}

void Grok::Variables::push(const std::string& name, const std::string& express) {
    try {
        std::lock_guard<std::mutex> lock(mtx);
        // Every group keeps its place; only a named field needs its sub-expression.
        names.push_back(name);
        own.emplace_back();
        if (!name.empty()) {
            const auto index =
                static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), name) - distinct.begin());
            if (index == distinct.size()) distinct.push_back(name);
            withField.push_back({names.size() - 1, index});
        }
        if (name.empty() || express.empty()) return;
        auto regex = std::make_unique<Regex>();
        const std::string error = regex->compile(express);
        if (error.empty()) {
            const Regex::Alone alone = Regex::alone(express);
            own.back() = {regex.get(), alone.sure, alone.words, alone.start, alone.end};
            patterns.emplace(name, std::move(regex));
            return;
        }
        complain("push", error + ". Input name [" + name + "] pattern [" + express + "]");
        patterns.erase(name);
        for (std::size_t position = 0; position < names.size(); ++position)
            if (names[position] == name) own[position] = Own();
    } catch (const std::exception& error) {
        complain("push", std::string(error.what()) + ". Input name [" + name + "] pattern [" + express + "]");
    }
}

void Grok::Variables::reset() {
    try {
        std::lock_guard<std::mutex> lock(mtx);
        std::unordered_multimap<std::string, std::unique_ptr<Regex>>().swap(patterns);
        std::vector<std::string>().swap(names);
        std::vector<std::string>().swap(distinct);
        std::vector<Named>().swap(withField);
        std::vector<Own>().swap(own);
        shortcuts = false;
    } catch (const std::exception& error) {
        complain("reset", error.what());
    }
}

std::size_t Grok::Variables::count() const { return names.size(); }

Grok::Cache::Cache(const qel::Log* log) : variables(log) {}

Grok::Cache::~Cache() = default;

Grok::Reference Grok::variable(const std::string& text) const { return referenceAt(text, 0); }

void Grok::removeBrackets(std::string& text) const {
    try {
        std::string out;
        out.reserve(text.size() + text.size() / 4);
        rewrite(text, out, [&](std::size_t i) {
            if (text[i] != '(' || !capturing(text, i)) return i;
            out += "(?:";
            return i + 1;
        });
        text.swap(out);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

uint64_t Grok::bracket(const std::string& text, uint64_t pos) const {
    constexpr uint64_t none = ~static_cast<uint64_t>(0);
    if (pos >= text.size()) return none;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t next = passedOver(text, i); next != i) {
            i = next;
            continue;
        }
        if (text[i] == '(' && i >= pos && capturing(text, i)) return i;
        ++i;
    }
    return none;
}

std::pair<int64_t, int64_t> Grok::namedGroup(const std::string& text, uint64_t pos) const {
    std::pair<int64_t, int64_t> result{-1, -1};
    // Open groups, each with whether it is a named group at or after pos.
    std::vector<std::pair<std::size_t, bool>> open;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (const std::size_t next = passedOver(text, i); next != i) {
            i = next;
        } else if (c == '(') {
            std::string name;
            std::size_t body = 0;
            const bool named = i >= pos && namedOpening(text, i, name, body);
            open.emplace_back(i, named);
            if (named) result.first = static_cast<int64_t>(i);
            i = named ? body : i + 1;
        } else if (c == ')') {
            if (!open.empty()) {
                const auto [at, named] = open.back();
                open.pop_back();
                if (named) return {static_cast<int64_t>(at), static_cast<int64_t>(i + 1)};
            }
            ++i;
        } else {
            ++i;
        }
    }
    return result; // an unclosed named group gives its opening alone
}

void Grok::namedGroups(std::string& text) const {
    if (text.find("(?") == std::string::npos) return;
    try {
        // One pass that rewrites the innermost groups first: a group's body is complete,
        // with its own named groups already replaced, when its ")" is reached.
        struct Frame {
            std::size_t open; // where the group starts in out
            std::size_t body; // where its body starts in out
            std::string name; // "<name>" for a named group, else empty
        };
        std::vector<Frame> frames;
        std::string out;
        out.reserve(text.size());
        rewrite(text, out, [&](std::size_t i) {
            if (text[i] == '(') {
                Frame frame{out.size(), 0, {}};
                std::size_t next = i + 1;
                std::size_t body = 0;
                if (namedOpening(text, i, frame.name, body)) next = body;
                out.append(text, i, next - i);
                frame.body = out.size();
                frames.push_back(std::move(frame));
                return next;
            }
            if (frames.empty()) return i;
            Frame frame = std::move(frames.back());
            frames.pop_back();
            if (frame.name.empty()) return i;
            const std::string body = out.substr(frame.body);
            const std::string reference = generatePattern(frame.name, body);
            // An empty group can capture nothing; keeping it as a plain group keeps the groups
            // and the fields in step.
            if (reference.empty() && !body.empty()) return i;
            out.resize(frame.open);
            out += reference.empty() ? "(?:)" : reference;
            return i + 1;
        });
        text.swap(out);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

std::string Grok::generatePattern(const std::string& name, const std::string& express) const {
    if (name.size() < 3 || express.empty() || name.front() != '<' || name.back() != '>') return {};
    try {
        const uint64_t id = qel::CityHash64(name + "_" + express);
        const std::string field = name.substr(1, name.size() - 2);
        std::string patternName = field;
        for (char& c : patternName)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        patternName += "_" + std::to_string(id);
        // A reference whose pattern was removed since is registered anew.
        if (const auto found = references.find(id); found != references.end() && lookup(patternName) != nullptr)
            return found->second;
        {
            std::lock_guard<std::mutex> lock(patternLock);
            store(patternName, express, event_t::EXTERNAL);
        }
        if (lookup(patternName) == nullptr) return {};
        std::string reference = "%{" + patternName + ":" + field + "}";
        std::lock_guard<std::mutex> lock(cacheLock);
        references.try_emplace(id, reference);
        return reference;
    } catch (const std::exception& error) {
        critical(error.what());
        return {};
    }
}

Grok::fields_t Grok::prepare(std::string& text, bool mode) const {
    fields_t fields;
    std::vector<std::string> active;
    try {
        expand(text, mode, fields, active);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return fields;
}

bool Grok::expand(std::string& text, bool mode, fields_t& fields, std::vector<std::string>& active) const {
    if (text.empty()) return true;
    // The result grows in out; the scan never goes back over what it inserted, since an
    // insert holds no reference that could be expanded (it would have been already).
    std::string out;
    std::size_t done = 0; // text before this is in out
    while (done < text.size()) {
        const Reference found = referenceAt(text, done);
        if (found.start == 0) break;
        const std::string inside = text.substr(found.start, found.length);
        const std::size_t colon = found.colon == 0 ? std::string::npos : found.colon - found.start;
        if (!mode && colon != std::string::npos) break;
        const std::string name = inside.substr(0, colon);
        std::string field = colon == std::string::npos ? std::string() : inside.substr(colon + 1);
        field = field.substr(0, field.find(':')); // a type hint after a second colon is ignored
        // Checked before the lookup: the pattern being registered is not in its table yet.
        if (std::find(active.begin(), active.end(), name) != active.end()) {
            critical(("GROK pattern \"" + name + "\" is unknown here: it refers back to itself").c_str());
            return false;
        }
        const std::string* stored = lookup(name);
        if (stored == nullptr) break;
        if (active.size() >= expansionDepth) {
            critical(
                ("GROK pattern \"" + name + "\" nests more than " + std::to_string(expansionDepth) + " references deep")
                    .c_str());
            return false;
        }
        std::string copy = *stored;
        if (mode) namedGroups(copy);
        fields_t inner;
        active.push_back(name);
        const bool expanded = expand(copy, mode, inner, active);
        active.pop_back();
        if (!expanded) return false;
        const std::size_t open = found.start - 2;
        if (out.size() + (open - done) + copy.size() + 2 > expansionLimit) {
            critical(("GROK expression grows beyond " + std::to_string(expansionLimit) + " bytes at \"" + name + "\"")
                         .c_str());
            return false;
        }
        out.append(text, done, open - done);
        if (mode) out += '(';
        out += copy;
        if (mode) out += ')';
        done = found.start + found.length + 1;
        const bool stops = variable(copy).start != 0; // the insert ends the expansion
        fields.emplace_back(std::move(field), std::move(copy));
        fields.insert(fields.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        if (stops) break;
    }
    if (done == 0) return true;
    out.append(text, done, std::string::npos);
    text.swap(out);
    return true;
}

uint64_t Grok::build(std::string& express) const {
    if (express.empty()) return 0;
    uint64_t id = 0;
    try {
        id = qel::CityHash64(express);
        if (const auto found = cache.find(id); found != cache.end()) {
            express = found->second->expression;
            return id;
        }
        removeBrackets(express);
        Cache* entry = nullptr;
        {
            auto fresh = std::make_unique<Cache>(log);
            std::lock_guard<std::mutex> lock(cacheLock);
            // Full: start afresh rather than grow without end.
            if (cache.size() >= cacheLimit || cachedBytes >= cacheBytes) {
                cache.clear();
                cachedBytes = 0;
            }
            entry = cache.try_emplace(id, std::move(fresh)).first->second.get();
        }
        namedGroups(express);
        fields_t fields;
        std::vector<std::string> active;
        bool ok = expand(express, true, fields, active);
        if (ok) {
            for (const auto& [name, sub] : fields) entry->variables.push(name, sub);
            entry->variables.allow(Regex::plain(express));
            entry->values.assign(entry->variables.fields().size(), std::string());
            entry->held.assign(entry->variables.fields().size(), 0);
            entry->expression = express;
            {
                std::lock_guard<std::mutex> lock(cacheLock);
                cachedBytes += express.size();
            }
            entry->regex = std::make_unique<Regex>();
            const std::string error = entry->regex->compile(express);
            entry->compiled = error.empty();
            if (!entry->compiled) {
                critical(error.c_str());
                ok = false;
            }
        }
        if (!ok) {
            entry->variables.reset();
            std::lock_guard<std::mutex> lock(cacheLock);
            cachedBytes -= entry->expression.size();
            cache.erase(id);
            return 0;
        }
        return id;
    } catch (const std::exception& error) {
        critical(error.what());
        return id;
    }
}

} // namespace orvel
