// Field readers of the date engine: each finds one field in a date text, searching forward from
// a position and skipping whatever stands before the field.
#include "time/chrono.hpp"
#include "time/chrono/hold.hpp"
#include "time/chrono/days.hpp"
#include "sys/platform/ascii.hpp"
#include "sys/platform/report.hpp"

#include <array>
#include <exception>

namespace qel {

using days::monthAndDay;
using days::monthLength;

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }
using platform::ascii::same;

// Length of the run of digits at `at`, at most `most`.
size_t digitRun(std::string_view text, size_t at, size_t most) {
    size_t n = 0;
    while (n < most && at + n < text.size() && isDigit(text[at + n])) ++n;
    return n;
}

size_t spaceRun(std::string_view text, size_t at) {
    size_t n = 0;
    while (at + n < text.size() && isSpace(text[at + n])) ++n;
    return n;
}

// A field found in the text: [begin, end).
struct Field {
    size_t begin = Chrono::NOT_FOUND;
    size_t end = Chrono::NOT_FOUND;
    // Ask this before calling in(): a field that was not found has no range to cut from the text.
    bool found() const { return begin != Chrono::NOT_FOUND; }
    std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

// The first digit from `from`, with the next one when it is a digit too.
Field oneOrTwoDigits(std::string_view text, size_t from) {
    // Only two digits are taken even from a longer run. "2024" gives "20", and the returned end
    // lets the next reader go on with "24".
    for (size_t i = from; i < text.size(); ++i)
        if (isDigit(text[i])) return {i, i + digitRun(text, i, 2)};
    return {};
}

// The first place where `count` digits stand in a row (the first `count` of a longer run).
Field digitsInRow(std::string_view text, size_t from, size_t count) {
    size_t i = from;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        const size_t run = digitRun(text, i, text.size());
        if (run >= count) return {i, i + count};
        // A run that is too short is skipped whole, since no later start inside it could be
        // longer. Looking for four digits in "12 2024" passes over "12" and takes "2024".
        i += run;
    }
    return {};
}

// 1-based index of `word` among the names (abbreviation, then full name, in table order); 0 if none.
uint8_t nameIndex(const std::vector<Chrono::Name>& names, std::string_view word) {
    // Table order decides between equal words, and the index starts at 1 so that 0 can mean no
    // match.
    for (size_t i = 0; i < names.size(); ++i)
        if (same(word, names[i].first) || same(word, names[i].second)) return static_cast<uint8_t>(i + 1);
    return 0;
}

// The first place where three bytes spell a three-letter name; gives its index too.
Field threeLetterName(const std::vector<Chrono::Name>& names, std::string_view text, size_t from, uint8_t& index) {
    // Every letter is tried as a start, with no test for a word boundary, so a name can also be
    // found inside a longer word.
    for (size_t i = from; i + 3 <= text.size(); ++i) {
        if (!isLetter(text[i])) continue;
        if ((index = nameIndex(names, text.substr(i, 3))) != 0) return {i, i + 3};
    }
    return {};
}

// The first place where any name fits; the longest name matching there.
Field anyName(const std::vector<Chrono::Name>& names, std::string_view text, size_t from, uint8_t& index) {
    for (size_t i = from; i < text.size(); ++i) {
        if (!isLetter(text[i])) continue;
        size_t best = 0;
        for (size_t n = 0; n < names.size(); ++n) {
            for (const std::string* name : {&names[n].first, &names[n].second}) {
                // Only a strictly longer name replaces the best one. In "March" the abbreviation
                // matches three bytes first, then the full name takes over with five, so the end
                // lies behind the whole word.
                if (name->size() > best && i + name->size() <= text.size() &&
                    same(text.substr(i, name->size()), *name)) {
                    best = name->size();
                    index = static_cast<uint8_t>(n + 1);
                }
            }
        }
        if (best != 0) return {i, i + best};
    }
    return {};
}

// Digit groups: least and most digits of each of three groups.
struct Group {
    // Both limits count digits, not values; the range of the values is tested later in parseInto.
    uint64_t least;
    uint64_t most;
};
using Pattern = std::array<Group, 3>;
constexpr Pattern DIGITS_YMD{{{4, 4}, {1, 2}, {1, 2}}};
constexpr Pattern DIGITS_MDY{{{1, 2}, {1, 2}, {2, 2}}};
constexpr Pattern DIGITS_HMS{{{1, 2}, {1, 2}, {1, 2}}};

// The first place where three digit groups stand joined by `separator`. No backtracking: a run
// longer than its group allows fails at that start, and the next start is tried.
bool digitGroups(std::string_view text, size_t from, char separator, const Pattern& pattern,
                 std::array<Field, 3>& groups) {
    // In "12024-01-02" the first start takes "1202" and fails on the '4' where a '-' is due. The
    // next start takes "2024" and the date is found.
    for (size_t start = from; start < text.size(); ++start) {
        if (!isDigit(text[start])) continue;
        size_t at = start;
        size_t g = 0;
        for (; g < pattern.size(); ++g) {
            if (g > 0) {
                if (at >= text.size() || text[at] != separator) break;
                ++at;
            }
            const size_t run = digitRun(text, at, pattern[g].most);
            if (run == 0 || run < pattern[g].least) break;
            groups[g] = {at, at + run};
            at += run;
        }
        // The groups are complete only here; after a return of false they may hold pieces of
        // failed starts.
        if (g == pattern.size()) return true;
    }
    return false;
}

// The asctime form: "Tue Jan  2 03:04:05 2024". Ranges: weekday, month, day, hour, minute,
// second, year; the weekday and month indexes come back too.
bool asctime(std::string_view text, size_t from, std::array<Field, 7>& parts, uint8_t& weekday, uint8_t& month) {
    // Each failed step moves on to the next start, so the parts and both indexes mean something
    // only when true is returned.
    for (size_t start = from; start + 3 <= text.size(); ++start) {
        if (!isLetter(text[start])) continue;
        size_t at = start;
        if ((weekday = nameIndex(Chrono::params.days, text.substr(at, 3))) == 0) continue;
        parts[0] = {at, at + 3};
        at += 3;
        size_t ws = spaceRun(text, at);
        // At least one blank must follow the weekday, and three bytes must remain so that a whole
        // month abbreviation can be compared.
        if (ws == 0 || at + ws + 3 > text.size()) continue;
        at += ws;
        if ((month = nameIndex(Chrono::params.months, text.substr(at, 3))) == 0) continue;
        parts[1] = {at, at + 3};
        at += 3;
        // day, then hour:minute:second, each one or two digits
        if ((ws = spaceRun(text, at)) == 0) continue;
        at += ws;
        size_t run = digitRun(text, at, 2);
        if (run == 0) continue;
        parts[2] = {at, at + run};
        at += run;
        if ((ws = spaceRun(text, at)) == 0) continue;
        at += ws;
        bool ok = true;
        // Parts 3, 4 and 5 are hour, minute and second; the second and third of them need a ':'
        // directly before them.
        for (size_t k = 3; k < 6 && ok; ++k) {
            if (k > 3) {
                if (at >= text.size() || text[at] != ':') {
                    ok = false;
                    break;
                }
                ++at;
            }
            run = digitRun(text, at, 2);
            if (run == 0) {
                ok = false;
                break;
            }
            parts[k] = {at, at + run};
            at += run;
        }
        if (!ok || (ws = spaceRun(text, at)) == 0) continue;
        at += ws;
        // The year needs four digits in place, with no search forward. In a longer run the first
        // four are taken.
        if (digitRun(text, at, 4) != 4) continue;
        parts[6] = {at, at + 4};
        return true;
    }
    return false;
}

// An offset part after a sign: h, hh, h:m, h:mm, hh:m, hh:mm, hmm or hhmm. `at` is the first
// digit; gives the seconds and the end of the digits read.
int32_t offsetDigits(std::string_view text, size_t at, size_t& end) {
    size_t hours = digitRun(text, at, 2);
    uint32_t h = 0;
    uint32_t m = 0;
    // The colon form needs a digit after the ':'; otherwise the digits before it are read as a
    // plain run. "5:30" gives 5 and 30, which is 19800 seconds.
    if (at + hours + 1 < text.size() && text[at + hours] == ':' && isDigit(text[at + hours + 1])) {
        const size_t minutes = digitRun(text, at + hours + 1, 2);
        h = Chrono::toNumber<uint8_t>(text.substr(at, hours));
        m = Chrono::toNumber<uint8_t>(text.substr(at + hours + 1, minutes));
        end = at + hours + 1 + minutes;
    } else {
        const size_t run = digitRun(text, at, 4);
        // Up to two digits are hours alone; beyond that the last two are minutes. "530" splits
        // into 5 and 30, "0530" into 05 and 30, and both give 19800 seconds.
        hours = run <= 2 ? run : run - 2;
        h = Chrono::toNumber<uint8_t>(text.substr(at, hours));
        m = run > 2 ? Chrono::toNumber<uint8_t>(text.substr(at + hours, 2)) : 0;
        end = at + run;
    }
    return static_cast<int32_t>(h * 3600 + m * 60);
}

// The seconds an offset part of a zone match spells, signed.
int32_t zoneMatchOffset(std::string_view text, const Chrono::ZoneMatch& match) {
    // The positions in the match count from the text it was made from, so the same view must be
    // passed here. A match without an offset part adds nothing.
    if (match.offset.empty()) return 0;
    uint32_t value = 0;
    if (!match.hours.empty()) {
        value = Chrono::toNumber<uint8_t>(text.substr(match.hours.begin, match.hours.size())) * 3600u +
                Chrono::toNumber<uint8_t>(text.substr(match.minutes.begin, match.minutes.size())) * 60u;
    } else {
        const std::string_view digits = text.substr(match.digits.begin, match.digits.size());
        // Without a colon the hours are what stands before the last two digits, as in
        // offsetDigits: "0230" is 2 hours and 30 minutes, 9000 seconds.
        const size_t hours = digits.size() <= 2 ? digits.size() : digits.size() - 2;
        value = Chrono::toNumber<uint8_t>(digits.substr(0, hours)) * 3600u;
        if (digits.size() > 2) value += Chrono::toNumber<uint8_t>(digits.substr(hours)) * 60u;
    }
    const bool negative = text[match.sign.begin] == '-';
    return negative ? -static_cast<int32_t>(value) : static_cast<int32_t>(value);
}

// The year and its leap flag are set together so that they cannot disagree; year 0 is marked
// common without asking leap().
void storeYear(Chrono::DateTime& date, uint16_t year, const Chrono& chrono) {
    date.year = year;
    date.leap = year != 0 && chrono.leap(year);
}

} // namespace

// Empty input, a byte that is no digit and a value too large for T all give 0, so a result of 0
// does not tell a failure from a real zero. As uint8_t, "255" gives 255 and "256" gives 0.
template <typename T> T Chrono::toNumber(std::string_view digits) {
    if (digits.empty()) return 0;
    uint64_t value = 0;
    for (const char c : digits) {
        if (!isDigit(c)) return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests whether value * 10 + digit would pass 64 bits before computing it.
        if (value > (~uint64_t{0} - digit) / 10) return 0;
        value = value * 10 + digit;
        if constexpr (sizeof(T) < 8) {
            if (value > 0xFFFFFFFFull) return 0;
        }
    }
    // ~T{0} is widened to int for the small types, so it is cast back to T to give the largest
    // value of T.
    if (value > static_cast<uint64_t>(static_cast<T>(~T{0}))) return 0;
    return static_cast<T>(value);
}

// The template body stands in this source, so other sources can link only to the types
// instantiated here. A new type needs its own line.
template uint8_t Chrono::toNumber<uint8_t>(std::string_view);
template uint16_t Chrono::toNumber<uint16_t>(std::string_view);
template uint64_t Chrono::toNumber<uint64_t>(std::string_view);

uint16_t Chrono::makeFullYear(uint16_t year) const {
    if (year > 99) return year;
    // The fixed split reads 69 as 1969 and 68 as 2068.
    if (century_ == century_t::FIXED) return year >= 69 ? 1900 + year : 2000 + year;
    if (yearWindow_ != 0) {
        const unsigned present = this->year(now());
        const unsigned candidate = present / 100 * 100 + year;
        // The year is first placed in the present century, then moved back 100 years if it lies
        // beyond the window. In 2024 with a window of 50 the limit is 2074: 70 stays 2070, while
        // 80 becomes 1980.
        return static_cast<uint16_t>(candidate > present + yearWindow_ ? candidate - 100 : candidate);
    }
    return static_cast<uint16_t>(2000 + year);
}

// Reads one field of the given kind into the date and returns the position just past it, where
// parseInto starts the next reader. Values are stored as found, without range checks, and
// NOT_FOUND means that the field was not there.
uint64_t Chrono::prepare(DateTime& date, std::string_view text, format_t kind, uint64_t position) const {
    const auto k = static_cast<uint8_t>(kind);
    // A position at the end of the text fails even when the field would store nothing. The kind
    // test relies on ISO_WEEK being the highest enumerator in use.
    if (position >= text.size() || k < 1 || k > static_cast<uint8_t>(format_t::ISO_WEEK)) return NOT_FOUND;
    const size_t from = static_cast<size_t>(position);

    switch (kind) {
    case format_t::YEAR_SHORT:
    case format_t::YEAR: {
        const Field f = kind == format_t::YEAR ? digitsInRow(text, from, 4) : oneOrTwoDigits(text, from);
        if (!f.found()) return NOT_FOUND;
        const uint16_t value = toNumber<uint16_t>(f.in(text));
        // Four digits are a full year already; one or two are given a century by makeFullYear.
        storeYear(date, kind == format_t::YEAR ? value : makeFullYear(value), *this);
        return f.end;
    }
    case format_t::MONTH_ABBR:
    case format_t::MONTH_NAME:
    case format_t::WEEKDAY_ABBR:
    case format_t::WEEKDAY_NAME: {
        const bool months = kind == format_t::MONTH_ABBR || kind == format_t::MONTH_NAME;
        const auto& names = months ? params.months : params.days;
        uint8_t index = 0;
        const Field f = (kind == format_t::MONTH_ABBR || kind == format_t::WEEKDAY_ABBR)
                            ? threeLetterName(names, text, from, index)
                            : anyName(names, text, from, index);
        if (!f.found()) return NOT_FOUND;
        (months ? date.month : date.weekday) = index;
        return f.end;
    }
    case format_t::MONTH:
    case format_t::DAY:
    case format_t::WEEK:
    case format_t::HOUR:
    case format_t::HOUR12:
    case format_t::MINUTE:
    case format_t::SECOND:
    case format_t::CENTURY:
    case format_t::ISO_WEEK: {
        // At most two digits are taken, so the value fits a byte. A month of 77 is stored as it is
        // and left for the check in parseInto to refuse.
        const Field f = oneOrTwoDigits(text, from);
        if (!f.found()) return NOT_FOUND;
        const uint8_t value = toNumber<uint8_t>(f.in(text));
        switch (kind) {
        case format_t::MONTH:
            date.month = value;
            break;
        case format_t::DAY:
            date.day = value;
            break;
        case format_t::WEEK:
            date.week = value;
            break;
        case format_t::HOUR:
        case format_t::HOUR12:
            date.hour = value;
            break;
        case format_t::MINUTE:
            date.minute = value;
            break;
        case format_t::SECOND:
            date.second = value;
            break;
        case format_t::CENTURY:
            // The century goes into the year field for want of its own. parseInto passes a scratch
            // record for this kind, so a year already read is not overwritten.
            date.year = toNumber<uint16_t>(f.in(text));
            break;
        default:
            // The ISO week ends here: its digits are passed over and nothing is stored.
            break;
        }
        return f.end;
    }
    case format_t::YEARDAY: {
        const Field f = digitsInRow(text, from, 3);
        if (!f.found()) return NOT_FOUND;
        const uint16_t n = toNumber<uint16_t>(f.in(text));
        // The text counts days from 1, the field from 0: "001" gives 0 and "366" gives 365. "000"
        // becomes 366, which is past the limit for both common and leap years, so the check
        // refuses it.
        date.yearDay = n == 0 ? 366 : n - 1;
        return f.end;
    }
    case format_t::WEEKDAY_MON:
    case format_t::WEEKDAY_SUN: {
        const Field f = digitsInRow(text, from, 1);
        if (!f.found()) return NOT_FOUND;
        const uint8_t digit = static_cast<uint8_t>(text[f.begin] - '0');
        // The field runs from 1 to 7 with Sunday as 7. The Monday form is stored as read; in the
        // Sunday form 0 becomes 7, and 7 to 9 become 0, which the check refuses.
        if (kind == format_t::WEEKDAY_MON)
            date.weekday = digit;
        else
            date.weekday = digit == 0 ? 7 : (digit <= 6 ? digit : 0);
        return f.end;
    }
    case format_t::DATE_MDY:
    case format_t::DATE_YMD:
    case format_t::TIME_HMS: {
        std::array<Field, 3> g;
        const bool found = kind == format_t::DATE_MDY   ? digitGroups(text, from, '/', DIGITS_MDY, g)
                           : kind == format_t::DATE_YMD ? digitGroups(text, from, '-', DIGITS_YMD, g)
                                                        : digitGroups(text, from, ':', DIGITS_HMS, g);
        if (!found) return NOT_FOUND;
        if (kind == format_t::DATE_MDY) {
            date.month = toNumber<uint8_t>(g[0].in(text));
            date.day = toNumber<uint8_t>(g[1].in(text));
            // The last group has two digits, so it needs a century before the leap flag can be
            // set.
            storeYear(date, makeFullYear(toNumber<uint16_t>(g[2].in(text))), *this);
        } else if (kind == format_t::DATE_YMD) {
            storeYear(date, toNumber<uint16_t>(g[0].in(text)), *this);
            date.month = toNumber<uint8_t>(g[1].in(text));
            date.day = toNumber<uint8_t>(g[2].in(text));
        } else {
            date.hour = toNumber<uint8_t>(g[0].in(text));
            date.minute = toNumber<uint8_t>(g[1].in(text));
            date.second = toNumber<uint8_t>(g[2].in(text));
        }
        return g[2].end;
    }
    case format_t::MILLISECONDS: {
        const Field f = digitsInRow(text, from, 1);
        if (!f.found()) return NOT_FOUND;
        const size_t run = digitRun(text, f.begin, text.size());
        uint32_t ms = 0;
        // The digits are read as a decimal fraction, filled with zeros on the right or cut after
        // three: "5" gives 500, "123456" gives 123.
        for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < run ? static_cast<uint32_t>(text[f.begin + i] - '0') : 0);
        date.milliseconds = ms;
        // The whole run is passed, so digits beyond the third are not taken for the next field.
        return f.begin + run;
    }
    case format_t::AMPM: {
        for (size_t i = from; i + 1 < text.size(); ++i) {
            if (isLetter(text[i]) && isLetter(text[i + 1])) {
                // The first two letters in a row decide, and anything but "pm" counts as morning.
                // The hour is left alone because it may not have been read yet; parseInto corrects
                // it after the pass.
                date.h12 = same(text.substr(i, 2), "pm");
                return i + 2;
            }
        }
        return NOT_FOUND;
    }
    case format_t::TIME_HM:
    case format_t::TIME_12: {
        const size_t fields = kind == format_t::TIME_HM ? 2 : 3;
        for (size_t start = from; start < text.size(); ++start) {
            if (!isDigit(text[start])) continue;
            std::array<Field, 3> g;
            size_t at = start;
            size_t n = 0;
            for (; n < fields; ++n) {
                if (n > 0) {
                    if (at >= text.size() || text[at] != ':') break;
                    ++at;
                }
                const size_t run = digitRun(text, at, 2);
                if (run == 0) break;
                g[n] = {at, at + run};
                at += run;
            }
            // An incomplete time is dropped and the next digit tried as a start. The date is
            // written only after the whole form has matched.
            if (n != fields) continue;
            if (kind == format_t::TIME_12) {
                const size_t ws = spaceRun(text, at);
                // The 12-hour form needs a blank and two letters after the seconds, or the search
                // goes on.
                if (ws == 0 || at + ws + 2 > text.size() || !isLetter(text[at + ws]) || !isLetter(text[at + ws + 1]))
                    continue;
                at += ws;
                date.h12 = same(text.substr(at, 2), "pm");
                at += 2;
            }
            date.hour = toNumber<uint8_t>(g[0].in(text));
            date.minute = toNumber<uint8_t>(g[1].in(text));
            if (kind == format_t::TIME_12) {
                date.second = toNumber<uint8_t>(g[2].in(text));
                // 1 PM becomes 13, 12 PM stays 12 and 12 AM becomes 0. It is done here because
                // this kind does not set READ_AMPM, so the correction in parseInto does not run
                // for it.
                if (date.h12 && date.hour <= 11)
                    date.hour += 12;
                else if (!date.h12 && date.hour == 12)
                    date.hour = 0;
            }
            return at;
        }
        return NOT_FOUND;
    }
    case format_t::DATE_TIME: {
        std::array<Field, 7> p;
        uint8_t weekday = 0;
        uint8_t month = 0;
        // Nothing is stored until the whole form has matched, so a failed read leaves the date as
        // it was.
        if (!asctime(text, from, p, weekday, month)) return NOT_FOUND;
        date.weekday = weekday;
        date.month = month;
        date.day = toNumber<uint8_t>(p[2].in(text));
        date.hour = toNumber<uint8_t>(p[3].in(text));
        date.minute = toNumber<uint8_t>(p[4].in(text));
        date.second = toNumber<uint8_t>(p[5].in(text));
        storeYear(date, toNumber<uint16_t>(p[6].in(text)), *this);
        return p[6].end;
    }
    case format_t::OFFSET: {
        for (size_t i = from; i + 1 < text.size(); ++i) {
            // A sign counts only with a digit right behind it. Signs before the start position are
            // never seen, so the fields of a date should be read before its offset.
            if ((text[i] != '+' && text[i] != '-') || !isDigit(text[i + 1])) continue;
            size_t end = 0;
            const int32_t value = offsetDigits(text, i + 1, end);
            // When a zone has already been read, the number is added to that zone's offset;
            // without one it starts from 0. A zone of 3600 seconds followed by "+01:00" gives
            // 7200.
            if (date.zone == zone_t::NONE) date.offset = 0;
            date.offset += text[i] == '-' ? -value : value;
            return end;
        }
        return NOT_FOUND;
    }
    case format_t::ZONE: {
        size_t at = from;
        while (at < text.size()) {
            const std::string_view rest = text.substr(at);
            // The match is made on the remaining text, so its positions count from there and the
            // start is added back in the returned position.
            const ZoneMatch match = parseZoneFull(rest.data(), rest.size(), true);
            if (!match.found) return NOT_FOUND;
            const int32_t number = zoneMatchOffset(rest, match);
            int32_t base = 0;
            zone_t zone = zone_t::NONE;
            if (!match.name.empty()) {
                const std::string name(rest.substr(match.name.begin, match.name.size()));
                // The built-in zones are tried before the user's own, which are stored under
                // lower-case names. A name known to neither is still accepted when a number
                // follows it; the base is then 0 and the number alone gives the offset.
                zone = matchTimeZone(name);
                if (zone != zone_t::NONE) {
                    // The base is the offset of the standard counterpart, while the record keeps
                    // the zone as it was matched for resolveZone to use later.
                    base = getTimeZone(standardZone(zone));
                } else {
                    const auto user = userZones.find(platform::ascii::lowered(name));
                    if (user != userZones.end()) {
                        base = user->second;
                    } else if (match.offset.empty()) {
                        // Not a zone: look further on.
                        at += match.whole.end;
                        continue;
                    }
                }
            }
            date.zone = zone;
            date.offset = base + number;
            return at + match.whole.end;
        }
        return NOT_FOUND;
    }
    case format_t::ISO_YEAR: {
        // The digits, at most four, are passed over and not stored; this year has no field of its
        // own in the date.
        const Field f = digitsInRow(text, from, 1);
        if (!f.found()) return NOT_FOUND;
        return f.begin + digitRun(text, f.begin, 4);
    }
    default:
        return NOT_FOUND;
    }
}

// ---- the parse driver ----

namespace {

// Which fields a directive reads.
enum Read : uint16_t {
    // One bit for each field, so that parseInto can collect what the text supplied and later fill,
    // derive or reset the others.
    READ_YEAR = 1 << 0,
    READ_MONTH = 1 << 1,
    READ_DAY = 1 << 2,
    READ_YEARDAY = 1 << 3,
    READ_HOUR = 1 << 4,
    READ_MINUTE = 1 << 5,
    READ_SECOND = 1 << 6,
    READ_MS = 1 << 7,
    READ_ZONE = 1 << 8,
    READ_CENTURY = 1 << 9,
    READ_AMPM = 1 << 10,
    READ_WEEKDAY = 1 << 11, // not a level of its own; only kept from the text
};

struct Directive {
    // NONE marks a character that is no directive; parseInto skips it and reads nothing.
    Chrono::format_t kind = Chrono::format_t::NONE;
    uint16_t reads = 0;
};

using Directives = std::array<Directive, 128>;

// Built at compile time and indexed by the character after '%'. The reads of an entry must name
// the fields its reader stores: a missing bit would let parseInto replace a value that was read.
constexpr Directives makeDirectives() {
    using F = Chrono::format_t;
    constexpr uint16_t YMD = READ_YEAR | READ_MONTH | READ_DAY;
    constexpr uint16_t HMS = READ_HOUR | READ_MINUTE | READ_SECOND;
    Directives d{};
    d['a'] = {F::WEEKDAY_ABBR, READ_WEEKDAY};
    d['A'] = {F::WEEKDAY_NAME, READ_WEEKDAY};
    d['b'] = d['h'] = {F::MONTH_ABBR, READ_MONTH};
    d['B'] = {F::MONTH_NAME, READ_MONTH};
    d['c'] = {F::DATE_TIME, YMD | HMS | READ_WEEKDAY};
    d['C'] = {F::CENTURY, READ_CENTURY};
    d['d'] = d['e'] = {F::DAY, READ_DAY};
    d['D'] = d['x'] = {F::DATE_MDY, YMD};
    d['F'] = {F::DATE_YMD, YMD};
    // A directive with no read bits moves the position but has no influence on the result.
    d['g'] = d['G'] = {F::ISO_YEAR, 0};
    d['H'] = {F::HOUR, READ_HOUR};
    d['I'] = {F::HOUR12, READ_HOUR};
    d['i'] = d['Z'] = {F::ZONE, READ_ZONE};
    d['j'] = {F::YEARDAY, READ_YEARDAY};
    d['m'] = {F::MONTH, READ_MONTH};
    d['M'] = {F::MINUTE, READ_MINUTE};
    d['o'] = d['z'] = {F::OFFSET, READ_ZONE};
    d['p'] = {F::AMPM, READ_AMPM};
    d['r'] = {F::TIME_12, HMS};
    d['R'] = {F::TIME_HM, READ_HOUR | READ_MINUTE};
    d['s'] = {F::MILLISECONDS, READ_MS};
    d['S'] = {F::SECOND, READ_SECOND};
    d['T'] = d['X'] = {F::TIME_HMS, HMS};
    d['u'] = {F::WEEKDAY_MON, READ_WEEKDAY};
    d['U'] = d['W'] = {F::WEEK, 0};
    d['V'] = {F::ISO_WEEK, 0};
    d['w'] = {F::WEEKDAY_SUN, READ_WEEKDAY};
    d['y'] = {F::YEAR_SHORT, READ_YEAR};
    d['Y'] = {F::YEAR, READ_YEAR};
    return d;
}

constexpr Directives directives = makeDirectives();

// '%:z' is the same as '%o'. Gives the format with every '%:z' rewritten, or an empty text when
// there is none (a '%' closing a '%%' pair starts no directive).
std::string rewriteColonZ(std::string_view format) {
    if (format.find(":z") == std::string_view::npos) return {};
    std::string out;
    out.reserve(format.size());
    bool pending = false;
    bool replaced = false;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Only a ':' that directly follows an open '%' is rewritten. "%:z" becomes "%o", while in
        // "%%:z" the pair is already closed and the text stays.
        if (pending && c == ':' && i + 1 < format.size() && format[i + 1] == 'z') {
            out += 'o';
            ++i;
            pending = false;
            replaced = true;
            continue;
        }
        out += c;
        pending = c == '%' ? !pending : false;
    }
    return replaced ? out : std::string{};
}

} // namespace

uint64_t Chrono::parse(std::string_view text, std::string_view format, storage_t storage, bool* valid) {
    // The held date is passed as the record to fill; parseInto changes it only for OBJECT storage.
    return parseInto(dt, text, format, storage, valid);
}

uint64_t Chrono::parse(std::string_view text, std::string_view format, bool& valid, storage_t storage) {
    return parseInto(dt, text, format, storage, &valid);
}

uint64_t Chrono::parse(std::string_view text, std::string_view format, storage_t storage) {
    return parseInto(dt, text, format, storage, nullptr);
}

bool Chrono::validate(std::string_view text, std::string_view format) const {
    // SYSTEM storage makes parseInto work on a record of its own, so neither this one nor the held
    // date changes.
    DateTime unused;
    bool valid = false;
    parseInto(unused, text, format, storage_t::SYSTEM, &valid);
    return valid;
}

std::string Chrono::strip(std::string_view text, std::string_view format, std::string_view output,
                          storage_t storage) const {
    if (text.empty() || format.empty()) return {};
    if (storage != storage_t::OBJECT && storage != storage_t::SYSTEM) return {};
    try {
        // Held over the copy, the parse and the writing. The mutex is recursive, so parseInto can
        // lock it again on the same thread.
        std::lock_guard<std::recursive_mutex> lock(dateMutex);
        // With OBJECT storage parseInto rewrites the record it is given, so it gets a copy and the
        // held date stays as it was.
        DateTime held = dt;
        bool valid = false;
        const uint64_t stamp = parseInto(held, text, format, storage, &valid);
        if (!valid) return {};
        // SYSTEM writes the moment at the system's offset for that stamp; OBJECT keeps the offset
        // that the parse settled on.
        const int32_t offset = storage == storage_t::SYSTEM ? zoneOf(stamp) : held.offset;
        return this->format(stamp, offset, output);
    } catch (const std::exception& error) {
        platform::report(error.what());
        return {};
    }
}

// Walks the format once, letting prepare read each field, then settles the offset, fills in what
// the text left out, checks the result and makes the stamp. With OBJECT storage the missing fields
// come from the held record, which is rewritten; with SYSTEM they come from the clock and `held`
// is not touched.
uint64_t Chrono::parseInto(DateTime& held, std::string_view text, std::string_view format, storage_t storage,
                           bool* valid) const {
    // Cleared first so that each early return below reports failure.
    if (valid != nullptr) *valid = false;
    if (text.empty() || format.empty()) return 0;
    if (storage != storage_t::OBJECT && storage != storage_t::SYSTEM) return 0;

    const std::string rewritten = rewriteColonZ(format);
    // From here the format is a view into `rewritten`, which therefore has to live until the pass
    // is over.
    if (!rewritten.empty()) format = rewritten;

    const auto lock = hold::locked(dateMutex);
    if (!lock.owns_lock()) return 0;

    // The base moment and the record filled.
    const bool object = storage == storage_t::OBJECT;
    uint64_t base = 0;
    DateTime fresh;
    if (object) {
        // Taken before the offset is cleared, because the stamp of the held date depends on it.
        // The base is needed again for the year rollback.
        base = makeStamp(held);
        held.zone = zone_t::NONE;
        held.offset = 0;
        held.nanoseconds = 0;
        held.microseconds = 0;
    } else {
        base = now();
        if (base > MAX_STAMP) base = MAX_STAMP;
        // Gives each field a present value first, so that fields the text does not name are
        // already filled.
        makeDate(base, fresh);
    }
    DateTime& date = object ? held : fresh;

    // One pass over the format; literal bytes are skipped, each reader searches the text.
    uint64_t position = 0;
    uint16_t reads = 0;
    uint16_t century = 0;
    bool pending = false;
    for (const char c : format) {
        if (c == '%') {
            pending = !pending;
            continue;
        }
        if (!pending) continue;
        pending = false;
        const auto byte = static_cast<unsigned char>(c);
        // Bytes past the table and unknown directives are skipped without an error, and the
        // position stays where it is.
        if (byte >= directives.size() || directives[byte].kind == format_t::NONE) continue;
        const Directive& directive = directives[byte];
        if (directive.kind == format_t::CENTURY) {
            // The century is kept apart in a scratch record, so "%C" may stand before or after the
            // year in the format.
            DateTime scratch;
            position = prepare(scratch, text, directive.kind, position);
            if (position != NOT_FOUND) century = scratch.year;
        } else {
            position = prepare(date, text, directive.kind, position);
        }
        // The first field not found ends the pass. Fields read so far are kept and a stamp is
        // still made from them; the check sees the position and reports the text as not valid.
        if (position == NOT_FOUND) break;
        reads |= directive.reads;
    }

    if (reads & READ_CENTURY) {
        // With "%C%y" the text "2024" gives century 20 and year 24, so 2024. From a four-digit
        // year only the last two digits are kept, and without a year the century starts at its 00.
        const uint16_t within = (reads & READ_YEAR) ? date.year % 100 : 0;
        const uint32_t full = static_cast<uint32_t>(century) * 100 + within;
        date.year = static_cast<uint16_t>(full > 0xFFFF ? 0xFFFF : full);
        date.leap = date.year != 0 && leap(date.year);
    }
    // Done after the pass because the marker may stand before the hour. 11 with PM becomes 23, 12
    // with AM becomes 0 and 12 with PM stays.
    if (reads & READ_AMPM) {
        if (date.h12 && date.hour <= 11)
            date.hour = static_cast<uint8_t>(date.hour + 12);
        else if (!date.h12 && date.hour == 12)
            date.hour = 0;
    }

    bool systemOffset = false;
    if (reads & READ_ZONE) {
        // A zone part that leaves neither an offset nor a named zone means UTC, and is recorded as
        // such.
        if (date.offset == 0 && date.zone == zone_t::NONE) date.zone = zone_t::UTC;
    } else if (object && (zoneOffset != 0 || zoneId != zone_t::NONE)) {
        // Without a zone in the text, a held date uses the offset and zone set on this object,
        // when there are any.
        date.offset = zoneOffset;
        date.zone = zoneId;
    } else {
        date.zone = zone_t::NONE;
        // Only a first value. The offset for the date itself can be asked for once all its fields
        // are known, so the flag has it replaced further down.
        date.offset = getTimeZone(storage_t::SYSTEM);
        systemOffset = true;
    }

    // Fields the text leaves out come from the present moment as seen at the text's offset,
    // not from the UTC calendar (which is a day off near midnight).
    constexpr uint16_t EVERY_FIELD =
        READ_YEAR | READ_MONTH | READ_DAY | READ_HOUR | READ_MINUTE | READ_SECOND | READ_MS;
    if (!object && date.offset != 0 && (reads & EVERY_FIELD) != EVERY_FIELD) {
        DateTime local;
        // When it is 23:30 UTC on 31 December, "08:00 +01:00" must take its date from 00:30 on 1
        // January, the day at that offset. Only fields the text did not give are replaced.
        makeDate(base, date.offset, local);
        if (!(reads & (READ_YEAR | READ_CENTURY))) {
            date.year = local.year;
            date.leap = local.leap;
        }
        if (!(reads & READ_MONTH)) date.month = local.month;
        if (!(reads & READ_DAY)) date.day = local.day;
        if (!(reads & READ_HOUR)) date.hour = local.hour;
        if (!(reads & READ_MINUTE)) date.minute = local.minute;
        if (!(reads & READ_SECOND)) date.second = local.second;
        if (!(reads & READ_MS)) date.milliseconds = local.milliseconds;
        if (!(reads & READ_YEARDAY)) date.yearDay = local.yearDay;
        if (!(reads & READ_WEEKDAY)) date.weekday = local.weekday;
    }

    // A day of the year yields month and day only when the text named neither of them. The step
    // must come before the resets below, which leave both in place because a day of the year
    // counts as level 3.
    if ((reads & READ_YEARDAY) && !(reads & (READ_MONTH | READ_DAY)))
        monthAndDay(date.yearDay, date.year != 0 && leap(date.year), date.month, date.day);

    // Fields finer than the finest one read start at their beginning.
    const uint8_t level = (reads & READ_MS)                     ? 7
                          : (reads & READ_SECOND)               ? 6
                          : (reads & READ_MINUTE)               ? 5
                          : (reads & READ_HOUR)                 ? 4
                          : (reads & (READ_DAY | READ_YEARDAY)) ? 3
                          : (reads & READ_MONTH)                ? 2
                          : (reads & READ_YEAR)                 ? 1
                                                                : 0;
    // "2024-05" read with "%Y-%m" has level 2 and becomes 1 May, 00:00:00.000. Level 0, such as a
    // weekday alone, resets nothing, and at level 7 there is nothing finer to reset. Coarser
    // fields that were not read keep their present or held values.
    if (level >= 1 && level < 7) {
        if (level < 2) date.month = 1;
        if (level < 3) date.day = 1;
        if (level < 4) date.hour = 0;
        if (level < 5) date.minute = 0;
        if (level < 6) date.second = 0;
        date.milliseconds = 0;
    }

    // The fields are final now, so the system offset is taken for this date instead of the present
    // one.
    if (systemOffset) date.offset = zoneOf(date);

    // Works by reference on the date, so a second call after the year is moved back tests the new
    // year. The weekday is only tested for its range, not compared with the date.
    const auto check = [&]() {
        const bool yearLeap = date.year != 0 && leap(date.year);
        // The count starts at 0, so 365 is the last day of a leap year and 364 that of a common
        // one.
        if ((reads & READ_YEARDAY) && date.yearDay >= (yearLeap ? 366 : 365)) return false;
        return position != NOT_FOUND && date.year >= 1970 && date.year <= 9999 && date.weekday >= 1 &&
               date.weekday <= 7 && date.offset >= MIN_OFFSET && date.offset <= MAX_OFFSET && date.month >= 1 &&
               date.month <= 12 && date.day >= 1 && date.day <= monthLength(date.month, yearLeap) && date.hour <= 23 &&
               date.minute <= 59 && date.second <= 59 + (leapSecond_ ? 1 : 0) && date.milliseconds <= 999;
    };
    // Runs before resolveZone, so it tests the fields as read or filled in. Without a caller's
    // flag the check is spared.
    bool ok = valid != nullptr && check();

    resolveZone(date);
    uint64_t stamp = makeStamp(date);

    // A yearless date far ahead of the base belongs to the year before (a century read names
    // the year too).
    if (!(reads & (READ_YEAR | READ_CENTURY)) && yearRollback_ != 0 &&
        stamp > base + static_cast<uint64_t>(yearRollback_) * 1000 && date.year > 0) {
        // On 1 January 2025 with a rollback of 86400 seconds, "Dec 31 23:59:00" is first taken as
        // December 2025. That is more than a day ahead of the base, so it becomes December 2024.
        date.year = static_cast<uint16_t>(date.year - 1);
        date.leap = date.year != 0 && leap(date.year);
        // The system offset belongs to a date, so it is asked for again after the year has
        // changed, and the zone and stamp are then redone in the same order as before.
        if (systemOffset) date.offset = zoneOf(date);
        resolveZone(date);
        stamp = makeStamp(date);
        // 29 February does not survive a move into a common year.
        ok = ok && check();
    }

    if (object) {
        date.offset = clampOffset(date.offset);
        // Rebuilding the record from its stamp makes all its fields agree, whatever mix of read
        // and kept values it held. The stamp is shifted first so that the fields show the local
        // time.
        makeDate(shiftStamp(stamp, date.offset), date);
    }
    if (valid != nullptr) *valid = ok;
    // The stamp is returned even when the text is not valid; a caller that needs to know must pass
    // the flag.
    return stamp;
}

} // namespace qel
