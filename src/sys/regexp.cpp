#include "sys/regexp.hpp"
#include "sys/platform/report.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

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

} // namespace

RegExp::Program::~Program() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
}

// The library's JIT looks for where a match may start with an analysis of the pattern's first
// characters that, in the version Debian ships, can skip the leftmost start ("(?:a|)a*a" finds
// nothing in "ab"). So that analysis never runs. A pattern anchored by its first items needs no
// search. One whose every branch starts with ".*" or a multi-line "^" can only match from a line
// start: it is compiled anchored and tried at each line start. Any other runs behind an empty
// look-ahead, which stops the analysis and keeps the library's other shortcuts (a required
// character, a minimum length), so a text that lacks them still fails at once. Where that form
// does not compile (a pattern ending in a comment), the interpreter runs the pattern as written.
std::string RegExp::Program::compile(const std::string& pattern, const std::vector<option_t>& options) {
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
    pcre2_match_data* matchData = pcre2_match_data_create_from_pattern(searching, nullptr);
    if (matchData == nullptr) {
        pcre2_code_free(searching);
        throw std::bad_alloc();
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    code = searching;
    data = matchData;
    offsets = pcre2_get_ovector_pointer(data);
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    count = captures;
    lines = byLines;
    jit = false;
    // Compiled for the JIT on its first long subject or its third run (see run).
    untried = !interpret;
    runs = 0;
    return {};
}

RegExp::result_t RegExp::Program::run(const char* subject, size_t size, bool checked) {
    if (code == nullptr) return result_t::FAILED;
    // The JIT compiler costs more than a few short runs through the interpreter (a program
    // built at start-up may never run at all), so a program earns it; the results are the
    // same either way. Where the machine or the library has no JIT, the interpreter stays.
    constexpr size_t jitRuns = 3;
    constexpr size_t jitSubject = 4096;
    if (untried && (++runs >= jitRuns || size >= jitSubject)) {
        untried = false;
        jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    }
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject);
    // The subject is checked as UTF-8 once, by the first attempt.
    const auto attempt = [&](size_t start, uint32_t flags) {
        int status = pcre2_match(code, text, size, start, PCRE2_NOTEMPTY | flags, data, nullptr);
        // The JIT's own stack is small; the interpreter keeps its frames on the heap.
        if (jit && status == PCRE2_ERROR_JIT_STACKLIMIT)
            status = pcre2_match(code, text, size, start, PCRE2_NOTEMPTY | PCRE2_NO_JIT | flags, data, nullptr);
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

size_t RegExp::cached() const {
    std::lock_guard<std::mutex> lock(caching);
    return cache.size();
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
        {
            std::lock_guard<std::mutex> lock(caching);
            auto found = cache.find(key);
            if (found != cache.end()) {
                if (auto held = found->second.lock()) return held;
                cache.erase(found);
            }
        }
        result = std::make_shared<Expression>();
        const std::string failure = result->record->program.compile(pattern, options);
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
        std::lock_guard<std::mutex> lock(caching);
        auto [place, inserted] = cache.try_emplace(std::move(key), result);
        // A build racing ours may have inserted first: keep its entry unless it died.
        if (!inserted && place->second.expired()) place->second = result;
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

RegExp::Program* RegExp::run(const char* data, size_t size, const Expression& expression) const {
    Program& program = expression.record->program;
    const result_t result = program.run(data, subjectLength(data, size));
    if (result == result_t::MATCH) return &program;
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
        const Program* program = run(data, size, *expression);
        if (program == nullptr) return result;
        result.resize(expression->groups() + 1);
        if (!expression->record->reports) return result;
        for (size_t i = 0; i < result.size(); ++i) {
            const auto [start, end] = program->group(i);
            if (start != Program::unset && end > 0 && end <= size) result[i].assign(data + start, end - start);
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
        const Program* program = run(data, size, *expression);
        if (program == nullptr) return result;
        result.resize(expression->groups() + 1, position_t(0, 0));
        if (!expression->record->reports) return result;
        for (size_t i = 0; i < result.size(); ++i) {
            const auto [start, end] = program->group(i);
            if (start != Program::unset && end > 0 && end <= size) result[i] = position_t(start, end - start);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

} // namespace qel
