// Formatting, Windows-1251 conversion and icons.

#include "sys/framework.hpp"
#include "sys/framework/tables.hpp"
#include "sys/platform/report.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>

namespace qel {

namespace {

using platform::report;

// First pass of the printf forms; most texts fit.
constexpr size_t formatBuffer = 1024;
// The wide formatter cannot say how much it needs: it doubles up to this.
constexpr size_t wideFormatLimit = 0xFFFFFF;
// Placeholders are numbered by a 16-bit counter.
constexpr size_t placeholderLimit = 0xFFFF;

// Expects a non-empty from, since an empty one matches everywhere and the loop would not end. The
// search resumes after the inserted text, so a to that contains from is not expanded again.
template <typename S> void replaceAll(S& text, const S& from, const S& to) {
    for (size_t at = text.find(from); at != S::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Fills "$N" with each argument in turn; "$N" followed by a further digit is
// another placeholder, so "$10" never takes argument 1.
template <typename S> S numbered(const S& format, const std::vector<S>& args) {
    using C = typename S::value_type;
    S result = format;
    // Without arguments the format comes back untouched, so even a written-out "\n" keeps its
    // backslash.
    if (format.empty() || args.empty()) return result;
    static const std::pair<S, S> escapes[] = {
        {S{C('\\'), C('r')}, S(1, C('\r'))},
        {S{C('\\'), C('n')}, S(1, C('\n'))},
        {S{C('\\'), C('t')}, S(1, C('\t'))},
    };
    // Escapes are turned into control characters before any argument goes in, so a backslash
    // sequence inside an argument stays as it was given.
    for (const auto& [from, to] : escapes) {
        try {
            replaceAll(result, from, to);
        } catch (const std::exception& error) {
            report(error.what());
        }
    }
    const size_t count = std::min(args.size(), placeholderLimit);
    for (size_t number = 1; number <= count; ++number) {
        const S& arg = args[number - 1];
        // An empty argument leaves its "$N" standing in the text instead of erasing it.
        if (arg.empty()) continue;
        try {
            S placeholder(1, C('$'));
            // The decimal digits are ASCII, so converting them one by one builds the placeholder
            // for narrow and wide strings alike.
            for (const char digit : std::to_string(number)) placeholder += C(digit);
            for (size_t at = result.find(placeholder); at != S::npos;) {
                const size_t end = at + placeholder.size();
                // With number 1 and the text "$12", end points at '2', so the match is passed
                // over; the pass for number 12 fills it if there are that many arguments,
                // otherwise it stays.
                if (end < result.size() && result[end] >= C('0') && result[end] <= C('9')) {
                    at = result.find(placeholder, end);
                    continue;
                }
                result.replace(at, placeholder.size(), arg);
                // Searching on from behind the inserted text keeps an argument that contains its
                // own placeholder from being filled forever.
                at = result.find(placeholder, at + arg.size());
            }
        } catch (const std::exception& error) {
            report(error.what());
        }
    }
    return result;
}

// Writes one to three bytes, which covers code points up to U+FFFF; there is no four-byte form
// here. U+0416 gives 0xC0 | 0x10 and 0x80 | 0x16, that is D0 96.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string fromCp1251(const std::string& text) {
    std::string result;
    result.reserve(text.size() * 2);
    for (const char byte : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // miss the table index.
        const auto value = static_cast<uint8_t>(byte);
        appendUtf8(result, value < 0x80 ? char32_t(value) : fmk::cp1251[value - 0x80]);
    }
    return result;
}

// Characters Windows-1251 lacks, and ill-formed bytes, become its default '?'.
std::string toCp1251(const std::string& text) {
    // Built once, on the first call, by inverting the table that fromCp1251 reads. If a code point
    // occurred twice, emplace would keep the lower byte.
    static const auto reverse = [] {
        std::map<char32_t, char> table;
        for (size_t i = 0; i < fmk::cp1251.size(); ++i) table.emplace(fmk::cp1251[i], static_cast<char>(0x80 + i));
        return table;
    }();
    std::string result;
    result.reserve(text.size());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // Continuation bytes after the lead byte, and the lead byte's bits.
        const size_t extra = lead < 0x80             ? 0
                             : (lead & 0xE0) == 0xC0 ? 1
                             : (lead & 0xF0) == 0xE0 ? 2
                             : (lead & 0xF8) == 0xF0 ? 3
                                                     : 4;
        static constexpr uint8_t leadBits[] = {0x7F, 0x1F, 0x0F, 0x07, 0x00};
        char32_t code = lead & leadBits[extra];
        // The length check comes first and stops the loop below from reading past the end when a
        // sequence is cut short. An extra of 4 marks a byte that cannot start a sequence.
        bool valid = extra < 4 && i + extra < size;
        for (size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Smallest code point each length may carry, which rejects overlong forms: C0 AF decodes
        // to 0x2F, below 0x80. The last entry only keeps the index in range for extra 4.
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000, 0};
        valid = valid && code >= least[extra] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            result += '?';
            // Only one byte is skipped, so decoding can pick up again at the very next one; C0 AF
            // therefore yields two question marks, while a well-formed character missing from the
            // table yields one.
            ++i;
            continue;
        }
        i += extra + 1;
        if (code < 0x80) {
            result += static_cast<char>(code);
        } else {
            const auto found = reverse.find(code);
            result += found != reverse.end() ? found->second : '?';
        }
    }
    return result;
}

} // namespace

std::string Framework::format(const char* format, ...) const {
    std::string result;
    if (!format) return result;
    try {
        result.resize(formatBuffer);
        // The first vsnprintf uses up args, so a second pass needs its own copy; each way out
        // after va_copy has to end it.
        va_list args, again;
        va_start(args, format);
        va_copy(again, args);
        const int length = std::vsnprintf(result.data(), result.size(), format, args);
        va_end(args);
        if (length < 0) {
            va_end(again);
            return {};
        }
        // The returned length leaves out the terminator: 1023 characters still fit the first
        // buffer, 1024 need the second pass.
        if (static_cast<size_t>(length) < formatBuffer) {
            va_end(again);
            result.resize(static_cast<size_t>(length));
            return result;
        }
        try {
            result.assign(static_cast<size_t>(length), '\0');
        } catch (...) {
            va_end(again);
            throw;
        }
        // The extra one is for the terminator, which lands on the string's own closing null.
        std::vsnprintf(result.data(), static_cast<size_t>(length) + 1, format, again);
        va_end(again);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

std::wstring Framework::format(const wchar_t* format, ...) const {
    std::wstring result;
    if (!format) return result;
    try {
        // A negative result means either too little room or a failed conversion, so text that
        // cannot be converted also runs through all sizes, 1024 up to 8388608, before the result
        // is cleared.
        for (size_t size = formatBuffer; size <= wideFormatLimit; size *= 2) {
            result.assign(size, L'\0');
            va_list args;
            // The list is started afresh each round because the previous attempt consumed it.
            va_start(args, format);
            const int length = std::vswprintf(result.data(), size, format, args);
            va_end(args);
            if (length >= 0) {
                result.resize(static_cast<size_t>(length));
                return result;
            }
        }
        result.clear();
    } catch (const std::exception& error) {
        report(error.what());
    }
    return result;
}

std::string Framework::format(const std::string& format, const std::vector<std::string>& args) const {
    return numbered(format, args);
}

std::wstring Framework::format(const std::wstring& format, const std::vector<std::wstring>& args) const {
    return numbered(format, args);
}

std::string Framework::iconv(const std::string& text, codepage_t codepage) const {
    if (text.empty()) return {};
    try {
        // AUTO converts to the opposite encoding: text recognised as UTF-8 becomes Windows-1251,
        // anything else is read as Windows-1251. ASCII characters come out the same either way.
        if (codepage == codepage_t::AUTO)
            codepage = is(text, check_t::UTF8) ? codepage_t::UTF8_CP1251 : codepage_t::CP1251_UTF8;
        switch (codepage) {
        case codepage_t::UTF8_CP1251:
            return toCp1251(text);
        case codepage_t::CP1251_UTF8:
            return fromCp1251(text);
        default:
            return text;
        }
    } catch (const std::exception& error) {
        report(error.what());
    }
    return {};
}

std::string Framework::icon(bool flag) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::srand(static_cast<unsigned>(now));
    const auto draw = static_cast<size_t>(std::rand());
    // The remainder keeps the index inside whichever list is chosen, so both lists must have at
    // least one entry.
    const auto pick = [draw](const auto& list) { return std::string(list[draw % list.size()]); };
    return flag ? pick(fmk::celebrationIcons) : pick(fmk::generalIcons);
}

} // namespace qel
