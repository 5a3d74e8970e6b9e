#pragma once
// qel::Framework: the text and number toolkit every component holds by const pointer.
//
// Case transforms, trimming, splitting, key-value parsing, formatting, checks of
// text kinds, code pages, number and size conversions, and URL search through its
// RUX. Apart from setLocale and the zone setters every operation is const and
// keeps no state; is(..., URL), urls and the zone setters share the finder's zone
// set, so they must not run at once on one framework.
//
// Wide text is UTF-32 (wchar_t is 32 bits here).
//
// The read-only tables of the toolkit's sources (qel::fmk::romanNumerals and the
// maps of qel::fmk::symbols) are declared in sys/framework/tables.hpp and defined
// in sys/framework/tables_table.cpp.

#include "sys/regexp.hpp"
#include "sys/rux.hpp"

#include <cstdint>
#include <locale>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qel {

class Framework {
public:
    // Character classes that is() tests; each is decided on the trimmed text.
    enum class check_t : uint8_t {
        NONE = 0,      // always false
        URL = 1,       // the URL finder finds an item
        UTF8 = 2,      // valid UTF-8
        PRINTABLE = 3, // every character printable
        UPPER = 4,     // nothing changes when upper-cased
        LOWER = 5,     // nothing changes when lower-cased
        CONTAINS_SPACE = 6,
        LATIN = 7,   // a Latin word or phrase
        NUMBER = 8,  // an integer
        DECIMAL = 9, // a decimal number
        CONTAINS_DIGIT = 10,
        CONTAINS_LATIN = 11
    };
    // Any other value leaves the text unchanged.
    enum class transform_t : uint8_t {
        NONE = 0,
        TRIM = 1, // white space off both ends
        UPPER = 2,
        LOWER = 3,
        SMART = 4 // first letter of each word upper case, the rest lower case
    };
    // Any other value returns a copy of the text.
    enum class codepage_t : uint8_t {
        NONE = 0,
        AUTO = 1, // valid UTF-8 to Windows-1251, anything else back to UTF-8
        UTF8_CP1251 = 2,
        CP1251_UTF8 = 3
    };

    // Applies the "C" locale (or the given one; an empty name applies nothing,
    // an unusable one falls back to "C"), then compiles the size patterns.
    Framework();
    explicit Framework(const std::string& locale);
    ~Framework();
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    // UTF-32 <-> UTF-8; surrogates and ill-formed input print an error and give "".
    std::string convert(const std::wstring& text) const;
    std::wstring convert(const std::string& text) const;
    void setLocale(const std::string& locale);

    bool is(const std::string& text, check_t check) const;
    bool is(const std::wstring& text, check_t check) const;
    bool is(char letter, check_t check) const;
    bool is(wchar_t letter, check_t check) const;

    // In place, or on a copy for a read-only text. Like split() and itoa(), it needs no
    // toolkit state, so code without a toolkit at hand calls it as Framework::transform.
    static std::string& transform(std::string& text, transform_t flag);
    static std::wstring& transform(std::wstring& text, transform_t flag);
    static std::string transform(const std::string& text, transform_t flag);
    static std::wstring transform(const std::wstring& text, transform_t flag);
    static char transform(char letter, transform_t flag);
    static wchar_t transform(wchar_t letter, transform_t flag);

    // Equal ignoring case (same length). The pointer forms need valid pointers.
    bool compare(const std::string& first, const std::string& second) const;
    bool compare(const std::wstring& first, const std::wstring& second) const;
    bool compare(const char* first, const char* second) const;
    bool compare(const wchar_t* first, const wchar_t* second) const;
    // Whether first occurs in second, ignoring case; false when either is empty.
    bool exists(const std::string& first, const std::string& second) const;
    bool exists(const std::wstring& first, const std::wstring& second) const;

    // start plus the sign-extended value of bit pos (0 to 30).
    uint64_t setCase(uint64_t pos, uint64_t start) const;
    uint64_t countLetter(const std::wstring& text, wchar_t letter) const;

    // Start -> end (one past) of every item the finder finds in the text.
    std::map<uint64_t, uint64_t> urls(const std::string& text) const;
    void domainZone(const std::string& zone);
    void domainZones(const std::set<std::string>& zones);
    const std::set<std::string>& domainZones() const;

    // Pieces between delimiters, each trimmed; clears result first.
    static std::vector<std::string>& split(const std::string& text, const std::string& delim,
                                           std::vector<std::string>& result);
    static std::vector<std::wstring>& split(const std::wstring& text, const std::wstring& delim,
                                            std::vector<std::wstring>& result);
    std::string join(const std::vector<std::string>& items, const std::string& delim) const;
    std::wstring join(const std::vector<std::wstring>& items, const std::wstring& delim) const;
    // Every occurrence, never searching inserted text again; a change of case
    // alone is not performed.
    std::string& replace(std::string& text, const std::string& from, const std::string& to) const;
    std::wstring& replace(std::wstring& text, const std::wstring& from, const std::wstring& to) const;
    std::string replace(const std::string& text, const std::string& from, const std::string& to) const;
    std::wstring replace(const std::wstring& text, const std::wstring& from, const std::wstring& to) const;
    // Key-value pairs such as msg="hello world" n=42; the first value of a key stays.
    std::unordered_map<std::string, std::string> kv(const std::string& text, const std::string& delim,
                                                    const std::string& sep,
                                                    const std::vector<std::string>& quotes) const;
    std::unordered_map<std::wstring, std::wstring> kv(const std::wstring& text, const std::wstring& delim,
                                                      const std::wstring& sep,
                                                      const std::vector<std::wstring>& quotes) const;

    // printf-style; "" for a null format or a formatting error.
    std::string format(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    std::wstring format(const wchar_t* format, ...) const;
    // "$1", "$2", ... replaced by the arguments; \r, \n and \t become control characters.
    std::string format(const std::string& format, const std::vector<std::string>& args) const;
    std::wstring format(const std::wstring& format, const std::vector<std::wstring>& args) const;

    // Between UTF-8 and Windows-1251.
    std::string iconv(const std::string& text, codepage_t codepage) const;
    // One random emoji: from the celebration list when flag is true.
    std::string icon(bool flag) const;

    // Unit of timestamp(): the system clock counted in whole units since 1970.
    // A year is 8760 hours and a month 2629746 seconds.
    enum class chrono_t : uint8_t {
        NONE = 0,
        YEAR = 1,
        MONTH = 2,
        WEEK = 3,
        DAY = 4,
        HOUR = 5,
        MINUTE = 6,
        SECOND = 7,
        MILLISECOND = 8,
        MICROSECOND = 9,
        NANOSECOND = 10
    };

    // The value types the number templates take. A number travels as its
    // stored bytes, least significant first: a signed value as its two's
    // complement pattern, a floating one as its IEEE 754 bits.
    template <typename T> static constexpr bool numeric =
        std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
        (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

    // Upper-case digits of the bytes in radix 2..36. Radix 2 keeps every bit of
    // any buffer; other radices read 1, 2, 4 or 8 bytes as one unsigned number.
    // "" for a null or empty buffer, a bad radix or a width no number has.
    static std::string itoa(const void* buffer, size_t size, uint8_t radix);
    template <typename T>
    requires numeric<T>
    static std::string itoa(T value, uint8_t radix) { return itoa(&value, sizeof(T), radix); }

    // Reads digits into the buffer, wrapping at its width. A digit counts its
    // face value even above the radix ("1Z" in radix 10 is 45); digits worth
    // 2^64 or more count nothing; any character outside 0-9, A-Z, a-z leaves
    // the buffer as it was. Radix 16 skips a leading "0x". A buffer of another
    // width than 1, 2, 4 or 8 bytes takes radix 2 only, bit by bit from the end.
    void atoi(const std::string& text, uint8_t radix, void* buffer, size_t size) const;
    void atoi(const char* text, size_t length, uint8_t radix, void* buffer, size_t size) const;
    template <typename T>
    requires numeric<T> T atoi(const std::string& text, uint8_t radix)
    const {
        T value{};
        atoi(text, radix, &value, sizeof(T));
        return value;
    }
    template <typename T>
    requires numeric<T> T atoi(const char* text, size_t length, uint8_t radix)
    const {
        T value{};
        atoi(text, length, radix, &value, sizeof(T));
        return value;
    }

    // Significant bytes: count less its trailing zero bytes.
    size_t size(const void* buffer, size_t count) const;
    template <typename T>
    requires numeric<T> size_t size(T value)
    const { return size(&value, sizeof(T)); }

    // a > b as unsigned little-endian numbers (bit patterns, not signed order).
    bool isGreater(const void* a, const void* b, size_t count) const;
    template <typename T>
    requires numeric<T>
    bool isGreater(T a, T b) const { return isGreater(&a, &b, sizeof(T)); }

    // Plain decimal without an exponent, rounded to that many decimals; a whole
    // number prints without any. Zero, infinities and NaN print "0".
    std::string noexp(double x, uint8_t decimals) const;
    template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, uint8_t>) std::string
        noexp(double x, I decimals)
    const { return noexp(x, static_cast<uint8_t>(decimals < 0 ? 0 : decimals > 255 ? 255 : decimals)); }
    // Plain decimal with the first of 15, 16 or 17 significant digits that reads
    // back to x, trailing zeros dropped; "-0" prints "0".
    std::string noexp(double x, bool numberOnly = false) const;

    // Percentage by which a differs from b.
    float rate(float a, float b) const;
    // x rounded down to that many decimals.
    double floor(double x, uint8_t digits) const;

    // 1..4999 (additive forms such as IIII accepted, any letter case), else 0.
    uint16_t rome2arabic(const std::string& text) const;
    uint16_t rome2arabic(const std::wstring& text) const;
    // "" for 0 and above 4999.
    std::wstring arabic2rome(uint32_t number) const;
    // The text's leading decimal number; "" for a negative one, and "" with an
    // error on standard error when there is none or it exceeds 32 bits.
    std::wstring arabic2rome(const std::wstring& text) const;
    std::string arabic2rome(const std::string& text) const;

    // Bytes a size text such as "1.5 Mb" states (units b, bytes, Kb .. Tb in
    // powers of 1024, any letter case; "1,5" reads as 1.5); 0 when none or
    // when the text is longer than 1024 bytes.
    double bytes(const std::string& text) const;
    // The size in the largest fitting unit, two decimals at most: "1.5 Kb".
    std::string bytes(double size, bool numberOnly = false) const;
    // Socket buffer size for a bandwidth text such as "16Mbps" (case-sensitive
    // units bps, kbps, Mbps, Gbps): what the rate carries in 40 ms; 0 when
    // none, beyond 64 bits or for a text longer than 1024 bytes.
    uint64_t sizeBuffer(const std::string& text) const;

    // Writes the present count in unit to out: with text set, as decimal digits
    // into the std::string at out; otherwise as an integer of size 1, 2, 4 or 8
    // bytes, a count too wide for it cut to its leading digits (10, 5 or 3).
    void timestamp(void* out, size_t size, chrono_t unit, bool text) const;
    // The floating forms return the count itself.
    template <typename T = uint64_t>
    requires(numeric<T> || std::is_same_v<T, std::string>) T timestamp(chrono_t unit)
    const {
        T result{};
        if constexpr (std::is_same_v<T, std::string>) {
            timestamp(&result, sizeof(result), unit, true);
        } else if constexpr (std::is_floating_point_v<T>) {
            uint64_t count = 0;
            timestamp(&count, sizeof(count), unit, false);
            result = static_cast<T>(count);
        } else {
            timestamp(&result, sizeof(T), unit, false);
        }
        return result;
    }

private:
    // Parse writes the finder's zone set, yet is(..., URL) and urls are const.
    mutable RUX rux;
    std::locale locale;
    RegExp regexp;
    // "([\d\.\,]+)\s*(bytes|b|Kb|Mb|Gb|Tb)$", UTF and ICASE: read by the size parser.
    RegExp::expression_t bytesExpression;
    // "([\d\.\,]+)\s*(bps|kbps|Mbps|Gbps)$", UTF only: read by the buffer-size parser.
    RegExp::expression_t bandwidthExpression;
};

} // namespace qel
