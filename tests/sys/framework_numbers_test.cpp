/*
 * Checks how Framework turns numbers into text and back: raw bytes as digits in radix 2 to 36,
 * plain decimal notation, Roman numerals, size and bandwidth texts, and time stamps. The tests
 * share one const instance from framework(). Known answers sit in local Case tables run by a loop;
 * the radix tests also send samples through itoa and atoi and compare the bytes, and stamps are
 * held between two readings of the system clock. Errors that Framework logs are read from captured
 * stderr, so a capture has to start before the call and be fetched after it.
 */
#include "sys/framework.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qel::Framework;
using chrono_t = qel::Framework::chrono_t;

// Built on the first call and reused after that, so tests can call const methods only and must not
// count on a fresh object.
const Framework& framework() {
    static const Framework instance;
    return instance;
}

// Compares storage, not value: with == a NaN would differ from itself, and -0.0 would pass for
// 0.0.
template <typename T> bool sameBytes(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

// Takes the first sizeof(T) bytes of the pattern, which on a little-endian machine are the low
// ones, so 0x3F800000 gives the float 1.0. T may be at most eight bytes wide, or the copy would
// read past bits.
template <typename T> T fromBits(uint64_t bits) {
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

// Every radix must give back the very bytes it was handed, for each width
// and for floating bit patterns (negative zero and NaN payloads included).
template <typename T> void expectRoundTrips(const std::vector<T>& values) {
    const Framework& fmk = framework();
    for (const T& value : values) {
        for (int radix = 2; radix <= 36; ++radix) {
            const std::string text = fmk.itoa(value, static_cast<uint8_t>(radix));
            // A failed ASSERT returns from this helper alone; the calling test goes on with its
            // next type.
            ASSERT_FALSE(text.empty());
            const T back = fmk.atoi<T>(text, static_cast<uint8_t>(radix));
            EXPECT_TRUE(sameBytes(back, value)) << "radix " << radix << " text " << text;
        }
    }
}

// Edges of the type plus eight patterns from a generator with a fixed seed, so a failure repeats
// on the next run. For an unsigned T, T(-1) would just be max() again.
template <typename T> std::vector<T> integerSamples() {
    using limits = std::numeric_limits<T>;
    std::vector<T> values = {T(0), T(1), limits::max(), limits::min(), T(limits::max() / 3), T(limits::max() - 1)};
    if constexpr (std::is_signed_v<T>) values.push_back(T(-1));
    std::mt19937_64 random(42);
    for (int i = 0; i < 8; ++i) values.push_back(fromBits<T>(random()));
    return values;
}

TEST(FrameworkRadix, RoundTripsEveryWidthAndRadix) {
    expectRoundTrips(integerSamples<signed char>());
    expectRoundTrips(integerSamples<unsigned char>());
    expectRoundTrips(integerSamples<short>());
    expectRoundTrips(integerSamples<unsigned short>());
    expectRoundTrips(integerSamples<int>());
    expectRoundTrips(integerSamples<unsigned int>());
    expectRoundTrips(integerSamples<long long>());
    expectRoundTrips(integerSamples<unsigned long long>());
    expectRoundTrips(std::vector<float>{0.0f, -0.0f, 1.0f, -3.5e-42f, std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::infinity(), fromBits<float>(0x7FC12345)});
    expectRoundTrips(std::vector<double>{0.0, -0.0, 1.0, 0.1, -5e-324, std::numeric_limits<double>::max(),
                                         -std::numeric_limits<double>::infinity(),
                                         fromBits<double>(0x7FF8000000ABCDEFull)});
}

// itoa prints the stored bytes as one unsigned number: int -1 gives 4294967295 and 1.0 gives its
// IEEE 754 pattern. Radix 2 is padded to eight digits a byte, so 5 in one byte is 00000101, while
// 255u in radix 16 is FF without leading zeros.
TEST(FrameworkRadix, WritesDigitsOfTheStoredBytes) {
    const Framework& fmk = framework();
    EXPECT_EQ(fmk.itoa(static_cast<unsigned char>(5), 2), "00000101");
    EXPECT_EQ(fmk.itoa(static_cast<unsigned short>(1), 2), "0000000000000001");
    EXPECT_EQ(fmk.itoa(255u, 16), "FF");
    EXPECT_EQ(fmk.itoa(0, 10), "0");
    EXPECT_EQ(fmk.itoa(-1, 10), "4294967295");
    EXPECT_EQ(fmk.itoa(static_cast<signed char>(-2), 16), "FE");
    EXPECT_EQ(fmk.itoa(1.0, 16), "3FF0000000000000");
    EXPECT_EQ(fmk.itoa(1.0f, 16), "3F800000");
    EXPECT_EQ(fmk.itoa(UINT64_MAX, 36), "3W5E11264SGSF");
    EXPECT_EQ(fmk.itoa(UINT64_MAX, 3), "11112220022122120101211020120210210211220");
    // A radix outside 2 to 36 and a null buffer both give an empty text.
    EXPECT_EQ(fmk.itoa(7u, 1), "");
    EXPECT_EQ(fmk.itoa(7u, 37), "");
    EXPECT_EQ(fmk.itoa(nullptr, 4, 10), "");

    const unsigned char bytes[3] = {0x01, 0x80, 0xFF};
    // The last byte is written first: FF, 80, 01 become 11111111 10000000 00000001. Three bytes
    // are not taken as a number, so radix 10 logs an error and returns an empty text.
    EXPECT_EQ(fmk.itoa(bytes, 3, 2), "111111111000000000000001");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fmk.itoa(bytes, 3, 10), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Binary data buffer cannot be cast to a number"),
              std::string::npos);
}

// A digit counts at face value even when it is not below the radix: "12a" in radix 10 is 100 + 20
// + 10 = 130. The prefix 0x is skipped in lowercase; in "0XFF" the X counts as 33, which gives 33
// * 256 + 255 = 8703. A sign, an inner space or radix 37 gives 0.
TEST(FrameworkRadix, ReadsDigitsByFaceValueWrappingAtTheWidth) {
    const Framework& fmk = framework();
    struct Case {
        const char* text;
        uint8_t radix;
        uint32_t expected;
    };
    const Case cases[] = {
        {"ff", 16, 255}, {"0xff", 16, 255}, {"0XFF", 16, 8703}, {"0x", 16, 0}, {"12a", 10, 130},      {"1Z", 10, 45},
        {"1 2", 10, 0},  {"-5", 10, 0},     {"", 10, 0},        {"15", 37, 0}, {"4294967296", 10, 0}, {"zz", 36, 1295},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmk.atoi<uint32_t>(c.text, c.radix), c.expected) << c.text << " radix " << int(c.radix);

    EXPECT_EQ(fmk.atoi<unsigned char>("101", 2), 5);
    // 300 - 256 = 44, since the sum is kept modulo the width of the target.
    EXPECT_EQ(fmk.atoi<unsigned char>("300", 10), 44);
    EXPECT_EQ(fmk.atoi<int>("4294967295", 10), -1);
    // The digits spell the bytes of the double, not its numeric value.
    EXPECT_EQ(fmk.atoi<double>("3FF0000000000000", 16), 1.0);
    EXPECT_EQ(fmk.atoi<uint16_t>("ffff", 2, 16), 255); // pointer and length form

    // A character outside the alphabet leaves the caller's buffer alone.
    uint32_t untouched = 0xAAAAAAAA;
    fmk.atoi("12g!", 16, &untouched, sizeof(untouched));
    EXPECT_EQ(untouched, 0xAAAAAAAAu);
}

// What counts is the place of a digit. In 123456789012345678901 the leading 1 stands at 10^20,
// above 2^64, and is dropped; the rest, 23456789012345678901, wraps once to 5010044938636127285.
// 9007199254740993 is 2^53 + 1, which a sum kept in a double could not hold.
TEST(FrameworkRadix, PlaceValuesAreExactIntegers) {
    const Framework& fmk = framework();
    struct Case {
        const char* text;
        uint8_t radix;
        uint64_t expected;
    };
    const Case cases[] = {
        // Place values above 2^53 lose nothing.
        {"11112220022122120101211020120210210211220", 3, UINT64_MAX},
        {"18446744073709551615", 10, UINT64_MAX},
        {"9007199254740993", 10, 9007199254740993ull},
        {"3W5E11264SGSF", 36, UINT64_MAX},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, UINT64_MAX},
        // Sums wrap at 64 bits; digits worth 2^64 or more count nothing.
        {"18446744073709551616", 10, 0},
        {"123456789012345678901", 10, 5010044938636127285ull},
        {"10000000000000000000000", 10, 0},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(fmk.atoi<uint64_t>(c.text, c.radix), c.expected) << c.text;
}

TEST(FrameworkRadix, OddWidthBuffersReadBitsFromTheEnd) {
    const Framework& fmk = framework();
    // 17 characters fill three bytes, the third from the first character alone.
    std::array<unsigned char, 3> three{};
    // Read from the end in groups of eight: 11111110 gives 0xFE, 00000001 gives 0x01, and the
    // single character left over gives the third byte.
    fmk.atoi("10000000111111110", 2, three.data(), three.size());
    EXPECT_EQ(three, (std::array<unsigned char, 3>{0xFE, 0x01, 0x01}));

    // Bytes past the last one filled stay as they were; only "1" sets a bit.
    std::array<unsigned char, 3> partial = {0xEE, 0xEE, 0xEE};
    // From the end, 1 sets bit 0, a leaves bit 1 clear, 1 sets bit 2 and x leaves bit 3 clear,
    // which makes 0x05.
    fmk.atoi("x1a1", 2, partial.data(), partial.size());
    EXPECT_EQ(partial, (std::array<unsigned char, 3>{0x05, 0xEE, 0xEE}));

    // Characters beyond the buffer's bits, those nearest the start, are ignored.
    std::array<unsigned char, 3> full{};
    fmk.atoi("1111"
             "000000000000000000000001",
             2, full.data(), full.size());
    EXPECT_EQ(full, (std::array<unsigned char, 3>{0x01, 0x00, 0x00}));

    // Radix 10 into three bytes logs an error and also clears the buffer, unlike a character
    // outside the alphabet, which leaves the buffer as it was.
    std::array<unsigned char, 3> other = {1, 2, 3};
    testing::internal::CaptureStderr();
    fmk.atoi("10000000111111110", 10, other.data(), other.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Only binary number can be converted to binary buffer"),
              std::string::npos);
    EXPECT_EQ(other, (std::array<unsigned char, 3>{0, 0, 0}));
}

// size counts the bytes up to the highest one that is not zero: 256u is stored as 00 01 00 00 and
// needs 2, zero needs 0. The order of bytes assumes a little-endian machine.
TEST(FrameworkRadix, SignificantBytesAndOrder) {
    const Framework& fmk = framework();
    EXPECT_EQ(fmk.size(256u), 2u);
    EXPECT_EQ(fmk.size(0u), 0u);
    EXPECT_EQ(fmk.size(-1), 4u);
    const unsigned char one[4] = {1, 0, 0, 0};
    EXPECT_EQ(fmk.size(one, 4), 1u);
    EXPECT_EQ(fmk.size(nullptr, 4), 0u);

    // The last byte weighs most, so {0, 1} is 256 and {255, 0} is 255. A comparison from the first
    // byte on would reverse the answer.
    const unsigned char high[2] = {0, 1};
    const unsigned char low[2] = {255, 0};
    EXPECT_TRUE(fmk.isGreater(high, low, 2));
    EXPECT_FALSE(fmk.isGreater(low, high, 2));
    EXPECT_FALSE(fmk.isGreater(high, high, 2));
    EXPECT_FALSE(fmk.isGreater(high, low, 0));
    EXPECT_FALSE(fmk.isGreater(nullptr, low, 2));
    EXPECT_TRUE(fmk.isGreater(-1, 1)); // bit patterns, not signed order
}

// A fraction gets the fewest digits that still read back as the same double, written without an
// exponent. The literal 9007199254740993.0 is already 9007199254740992 once stored. 1e21 is exact
// as a double but 1e23 is not, so the digits of its nearest double appear. Negative zero,
// infinities and NaN print "0".
TEST(FrameworkNotation, ShortestPlainDecimalThatReadsBack) {
    const Framework& fmk = framework();
    struct Case {
        double x;
        std::string expected;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1e21, "1" + std::string(21, '0')},
        {-0.0, "0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {1e-7, "0.0000001"},
        {123456789.125, "123456789.125"},
        {9007199254740993.0, "9007199254740992"},
        // Beyond the kept digits the integer is printed exactly.
        {1e23, "99999999999999991611392"},
        {18446744073709551616.0, "18446744073709551616"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::infinity(), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmk.noexp(c.x), c.expected);
        EXPECT_EQ(fmk.noexp(c.x, true), c.expected);
    }

    std::mt19937_64 random(7);
    // Random bit patterns spread over the whole exponent range. Infinities and NaN are skipped
    // because they print "0" and could not read back.
    for (int i = 0; i < 2000; ++i) {
        const double x = fromBits<double>(random());
        if (!std::isfinite(x)) continue;
        const std::string text = fmk.noexp(x);
        ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
    // The largest double is about 1.8 * 10^308, hence 309 digits.
    EXPECT_EQ(fmk.noexp(std::numeric_limits<double>::max()).size(), 309u);
}

// The number of decimals applies to values with a fraction: 1.5 becomes 1.500, but 2.0 stays 2. A
// value that rounds to zero loses its sign, so -0.001 gives 0.00.
TEST(FrameworkNotation, FixedDecimalsKeepTrailingZeros) {
    const Framework& fmk = framework();
    EXPECT_EQ(fmk.noexp(123.456, 2), "123.46");
    EXPECT_EQ(fmk.noexp(1.5, 3), "1.500");
    EXPECT_EQ(fmk.noexp(2.0, 3), "2");
    EXPECT_EQ(fmk.noexp(-0.001, 2), "0.00");
    EXPECT_EQ(fmk.noexp(1e20, 2), "100000000000000000000");
    EXPECT_EQ(fmk.noexp(7.75, 0), "8");
    EXPECT_EQ(fmk.noexp(0.0, 3), "0");
}

// rate is the change in percent from the second value to the first: (110 - 100) / 100 * 100 = 10.
// floor goes towards minus infinity, so -2.781 becomes -2.79 and not -2.78.
TEST(FrameworkNotation, RateAndFloor) {
    const Framework& fmk = framework();
    EXPECT_FLOAT_EQ(fmk.rate(110, 100), 10.0f);
    EXPECT_FLOAT_EQ(fmk.rate(90, 100), -10.0f);
    EXPECT_DOUBLE_EQ(fmk.floor(2.789, 2), 2.78);
    EXPECT_DOUBLE_EQ(fmk.floor(-2.781, 2), -2.79);
    EXPECT_DOUBLE_EQ(fmk.floor(7.9, 0), 7.0);
    // A comparison by value takes -0.0 and 0.0 as equal, so the sign bit is asked for.
    EXPECT_TRUE(std::signbit(fmk.floor(-0.0, 2)));
    // Too large to hold decimals, and large enough to overflow the scaled value.
    EXPECT_EQ(fmk.floor(1e300, 200), 1e300);
    // This is 2^52 + 1; from 2^52 on a double has no bits left for a fraction, so the value must
    // come back unchanged.
    EXPECT_EQ(fmk.floor(4503599627370497.0, 1), 4503599627370497.0);
}

// Case does not matter, and the additive forms IIII and DCCCC are accepted. Five equal letters in
// a row, a pair such as IM, or a stray character, even a trailing space, give 0, which can mean
// failure because no numeral has that value.
TEST(FrameworkRoman, ReadsNumeralsWithinLimits) {
    const Framework& fmk = framework();
    struct Case {
        const char* text;
        uint16_t expected;
    };
    const Case cases[] = {
        {"MMMMCMXCIX", 4999}, {"mcmxciv", 1994}, {"IIII", 4}, {"DCCCC", 900}, {"XLIX", 49}, {"MmXxVi", 2026},
        {"MMMMM", 0},         {"IIIII", 0},      {"IXI", 0},  {"VX", 0},      {"IM", 0},    {"CMC", 0},
        {"XIV ", 0},          {"XIVA", 0},       {"", 0},     {"DCCCCC", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmk.rome2arabic(std::string(c.text)), c.expected) << c.text;
        const std::string narrow(c.text);
        // Widening char by char is enough here because the texts are ASCII.
        EXPECT_EQ(fmk.rome2arabic(std::wstring(narrow.begin(), narrow.end())), c.expected) << c.text;
    }
    // Letters that only fold to a numeral outside ASCII are not numerals.
    EXPECT_EQ(fmk.rome2arabic(std::wstring(L"\u0130V")), 0);
    EXPECT_EQ(fmk.rome2arabic(std::string("\xC4\xB0V")), 0);
}

TEST(FrameworkRoman, WritesAndReadsBackEveryNumber) {
    const Framework& fmk = framework();
    EXPECT_EQ(fmk.arabic2rome(1994u), L"MCMXCIV");
    EXPECT_EQ(fmk.arabic2rome(4999u), L"MMMMCMXCIX");
    EXPECT_EQ(fmk.arabic2rome(0u), L"");
    EXPECT_EQ(fmk.arabic2rome(5000u), L"");
    // Runs through the whole valid range; ASSERT stops at the first bad number instead of
    // reporting thousands.
    for (uint32_t n = 1; n <= 4999; ++n) ASSERT_EQ(fmk.rome2arabic(fmk.arabic2rome(n)), n);
}

// Leading blanks and a plus sign are skipped and reading stops at the first character that is no
// digit, so "  +7th" is 7. Numbers outside 1 to 4999 give an empty text.
TEST(FrameworkRoman, ReadsTheLeadingNumberOfAText) {
    const Framework& fmk = framework();
    EXPECT_EQ(fmk.arabic2rome(std::string("12")), "XII");
    EXPECT_EQ(fmk.arabic2rome(std::wstring(L"  +7th")), L"VII");
    EXPECT_EQ(fmk.arabic2rome(std::string("-5")), "");
    EXPECT_EQ(fmk.arabic2rome(std::string("")), "");
    EXPECT_EQ(fmk.arabic2rome(std::string("5000")), "");

    // No leading digit, a lone sign and a number beyond 32-bit int are conversion errors: they are
    // logged and the result is empty.
    for (const char* text : {"x12", "-", "99999999999"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(fmk.arabic2rome(std::string(text)), "") << text;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("stoi"), std::string::npos) << text;
    }
}

// Units step by 1024 and their case does not matter: 1.5 Mb is 1.5 * 1048576 = 1572864. A comma
// may serve as the decimal point, a word before the number is passed over, and "1.2.3 Gb" counts
// as 1.2. A missing number or the unit Pb gives 0.
TEST(FrameworkSizes, ReadsSizeTexts) {
    const Framework& fmk = framework();
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"1.5 Mb", 1572864},
        {"10kb", 10240},
        {"7 bytes", 7},
        {"7B", 7},
        {"size 2 Kb", 2048},
        {"1,5 Kb", 1536},
        {"2 tb", 2199023255552.0},
        {"1.5 MB", 1572864},
        {"3 Pb", 0},
        {"Kb", 0},
        {"", 0},
        {"1.2.3 Gb", 1.2 * 1073741824},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(fmk.bytes(std::string(c.text)), c.expected) << c.text;

    // Texts beyond 1024 bytes are no size texts (matching them would take
    // time growing with the square of their length).
    EXPECT_EQ(fmk.bytes(std::string(1020, ' ') + "2 Kb"), 2048.0);
    // 1021 blanks and four characters make 1025, one past the limit; the text before it has
    // exactly 1024.
    EXPECT_EQ(fmk.bytes(std::string(1021, ' ') + "2 Kb"), 0.0);
    EXPECT_EQ(fmk.sizeBuffer(std::string(200000, '1') + " Pbps"), 0u);

    testing::internal::CaptureStderr();
    // Separators without a digit get as far as the conversion, whose error is logged, and the
    // result is 0.
    EXPECT_EQ(fmk.bytes(std::string(".,Kb")), 0.0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("stod"), std::string::npos);
}

// The unit is the largest one of which the size holds at least 1, with at most two decimals:
// 1234567 / 1048576 = 1.177, printed as 1.18 Mb. Negative sizes and NaN count as nothing.
TEST(FrameworkSizes, PrintsInTheLargestFittingUnit) {
    const Framework& fmk = framework();
    struct Case {
        double size;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {-5, "0 bytes"},
        {std::nan(""), "0 bytes"},
        {1536, "1.5 Kb"},
        {1048576, "1 Mb"},
        {1023, "1023 bytes"},
        {1099511627776.0, "1 Tb"},
        {1234567, "1.18 Mb"},
        {5.0 * 1073741824, "5 Gb"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmk.bytes(c.size), c.expected) << c.size;
}

// The results are not strictly proportional to the rate, so a new row cannot be found by scaling
// another: 16Mbps gives 5000 for each megabit, 1,5Mbps gives 5120. Text without a rate gives 0.
TEST(FrameworkSizes, BandwidthToBufferSize) {
    const Framework& fmk = framework();
    struct Case {
        const char* text;
        uint64_t expected;
    };
    const Case cases[] = {
        {"8kbps", 40},
        {"16kbps", 80},
        {"10kbps", 51},
        {"16Mbps", 80000},
        {"1000bps", 5},
        {"1Gbps", 5120000},
        {"10 KBPS", 0},
        {"1,5Mbps", 7680},
        {"fast", 0},
        // Rates whose buffer would not fit 64 bits give no size.
        {"99999999999999999999999999999999999999Gbps", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(fmk.sizeBuffer(c.text), c.expected) << c.text;
}

// Counts whole units since the clock's epoch. The cast to nanoseconds comes first because the tick
// of system_clock differs between platforms.
uint64_t nowIn(uint64_t nanosecondsPerUnit) {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) /
           nanosecondsPerUnit;
}

// Cuts decimal digits from the right: 1700000000123 with 10 digits is 1700000000. A shorter value
// is returned whole.
uint64_t leadingDigits(uint64_t value, size_t digits) {
    const std::string text = std::to_string(value);
    return text.size() <= digits ? value : std::stoull(text.substr(0, digits));
}

TEST(FrameworkStamps, CountsEveryUnit) {
    const Framework& fmk = framework();
    const uint64_t hour = 3600000000000ull;
    struct Case {
        chrono_t unit;
        uint64_t nanoseconds;
    };
    // A year is taken as 365 days, but a month as 2629746 seconds, a twelfth of 365.2425 days, so
    // twelve months are slightly longer than a year.
    const Case cases[] = {
        {chrono_t::YEAR, 8760 * hour},  {chrono_t::MONTH, 2629746000000000ull},
        {chrono_t::WEEK, 168 * hour},   {chrono_t::DAY, 24 * hour},
        {chrono_t::HOUR, hour},         {chrono_t::MINUTE, 60000000000ull},
        {chrono_t::SECOND, 1000000000}, {chrono_t::MILLISECOND, 1000000},
        {chrono_t::MICROSECOND, 1000},  {chrono_t::NANOSECOND, 1},
    };
    for (const Case& c : cases) {
        // The unit may change while the test runs, so the stamp is held between two readings; a
        // test for equality would fail now and then.
        const uint64_t before = nowIn(c.nanoseconds);
        const uint64_t stamp = fmk.timestamp<uint64_t>(c.unit);
        const uint64_t after = nowIn(c.nanoseconds);
        EXPECT_GE(stamp, before) << int(c.unit);
        EXPECT_LE(stamp, after) << int(c.unit);
    }
    // NONE and a value past the listed units both give 0.
    EXPECT_EQ(fmk.timestamp<uint64_t>(chrono_t::NONE), 0u);
    EXPECT_EQ(fmk.timestamp<uint64_t>(static_cast<chrono_t>(11)), 0u);
}

TEST(FrameworkStamps, NarrowWidthsKeepLeadingDigits) {
    const Framework& fmk = framework();
    const uint64_t millisecond = 1000000;

    uint64_t before = nowIn(millisecond);
    // A count of milliseconds has 13 digits today and does not fit four bytes, so its first ten
    // digits are kept; these equal the count of seconds.
    const uint32_t four = fmk.timestamp<uint32_t>(chrono_t::MILLISECOND);
    uint64_t after = nowIn(millisecond);
    EXPECT_GE(four, leadingDigits(before, 10));
    EXPECT_LE(four, leadingDigits(after, 10));

    before = nowIn(millisecond);
    // One byte keeps three digits: 1700000000123 becomes 170. The casts in the checks wrap the
    // same way should those digits ever exceed 255.
    const uint8_t one = fmk.timestamp<uint8_t>(chrono_t::MILLISECOND);
    after = nowIn(millisecond);
    EXPECT_GE(one, static_cast<uint8_t>(leadingDigits(before, 3)));
    EXPECT_LE(one, static_cast<uint8_t>(leadingDigits(after, 3)));

    // Small counts are stored whole.
    EXPECT_GE(fmk.timestamp<uint32_t>(chrono_t::DAY), 20000u);
    EXPECT_LT(fmk.timestamp<uint16_t>(chrono_t::YEAR), 1000u);

    // Three bytes are no number width, so the binary form writes nothing.
    std::array<unsigned char, 3> odd = {9, 9, 9};
    fmk.timestamp(odd.data(), odd.size(), chrono_t::MILLISECOND, false);
    EXPECT_EQ(odd, (std::array<unsigned char, 3>{9, 9, 9}));
}

TEST(FrameworkStamps, TextModeWritesDecimalDigits) {
    const Framework& fmk = framework();
    const uint64_t before = nowIn(1000000000);
    const std::string text = fmk.timestamp<std::string>(chrono_t::SECOND);
    const uint64_t after = nowIn(1000000000);
    ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(std::stoull(text), before);
    EXPECT_LE(std::stoull(text), after);

    // In text mode the buffer passed is the std::string object itself, and with NONE it must keep
    // its content.
    std::string untouched = "keep";
    fmk.timestamp(&untouched, sizeof(untouched), chrono_t::NONE, true);
    EXPECT_EQ(untouched, "keep");
    EXPECT_GT(fmk.timestamp<double>(chrono_t::SECOND), 1.6e9);
}

} // namespace
