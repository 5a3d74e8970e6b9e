// Construction, locale, UTF-8 <-> wide conversion, character classes,
// transforms and comparison.

#include "sys/framework.hpp"
#include "sys/framework/tables.hpp"
#include "sys/platform/report.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <exception>
#include <stdexcept>

namespace qel {

using fmk::symbols;

namespace {

using platform::report;

// Character tests, narrow and wide, under the runtime's locale.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// The no-break space and the soft hyphen are added by hand because iswspace need not report them.
// Through this test they are also trimmed from wide text and count as word separators there.
bool isSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0 || c == L'\u00A0' || c == L'\u00AD'; }
// Trim also takes the control range and the blank, whatever the locale says.
bool isTrimmed(char c) { return isSpace(c) || (c >= '\t' && c <= '\r') || c == ' '; }
bool isTrimmed(wchar_t c) { return isSpace(c) || (c >= L'\t' && c <= L'\r') || c == L' '; }
// The cast to unsigned char is needed here and in the other narrow tests: the C character
// functions are undefined for negative values other than EOF, and a plain char above 0x7F may be
// negative.
bool isPrint(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }
bool isPrint(wchar_t c) { return std::iswprint(static_cast<wint_t>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigit(wchar_t c) { return std::iswdigit(static_cast<wint_t>(c)) != 0; }
// Narrow case changes work byte by byte, so the bytes of a multi-byte UTF-8 character are looked
// at separately. Under the "C" locale they stay as they are and only ASCII letters change.
char toUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char toLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
wchar_t toUpper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }
wchar_t toLower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }
bool containsSpace(char c) { return isSpace(c) || c == ' ' || c == '\t'; }
bool containsSpace(wchar_t c) { return isSpace(c) || c == L' ' || c == L'\t'; }
// Word separators of the SMART transform.
template <typename C> bool isSeparator(C c) { return containsSpace(c) || c == C('-') || c == C('_'); }

uint8_t lowByte(char c) { return static_cast<uint8_t>(c); }
// Lets decodeUtf8 read wide strings that carry one UTF-8 byte per unit; higher bits are dropped.
uint8_t lowByte(wchar_t c) { return static_cast<uint8_t>(static_cast<uint32_t>(c) & 0xFF); }

// Reads the UTF-8 sequence that starts at i from the (low) bytes of the text and moves i past
// it; false for a cut-off or ill-formed sequence, an overlong form, a surrogate or a code point
// above U+10FFFF, with i left where it was. Kept inline: the conversion loop runs it a character.
template <typename S> [[gnu::always_inline]] inline bool decodeUtf8(const S& text, size_t& i, uint32_t& code) {
    // The lead byte tells how many continuation bytes follow, and each of those adds six bits. For
    // C3 A9 the lead gives 3, and (3 << 6) | 0x29 makes 0xE9, with i moved on by two.
    const uint8_t lead = lowByte(text[i]);
    if (lead < 0x80) [[likely]] {
        code = lead;
        ++i;
        return true;
    }
    size_t extra = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, code = lead & 0x07;
    } else {
        return false;
    }
    // i + extra is the index of the last byte needed, so this check must come before the loop that
    // reads up to it.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t next = lowByte(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // least holds the smallest code point that needs each length, which catches overlong forms: C0
    // 80 decodes to 0, below the 0x80 required for two bytes. i moves only after this test, so a
    // failed call leaves it in place.
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

// UTF-8 well-formedness of the (low) bytes up to the first zero unit.
template <typename S> bool validUtf8(const S& text) {
    const size_t size = text.size();
    uint32_t code = 0;
    for (size_t i = 0; i < size;) {
        if (text[i] == 0) return true;
        if (!decodeUtf8(text, i, code)) return false;
    }
    return true;
}

template <typename S> bool allOf(const S& text, auto test) { return std::all_of(text.begin(), text.end(), test); }
template <typename S> bool anyOf(const S& text, auto test) { return std::any_of(text.begin(), text.end(), test); }

// An optional sign and at least one digit; one character must be a digit.
template <typename S> bool isNumber(const S& text) {
    using C = typename S::value_type;
    const size_t n = text.size();
    if (n == 1) return isDigit(text[0]);
    const size_t first = (text[0] == C('+') || text[0] == C('-')) ? 1 : 0;
    // A sign alone has no digits; without this line all_of over an empty range would accept it.
    if (first == n) return false;
    return std::all_of(text.begin() + first, text.end(), [](C c) { return isDigit(c); });
}

// A Latin word or phrase: letters at both ends, inner blanks, single inner
// hyphens and apostrophes, and an optional final '!' or '?'.
template <typename S> bool isLatin(const S& text) {
    using C = typename S::value_type;
    const size_t n = text.size();
    if (n == 1) return symbols.isLetter(text[0]);
    // Index of the last character to test, leaving out a final '!' or '?': "Hi!" has n = 3 and
    // last = 1. Single characters were answered above, so n - 2 cannot wrap below zero here.
    const size_t last = n - ((text[n - 1] == C('!') || text[n - 1] == C('?')) ? 2 : 1);
    auto fits = [&](size_t i) {
        const C c = text[i];
        if (symbols.isLetter(c)) return true;
        // Besides demanding a letter at the outer positions, this keeps text[i - 1] and text[i +
        // 1] in range for the hyphen and apostrophe test below.
        if (i == 0 || i == n - 1) return false;
        if (isSpace(c)) return true;
        if (c == C('-') || c == C('\'')) return text[i - 1] != c && text[i + 1] != c;
        return false;
    };
    // Tests from both ends towards the middle, so a bad outer character is found early.
    for (size_t low = 0, high = last; low <= high; ++low, --high) {
        if (!fits(low) || !fits(high)) return false;
        // For a text such as "a!" high is already 0, and decrementing the unsigned index would
        // wrap it to a huge value and keep the loop running.
        if (high == 0) break;
    }
    return true;
}

template <typename S> bool isDecimal(const Framework& framework, const S& text) {
    using C = typename S::value_type;
    if (text.size() == 1) return isDigit(text[0]);
    const size_t sign = (text[0] == C('+') || text[0] == C('-')) ? 1 : 0;
    // The closing zero is needed because find_first_of takes the array as a zero-terminated
    // string.
    const C separators[] = {C(','), C('.'), C('e'), C(0)};
    // The search skips the sign and one more character, so something must stand before the
    // separator: ".5" finds none and fails.
    const size_t at = text.find_first_of(separators, sign + 1);
    if (at == S::npos) return false;
    // Both sides go back through is() as NUMBER, and an empty side fails there. "3.14" passes as
    // "3" and "14", and "1e-5" passes because NUMBER takes a sign; "1.5e3" is cut at the point,
    // and "5e3" is not a number.
    return framework.is(text.substr(sign, at - sign), Framework::check_t::NUMBER) &&
           framework.is(text.substr(at + 1), Framework::check_t::NUMBER);
}

// The class rules over a trimmed, non-empty text, by check value.
template <typename S> bool classify(const Framework& framework, const S& text, Framework::check_t check) {
    using C = typename S::value_type;
    using Rule = bool (*)(const Framework&, const S&);
    // Entries are picked by the numeric value of check_t, so their order must follow that enum,
    // and a new check value needs its entry at the matching place.
    static constexpr std::array<Rule, 12> rules = {
        [](const Framework&, const S&) { return false; },
        nullptr, // URL: needs the finder, decided by the caller
        [](const Framework&, const S& t) { return validUtf8(t); },
        [](const Framework&, const S& t) { return allOf(t, [](C c) { return isPrint(c); }); },
        [](const Framework&, const S& t) { return allOf(t, [](C c) { return c == toUpper(c); }); },
        [](const Framework&, const S& t) { return allOf(t, [](C c) { return c == toLower(c); }); },
        [](const Framework&, const S& t) { return anyOf(t, [](C c) { return containsSpace(c); }); },
        [](const Framework&, const S& t) { return isLatin(t); },
        [](const Framework&, const S& t) { return isNumber(t); },
        [](const Framework& f, const S& t) { return isDecimal(f, t); },
        [](const Framework&, const S& t) { return anyOf(t, [](C c) { return isDigit(c); }); },
        [](const Framework&, const S& t) { return anyOf(t, [](C c) { return symbols.isLetter(c); }); },
    };
    const auto index = static_cast<size_t>(check);
    // Values past the table and the empty URL slot answer false instead of calling through a bad
    // pointer.
    if (index >= rules.size() || !rules[index]) return false;
    return rules[index](framework, text);
}

// Cuts the front first and only then looks for the end, because erase invalidates iterators. A
// text of blanks only is emptied by the first erase, and the second then has nothing to do. base()
// of the reverse iterator points just behind the last character kept.
template <typename S> S& trim(S& text) {
    using C = typename S::value_type;
    const auto begin = std::find_if(text.begin(), text.end(), [](C c) { return !isTrimmed(c); });
    text.erase(text.begin(), begin);
    const auto end = std::find_if(text.rbegin(), text.rend(), [](C c) { return !isTrimmed(c); });
    text.erase(end.base(), text.end());
    return text;
}

template <typename S> S& transformText(S& text, Framework::transform_t flag) {
    using C = typename S::value_type;
    if (text.empty()) return text;
    try {
        switch (flag) {
        case Framework::transform_t::TRIM:
            trim(text);
            break;
        case Framework::transform_t::UPPER:
            for (C& c : text) c = toUpper(c);
            break;
        case Framework::transform_t::LOWER:
            for (C& c : text) c = toLower(c);
            break;
        case Framework::transform_t::SMART:
            // Each character looks at its left neighbour, which has already been transformed; that
            // does no harm, since separators have no case. "heLLo-wORLD" becomes "Hello-World".
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = (i == 0 || isSeparator(text[i - 1])) ? toUpper(text[i]) : toLower(text[i]);
            break;
        default:
            break;
        }
    } catch (const std::exception& error) {
        report(error.what());
    }
    return text;
}

template <typename S> bool equalFolded(const S& first, const S& second) {
    using C = typename S::value_type;
    // The size test comes first: it settles unequal lengths cheaply and keeps std::equal from
    // reading past the end of second.
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](C a, C b) { return toLower(a) == toLower(b); });
}

template <typename S> bool containsFolded(const S& first, const S& second) {
    using C = typename S::value_type;
    // first is the text looked for and second the text searched, so "bc" is found in "ABCD". An
    // empty string on either side counts as not found, although std::search would accept an empty
    // pattern.
    if (first.empty() || second.empty()) return false;
    return std::search(second.begin(), second.end(), first.begin(), first.end(),
                       [](C a, C b) { return toLower(a) == toLower(b); }) != second.end();
}

// The text forms of is(): the class is decided on the trimmed text; the URL class takes the
// finder, which reads UTF-8, so the caller hands it in.
template <typename S, typename Url>
bool checkText(const Framework& framework, const S& text, Framework::check_t check, const Url& isUrl) {
    if (text.empty()) return false;
    const auto decide = [&](const S& subject) {
        return check == Framework::check_t::URL ? isUrl(subject) : classify(framework, subject, check);
    };
    try {
        // Only a text with a blank at either end pays for a copy; others are judged in place.
        if (isSpace(text.front()) || isSpace(text.back())) {
            S copy = text;
            trim(copy);
            // A text of blanks only fails each class, CONTAINS_SPACE included. That class
            // therefore reports inner blanks: "a b" passes and " a " does not.
            return !copy.empty() && decide(copy);
        }
        return decide(text);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return false;
}

bool isFound(RUX::type_t type) { return type != RUX::type_t::NONE && type != RUX::type_t::WRONG; }

// The letter forms of is(); UTF8, which differs between the widths, is the caller's.
template <typename C, typename Utf8> bool checkLetter(C letter, Framework::check_t check, const Utf8& utf8) {
    // Classes without a case here, URL among them, are false for a single letter.
    switch (check) {
    case Framework::check_t::UTF8:
        return utf8();
    case Framework::check_t::PRINTABLE:
        return isPrint(letter);
    case Framework::check_t::UPPER:
        return letter == toUpper(letter);
    case Framework::check_t::LOWER:
        return letter == toLower(letter);
    case Framework::check_t::CONTAINS_SPACE:
        return containsSpace(letter);
    case Framework::check_t::LATIN:
        return symbols.isLetter(letter);
    case Framework::check_t::NUMBER:
        return isDigit(letter);
    default:
        return false;
    }
}

// Only UPPER and LOWER act on a single letter; TRIM and SMART return it unchanged.
template <typename C> C transformLetter(C letter, Framework::transform_t flag) {
    if (flag == Framework::transform_t::UPPER) return toUpper(letter);
    if (flag == Framework::transform_t::LOWER) return toLower(letter);
    return letter;
}

} // namespace

Framework::Framework() : Framework(std::string("C")) {}

// Sets the locale, then builds the two expressions once per object. Both capture the number and
// the unit and need the unit at the end of the text: "1.5 Mbps" gives "1.5" and "Mbps". The
// bandwidth units must match in case, whereas the byte units may be written in either case, such
// as "KB".
Framework::Framework(const std::string& name) {
    setLocale(name);
    const std::vector<RegExp::option_t> utf = {RegExp::option_t::UTF};
    const std::vector<RegExp::option_t> utfCaseless = {RegExp::option_t::UTF, RegExp::option_t::ICASE};
    bandwidthExpression = regexp.build(R"(([\d\.\,]+)\s*(bps|kbps|Mbps|Gbps)$)", utf);
    bytesExpression = regexp.build(R"(([\d\.\,]+)\s*(bytes|b|Kb|Mb|Gb|Tb)$)", utfCaseless);
}

Framework::~Framework() = default;

void Framework::setLocale(const std::string& name) {
    if (name.empty()) return;
    // The C locale belongs to the whole process, so constructing a Framework or calling this
    // changes character tests and case changes for all other code too. An unknown name makes
    // setlocale return null and leaves the setting as it was; the std::locale constructor below is
    // what detects the bad name.
    std::setlocale(LC_ALL, name.c_str());
    std::setlocale(LC_CTYPE, name.c_str());
    std::setlocale(LC_COLLATE, name.c_str());
    try {
        locale = std::locale(name);
        // The console font and code pages need nothing here: terminals take UTF-8.
    } catch (const std::exception& error) {
        // Falls back to "C" so that the C runtime and the locale member agree again. The name test
        // ends the recursion should "C" itself fail, and the report gives the name that was
        // refused.
        if (name != "C") setLocale("C");
        report((std::string(error.what()) + " (" + name + ")").c_str());
    }
}

// Each wide unit is taken as a complete code point, so surrogates are refused, not joined into
// pairs. Conversion is all or nothing: one bad unit is reported and the result is empty, which the
// caller cannot tell from an empty input by the return value.
std::string Framework::convert(const std::wstring& text) const {
    std::string result;
    try {
        result.reserve(text.size());
        for (const wchar_t unit : text) {
            const auto code = static_cast<uint32_t>(unit);
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                throw std::range_error("wide text holds a character that has no UTF-8 form");
            if (code < 0x80) {
                result += static_cast<char>(code);
            } else if (code < 0x800) {
                result += static_cast<char>(0xC0 | (code >> 6));
                result += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
                result += static_cast<char>(0xE0 | (code >> 12));
                result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                result += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                result += static_cast<char>(0xF0 | (code >> 18));
                result += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                result += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
    } catch (const std::exception& error) {
        report(error.what());
        result.clear();
    }
    return result;
}

std::wstring Framework::convert(const std::string& text) const {
    std::wstring result;
    try {
        // A byte gives a character at the most.
        const size_t size = text.size();
        // Sizing once for the worst case lets the loop write by index without growing the string;
        // count then cuts off the rest. The two bytes C3 A9 leave a count of 1.
        result.resize(size);
        size_t count = 0;
        uint32_t code = 0;
        for (size_t i = 0; i < size;) {
            if (!decodeUtf8(text, i, code)) throw std::range_error("text is not valid UTF-8");
            result[count++] = static_cast<wchar_t>(code);
        }
        result.resize(count);
    } catch (const std::exception& error) {
        report(error.what());
        // Characters decoded before the bad sequence are thrown away as well, so no partial text
        // is returned.
        result.clear();
    }
    return result;
}

bool Framework::is(const std::string& text, check_t check) const {
    return checkText(*this, text, check, [this](const std::string& t) { return isFound(rux.parse(t).type); });
}

bool Framework::is(const std::wstring& text, check_t check) const {
    // The parser reads UTF-8, so the wide text, already trimmed by checkText, is converted for
    // this class alone.
    return checkText(*this, text, check, [this](const std::wstring& t) { return isFound(rux.parse(convert(t)).type); });
}

bool Framework::is(char letter, check_t check) const {
    // Refuses zero and the bytes 0x80 to 0xFF, which are not characters of their own in UTF-8.
    if (static_cast<signed char>(letter) <= 0) return false;
    return checkLetter(letter, check, [letter] { return !isSpace(letter); });
}

bool Framework::is(wchar_t letter, check_t check) const {
    if (letter == 0) return false;
    return checkLetter(letter, check, [this, letter] { return is(std::wstring(1, letter), check_t::UTF8); });
}

// The reference overloads change the caller's string and return it; the const ones below work on a
// copy. A non-const string variable picks the in-place form.
std::string& Framework::transform(std::string& text, transform_t flag) { return transformText(text, flag); }

std::wstring& Framework::transform(std::wstring& text, transform_t flag) { return transformText(text, flag); }

std::string Framework::transform(const std::string& text, transform_t flag) {
    std::string copy = text;
    transformText(copy, flag);
    return copy;
}

std::wstring Framework::transform(const std::wstring& text, transform_t flag) {
    std::wstring copy = text;
    transformText(copy, flag);
    return copy;
}

char Framework::transform(char letter, transform_t flag) { return transformLetter(letter, flag); }

wchar_t Framework::transform(wchar_t letter, transform_t flag) { return transformLetter(letter, flag); }

bool Framework::compare(const std::string& first, const std::string& second) const {
    return equalFolded(first, second);
}

bool Framework::compare(const std::wstring& first, const std::wstring& second) const {
    return equalFolded(first, second);
}

bool Framework::compare(const char* first, const char* second) const {
    // Neither pointer may be null, as std::string cannot be built from one.
    return equalFolded(std::string(first), std::string(second));
}

bool Framework::compare(const wchar_t* first, const wchar_t* second) const {
    return equalFolded(std::wstring(first), std::wstring(second));
}

// Argument order matters: first is looked for inside second, ignoring case.
bool Framework::exists(const std::string& first, const std::string& second) const {
    return containsFolded(first, second);
}

bool Framework::exists(const std::wstring& first, const std::wstring& second) const {
    return containsFolded(first, second);
}

// Adds the bit instead of or-ing it in, so a bit already set in start carries over: setCase(3, 1)
// gives 9, but setCase(3, 8) gives 16. Positions above 31 return start unchanged. Bit 31 is
// negative as int32_t, so widening it sets the upper half too and adds 0xFFFFFFFF80000000.
uint64_t Framework::setCase(uint64_t pos, uint64_t start) const {
    if (pos > 31) return start;
    const auto bit = static_cast<int32_t>(static_cast<uint32_t>(1) << pos);
    return start + static_cast<uint64_t>(static_cast<int64_t>(bit));
}

uint64_t Framework::countLetter(const std::wstring& text, wchar_t letter) const {
    // A zero letter counts as no letter, even if the text holds zero characters.
    if (text.empty() || letter == 0) return 0;
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), letter));
}

std::map<uint64_t, uint64_t> Framework::urls(const std::string& text) const { return rux.ranges(text); }

void Framework::domainZone(const std::string& zone) {
    // An empty zone is ignored and leaves the finder's zones as they are; the set overload treats
    // an empty set the same way, so it cannot be used to clear them.
    if (!zone.empty()) rux.zone(zone);
}

void Framework::domainZones(const std::set<std::string>& zones) {
    if (!zones.empty()) rux.zones(zones);
}

const std::set<std::string>& Framework::domainZones() const { return rux.zones(); }

} // namespace qel
