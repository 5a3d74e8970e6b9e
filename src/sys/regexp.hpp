#pragma once
// qel::RegExp: regular expressions on PCRE2's native interface, JIT-compiled where the
// library can, else interpreted; the results are the same either way.
//
// Compiled patterns live in one process-wide table keyed by (flags, pattern), so every
// RegExp that builds the same key gets the same expression and the pattern is compiled once
// per process: a component may build its fixed patterns in its constructor without paying
// for a compile each time. The table keeps what someone holds, plus the KEPT most recently
// built expressions that nobody holds any more; older unheld ones are freed. Matching never
// accepts an empty match and never reads past the size it is given, nor past the first zero
// byte. Each thread matches with its own match data (and the JIT on its own stack), so a shared
// expression may be matched by any number of threads at once; the error text is the RegExp object's own, and all matching
// through one RegExp is serialised so that text stays whole.
//
// RegExp::Program is the compiled pattern underneath, for engines that serialise their own
// matching and want the group offsets without copies (GROK); a program of one's own is
// compiled by its owner and never shared through the table:
//
//     qel::RegExp::Program program;
//     if (!program.compile("(\\w+)=(\\w+)", {option_t::UTF}).empty()) return;  // why it failed
//     if (program.run(text.data(), text.size()) == result_t::MATCH) {
//         const auto [start, end] = program.group(1);  // unset when the group took no part
//     }

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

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

    // How one run of a program ended.
    enum class result_t : uint8_t {
        NONE = 0,
        MATCH = 1,   // the group offsets hold the match
        NOMATCH = 2, // no non-empty match in the subject
        LIMIT = 3,   // the library's match, depth or heap limit, or its memory, ran out
        INVALID = 4, // the subject is not valid UTF-8 under UTF
        FAILED = 5   // any other failure of the library
    };

    // One compiled pattern. run() and group() use the program's own match data, so whoever
    // holds it serialises those; RegExp matches a shared program with per-thread match data
    // instead, which needs no serialising. Not copied.
    class Program {
    public:
        static constexpr size_t unset = SIZE_MAX;

        Program() = default;
        ~Program();
        Program(const Program&) = delete;
        Program& operator=(const Program&) = delete;

        // Compiles the pattern (up to its first zero byte) under the options, NOSUB and
        // NOTEMPTY aside; empty on success, else why, as "unbalanced () at offset 1".
        std::string compile(const std::string& pattern, const std::vector<option_t>& options);
        bool compiled() const noexcept { return code != nullptr; }
        // Capture groups of the pattern (0 when not compiled).
        size_t groups() const noexcept { return count; }

        // Searches exactly data[0, size) for the leftmost non-empty match. `checked`: the
        // caller vouches that the subject is valid UTF-8 (a piece, cut at character
        // boundaries, of a subject already matched), which is then not checked again.
        result_t run(const char* data, size_t size, bool checked = false);
        // (start, end) of group i (0 the whole match) after a MATCH; (unset, unset) when
        // the group took no part or i is not a group.
        std::pair<size_t, size_t> group(size_t i) const noexcept {
            if (i > count || offsets == nullptr) return {unset, unset};
            return {offsets[2 * i], offsets[2 * i + 1]};
        }

        // The words a result is reported with: "match failed" for NOMATCH.
        static const char* message(result_t result) noexcept;

    private:
        friend class RegExp;
        // compile() without the program's own match data, for a program only RegExp matches.
        std::string prepare(const std::string& pattern, const std::vector<option_t>& options);
        // The same search as run() into the given match data, which holds at least groups() + 1
        // pairs; any number of threads may search at once, each with its own data.
        result_t search(const char* data, size_t size, bool checked, pcre2_real_match_data_8* into) const;
        // The code to match with: the JIT-compiled copy once there is one.
        pcre2_real_code_8* engine(size_t size) const;
        void release() noexcept;

        pcre2_real_code_8* code = nullptr;                     // as compiled; never changed by a run
        mutable std::atomic<pcre2_real_code_8*> fast{nullptr}; // JIT-compiled copy of it
        mutable std::atomic<size_t> runs{0};
        mutable std::atomic<bool> untried{false}; // may still earn the JIT
        pcre2_real_match_data_8* data = nullptr;  // for run(), made by compile()
        size_t* offsets = nullptr;                // its pairs
        size_t count = 0;
        bool lines = false; // tried at each line start, anchored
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
        struct Record; // the program and whether groups are reported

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

    // Expressions nobody holds that the table keeps for the next build of their key.
    static constexpr size_t KEPT = 128;
    // Entries of the process-wide table: those held somewhere, and up to KEPT others.
    static size_t cached();

private:
    // One bit per option value that adds something, then the pattern bytes.
    using key_t = std::pair<int32_t, std::string>;
    // Flags as signed numbers, then pattern bytes as unsigned characters.
    struct KeyLess {
        bool operator()(const key_t& a, const key_t& b) const noexcept;
    };
    struct Table; // the process-wide table

    // One match with the matching mutex held: the group offsets (in this thread's match
    // data, valid until its next match), or null when nothing matched (the error text then
    // says why).
    const size_t* run(const char* data, size_t size, const Expression& expression) const;

    mutable std::string lastError;
    mutable std::mutex matching;
};

} // namespace qel
