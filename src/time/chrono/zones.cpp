// The zone catalogue, the daylight rule, zone texts, the object's own zone and user zones.
#include "time/chrono.hpp"

#include "time/chrono/tables.hpp"
#include "sys/platform/report.hpp"

#include <exception>

namespace qel {

namespace {

using zone_t = Chrono::zone_t;

uint8_t id(zone_t zone) { return static_cast<uint8_t>(zone); }

// Zones printed and read by the held offset: 0, 50 and the values past the catalogue.
bool heldOffsetZone(uint8_t zone) { return zone == 0 || zone == 50 || zone >= zones::COUNT; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWord(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// User zone names are stored and looked up in this form, so "Home" and "HOME" are one zone. Bytes
// outside A-Z pass through unchanged.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool allDigits(std::string_view text) {
    // Without this test the loop would accept an empty name as a number.
    if (text.empty()) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

// A digit-only name as a signed 64-bit number; a number too large for it reads as 0.
int64_t readNumber(std::string_view text) {
    constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    uint64_t value = 0;
    for (char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit never passes the limit. With
        // 922337203685477580 held, a next digit 7 gives exactly INT64_MAX, while 8 lowers the
        // bound to ...579 and returns 0.
        if (value > (limit - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}

bool inRange(int64_t offset) { return offset >= Chrono::MIN_OFFSET && offset <= Chrono::MAX_OFFSET; }

// An offset part at sign position `s`: h:mm / hh:mm first, then up to four digits.
bool scanOffset(const char* text, uint64_t length, uint64_t s, Chrono::ZoneMatch& match) {
    // The sign itself is not tested here: callers check text[s] first. A sign with no digit after
    // it is no offset, and `match` is left untouched.
    if (s + 1 >= length || !isDigit(text[s + 1])) return false;
    // Reads past the end give '\0', which is neither a digit nor a colon, so the lookahead below
    // needs no bounds checks of its own.
    auto at = [&](uint64_t i) { return i < length ? text[i] : '\0'; };
    // Zero can stand for "no colon" because a colon found below sits at s + 2 or later.
    uint64_t colon = 0;
    if (at(s + 2) == ':' && isDigit(at(s + 3)))
        colon = s + 2;
    else if (isDigit(at(s + 2)) && at(s + 3) == ':' && isDigit(at(s + 4)))
        colon = s + 3;
    uint64_t end = 0;
    if (colon != 0) {
        // One minute digit is already confirmed, so the end starts after it and a second digit is
        // optional: "+5:3" is five hours and three minutes.
        end = colon + 2;
        if (isDigit(at(end))) ++end;
        match.hours = {s + 1, colon};
        match.minutes = {colon + 1, end};
    } else {
        // Stops after four digits: "+05301" matches "+0530" and leaves the last character out. The
        // hours and minutes spans stay empty, which tells offsetValue to split `digits` itself.
        end = s + 1;
        while (end < length && end < s + 5 && isDigit(text[end])) ++end;
    }
    match.offset = {s, end};
    match.sign = {s, s + 1};
    match.digits = {s + 1, end};
    return true;
}

} // namespace

// ---- offset text ----------------------------------------------------------------------------

size_t zones::writeZoneOffset(char* out, int32_t offset, char colon, bool compact) {
    // Returns the number of characters written and adds no terminator. For 19800 with ':' the text
    // is "+5:30" when compact and "+05:30" otherwise; with colon 0 it is "+530" or "+0530".
    // Seconds below a full minute are dropped. The buffer must hold up to ten characters: sign,
    // six hour digits, colon and two minute digits.
    size_t n = 0;
    out[n++] = offset < 0 ? '-' : '+';
    // Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits.
    const int64_t magnitude = offset < 0 ? -static_cast<int64_t>(offset) : offset;
    const int64_t hours = magnitude / 3600;
    const int64_t minutes = (magnitude % 3600) / 60;
    if (hours < 10) {
        if (!compact) out[n++] = '0';
        out[n++] = static_cast<char>('0' + hours);
    } else {
        // Digits come out lowest first and are copied back in reverse. An int32_t offset gives at
        // most 596523 hours, six digits, so the array is large enough.
        char digits[8];
        size_t count = 0;
        for (int64_t rest = hours; rest != 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
        while (count != 0) out[n++] = digits[--count];
    }
    if (compact && minutes == 0) return n;
    if (colon != 0) out[n++] = ':';
    out[n++] = static_cast<char>('0' + minutes / 10);
    out[n++] = static_cast<char>('0' + minutes % 10);
    return n;
}

void appendZoneOffset(std::string& out, int32_t offset, char colon, bool compact) {
    char buffer[zones::ZONE_OFFSET_TEXT];
    out.append(buffer, zones::writeZoneOffset(buffer, offset, colon, compact));
}

// ---- catalogue ------------------------------------------------------------------------------

Chrono::zone_t Chrono::standardZone(zone_t zone) {
    // The zone id indexes zones::switching directly, so switching() has to be asked first.
    return switching(zone) ? static_cast<zone_t>(zones::switching[id(zone)].standard) : zone;
}

int32_t Chrono::getTimeZone(zone_t zone) const {
    const uint8_t z = id(zone);
    // Comes before the table reads because it also catches ids at or past zones::COUNT, which must
    // not index the catalogue.
    if (heldOffsetZone(z)) return dt.offset;
    if (switching(zone)) {
        const zones::SwitchingZone& pair = zones::switching[z];
        // Both zones of the pair must be fixed catalogue zones: the overload calls back into this
        // method for each, and a switching one would recurse again.
        return getTimeZone(static_cast<zone_t>(pair.standard), static_cast<zone_t>(pair.daylight));
    }
    return zones::catalogue[z].offset;
}

int32_t Chrono::getTimeZone(zone_t standard, zone_t daylight) const {
    // The daylight rule is judged on standard local time, so the current moment is shifted by the
    // standard offset first, even while daylight time is in force.
    const int32_t offset = getTimeZone(standard);
    DateTime local;
    makeDate(shiftStamp(now(), offset), local);
    return isDST(local.month, local.day, local.weekday, local.hour) ? getTimeZone(daylight) : offset;
}

int32_t Chrono::getTimeZone(zone_t zone, uint64_t stamp) const {
    // Judges the given moment instead of the current one. The stamp has no effect on a zone that
    // does not switch.
    if (!switching(zone)) return getTimeZone(zone);
    const zones::SwitchingZone& pair = zones::switching[id(zone)];
    const int32_t standard = zones::catalogue[pair.standard].offset;
    return isDST(stamp, standard) ? zones::catalogue[pair.daylight].offset : standard;
}

std::string Chrono::format(zone_t zone) const {
    try {
        return format(zone, now());
    } catch (const std::exception& error) {
        platform::report(error.what());
        return "UTC";
    }
}

std::string Chrono::format(zone_t zone, uint64_t stamp) const {
    const uint8_t z = id(zone);
    // Zone 0 prints the held offset, for example "UTC+5:30", whereas 50 and ids past the catalogue
    // print plain "UTC" on the next line.
    if (z == 0) return format(dt.offset);
    if (heldOffsetZone(z)) return "UTC";
    if (switching(zone)) {
        const zones::SwitchingZone& pair = zones::switching[z];
        const bool daylight = isDST(stamp, zones::catalogue[pair.standard].offset);
        return std::string(daylight ? pair.daylightName : pair.standardName);
    }
    return std::string(zones::catalogue[z].name);
}

std::string Chrono::format(int32_t offset) const {
    std::string out = "UTC";
    // Compact form drops the leading zero and zero minutes: 3600 prints "UTC+1", 19800 prints
    // "UTC+5:30" and 0 stays "UTC".
    if (offset != 0) appendZoneOffset(out, offset, ':', true);
    return out;
}

Chrono::zone_t Chrono::matchTimeZone(const std::string& text) const {
    // No key is longer than five letters; a longer word matches nothing.
    constexpr size_t longestKey = 8;
    try {
        // Built once, on the first call. The map's keys are views, so the characters behind
        // zones::keys must stay alive and unchanged; for a repeated key the first entry wins.
        static const std::unordered_map<std::string_view, zone_t> matches = [] {
            std::unordered_map<std::string_view, zone_t> table;
            table.reserve(zones::KEY_COUNT);
            for (const zones::ZoneKey& key : zones::keys) table.emplace(key.key, static_cast<zone_t>(key.zone));
            return table;
        }();
        // Only the first run of letters, digits and underscores is looked up: "(EST) x" is matched
        // as "est", and whatever follows that word is ignored.
        size_t begin = 0;
        while (begin < text.size() && !isWord(text[begin])) ++begin;
        size_t end = begin;
        while (end < text.size() && isWord(text[end])) ++end;
        // Besides rejecting empty input, this keeps the copy below inside `word`, which has no
        // room for more and is not terminated.
        if (end == begin || end - begin > longestKey) return zone_t::NONE;
        char word[longestKey];
        for (size_t i = begin; i < end; ++i) word[i - begin] = lower(text[i]);
        const auto found = matches.find(std::string_view(word, end - begin));
        return found == matches.end() ? zone_t::NONE : found->second;
    } catch (const std::exception& error) {
        platform::report(error.what());
        return zone_t::NONE;
    }
}

Chrono::zone_t Chrono::matchTimeZone(storage_t storage) const {
    switch (storage) {
    case storage_t::OBJECT:
        return dt.zone;
    case storage_t::SYSTEM:
        return zone_t::UTC;
    default:
        return zone_t::NONE;
    }
}

// ---- daylight saving ------------------------------------------------------------------------

bool Chrono::isDST(uint8_t month, uint8_t day, uint8_t weekday, uint8_t hour) const {
    // The fields must be standard local time. Daylight time runs from 02:00 on the second Sunday
    // of March to 01:00 standard time, which is 02:00 daylight time, on the first Sunday of
    // November.
    if (month >= 4 && month <= 10) return true;
    if (month != 3 && month != 11) return false;
    // Weekday of the 1st (Sunday 0) from the record itself, kept in 0..6.
    const int first = (((weekday % 7) - ((day - 1) % 7)) % 7 + 7) % 7;
    // For Sunday 10 March, weekday 0 and day 10 give (0 - 2 + 7) % 7 = 5, so the 1st is a Friday
    // and the first Sunday is 1 + 2 = 3, the second 10. The outer % 7 keeps a month that starts on
    // a Sunday at day 1 rather than 8.
    const int firstSunday = 1 + (7 - first) % 7;
    if (month == 3) {
        const int secondSunday = firstSunday + 7;
        if (day != secondSunday) return day > secondSunday;
        return hour >= 2 && hour <= 23;
    }
    if (day != firstSunday) return day < firstSunday;
    // Only the hour before 01:00 standard time still belongs to daylight time on the closing
    // Sunday.
    return hour == 0;
}

bool Chrono::isDST(uint64_t stamp, int32_t offset) const {
    DateTime local;
    // `offset` has to be the zone's standard offset; passing the daylight one would move both
    // changeovers by the difference.
    makeDate(shiftStamp(stamp, offset), local);
    return isDST(local.month, local.day, local.weekday, local.hour);
}

bool Chrono::dst(uint64_t stamp) const {
    DateTime date;
    makeDate(stamp, date);
    return date.dst;
}

bool Chrono::dst(storage_t storage) const {
    switch (storage) {
    case storage_t::OBJECT:
        return dt.dst;
    case storage_t::SYSTEM:
        return dst(now());
    default:
        return dst(uint64_t{0});
    }
}

void Chrono::resolveZone(DateTime& date) const {
    date.h12 = date.hour > 11;
    if (!switching(date.zone)) {
        date.dst = isDST(date.month, date.day, date.weekday, date.hour);
        return;
    }
    // Read the wall-clock time in standard time and take the offset in force then.
    const int32_t standard = zones::catalogue[zones::switching[id(date.zone)].standard].offset;
    // Only the copy gets the standard offset, so the caller's clock fields stay as they were. On
    // the first Sunday of November 00:30 resolves to daylight time, while 01:30, which occurs
    // twice that night, resolves to standard time.
    DateTime copy = date;
    copy.offset = standard;
    date.offset = getTimeZone(date.zone, makeStamp(copy));
    date.dst = date.offset != standard;
}

// ---- zone texts -----------------------------------------------------------------------------

Chrono::ZoneMatch parseZoneFull(const char* text, uint64_t length, bool lettersOnly) {
    // Scans from the left and stops at the first name, with an offset attached to it, or at the
    // first offset standing alone. The spans are positions in `text`, so they are meaningful only
    // alongside that same text.
    Chrono::ZoneMatch match;
    if (text == nullptr) return match;
    auto nameChar = [lettersOnly](char c) { return lettersOnly ? isLetter(c) : isWord(c); };
    auto sign = [](char c) { return c == '+' || c == '-'; };
    for (uint64_t p = 0; p < length; ++p) {
        // With lettersOnly false, digits and underscores form names too, so "5" is a name while
        // "+5" is an offset.
        if (nameChar(text[p])) {
            uint64_t end = p;
            while (end < length && nameChar(text[end])) ++end;
            match.name = {p, end};
            uint64_t whole = end;
            // The offset must touch the name: "UTC+3" is matched whole, but "UTC +3" stops after
            // "UTC". A sign without a digit behind it leaves the match at the name alone.
            if (end + 1 < length && sign(text[end]) && scanOffset(text, length, end, match)) whole = match.offset.end;
            match.whole = {p, whole};
            match.found = true;
            return match;
        }
        if (sign(text[p]) && p + 1 < length && scanOffset(text, length, p, match)) {
            match.whole = match.offset;
            match.found = true;
            return match;
        }
    }
    return match;
}

int64_t Chrono::offsetValue(const char* text, const ZoneMatch& match) {
    // Gives signed seconds, or 0 when the match has no offset, so callers must test match.offset
    // to tell that from a written "+0".
    if (match.offset.empty()) return 0;
    auto number = [text](Span span) {
        int64_t value = 0;
        for (uint64_t i = span.begin; i < span.end; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    int64_t value = 0;
    if (!match.hours.empty()) {
        value = number(match.hours) * 3600 + number(match.minutes) * 60;
    } else {
        const uint64_t count = match.digits.size();
        // One or two digits are hours; with more, the last two are minutes. "+530" splits into 5
        // and 30, giving 18000 + 1800 = 19800.
        if (count <= 2) {
            value = number(match.digits) * 3600;
        } else {
            const uint64_t split = match.digits.end - 2;
            value = number({match.digits.begin, split}) * 3600 + number({split, match.digits.end}) * 60;
        }
    }
    // The sign covers hours and minutes together: "-0330" is -(10800 + 1800) = -12600.
    return text[match.sign.begin] == '-' ? -value : value;
}

int32_t Chrono::getTimeZone(const std::string& text) const {
    // Taken before the try block because it is also the answer when the text is empty, unreadable
    // or raises an exception.
    const int32_t held = dt.offset;
    try {
        if (text.empty()) return held;
        const ZoneMatch match = parseZoneFull(text.data(), text.size(), false);
        if (!match.found) return held;
        const std::string name = folded(std::string_view(text).substr(match.name.begin, match.name.size()));
        const bool hasOffset = !match.offset.empty();
        const int64_t value = offsetValue(text.data(), match);
        // An offset outside MIN_OFFSET..MAX_OFFSET is ignored rather than clamped, and the name
        // alone decides.
        const bool usable = hasOffset && inRange(value);

        // User zones come before numbers and the catalogue, so one named like a catalogue key
        // takes its place here. An attached offset is added to the zone's own; the sum is not
        // clamped in this method.
        if (!userZones.empty()) {
            const auto user = userZones.find(name);
            if (user != userZones.end()) return usable ? static_cast<int32_t>(user->second + value) : user->second;
        }
        if (name.empty()) return usable ? static_cast<int32_t>(value) : held;
        if (allDigits(name)) {
            const int64_t hours = readNumber(name);
            // "5" gives 18000. An attached offset counts only when the number is no valid hour:
            // "20+3" gives 10800.
            if (hours >= -12 && hours <= 14) return static_cast<int32_t>(hours * 3600);
            return usable ? static_cast<int32_t>(value) : held;
        }
        const zone_t zone = matchTimeZone(name);
        if (zone != zone_t::NONE) {
            // For a switching zone this is the offset in force now, not at the object's date.
            const int32_t base = getTimeZone(zone);
            return usable ? static_cast<int32_t>(base + value) : base;
        }
        // An unknown name still yields its attached offset, though validateTimeZone rejects such a
        // text.
        return usable ? static_cast<int32_t>(value) : held;
    } catch (const std::exception& error) {
        platform::report(error.what());
        return held;
    }
}

bool Chrono::validateTimeZone(const std::string& text) const {
    try {
        if (text.empty()) return false;
        const ZoneMatch match = parseZoneFull(text.data(), text.size(), false);
        if (!match.found) return false;
        const bool hasOffset = !match.offset.empty();
        // Stricter than getTimeZone, which would drop the offset and go on with the name.
        if (hasOffset && !inRange(offsetValue(text.data(), match))) return false;
        if (match.name.empty()) return true;
        const std::string name = folded(std::string_view(text).substr(match.name.begin, match.name.size()));
        if (userZones.count(name) != 0) return true;
        // A bare number names a zone only as whole hours -12..14, as getTimeZone reads it.
        if (allDigits(name)) {
            const int64_t hours = readNumber(name);
            return (hours >= -12 && hours <= 14) || hasOffset;
        }
        return matchTimeZone(name) != zone_t::NONE;
    } catch (...) {
        return false;
    }
}

// ---- the object's own zone ------------------------------------------------------------------

void Chrono::setTimeZone(int32_t offset) {
    std::lock_guard<std::recursive_mutex> lock(dateMutex);
    // Taken before zone and offset change, since it depends on both. Rebuilding the fields from it
    // keeps the moment and moves only the clock: 12:00 at offset 0 becomes 13:00 at 3600.
    const uint64_t stamp = makeStamp(dt);
    zoneOffset = clampOffset(offset);
    zoneId = offset == 0 ? zone_t::UTC : zone_t::NONE;
    dt.zone = zoneId;
    dt.offset = zoneOffset;
    makeDate(shiftStamp(stamp, dt.offset), dt);
}

void Chrono::setTimeZone(zone_t zone) {
    std::lock_guard<std::recursive_mutex> lock(dateMutex);
    const uint64_t stamp = makeStamp(dt);
    dt.zone = zoneId = zone;
    // Uses the object's own moment, so a summer date gets daylight time even when set in winter.
    // For a held-offset zone this returns dt.offset, which must therefore not have changed yet.
    zoneOffset = getTimeZone(zone, stamp);
    dt.offset = clampOffset(zoneOffset);
    makeDate(shiftStamp(stamp, dt.offset), dt);
}

void Chrono::setTimeZone(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(dateMutex);
    const uint64_t stamp = makeStamp(dt);
    const zone_t zone = matchTimeZone(text);
    dt.zone = zoneId = zone;
    // A switching zone is resolved at the object's date. Other texts, user zones and bare offsets
    // among them, go through the text lookup, often with NONE as the zone.
    zoneOffset = switching(zone) ? getTimeZone(zone, stamp) : getTimeZone(text);
    dt.offset = clampOffset(zoneOffset);
    makeDate(shiftStamp(stamp, dt.offset), dt);
}

// ---- user zones -----------------------------------------------------------------------------

void Chrono::addTimeZone(const std::string& name, int32_t offset) {
    std::lock_guard<std::recursive_mutex> lock(zonesMutex);
    try {
        // Adding a name again, in whatever case, replaces its offset.
        userZones.insert_or_assign(folded(name), clampOffset(offset));
    } catch (const std::exception& error) {
        platform::report(error.what());
    }
}

void Chrono::setTimeZones(const std::unordered_map<std::string, int32_t>& zones) {
    std::lock_guard<std::recursive_mutex> lock(zonesMutex);
    // Merges into the zones already held. addTimeZone takes zonesMutex again, which works only
    // because the mutex is recursive.
    for (const auto& [name, offset] : zones) addTimeZone(name, offset);
}

void Chrono::clearTimeZones() {
    std::lock_guard<std::recursive_mutex> lock(zonesMutex);
    userZones.clear();
}

} // namespace qel
