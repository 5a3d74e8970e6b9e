#pragma once
// orvel::Grok: the GROK engine. A GROK expression is a regular expression that names
// patterns through references, "%{NAME}" or "%{NAME:field}" (a third part, as in
// "%{INT:port:int}", is accepted and ignored). The engine keeps a library of named
// patterns (307 built-in ones and the user's), expands an expression into one PCRE2
// expression whose capture groups stand for the fields, compiles it once per distinct text
// under its CityHash64 id, matches text against it and gives the captured fields as a JSON
// object typed from their text.
//
// Registration never replaces a pattern, and a lookup prefers the built-in table, so user
// patterns cannot change what a built-in name means. Every reference opens one capture
// group and one field entry (an empty name where the reference has no field), and named
// groups "(?<name>...)" become generated patterns, so fields and groups always line up.
// Expansion is bounded: a pattern that reaches itself, expansion deeper than
// expansionDepth or longer than expansionLimit is an error, never a hang.
//
// Compiled expressions are kept under their id until the user patterns change (a pattern
// stored or removed, the patterns cleared): an id from before then no longer matches and
// is built again. At most cacheLimit expressions, of cacheBytes bytes together, are kept.
//
// Nothing is raised to the caller: failures are logged at the critical level. The engine
// relies on its caller to serialise compilation against registration and matching (the
// document converter holds its own lock around every call).

#include "sys/log.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel {
class Framework;
}

namespace orvel {

class Grok {
public:
    // Which table a registration goes to; any other value stores nothing.
    enum class event_t : uint8_t { NONE = 0, INTERNAL = 1, EXTERNAL = 2 };

    // References nested inside one another that an expansion follows at most.
    static constexpr std::size_t expansionDepth = 64;
    // Bytes an expanded expression may reach.
    static constexpr std::size_t expansionLimit = 1 << 18;
    // Bytes the stored user patterns may hold together: short references can each store
    // an expansion of expansionLimit bytes, so a patterns file is bounded as a whole.
    static constexpr std::size_t userPatternLimit = 1 << 26;
    // Compiled expressions kept at once, and the bytes of their expanded texts: a run
    // that builds ever new expressions starts the cache afresh instead of growing it.
    static constexpr std::size_t cacheLimit = 256;
    static constexpr std::size_t cacheBytes = 1 << 24;

    // How a text met an expression.
    enum class match_t : uint8_t {
        NONE = 0, // no compiled expression under that id, or an empty text
        MATCHED = 1,
        MISSED = 2, // the text does not match
        LIMIT = 3   // the regular expression library gave up: its match limit was reached
    };

    // One row of the built-in table.
    struct Builtin {
        const char* name;
        const char* express;
    };
    // The built-in patterns in registration order (a pattern expands those before it).
    static std::span<const Builtin> builtins() noexcept;

    // The first complete reference of a text: where its inside begins, how long the
    // inside is and where its first colon is (0 without one). All 0 when there is none.
    struct Reference {
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t colon = 0;
        bool operator==(const Reference&) const = default;
    };

    // (field name, sub-expression) for each capture group an expansion opened, in the
    // order the groups open; the name is empty for a reference without a field.
    using fields_t = std::vector<std::pair<std::string, std::string>>;

    // One compiled PCRE2 expression (kept out of this header with the library's names).
    struct Regex;

    // The fields of one compiled expression, one per capture group, with the
    // sub-expression of each named field compiled on its own.
    class Variables {
    public:
        explicit Variables(const qel::Log* log);
        ~Variables();
        Variables(const Variables&) = delete;
        Variables& operator=(const Variables&) = delete;

        // Appends a field; a sub-expression that does not compile leaves the field in its
        // place but unable to receive a value.
        void push(const std::string& name, const std::string& express);
        void reset();
        std::size_t count() const;
        // The name at that position when the value matches one of its sub-expressions.
        std::string get(const std::string& value, std::size_t position) const;
        const std::vector<std::string>& list() const noexcept { return names; }

        // The distinct field names, in the order they first appear.
        const std::vector<std::string>& fields() const noexcept { return distinct; }
        // The positions that have a field, in order, each with its index into fields().
        struct Named {
            std::size_t position;
            std::size_t field;
        };
        const std::vector<Named>& named() const noexcept { return withField; }
        // Whether get() names the field for text[start, end), which the group at that
        // position took when the whole expression matched the text. When its own
        // sub-expression is sure to match it alone there (Regex::alone), nothing is run,
        // unless the whole expression sets options of its own (allow).
        bool takes(std::string_view text, std::size_t start, std::size_t end, std::size_t position) const;
        void allow(bool shortcut) noexcept { shortcuts = shortcut; }

    private:
        // Logs a failure of `where` at the critical level.
        void complain(const char* where, const std::string& text) const;

        mutable std::mutex mtx;
        std::vector<std::string> names;
        std::unordered_multimap<std::string, std::unique_ptr<Regex>> patterns;
        std::vector<std::string> distinct;
        std::vector<Named> withField;
        // By position: its own sub-expression while stored, and what makes sure a text its
        // group took matches it alone (see Regex::alone).
        struct Own {
            const Regex* regex = nullptr;
            bool sure = false;
            bool words = false;
            bool start = false;
            bool end = false;
        };
        std::vector<Own> own;
        bool shortcuts = false;
        const qel::Log* log;
    };

    // One compiled expression with the values its matches captured.
    struct Cache {
        explicit Cache(const qel::Log* log);
        ~Cache();
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;

        Variables variables;
        bool compiled = false;
        std::unique_ptr<Regex> regex;
        std::string expression; // the expanded text compiled
        // The captured text of each field (by its index in variables.fields()) and whether it
        // holds one; the texts keep their room from one match to the next.
        std::vector<std::string> values;
        std::vector<char> held; // a byte each: tested once a field a match
    };

    Grok(const qel::Framework* framework, const qel::Log* log);
    ~Grok();
    Grok(const Grok&) = delete;
    Grok& operator=(const Grok&) = delete;

    // Pattern library. Empty names or expressions, non-string members and documents that
    // are not objects are ignored.
    void pattern(const std::string& name, const std::string& express, event_t event);
    void pattern(const std::string& name, const std::string& express); // a user pattern
    // A JSON object of user patterns, name to expression. A member that starts with a
    // reference to another pattern waits until the patterns it starts with are known.
    void patterns(const rapidjson::Value& document);
    void removePattern(const std::string& name);
    // Drops the user patterns and the generated references; the built-in ones stay.
    void clearPatterns();
    // The stored expression of a pattern in one table, empty when it is not there.
    std::string stored(const std::string& name, event_t table) const;

    // Compiler. build leaves the expanded expression in its argument and returns the id
    // (the CityHash64 of the text as given), or 0 when it cannot be compiled.
    uint64_t build(std::string& express) const;
    // Expands references in place: mode false stops at the first field reference and puts
    // no group around an insert (registration), true groups every insert (compilation).
    fields_t prepare(std::string& text, bool mode) const;
    Reference variable(const std::string& text) const;
    // Turns every capturing "(" into "(?:"; escaped and bracketed parentheses stay.
    void removeBrackets(std::string& text) const;
    // The first capturing "(" at or after pos, or all bits set.
    uint64_t bracket(const std::string& text, uint64_t pos) const;
    // Where the first innermost named group at or after pos opens and the position after
    // its ")", -1 for what is not found.
    std::pair<int64_t, int64_t> namedGroup(const std::string& text, uint64_t pos) const;
    // Replaces every named group by a generated reference.
    void namedGroups(std::string& text) const;
    // The reference for a named group ("<name>", body), registering its pattern once.
    std::string generatePattern(const std::string& name, const std::string& express) const;

    // Matching. Values accumulate over parse calls of one id until reset; the first value
    // of a field stays.
    // `checked`: the text is known to be valid UTF-8 (utf8::valid), so the library does not
    // check it again.
    match_t match(std::string_view text, uint64_t id, bool checked = false);
    bool parse(const std::string& text, uint64_t id) { return match(text, id) == match_t::MATCHED; }
    // Where the latest match of id lies in its text, [start, end); {0, 0} before any match.
    std::pair<std::size_t, std::size_t> span(uint64_t id) const;
    std::string get(const std::string& name, uint64_t id) const;
    rapidjson::Document dump(uint64_t id) const;
    // The same object, made with the allocator of the document it goes into.
    rapidjson::Value dump(uint64_t id, rapidjson::Document::AllocatorType& allocator) const;
    void reset(uint64_t id);
    // Destroys every compiled expression, then the user patterns.
    void clear();

private:
    using table_t = std::unordered_map<std::string, std::string>;

    // Registers with the pattern lock held by the caller; false when nothing was stored.
    bool store(const std::string& name, const std::string& express, event_t event) const;
    // Drops every compiled expression: they were expanded from patterns that changed.
    void forget() const;
    // The stored expression a name resolves to (built-in first), or nullptr.
    const std::string* lookup(const std::string& name) const;
    // Expansion proper: false (after logging why) on a cycle, too deep or too long.
    bool expand(std::string& text, bool mode, fields_t& fields, std::vector<std::string>& active) const;
    void critical(const char* text) const;

    mutable std::mutex cacheLock;
    mutable std::mutex captureLock;
    mutable std::mutex patternLock;
    mutable std::map<uint64_t, std::string> references; // generated references by id
    mutable table_t internal;                           // built-in patterns
    mutable table_t external;                           // user patterns
    mutable std::size_t externalBytes = 0;              // stored in external
    mutable std::map<uint64_t, std::unique_ptr<Cache>> cache;
    mutable std::size_t cachedBytes = 0; // expanded texts in cache
    const qel::Framework* framework;
    const qel::Log* log;
};

} // namespace orvel
