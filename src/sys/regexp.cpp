#include "sys/regexp.hpp"
#include "sys/platform/report.hpp"

#include <pcre2posix.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

namespace qel {

struct RegExp::Expression::Record {
    regex_t re{};
};

namespace {

// Compile flag added by each option value; 0 where the value means nothing.
constexpr std::array<int, 9> optionFlags = {
    0,            // 0
    0,            // 1
    REG_UTF,      // UTF
    REG_NOSUB,    // NOSUB
    REG_DOTALL,   // DOTALL
    REG_UNGREEDY, // UNGREEDY
    REG_ICASE,    // ICASE
    REG_NOTEMPTY, // NOTEMPTY: ignored when compiling, a key of its own
    REG_NEWLINE,  // NEWLINE
};

// Size of the library's message area.
constexpr size_t errorArea = 256;

[[noreturn]] void outOfMemory() { platform::fatal("Memory allocation error"); }

using platform::report;

// The subject ends at the first zero byte or at the size, whichever comes
// first; the library's offsets are ints, so longer subjects are cut there.
size_t subjectLength(const char* data, size_t size) {
    const size_t bounded = std::min(size, static_cast<size_t>(INT_MAX));
    const void* zero = std::memchr(data, 0, bounded);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : bounded;
}

} // namespace

RegExp::Expression::Expression() : record(std::make_unique<Record>()) {}

RegExp::Expression::~Expression() {
    if (compiled) {
        compiled = false;
        pcre2_regfree(&record->re);
    }
}

size_t RegExp::Expression::groups() const noexcept {
    return compiled ? record->re.re_nsub : 0;
}

bool RegExp::KeyLess::operator()(const key_t& a, const key_t& b) const noexcept {
    if (a.first != b.first) return a.first < b.first;
    // std::string compares through char_traits<char>, which orders as unsigned bytes.
    return a.second < b.second;
}

size_t RegExp::cached() const {
    std::lock_guard<std::mutex> lock(caching);
    return cache.size();
}

void RegExp::setError(int code, const Expression& expression) const {
    char area[errorArea] = {};
    if (pcre2_regerror(code, &expression.record->re, area, errorArea - 1) == 0) return;
    // The library pads the offset it appends; keep the message without the blanks.
    size_t length = std::strlen(area);
    while (length > 0 && area[length - 1] == ' ') --length;
    lastError.assign(area, length);
}

RegExp::expression_t RegExp::build(const std::string& pattern, const std::vector<option_t>& options) {
    expression_t result;
    if (pattern.empty()) return result;
    try {
        int flags = 0;
        for (const option_t option : options) {
            const auto value = static_cast<size_t>(option);
            if (value < optionFlags.size()) flags |= optionFlags[value];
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
        const int code = pcre2_regcomp(&result->record->re, pattern.c_str(), flags);
        *result = (code == 0);
        if (code != 0) {
            {
                std::lock_guard<std::mutex> lock(matching);
                setError(code, *result);
            }
            // The library frees what it allocated on failure; freeing the record
            // again could free its code twice.
            result.reset();
            return result;
        }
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

bool RegExp::run(const char* data, size_t size, const Expression& expression,
                 std::vector<span_t>& spans) const {
    for (auto& span : spans) span = {-1, -1};
    std::vector<regmatch_t> records(spans.size());
    for (auto& record : records) record.rm_so = record.rm_eo = -1;
    // The first record bounds the subject: the library never reads past it.
    records[0].rm_so = 0;
    records[0].rm_eo = static_cast<regoff_t>(subjectLength(data, size));
    const int code = pcre2_regexec(&expression.record->re, data, records.size(), records.data(),
                                   REG_NOTEMPTY | REG_STARTEND);
    if (code != 0) {
        setError(code, expression);
        return false;
    }
    // Without groups the first record still holds the bounds given above.
    if ((expression.record->re.re_cflags & REG_NOSUB) == 0)
        for (size_t i = 0; i < spans.size(); ++i) spans[i] = {records[i].rm_so, records[i].rm_eo};
    return true;
}

bool RegExp::test(const std::string& text, const expression_t& expression) const {
    if (text.empty() || !expression) return false;
    return test(text.data(), text.size(), expression);
}

bool RegExp::test(const char* data, size_t size, const expression_t& expression) const {
    try {
        std::lock_guard<std::mutex> lock(matching);
        if (!data || size == 0 || !expression || !*expression) return false;
        std::vector<span_t> spans(1);
        return run(data, size, *expression, spans);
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
        std::vector<span_t> spans(expression->groups() + 1);
        if (!run(data, size, *expression, spans)) return result;
        result.resize(spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            const auto [start, end] = spans[i];
            if (end > 0 && static_cast<size_t>(end) <= size && start >= 0)
                result[i].assign(data + start, static_cast<size_t>(end - start));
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

std::vector<RegExp::position_t> RegExp::match(const char* data, size_t size,
                                              const expression_t& expression) const {
    std::vector<position_t> result;
    try {
        std::lock_guard<std::mutex> lock(matching);
        if (!data || size == 0 || !expression || !*expression) return result;
        std::vector<span_t> spans(expression->groups() + 1);
        if (!run(data, size, *expression, spans)) return result;
        result.resize(spans.size(), position_t(0, 0));
        for (size_t i = 0; i < spans.size(); ++i) {
            const auto [start, end] = spans[i];
            if (end > 0 && static_cast<size_t>(end) <= size && start >= 0)
                result[i] = position_t(static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

} // namespace qel
