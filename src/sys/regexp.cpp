#include "sys/regexp.hpp"
#include "sys/platform/report.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace qel {

struct RegExp::Expression::Record {
    Program program;
    bool reports = true; // false under NOSUB: no group positions
};

namespace {

using option_t = RegExp::option_t;
using result_t = RegExp::result_t;

// Native compile option added by each option value; 0 where the value adds none to the
// compiled pattern (NOSUB and NOTEMPTY act on the reporting and on the cache key only).
constexpr std::array<uint32_t, 9> optionFlags = {
    0,               // 0
    0,               // 1
    PCRE2_UTF,       // UTF
    0,               // NOSUB
    PCRE2_DOTALL,    // DOTALL
    PCRE2_UNGREEDY,  // UNGREEDY
    PCRE2_CASELESS,  // ICASE
    0,               // NOTEMPTY
    PCRE2_MULTILINE, // NEWLINE
};

// Compile failures are reported in the words users of the POSIX-style interface know
// ("unbalanced ()"), each covering a few of the library's own codes.
struct CompileWords {
    int code;
    const char* words;
};
constexpr CompileWords compileWords[] = {
    {101, "bad escape sequence"},         // \ at the end
    {102, "bad escape sequence"},         // \c at the end
    {103, "bad escape sequence"},         // unknown escape
    {104, "invalid repeat counts in {}"}, // out of order
    {105, "invalid repeat counts in {}"}, // too big
    {106, "unbalanced []"},
    {107, "bad class"}, // bad escape inside a class
    {108, "bad range inside []"},
    {109, "? * + invalid"}, // nothing to repeat
    {110, "internal error"},
    {114, "unbalanced ()"}, // missing )
    {115, "bad back reference"},
    {116, "bad argument"},
    {117, "bad argument"},
    {118, "unbalanced ()"},      // comment without )
    {119, "expression too big"}, // nested too deeply
    {120, "expression too big"},
    {121, "failed to get memory"},
    {122, "unbalanced ()"}, // unmatched )
    {123, "internal error"},
    {130, "bad class"}, // unknown POSIX class
    {132, "bad argument"},
    {137, "bad escape sequence"}, // \L, \l, \N{name}, \U, \u
    {156, "bad argument"},
    {192, "bad argument"},
    {199, "bad escape sequence"}, // \K in a lookaround
};
constexpr const char* otherCompileWords = "pattern error";

// The words of each run result, by its value.
constexpr std::array<const char*, 6> resultWords = {
    "",                     // NONE
    "",                     // MATCH
    "match failed",         // NOMATCH
    "failed to get memory", // LIMIT
    "bad argument",         // INVALID
    "internal error",       // FAILED
};

result_t resultOf(int code) {
    if (code >= 0) return result_t::MATCH;
    switch (code) {
    case PCRE2_ERROR_NOMATCH:
        return result_t::NOMATCH;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_NOMEMORY:
        return result_t::LIMIT;
    case PCRE2_ERROR_BADUTFOFFSET:
        return result_t::INVALID;
    default:
        return code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21 ? result_t::INVALID : result_t::FAILED;
    }
}

[[noreturn]] void outOfMemory() { platform::fatal("Memory allocation error"); }

using platform::report;

// The subject ends at the first zero byte or at the size, whichever comes
// first; positions are kept as 32-bit numbers, so longer subjects are cut there.
size_t subjectLength(const char* data, size_t size) {
    const size_t bounded = std::min(size, static_cast<size_t>(INT_MAX));
    const void* zero = std::memchr(data, 0, bounded);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : bounded;
}

// The match data of this thread, with room for the pairs asked for: one block serves every shared
// expression the thread matches, kept until it ends.
class ThreadData {
public:
    ThreadData() = default;
    ~ThreadData() { pcre2_match_data_free(data); }
    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;

    pcre2_match_data* fit(size_t pairs) {
        if (pairs > capacity) {
            // Enough for most patterns at once, so a thread seldom makes a second block.
            constexpr size_t firstPairs = 16;
            const size_t wanted = std::max(pairs, firstPairs);
            pcre2_match_data* made = pcre2_match_data_create(static_cast<uint32_t>(wanted), nullptr);
            if (made == nullptr) throw std::bad_alloc();
            pcre2_match_data_free(data);
            data = made;
            capacity = wanted;
        }
        return data;
    }

private:
    pcre2_match_data* data = nullptr;
    size_t capacity = 0;
};

ThreadData& threadData() {
    thread_local ThreadData own;
    return own;
}

} // namespace

// The process-wide table. Never destroyed: a thread may still build or match while the
// process exits.
struct RegExp::Table {
    struct Entry {
        expression_t expression;
        uint64_t used = 0; // the clock at its last build
    };

    static Table& shared() {
        static Table* const table = new Table;
        return *table;
    }

    // Moves out the oldest entries nobody else holds, so that at most KEPT are left counting
    // the one just built (whose builder lets go of it soon, as a rule); the caller frees them
    // after letting go of the lock.
    void evict(std::map<key_t, Entry, KeyLess>::iterator newest, std::vector<expression_t>& evicted) {
        if (entries.size() <= KEPT) return;
        std::vector<std::map<key_t, Entry, KeyLess>::iterator> unheld;
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it != newest && it->second.expression.use_count() == 1) unheld.push_back(it);
        if (unheld.size() < KEPT) return;
        const auto older = [](const auto& a, const auto& b) { return a->second.used < b->second.used; };
        const auto cut = unheld.begin() + static_cast<std::ptrdiff_t>(unheld.size() - (KEPT - 1));
        std::nth_element(unheld.begin(), cut, unheld.end(), older);
        for (auto it = unheld.begin(); it != cut; ++it) {
            evicted.push_back(std::move((*it)->second.expression));
            entries.erase(*it);
        }
    }

    std::mutex lock;
    std::map<key_t, Entry, KeyLess> entries;
    uint64_t clock = 0;
};

RegExp::Program::~Program() { release(); }

void RegExp::Program::release() noexcept {
    pcre2_match_data_free(data);
    data = nullptr;
    offsets = nullptr;
    pcre2_code_free(fast.exchange(nullptr));
    pcre2_code_free(code);
    code = nullptr;
}

std::string RegExp::Program::compile(const std::string& pattern, const std::vector<option_t>& options) {
    std::string failure = prepare(pattern, options);
    if (!failure.empty()) return failure;
    data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (data == nullptr) {
        release();
        throw std::bad_alloc();
    }
    offsets = pcre2_get_ovector_pointer(data);
    return failure;
}

// The library's JIT looks for where a match may start with an analysis of the pattern's first
// characters that, in the version Debian ships, can skip the leftmost start ("(?:a|)a*a" finds
// nothing in "ab"). So that analysis never runs. A pattern anchored by its first items needs no
// search. One whose every branch starts with ".*" or a multi-line "^" can only match from a line
// start: it is compiled anchored and tried at each line start. Any other runs behind an empty
// look-ahead, which stops the analysis and keeps the library's other shortcuts (a required
// character, a minimum length), so a text that lacks them still fails at once. Where that form
// does not compile (a pattern ending in a comment), the interpreter runs the pattern as written.
std::string RegExp::Program::prepare(const std::string& pattern, const std::vector<option_t>& options) {
    uint32_t flags = 0;
    for (const option_t option : options) {
        const auto value = static_cast<size_t>(option);
        if (value < optionFlags.size()) flags |= optionFlags[value];
    }
    const auto compileText = [flags](const std::string& source, uint32_t extra, int& status, PCRE2_SIZE& offset) {
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags | extra, &status,
                             &offset, nullptr);
    };
    // The pattern ends at its first zero byte.
    const std::string text = pattern.c_str();
    int status = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* written = compileText(text, 0, status, offset);
    if (written == nullptr) {
        const char* words = otherCompileWords;
        for (const auto& row : compileWords)
            if (row.code == status) words = row.words;
        return std::string(words) + " at offset " + std::to_string(offset);
    }
    uint32_t all = 0, first = 0, newline = 0;
    pcre2_pattern_info(written, PCRE2_INFO_ALLOPTIONS, &all);
    pcre2_pattern_info(written, PCRE2_INFO_FIRSTCODETYPE, &first);
    pcre2_pattern_info(written, PCRE2_INFO_NEWLINE, &newline);
    pcre2_code* searching = nullptr;
    bool byLines = false;
    bool interpret = false;
    if ((all & PCRE2_ANCHORED) != 0) {
        searching = written;
    } else if (first == 2 && newline == PCRE2_NEWLINE_LF && text.find("\\G") == std::string::npos) {
        // (\G is where the search starts, which trying line by line would move.)
        searching = compileText(text, PCRE2_ANCHORED, status, offset);
        byLines = searching != nullptr;
    } else {
        // Settings such as "(*UTF)" must stay in front.
        size_t lead = 0;
        while (text.compare(lead, 2, "(*") == 0) {
            const size_t close = text.find(')', lead);
            if (close == std::string::npos ||
                text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789=", lead + 2) != close)
                break;
            lead = close + 1;
        }
        searching = compileText(text.substr(0, lead) + "(?=)(?:" + text.substr(lead) + ")", 0, status, offset);
    }
    if (searching == nullptr) {
        searching = written;
        interpret = true;
    }
    if (searching != written) pcre2_code_free(written);
    release();
    code = searching;
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    count = captures;
    lines = byLines;
    // Compiled for the JIT on its first long subject or its third run (see engine).
    runs.store(0, std::memory_order_relaxed);
    untried.store(!interpret, std::memory_order_relaxed);
    return {};
}

// The JIT compiler costs more than a few short runs through the interpreter (a program built
// at start-up may never run at all), so a program earns it; the results are the same either
// way. Other threads may be matching the compiled code meanwhile, so the JIT compiles a copy,
// which is then handed out; the original stays until the program goes. Where the machine or
// the library has no JIT, the interpreter stays.
pcre2_code* RegExp::Program::engine(size_t size) const {
    if (pcre2_code* compiled = fast.load(std::memory_order_acquire)) return compiled;
    constexpr size_t jitRuns = 3;
    constexpr size_t jitSubject = 4096;
    if (!untried.load(std::memory_order_relaxed)) return code;
    if (runs.fetch_add(1, std::memory_order_relaxed) + 1 < jitRuns && size < jitSubject) return code;
    if (!untried.exchange(false, std::memory_order_acq_rel)) return code;
    pcre2_code* copy = pcre2_code_copy(code);
    if (copy != nullptr && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) == 0) {
        fast.store(copy, std::memory_order_release);
        return copy;
    }
    pcre2_code_free(copy);
    return code;
}

RegExp::result_t RegExp::Program::run(const char* subject, size_t size, bool checked) {
    if (code == nullptr || data == nullptr) return result_t::FAILED;
    return search(subject, size, checked, data);
}

RegExp::result_t RegExp::Program::search(const char* subject, size_t size, bool checked, pcre2_match_data* into) const {
    if (code == nullptr) return result_t::FAILED;
    pcre2_code* const use = engine(size);
    const bool jit = use != code;
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject);
    // The subject is checked as UTF-8 once, by the first attempt.
    const auto attempt = [&](size_t start, uint32_t flags) {
        int status = pcre2_match(use, text, size, start, PCRE2_NOTEMPTY | flags, into, nullptr);
        // The JIT's own stack is small; the interpreter keeps its frames on the heap.
        if (jit && status == PCRE2_ERROR_JIT_STACKLIMIT)
            status = pcre2_match(use, text, size, start, PCRE2_NOTEMPTY | PCRE2_NO_JIT | flags, into, nullptr);
        return status;
    };
    int status = attempt(0, checked ? PCRE2_NO_UTF_CHECK : 0);
    if (lines) {
        for (size_t start = 0; status == PCRE2_ERROR_NOMATCH;) {
            const void* end = std::memchr(subject + start, '\n', size - start);
            if (end == nullptr) break;
            start = static_cast<size_t>(static_cast<const char*>(end) - subject) + 1;
            status = attempt(start, PCRE2_NO_UTF_CHECK);
        }
    }
    return resultOf(status);
}

const char* RegExp::Program::message(result_t result) noexcept {
    const auto value = static_cast<size_t>(result);
    return value < resultWords.size() ? resultWords[value] : resultWords.back();
}

RegExp::Expression::Expression() : record(std::make_unique<Record>()) {}

RegExp::Expression::~Expression() {
    // The program frees itself with the record; the flag only says it compiled.
    compiled = false;
}

size_t RegExp::Expression::groups() const noexcept { return compiled ? record->program.groups() : 0; }

bool RegExp::KeyLess::operator()(const key_t& a, const key_t& b) const noexcept {
    if (a.first != b.first) return a.first < b.first;
    // std::string compares through char_traits<char>, which orders as unsigned bytes.
    return a.second < b.second;
}

size_t RegExp::cached() {
    Table& table = Table::shared();
    std::lock_guard<std::mutex> lock(table.lock);
    return table.entries.size();
}

RegExp::expression_t RegExp::build(const std::string& pattern, const std::vector<option_t>& options) {
    expression_t result;
    if (pattern.empty()) return result;
    try {
        int32_t flags = 0;
        for (const option_t option : options) {
            const auto value = static_cast<size_t>(option);
            if (value >= 2 && value < optionFlags.size()) flags |= int32_t{1} << value;
        }
        key_t key(flags, pattern);
        Table& table = Table::shared();
        {
            std::lock_guard<std::mutex> lock(table.lock);
            auto found = table.entries.find(key);
            if (found != table.entries.end()) {
                found->second.used = ++table.clock;
                return found->second.expression;
            }
        }
        // Compiled outside the lock: builds of other keys go on meanwhile.
        result = std::make_shared<Expression>();
        const std::string failure = result->record->program.prepare(pattern, options);
        *result = failure.empty();
        if (!failure.empty()) {
            {
                std::lock_guard<std::mutex> lock(matching);
                lastError = failure;
            }
            result.reset();
            return result;
        }
        result->record->reports = (flags & (int32_t{1} << static_cast<int>(option_t::NOSUB))) == 0;
        expression_t ours = result; // freed after the lock when a racing build won
        std::vector<expression_t> evicted;
        std::lock_guard<std::mutex> lock(table.lock);
        auto [place, inserted] = table.entries.try_emplace(std::move(key), Table::Entry{result, ++table.clock});
        if (!inserted) {
            // A build racing ours inserted first: one key, one expression.
            place->second.used = table.clock;
            result = place->second.expression;
        } else {
            table.evict(place, evicted);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

const size_t* RegExp::run(const char* data, size_t size, const Expression& expression) const {
    const Program& program = expression.record->program;
    pcre2_match_data* into = threadData().fit(program.groups() + 1);
    const result_t result = program.search(data, subjectLength(data, size), false, into);
    if (result == result_t::MATCH) return pcre2_get_ovector_pointer(into);
    lastError = Program::message(result);
    return nullptr;
}

bool RegExp::test(const std::string& text, const expression_t& expression) const {
    if (text.empty() || !expression) return false;
    return test(text.data(), text.size(), expression);
}

bool RegExp::test(const char* data, size_t size, const expression_t& expression) const {
    try {
        std::lock_guard<std::mutex> lock(matching);
        if (!data || size == 0 || !expression || !*expression) return false;
        return run(data, size, *expression) != nullptr;
    } catch (const std::exception& error) {
        report(error.what());
    }
    return false;
}

std::vector<std::string> RegExp::exec(const std::string& text, const expression_t& expression) const {
    if (text.empty() || !expression) return {};
    return exec(text.data(), text.size(), expression);
}

std::vector<std::string> RegExp::exec(const char* data, size_t size, const expression_t& expression) const {
    std::vector<std::string> result;
    try {
        std::lock_guard<std::mutex> lock(matching);
        if (!data || size == 0 || !expression || !*expression) return result;
        const size_t* offsets = run(data, size, *expression);
        if (offsets == nullptr) return result;
        result.resize(expression->groups() + 1);
        if (!expression->record->reports) return result;
        for (size_t i = 0; i < result.size(); ++i) {
            const size_t start = offsets[2 * i], end = offsets[2 * i + 1];
            if (start != PCRE2_UNSET && end > 0 && end <= size) result[i].assign(data + start, end - start);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

std::vector<RegExp::position_t> RegExp::match(const std::string& text, const expression_t& expression) const {
    if (text.empty() || !expression) return {};
    return match(text.data(), text.size(), expression);
}

std::vector<RegExp::position_t> RegExp::match(const char* data, size_t size, const expression_t& expression) const {
    std::vector<position_t> result;
    try {
        std::lock_guard<std::mutex> lock(matching);
        if (!data || size == 0 || !expression || !*expression) return result;
        const size_t* offsets = run(data, size, *expression);
        if (offsets == nullptr) return result;
        result.resize(expression->groups() + 1, position_t(0, 0));
        if (!expression->record->reports) return result;
        for (size_t i = 0; i < result.size(); ++i) {
            const size_t start = offsets[2 * i], end = offsets[2 * i + 1];
            if (start != PCRE2_UNSET && end > 0 && end <= size) result[i] = position_t(start, end - start);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

} // namespace qel
