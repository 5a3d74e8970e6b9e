#pragma once
// qel::RegExp: regular expressions over PCRE2's POSIX-style interface.
//
// A component holds its own RegExp, builds its patterns once and keeps the
// shared expressions. Building the same (flags, pattern) again while someone
// still holds the first result hands back that same expression. Matching never
// accepts an empty match and never reads past the size it is given. All
// matching through one RegExp is serialised, so one engine may be shared by
// any number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class RegExp {
public:
    // Each option adds one compile flag; order and repetition do not matter.
    // The values 0, 1 and above 8 add nothing.
    enum class option_t : uint8_t {
        UTF = 2,      // pattern and subject are UTF-8
        NOSUB = 3,    // no group positions are reported
        DOTALL = 4,   // the dot also matches line breaks
        UNGREEDY = 5, // quantifiers are lazy unless marked greedy
        ICASE = 6,    // case-insensitive
        NOTEMPTY = 7, // matching refuses empty matches anyway: only a separate cache key
        NEWLINE = 8   // ^ and $ also match at line breaks
    };

    // One compiled pattern. It converts to true once compiled; the compiled
    // record is freed only if it was compiled, so it is never freed twice.
    class Expression {
    public:
        Expression();
        ~Expression();
        Expression(const Expression&) = delete;
        Expression& operator=(const Expression&) = delete;

        explicit operator bool() const noexcept { return compiled; }
        Expression& operator=(bool value) noexcept {
            compiled = value;
            return *this;
        }

        // Number of capture groups of the compiled pattern (0 when not compiled).
        size_t groups() const noexcept;

    private:
        friend class RegExp;
        struct Record; // the library's compiled record, kept out of this header

        bool compiled = false;
        std::unique_ptr<Record> record;
    };

    using expression_t = std::shared_ptr<Expression>;
    using position_t = std::pair<uint64_t, uint64_t>; // offset, length

    RegExp() = default;
    ~RegExp() = default;
    RegExp(const RegExp&) = delete;
    RegExp& operator=(const RegExp&) = delete;

    // Null for an empty pattern or one that does not compile (error() tells why).
    expression_t build(const std::string& pattern, const std::vector<option_t>& options = {});

    // True when the expression has a non-empty match in the text.
    bool test(const std::string& text, const expression_t& expression) const;
    bool test(const char* data, size_t size, const expression_t& expression) const;

    // The whole match, then one entry per group (empty when the group took no
    // part); an empty vector when nothing matches.
    std::vector<std::string> exec(const std::string& text, const expression_t& expression) const;
    std::vector<std::string> exec(const char* data, size_t size, const expression_t& expression) const;

    // Same shape as exec, as (offset, length) pairs; (0, 0) for an absent group.
    std::vector<position_t> match(const std::string& text, const expression_t& expression) const;
    std::vector<position_t> match(const char* data, size_t size, const expression_t& expression) const;

    // The message of the last failure; never cleared by a later success.
    const std::string& error() const noexcept { return lastError; }

    // Entries in the cache, expired ones included.
    size_t cached() const;

private:
    using key_t = std::pair<int32_t, std::string>;
    // Flags as signed numbers, then pattern bytes as unsigned characters.
    struct KeyLess {
        bool operator()(const key_t& a, const key_t& b) const noexcept;
    };

    using span_t = std::pair<int32_t, int32_t>; // start, end; -1 when unset

    // One match with the matching mutex held: false when nothing matched.
    bool run(const char* data, size_t size, const Expression& expression,
             std::vector<span_t>& spans) const;
    // Keeps the library's message for a failure code (matching mutex held).
    void setError(int code, const Expression& expression) const;

    mutable std::string lastError;
    mutable std::mutex matching;
    mutable std::mutex caching;
    std::map<key_t, std::weak_ptr<Expression>, KeyLess> cache;
};

} // namespace qel
