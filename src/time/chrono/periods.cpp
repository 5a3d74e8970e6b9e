// Calendar periods: where a year, month, week, day, hour, minute or second begins and ends,
// counts of units within them, moments moved by a count of units, and fixed-unit counts.
#include "time/chrono.hpp"
#include "time/chrono/hold.hpp"

namespace qel {

namespace {

using T = Chrono::type_t;
// Stands for a result too large for 64 bits; the saturating helpers return it in place of a
// wrapped value.
constexpr uint64_t SATURATED = ~uint64_t{0};
// One twelfth of a mean Gregorian year: 365.2425 days of 86400000 ms divided by 12.
constexpr uint64_t MONTH_FIXED_MS = 2629746000ULL;
// Months are numbered year * 12 + (month - 1), so this is 119999 and January 1970 is 23640.
constexpr uint64_t LAST_MONTH_INDEX = 9999ULL * 12 + 11; // December 9999
constexpr uint64_t FIRST_MONTH_INDEX = 1970ULL * 12;     // January 1970

uint64_t cap(uint64_t stamp) { return stamp > Chrono::MAX_STAMP ? Chrono::MAX_STAMP : stamp; }

// Length in milliseconds of the fixed units WEEK .. MILLISECOND; 0 for the others.
uint64_t fixedLength(T type) {
    switch (type) {
    case T::WEEK:
        return Chrono::WEEK_MS;
    case T::DAY:
        return Chrono::DAY_MS;
    case T::HOUR:
        return Chrono::HOUR_MS;
    case T::MINUTE:
        return Chrono::MINUTE_MS;
    case T::SECOND:
        return Chrono::SECOND_MS;
    case T::MILLISECOND:
        return 1;
    default:
        return 0;
    }
}

// The length `timestamp` counts in: a 365-day year and a mean month.
uint64_t countLength(T type) {
    if (type == T::YEAR) return Chrono::YEAR_MS;
    if (type == T::MONTH) return MONTH_FIXED_MS;
    return fixedLength(type);
}

uint64_t saturatedMul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? SATURATED : product;
}

// The room left is compared before adding, because SATURATED - b cannot wrap while a + b can.
uint64_t saturatedAdd(uint64_t a, uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }

// Microsecond and nanosecond counts are millisecond counts scaled.
uint64_t subMilliFactor(T type) { return type == T::MICROSECOND ? 1000 : (type == T::NANOSECOND ? 1000000 : 1); }

} // namespace

uint64_t Chrono::begin(uint64_t stamp, type_t type) const {
    const uint64_t s = cap(stamp);
    switch (type) {
    case T::YEAR: {
        uint64_t start = 0;
        year(s, start);
        return start;
    }
    case T::MONTH: {
        DateTime date;
        makeDate(s, date);
        // Drops the time of day, then the whole days since the first. On the 15th at 10:00 that
        // removes ten hours and then 14 days.
        return s - s % DAY_MS - static_cast<uint64_t>(date.day - 1) * DAY_MS;
    }
    case T::WEEK: {
        const uint64_t d = s / DAY_MS;
        // Day 0, 1 January 1970, was a Thursday, and (0 + 4) % 7 gives 4 for it.
        const uint64_t w = (d + 4) % 7; // 0 Sunday
        const uint64_t back = w == 0 ? 6 : w - 1;
        // Weeks start on Monday. Day 0 would step back three days into 1969, so the start is held
        // at 0; day 4, Monday 5 January, has nothing to step back.
        return d < back ? 0 : (d - back) * DAY_MS;
    }
    case T::DAY:
    case T::HOUR:
    case T::MINUTE:
    case T::SECOND: {
        const uint64_t length = fixedLength(type);
        return s - s % length;
    }
    default:
        return 0;
    }
}

uint64_t Chrono::end(uint64_t stamp, type_t type) const {
    const uint64_t s = cap(stamp);
    switch (type) {
    case T::YEAR: {
        uint64_t start = 0;
        const uint16_t y = year(s, start);
        // An end is exclusive: it is the first moment of the next period. The cap matters in the
        // last years of the range, where that moment may lie beyond MAX_STAMP.
        return cap(start + (leap(y) ? LEAP_YEAR_MS : YEAR_MS));
    }
    case T::MONTH: {
        DateTime date;
        makeDate(s, date);
        const uint64_t first = s - s % DAY_MS - static_cast<uint64_t>(date.day - 1) * DAY_MS;
        // A month's length is the difference of two neighbouring table entries. December would
        // need an entry past the twelfth month, so its 31 is given directly, and a leap February
        // adds its extra day here.
        const unsigned length =
            (date.month == 12 ? 31u : daysBeforeMonths[date.month] - daysBeforeMonths[date.month - 1]) +
            (date.month == 2 && date.leap ? 1u : 0u);
        return cap(first + length * DAY_MS);
    }
    case T::WEEK: {
        const uint64_t d = s / DAY_MS;
        const uint64_t w = (d + 4) % 7;
        // Days to the next Monday: 1 from a Sunday, 7 from a Monday. Sunday 4 January 1970 is day
        // 3 with w 0, which gives day 4.
        return cap((d + (w == 0 ? 1 : 8 - w)) * DAY_MS);
    }
    case T::DAY:
    case T::HOUR:
    case T::MINUTE:
    case T::SECOND: {
        const uint64_t length = fixedLength(type);
        // A stamp exactly on a boundary opens a new unit, so its end is one full length later and
        // not the stamp itself.
        return cap(s - s % length + length);
    }
    default:
        return 0;
    }
}

uint64_t Chrono::actual(uint64_t stamp, type_t unit, type_t period, actual_t mode) const {
    const auto u = static_cast<uint8_t>(unit);
    const auto p = static_cast<uint8_t>(period);
    if (p < static_cast<uint8_t>(T::YEAR) || p > static_cast<uint8_t>(T::SECOND)) return 0;
    // The range tests rely on type_t numbering its units from coarse to fine. A unit must be finer
    // than its period, so weeks within a day give 0.
    if (u <= p || u > static_cast<uint8_t>(T::NANOSECOND)) return 0;
    if (mode != actual_t::ELAPSED && mode != actual_t::REMAINING) return 0;
    const uint64_t s = cap(stamp);

    if (unit == T::MONTH) { // only within a year
        DateTime date;
        makeDate(s, date);
        if (mode == actual_t::ELAPSED) return date.month - 1u;
        // At the very first millisecond of a month the whole month still lies ahead and is
        // counted. 1 March 00:00 leaves 12 - 3 + 1 = 10 months, one millisecond later it leaves 9.
        const bool first = s == begin(s, T::MONTH);
        return 12u - date.month + (first ? 1u : 0u);
    }
    // Microseconds and nanoseconds are counted as milliseconds and scaled at the return, since the
    // stamp holds nothing finer.
    const uint64_t length = fixedLength(unit == T::MICROSECOND || unit == T::NANOSECOND ? T::MILLISECOND : unit);
    uint64_t count = 0;
    if (mode == actual_t::ELAPSED) {
        // Division drops the unit in progress: 36 hours into a month is 1 elapsed day.
        count = (s - begin(s, period)) / length;
    } else {
        const uint64_t e = end(s, period);
        // A capped end can equal the stamp; the test turns that into 0 and keeps the unsigned
        // subtraction from wrapping.
        count = s < e ? (e - s) / length : 0;
    }
    return count * subMilliFactor(unit);
}

uint64_t Chrono::offset(uint64_t stamp, uint64_t count, type_t type, offset_t mode) const {
    if (mode != offset_t::PLUS && mode != offset_t::MINUS) return 0;
    const bool plus = mode == offset_t::PLUS;
    const uint64_t s = cap(stamp);
    switch (type) {
    case T::YEAR:
    case T::MONTH: {
        DateTime date;
        makeDate(s, date);
        if (type == T::YEAR) {
            if (plus) {
                // The count is compared with the years left rather than added first, so a huge
                // count cannot overflow and the narrowing cast stays in range.
                if (count > 9999u - date.year) return MAX_STAMP;
                date.year = static_cast<uint16_t>(date.year + count);
            } else {
                if (date.year - 1970u < count) return 0;
                date.year = static_cast<uint16_t>(date.year - count);
            }
        } else {
            // Months become one running number so that moves cross years without special cases.
            // January 2024 is 24288; one month back is 24287, which splits into year 2023 and
            // remainder 11, December.
            const uint64_t n = date.year * 12ULL + (date.month - 1u);
            uint64_t moved = 0;
            if (plus) {
                if (count > LAST_MONTH_INDEX - n) return MAX_STAMP;
                moved = n + count;
            } else {
                if (count > n || n - count < FIRST_MONTH_INDEX) return 0;
                moved = n - count;
            }
            date.year = static_cast<uint16_t>(moved / 12);
            date.month = static_cast<uint8_t>(moved % 12 + 1);
        }
        // The year may have changed, so its leap flag is renewed before clampDay and makeDate use
        // the record. The offset is 0 because the fields were split from the stamp without one.
        date.leap = leap(date.year);
        date.offset = 0;
        clampDay(date);
        return makeDate(date);
    }
    case T::WEEK:
    case T::DAY:
    case T::HOUR:
    case T::MINUTE:
    case T::SECOND:
    case T::MILLISECOND: {
        const uint64_t length = fixedLength(type);
        // Dividing the room left by the length avoids a product that could overflow; past the
        // limit the result is MAX_STAMP, and a move back before 1970 gives 0.
        if (plus) return count > (MAX_STAMP - s) / length ? MAX_STAMP : s + count * length;
        return s / length < count ? 0 : s - count * length;
    }
    case T::MICROSECOND:
    case T::NANOSECOND: {
        // The stamp comes in as milliseconds but the result is in the finer unit: 5 ms plus 7
        // microseconds returns 5007.
        const uint64_t scaled = saturatedMul(s, subMilliFactor(type));
        if (plus) return saturatedAdd(scaled, count);
        return count > scaled ? 0 : scaled - count;
    }
    default:
        return 0;
    }
}

uint64_t Chrono::localBase(storage_t storage) const {
    // The held moment is moved onto its own local clock, so that periods are cut at local
    // midnights. Results that are moments must be shifted back by the caller.
    if (storage == storage_t::OBJECT) return shiftStamp(makeStamp(dt), clampOffset(dt.offset));
    if (storage == storage_t::SYSTEM) return cap(now());
    return 0;
}

uint64_t Chrono::begin(type_t type, storage_t storage) const {
    const int32_t o = storage == storage_t::OBJECT ? clampOffset(dt.offset) : 0;
    // With an offset of +01:00, 23:30 UTC is 00:30 of the next local day. Its day begins at local
    // midnight, and shifting back by the offset gives 23:00 UTC.
    return shiftStamp(begin(localBase(storage), type), -o);
}

uint64_t Chrono::end(type_t type, storage_t storage) const {
    const int32_t o = storage == storage_t::OBJECT ? clampOffset(dt.offset) : 0;
    return shiftStamp(end(localBase(storage), type), -o);
}

uint64_t Chrono::actual(type_t unit, type_t period, actual_t mode, storage_t storage) const {
    // A count is a difference on one clock, so nothing has to be shifted back.
    return actual(localBase(storage), unit, period, mode);
}

uint64_t Chrono::offset(uint64_t count, type_t type, offset_t mode, storage_t storage) const {
    if (storage != storage_t::OBJECT) return offset(localBase(storage), count, type, mode);
    // Calendar lengths depend on the local date; fixed lengths do not.
    if (type != T::YEAR && type != T::MONTH) return offset(makeStamp(dt), count, type, mode);
    const int32_t o = clampOffset(dt.offset);
    return shiftStamp(offset(localBase(storage), count, type, mode), -o);
}

void Chrono::timestamp(uint64_t value, type_t type) {
    const auto lock = hold::locked(dateMutex);
    if (!lock.owns_lock()) return;
    const int32_t o = clampOffset(dt.offset);
    dt.nanoseconds = 0;
    dt.microseconds = 0;
    uint64_t m = 0;
    switch (type) {
    case T::MILLISECOND:
        m = cap(value);
        break;
    case T::MICROSECOND:
        m = cap(value / 1000);
        // The nanosecond field holds everything below one millisecond, microseconds included. A
        // value of 1234567 gives m 1234, 567000 nanoseconds and 567 microseconds.
        dt.nanoseconds = (value % 1000) * 1000;
        dt.microseconds = value % 1000;
        break;
    case T::NANOSECOND:
        m = cap(value / 1000000);
        dt.nanoseconds = value % 1000000;
        dt.microseconds = dt.nanoseconds / 1000;
        break;
    default: {
        const uint64_t length = countLength(type);
        // A type without a length leaves m at 0, so the date becomes the start of 1970.
        if (length != 0) m = value > MAX_STAMP / length ? MAX_STAMP : value * length;
        break;
    }
    }
    dt.offset = o;
    // The new moment is shown at the offset the date already had, which is why that offset was
    // taken before the fields were changed.
    makeDate(shiftStamp(m, o), dt);
}

uint64_t Chrono::timestamp(type_t type, storage_t storage) const {
    // The moment in milliseconds with what it holds below one, from the held date or the clock.
    uint64_t s = 0;
    uint64_t microseconds = 0;
    uint64_t nanoseconds = 0; // below one millisecond
    if (storage == storage_t::OBJECT) {
        s = makeStamp(dt);
        microseconds = dt.microseconds;
        nanoseconds = dt.nanoseconds;
    } else if (storage == storage_t::SYSTEM) {
        // One clock reading supplies all three parts, so they belong to the same instant.
        const uint64_t ns = hold::nowNanoseconds();
        s = ns / 1000000;
        microseconds = ns / 1000 % 1000;
        nanoseconds = ns % 1000000;
    } else {
        return 0;
    }
    if (type == T::MICROSECOND) return saturatedAdd(saturatedMul(s, 1000), microseconds);
    if (type == T::NANOSECOND) return saturatedAdd(saturatedMul(s, 1000000), nanoseconds);
    const uint64_t length = countLength(type);
    return length == 0 ? 0 : s / length;
}

} // namespace qel
