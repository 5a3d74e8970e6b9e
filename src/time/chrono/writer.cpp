// The %-directive writer and the wrappers that build its record from a stamp, a zone or the
// held date.
#include "time/chrono.hpp"

#include "time/chrono/tables.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace qel {

namespace {

using DateTime = Chrono::DateTime;

// Collects the writer's bytes in a small buffer and hands them to the text in blocks, which
// spares the text's growth checks on every byte.
class Sink {
public:
    // Keeps a reference, so the string must outlive the sink; until a flush, that string lags
    // behind what has been put.
    explicit Sink(std::string& out) : out_(out) {}
    // The last partial block reaches the text here, so the text is complete only once the sink is
    // gone or flushed.
    ~Sink() { flush(); }
    // A copy would hold the same unflushed bytes and append them a second time when destroyed.
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void put(std::string_view text) {
        // Flushing before either path keeps the bytes in order. A text larger than the whole
        // buffer then goes straight to the string, because it could never fit; anything else is
        // copied into the buffer.
        if (text.size() > sizeof buffer_ - used_) {
            flush();
            if (text.size() > sizeof buffer_) {
                out_.append(text);
                return;
            }
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }
    // Drops everything written from `size` of the text on.
    void truncate(size_t size) {
        // Buffered bytes must go out before the cut, otherwise they would survive it and be
        // appended after the new end.
        flush();
        out_.resize(size);
    }

private:
    std::string& out_;
    char buffer_[128];
    size_t used_ = 0;
};

using Directive = void (*)(const Chrono&, Sink&, const DateTime&);

void decimal(Sink& out, uint64_t value) {
    // Twenty characters hold the largest 64-bit value, which has 20 digits; no terminator is
    // stored, as the view carries the length. Digits are filled in from the end backwards.
    char buffer[20];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // The test comes after the body so that zero still yields one digit.
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(p, static_cast<size_t>(end - p)));
}

// At least two digits; wider values keep all of theirs.
void two(Sink& out, uint64_t value) {
    if (value < 100) {
        out.put(static_cast<char>('0' + value / 10));
        out.put(static_cast<char>('0' + value % 10));
    } else {
        decimal(out, value);
    }
}

// Pads to three digits and leaves wider values whole: 7 gives "007", 45 gives "045", 1234 stays
// "1234".
void three(Sink& out, uint64_t value) {
    if (value < 10)
        out.put("00");
    else if (value < 100)
        out.put('0');
    decimal(out, value);
}

// The decimal text of a value without its first two characters (%y, %g).
void lastDigits(Sink& out, uint64_t value) {
    char buffer[20];
    const int length = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    // This cuts characters from the front instead of taking a remainder by 100: 2024 gives "24",
    // 12024 gives "024", and a value below 100 gives nothing.
    if (length > 2) out.put(std::string_view(buffer + 2, static_cast<size_t>(length - 2)));
}

void offsetText(Sink& out, int32_t offset, char colon, bool compact) {
    char buffer[zones::ZONE_OFFSET_TEXT];
    out.put(std::string_view(buffer, zones::writeZoneOffset(buffer, offset, colon, compact)));
}

// Counts one weekday step per year plus one for each leap day before this year. For 2024, y is
// 2023 and the sum is 2024 + 505 - 20 + 5 = 2514, which leaves 1, a Monday.
int weekdayOfNewYear(int year) { // Sunday 0
    const int y = year - 1;
    return (year + y / 4 - y / 100 + y / 400) % 7;
}

// A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday if it is a leap year.
// 2020 is leap and starts on a Wednesday (3), so it has 53.
int isoWeeks(int year, bool leap) {
    const int first = weekdayOfNewYear(year);
    return first == 4 || (first == 3 && leap) ? 53 : 52;
}

bool gregorianLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// ISO 8601 week-based year and week number.
std::pair<int, int> isoWeek(const DateTime& date) {
    // yearDay counts from 0 and weekday runs from Monday 1 to Sunday 7, so f + 4 is the day of the
    // year of this week's Thursday, and that Thursday decides which year owns the week.
    const int f = date.yearDay + 1 - date.weekday;
    // The Thursday falls before 1 January, so the week is the last one of the previous year.
    // Friday 1 January 2021 has f = 1 - 5 = -4 and becomes week 53 of 2020.
    if (f < -3) return {date.year - 1, isoWeeks(date.year - 1, gregorianLeap(date.year - 1))};
    // f is at least -3 here, so the sum is at least 7 and the week at least 1.
    const int week = (f + 10) / 7;
    // Late December can belong to week 1 of the next year. Monday 30 December 2024 has f = 364,
    // which gives week 53, but 2024 has only 52, so the result is week 1 of 2025.
    if (week > isoWeeks(date.year, date.leap)) return {date.year + 1, 1};
    return {date.year, week};
}

void dayAbbr(const Chrono&, Sink& out, const DateTime& d) { out.put(Chrono::nameOfDay(d.weekday).first); }
void dayName(const Chrono&, Sink& out, const DateTime& d) { out.put(Chrono::nameOfDay(d.weekday).second); }
void monthAbbr(const Chrono&, Sink& out, const DateTime& d) { out.put(Chrono::nameOfMonth(d.month).first); }
void monthName(const Chrono&, Sink& out, const DateTime& d) { out.put(Chrono::nameOfMonth(d.month).second); }
void centuryOf(const Chrono&, Sink& out, const DateTime& d) { decimal(out, d.year / 100); }
void dayOfMonth(const Chrono&, Sink& out, const DateTime& d) { two(out, d.day); }
void dayPadded(const Chrono&, Sink& out, const DateTime& d) {
    if (d.day <= 9) out.put(' ');
    decimal(out, d.day);
}
void isoYearShort(const Chrono&, Sink& out, const DateTime& d) {
    const int y = isoWeek(d).first;
    // A week-based year of -1, possible in the first days of year 0, is clamped before the
    // unsigned cast; the text "0" is too short for lastDigits, so nothing is printed.
    lastDigits(out, static_cast<uint64_t>(y < 0 ? 0 : y));
}
void isoYear(const Chrono&, Sink& out, const DateTime& d) {
    const int y = isoWeek(d).first;
    if (y < 0) out.put('-');
    decimal(out, static_cast<uint64_t>(y < 0 ? -y : y));
}
void isoWeekNumber(const Chrono&, Sink& out, const DateTime& d) { two(out, static_cast<uint64_t>(isoWeek(d).second)); }
void hour24(const Chrono&, Sink& out, const DateTime& d) { two(out, d.hour); }
void hour12(const Chrono&, Sink& out, const DateTime& d) {
    // Hours 0 and 12 both leave 0 and are shown as 12; 13 becomes 01.
    const unsigned h = d.hour % 12;
    two(out, h == 0 ? 12 : h);
}
void offsetOrZ(const Chrono&, Sink& out, const DateTime& d) {
    if (d.offset == 0)
        out.put('Z');
    else
        offsetText(out, d.offset, ':', false);
}
void offsetColon(const Chrono&, Sink& out, const DateTime& d) { offsetText(out, d.offset, ':', false); }
void offsetPlain(const Chrono&, Sink& out, const DateTime& d) { offsetText(out, d.offset, 0, false); }
// yearDay is zero-based, so 1 January prints as 001.
void dayOfYear(const Chrono&, Sink& out, const DateTime& d) { three(out, d.yearDay + 1u); }
void monthNumber(const Chrono&, Sink& out, const DateTime& d) { two(out, d.month); }
void minuteOf(const Chrono&, Sink& out, const DateTime& d) { two(out, d.minute); }
void lineFeed(const Chrono&, Sink& out, const DateTime&) { out.put('\n'); }
void tab(const Chrono&, Sink& out, const DateTime&) { out.put('\t'); }
// Relies on the h12 flag and does not look at hour, so whoever fills a record must keep the two in
// agreement.
void meridiem(const Chrono&, Sink& out, const DateTime& d) { out.put(d.h12 ? "PM" : "AM"); }
void millis(const Chrono&, Sink& out, const DateTime& d) { three(out, d.milliseconds); }
void secondOf(const Chrono&, Sink& out, const DateTime& d) { two(out, d.second); }
void weekdayMonday(const Chrono&, Sink& out, const DateTime& d) { decimal(out, d.weekday); }
// Sunday is 7 in the record and becomes 0 here, while Monday to Saturday keep 1 to 6.
void weekdaySunday(const Chrono&, Sink& out, const DateTime& d) { decimal(out, d.weekday % 7); }
// Days before the year's first Sunday are week 0: if 1 January is a Monday the sum is 0 + 7 - 1 =
// 6, giving 0, and the next Sunday, yearDay 6, gives 13 / 7 = 1.
void weekSunday(const Chrono&, Sink& out, const DateTime& d) { two(out, (d.yearDay + 7u - (d.weekday % 7u)) / 7u); }
void weekMonday(const Chrono&, Sink& out, const DateTime& d) {
    // Adding 6 modulo 7 renumbers the days from Monday 0 to Sunday 6, so weeks turn over on
    // Monday. With 1 January a Monday, that day gives 7 / 7 = 1 and Sunday the 7th still gives (6
    // + 7 - 6) / 7 = 1.
    two(out, (d.yearDay + 7u - ((d.weekday % 7u) + 6u) % 7u) / 7u);
}
void yearShort(const Chrono&, Sink& out, const DateTime& d) { lastDigits(out, d.year); }
void yearFull(const Chrono&, Sink& out, const DateTime& d) { decimal(out, d.year); }
void zoneName(const Chrono& c, Sink& out, const DateTime& d) {
    if (d.zone != Chrono::zone_t::NONE) {
        // The name is asked for at the record's own moment, since a zone that switches has
        // different names in standard and daylight time.
        out.put(c.format(d.zone, c.baseStamp(d)));
        return;
    }
    out.put("UTC");
    if (d.offset != 0) offsetText(out, d.offset, ':', true);
}

void clock(Sink& out, const DateTime& d) {
    two(out, d.hour);
    out.put(':');
    two(out, d.minute);
    out.put(':');
    two(out, d.second);
}
void timeHMS(const Chrono&, Sink& out, const DateTime& d) { clock(out, d); }
void timeHM(const Chrono&, Sink& out, const DateTime& d) {
    two(out, d.hour);
    out.put(':');
    two(out, d.minute);
}
void time12(const Chrono& c, Sink& out, const DateTime& d) {
    hour12(c, out, d);
    out.put(':');
    two(out, d.minute);
    out.put(':');
    two(out, d.second);
    out.put(' ');
    meridiem(c, out, d);
}
void dateMDY(const Chrono& c, Sink& out, const DateTime& d) {
    two(out, d.month);
    out.put('/');
    two(out, d.day);
    out.put('/');
    yearShort(c, out, d);
}
void dateYMD(const Chrono&, Sink& out, const DateTime& d) {
    decimal(out, d.year);
    out.put('-');
    two(out, d.month);
    out.put('-');
    two(out, d.day);
}
// Has the field order of the C function of that name, with the day padded by a space, but adds no
// line feed at the end.
void asctime(const Chrono& c, Sink& out, const DateTime& d) {
    dayAbbr(c, out, d);
    out.put(' ');
    monthAbbr(c, out, d);
    out.put(' ');
    dayPadded(c, out, d);
    out.put(' ');
    clock(out, d);
    out.put(' ');
    decimal(out, d.year);
}

// Indexed by the character after '%'. Value initialisation leaves the other slots null, and render
// tests for that before calling. ':' must stay without an entry, or render would never reach its
// "%:z" handling.
constexpr std::array<Directive, 128> directives = [] {
    std::array<Directive, 128> table{};
    table['a'] = dayAbbr;
    table['A'] = dayName;
    table['b'] = monthAbbr;
    table['h'] = monthAbbr;
    table['B'] = monthName;
    table['c'] = asctime;
    table['C'] = centuryOf;
    table['d'] = dayOfMonth;
    table['e'] = dayPadded;
    table['D'] = dateMDY;
    table['x'] = dateMDY;
    table['F'] = dateYMD;
    table['g'] = isoYearShort;
    table['G'] = isoYear;
    table['V'] = isoWeekNumber;
    table['H'] = hour24;
    table['I'] = hour12;
    table['i'] = offsetOrZ;
    table['o'] = offsetColon;
    table['z'] = offsetPlain;
    table['j'] = dayOfYear;
    table['m'] = monthNumber;
    table['M'] = minuteOf;
    table['n'] = lineFeed;
    table['t'] = tab;
    table['p'] = meridiem;
    table['r'] = time12;
    table['R'] = timeHM;
    table['s'] = millis;
    table['S'] = secondOf;
    table['T'] = timeHMS;
    table['X'] = timeHMS;
    table['u'] = weekdayMonday;
    table['w'] = weekdaySunday;
    table['U'] = weekSunday;
    table['W'] = weekMonday;
    table['y'] = yearShort;
    table['Y'] = yearFull;
    table['Z'] = zoneName;
    return table;
}();

// Rewrites every "%:z" (outside a "%%" pair) to "%o"; false when there is none.
bool rewriteColonZone(std::string_view fmt, std::string& rewritten) {
    bool replaced = false;
    rewritten.clear();
    rewritten.reserve(fmt.size());
    for (size_t i = 0; i < fmt.size(); ++i) {
        // A '%' in the last position has nothing after it to examine and is copied like ordinary
        // text.
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            rewritten.push_back(fmt[i]);
        } else if (fmt[i + 1] == '%') {
            // The pair is consumed as a unit so that its second '%' cannot start a directive:
            // "%%:z" stays as it is, while "%H%:z" becomes "%H%o".
            rewritten.append("%%");
            ++i;
        } else if (fmt[i + 1] == ':' && i + 2 < fmt.size() && fmt[i + 2] == 'z') {
            rewritten.append("%o");
            i += 2;
            replaced = true;
        } else {
            rewritten.push_back('%');
        }
    }
    return replaced;
}

// The core writer; a "%:" that starts "%:z" anywhere rewrites the whole format and starts over.
// The format is searched for "%:z" once: a format of many "%:" would otherwise cost a search
// of the whole format each.
void render(const Chrono& chrono, Sink& out, size_t start, const DateTime& date, std::string_view fmt) {
    // True while a '%' has been read and its directive character is still to come. If the format
    // ends in that state, the lone '%' prints nothing.
    bool pending = false;
    bool searched = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c == '%') {
            // The second '%' of a pair prints one '%' and clears the state; a first one only sets
            // it.
            if (pending) out.put('%');
            pending = !pending;
            continue;
        }
        if (!pending) {
            // Copy the literal run up to the next '%' at once.
            size_t next = fmt.find('%', i);
            if (next == std::string_view::npos) next = fmt.size();
            out.put(fmt.substr(i, next - i));
            // The loop's own increment then lands on the '%' that ended the run, or on the end of
            // the format.
            i = next - 1;
            continue;
        }
        pending = false;
        // A plain char may be signed, so bytes from 0x80 up could turn into negative indexes; as
        // unsigned they fail the size test and are printed below.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < directives.size() && directives[byte] != nullptr) {
            directives[byte](chrono, out, date);
            continue;
        }
        if (c == ':' && !searched) {
            searched = true;
            std::string rewritten;
            if (rewriteColonZone(fmt, rewritten)) {
                // The rewritten format holds no "%:z", so this recursion goes one level deep.
                out.truncate(start);
                // The rewritten format covers the directives already printed too, which is why the
                // output was first cut back to where this call began.
                render(chrono, out, start, date, rewritten);
                return;
            }
        }
        // An unknown directive prints its character without the '%', so "%Q" gives "Q" and a "%:"
        // not followed by 'z' gives ":".
        out.put(c);
    }
}

} // namespace

// Appends after whatever the string already holds, and start protects that part when render starts
// over. The format must not be a view into the same string, because a flush can reallocate it
// while the format is still being read.
void Chrono::write(std::string& out, const DateTime& date, std::string_view fmt) const {
    const size_t start = out.size();
    Sink sink(out);
    render(*this, sink, start, date, fmt);
}

std::string Chrono::format(const DateTime& date, std::string_view fmt) const {
    std::string out;
    if (fmt.empty()) return out;
    // Only a first estimate to save reallocations: "%F %T" reserves 23 characters for 19 printed,
    // while "%c" outgrows its 14 and the string simply expands.
    out.reserve(fmt.size() * 3 + 8);
    write(out, date, fmt);
    return out;
}

std::string Chrono::format(uint64_t stamp, std::string_view fmt) const {
    if (fmt.empty()) return {};
    // Uses the system offset in force at the stamp, not the present one, so a summer moment
    // formatted in winter keeps its summer time.
    return format(stamp, zoneOf(stamp), fmt);
}

std::string Chrono::format(uint64_t stamp, int32_t offset, std::string_view fmt) const {
    if (fmt.empty()) return {};
    DateTime date;
    makeDate(stamp, offset, date);
    return format(date, fmt);
}

// SYSTEM formats the current moment, OBJECT the held date, and any other storage gives an empty
// string; the overloads below that take a storage follow the same rule.
std::string Chrono::format(std::string_view fmt, storage_t storage) const {
    if (fmt.empty()) return {};
    if (storage == storage_t::SYSTEM) return format(now(), getTimeZone(storage_t::SYSTEM), fmt);
    if (storage != storage_t::OBJECT) return {};
    // Works on a copy, so converting to another zone leaves the held date untouched.
    DateTime date = dt;
    if (date.offset == 0 && date.zone == zone_t::NONE) {
        // A held date without zone is shown in the system's zone.
        const uint64_t moment = makeDate(dt);
        makeDate(moment, zoneOf(makeStamp(dt)), date);
    }
    return format(date, fmt);
}

std::string Chrono::format(uint64_t stamp, const std::string& zone, std::string_view fmt) const {
    if (fmt.empty()) return {};
    DateTime date;
    date.zone = matchTimeZone(zone);
    // A switching zone needs the stamp to choose between its standard and daylight offsets; for
    // the others the offset is taken from the zone text itself.
    const int32_t offset = switching(date.zone) ? getTimeZone(date.zone, stamp) : getTimeZone(zone);
    makeDate(stamp, offset, date);
    return format(date, fmt);
}

std::string Chrono::format(const std::string& zone, std::string_view fmt, storage_t storage) const {
    if (fmt.empty()) return {};
    if (storage == storage_t::SYSTEM) return format(now(), zone, fmt);
    if (storage != storage_t::OBJECT) return {};
    DateTime date = dt;
    // The stamp comes from the held date with its own zone and offset, before the copy is given
    // the new zone, so the same moment is shown on another clock.
    const uint64_t stamp = makeStamp(dt);
    date.zone = matchTimeZone(zone);
    const int32_t offset = switching(date.zone) ? getTimeZone(date.zone, stamp) : getTimeZone(zone);
    makeDate(stamp, offset, date);
    return format(date, fmt);
}

std::string Chrono::format(uint64_t stamp, zone_t zone, std::string_view fmt) const {
    if (fmt.empty()) return {};
    DateTime date;
    date.zone = zone;
    // The offset is looked up for this stamp, so one zone can give different offsets for a winter
    // and a summer moment.
    makeDate(stamp, getTimeZone(zone, stamp), date);
    return format(date, fmt);
}

std::string Chrono::format(int32_t offset, std::string_view fmt, storage_t storage) const {
    if (fmt.empty()) return {};
    if (storage == storage_t::SYSTEM) return format(now(), offset, fmt);
    if (storage != storage_t::OBJECT) return {};
    DateTime date = dt;
    // Keeps the held date's moment and recomputes the fields for the given offset, rather than
    // relabelling the same wall-clock time.
    makeDate(makeStamp(dt), offset, date);
    return format(date, fmt);
}

std::string Chrono::format(zone_t zone, std::string_view fmt, storage_t storage) const {
    if (fmt.empty()) return {};
    if (storage == storage_t::SYSTEM) return format(now(), zone, fmt);
    if (storage != storage_t::OBJECT) return {};
    DateTime date = dt;
    const uint64_t stamp = makeStamp(dt);
    date.zone = zone;
    makeDate(stamp, getTimeZone(zone, stamp), date);
    return format(date, fmt);
}

} // namespace qel
