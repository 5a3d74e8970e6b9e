/*
 * Holds the address itself: its kind, up to sixteen bytes and their count, with conversions
 * between those bytes and integers. The integer setters, type() and address assignment take the
 * mutex, then write through resize(), store() or group(), which do not lock and expect the caller
 * to. The getters look at the count alone and answer zero when it does not fit. Small number and
 * text helpers for the formatting code follow at the end.
 */
#include "net/net.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <exception>

namespace qel {

namespace {

// The classifier: one anchored alternation whose first matching group names the kind.
const char* const classifierPattern =
    R"re(^(?:([a-f\d]{2}(?:\:[a-f\d]{2}){5})|(?:(\d{1,3}(?:\.\d{1,3}){3})(?:\:\d+){0,1})|(?:\[?(\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:\:\:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){1,7})?)|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))(?:\](?:\:\d+){0,1})?)|((?:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\/(?:\d{1,3}(?:\.\d{1,3}){3}|\d+))|(?:((?:\*\.)?[\w\-\.\*]+\.(?:xn\-{2})?[a-z1]+)(?:\:\d+){0,1})|(https?\:\/\/[^\r\n\t\s]+(?:\/(?:[^\r\n\t\s]+)?)?)|(\.{0,2}\/\w+(?:\/[\w\.\-]+)*))$)re";

} // namespace

// A pattern that fails to build is logged, and construction still completes.
Net::Net(const Log* log) : log(log) {
    try {
        expression = engine.build(classifierPattern, {RegExp::option_t::UTF, RegExp::option_t::ICASE});
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

// Shares an expression that is already built, sparing another compilation of the long pattern.
Net::Net(const std::shared_ptr<RegExp::Expression>& expression, const Log* log) : expression(expression), log(log) {}

// Written out because a mutex cannot be copied; the new value gets its own. Unlike assignment,
// this copies kind, bytes and count as they are, even when they do not fit together.
Net::Net(const Net& other)
    : kind(other.kind), expression(other.expression), bytes(other.bytes), count(other.count), log(other.log) {}

Net::~Net() = default;

void Net::critical(const char* text) const {
    // The text goes in as an argument, so a percent sign in an exception message is not read as a
    // format.
    if (log) log->print("%s", Log::flag_t::CRITICAL, text);
}

// 0 means the kind is no address, which the comparisons and assignment use as their test.
uint8_t Net::sizeOf(type_t value) noexcept {
    switch (value) {
    case type_t::IPV4:
        return 4;
    case type_t::IPV6:
        return 16;
    case type_t::MAC:
        return 6;
    default:
        return 0;
    }
}

// Group 0 is the leftmost in the text and is stored low byte first: bytes b8 0d read as 0x0db8.
// The index must be 0 to 7, as nothing checks it.
uint16_t Net::group(size_t index) const noexcept {
    return static_cast<uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

void Net::group(size_t index, uint16_t value) noexcept {
    bytes[2 * index] = static_cast<uint8_t>(value & 0xFF);
    bytes[2 * index + 1] = static_cast<uint8_t>(value >> 8);
}

// Bytes past the count stay zero, so whole-array comparisons see only the address.
void Net::resize(uint8_t length) noexcept {
    // Starting at the smaller length covers both directions: shrinking from 16 to 4 clears bytes 4
    // to 15, and growing from 4 to 16 clears the same range. Bytes below that are kept for the
    // caller to overwrite.
    std::fill(bytes.begin() + std::min(count, length), bytes.end(), uint8_t{0});
    count = length;
}

// `data` must hold `length` bytes and must not be this value's own array, since std::copy does not
// allow a destination inside its source range.
void Net::store(type_t value, const uint8_t* data, uint8_t length) noexcept {
    kind = value;
    std::copy(data, data + length, bytes.begin());
    std::fill(bytes.begin() + length, bytes.end(), uint8_t{0});
    count = length;
}

// Changes the label alone. An IPv6 value relabelled IPV4 keeps its count of 16, and get() then
// answers "".
void Net::type(type_t value) {
    std::lock_guard<std::mutex> guard(lock);
    kind = value;
}

Net& Net::operator=(type_t value) {
    type(value);
    return *this;
}

void Net::clear() noexcept {
    kind = type_t::NONE;
    bytes.fill(0);
    count = 0;
}

uint32_t Net::v4(endian_t order) const noexcept {
    if (count != 4) return 0;
    // Widened to 32 bits unsigned first, so that shifting an octet of 128 or more by 24 does not
    // run into the sign bit of an int.
    const uint32_t a = bytes[0], b = bytes[1], c = bytes[2], d = bytes[3];
    switch (order) {
    case endian_t::BIG:
        return a << 24 | b << 16 | c << 8 | d;
    case endian_t::LITTLE:
        return a | b << 8 | c << 16 | d << 24;
    }
    return 0;
}

// Fills the low 48 bits: 01:02:03:04:05:06 is 0x010203040506 in BIG and 0x060504030201 in LITTLE.
uint64_t Net::mac(endian_t order) const noexcept {
    if (count != 6) return 0;
    uint64_t number = 0;
    switch (order) {
    case endian_t::BIG:
        for (size_t i = 0; i < 6; ++i) number = number << 8 | bytes[i];
        return number;
    case endian_t::LITTLE:
        for (size_t i = 6; i-- > 0;) number = number << 8 | bytes[i];
        return number;
    }
    return 0;
}

// The two orders place the halves differently. BIG is the numeric value with the upper half in
// words[1]: 2001:db8::1 gives 0x20010db800000000 there and 1 in words[0]. LITTLE follows the
// stored bytes, so words[0] holds the first eight.
Net::words_t Net::v6(endian_t order) const noexcept {
    words_t words{0, 0};
    if (count != 16) return words;
    switch (order) {
    case endian_t::BIG:
        for (size_t i = 0; i < 4; ++i) {
            words[1] = words[1] << 16 | group(i);
            words[0] = words[0] << 16 | group(i + 4);
        }
        break;
    case endian_t::LITTLE:
        for (size_t i = 8; i-- > 0;) {
            words[0] = words[0] << 8 | bytes[i];
            words[1] = words[1] << 8 | bytes[i + 8];
        }
        break;
    }
    return words;
}

// The zero address is a value like any other: 0 is stored, not ignored.
void Net::v4(uint32_t number, endian_t order) {
    std::lock_guard<std::mutex> guard(lock);
    kind = type_t::IPV4;
    resize(4);
    for (size_t i = 0; i < 4; ++i) {
        if (order == endian_t::BIG)
            bytes[i] = static_cast<uint8_t>(number >> (8 * (3 - i)));
        else if (order == endian_t::LITTLE)
            bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    }
}

// Bits above the low 48 are dropped.
void Net::mac(uint64_t number, endian_t order) {
    std::lock_guard<std::mutex> guard(lock);
    kind = type_t::MAC;
    resize(6);
    for (size_t i = 0; i < 6; ++i) {
        if (order == endian_t::BIG)
            bytes[i] = static_cast<uint8_t>(number >> (8 * (5 - i)));
        else if (order == endian_t::LITTLE)
            bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    }
}

void Net::v6(const words_t& words, endian_t order) {
    std::lock_guard<std::mutex> guard(lock);
    kind = type_t::IPV6;
    resize(16);
    // Mirrors the BIG getter: the top 16 bits of words[1] become group 0, and the lowest 16 of
    // words[0] become group 7.
    if (order == endian_t::BIG) {
        for (size_t i = 0; i < 4; ++i) {
            group(i, static_cast<uint16_t>(words[1] >> (16 * (3 - i))));
            group(i + 4, static_cast<uint16_t>(words[0] >> (16 * (3 - i))));
        }
    } else if (order == endian_t::LITTLE) {
        for (size_t i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(words[0] >> (8 * i));
            bytes[i + 8] = static_cast<uint8_t>(words[1] >> (8 * i));
        }
    }
}

// LITTLE puts the lowest byte first, so on a little-endian machine a number in network order, as
// in in_addr, stores its octets in reading order.
Net& Net::operator=(uint32_t number) {
    v4(number, endian_t::LITTLE);
    return *this;
}

// The integer's width picks the kind: 64 bits mean a MAC, 32 bits an IPv4 address.
Net& Net::operator=(uint64_t number) {
    mac(number, endian_t::LITTLE);
    return *this;
}

Net& Net::operator=(const words_t& words) {
    v6(words, endian_t::LITTLE);
    return *this;
}

// Copies the address alone: this value keeps its classifier, table and logger.
Net& Net::operator=(const Net& other) {
    // Also keeps store() from copying the array onto itself.
    if (this == &other) return *this;
    try {
        const uint8_t length = sizeOf(other.kind);
        // A source without a complete address is ignored, so assigning an empty value does not
        // clear this one; clear() does that.
        if (length == 0 || other.count != length) return *this;
        std::lock_guard<std::mutex> guard(lock);
        store(other.kind, other.bytes.data(), length);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return *this;
}

std::string Net::itoa(int64_t number, uint8_t radix) const {
    // The magnitude as unsigned, so the most negative number has one too.
    const uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    std::string digits = Framework::itoa(magnitude, radix);
    if (digits.empty()) return digits;
    // Radix 2 keeps all 64 bits; a number is written without leading zeros.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (number < 0) digits.insert(0, 1, '-');
    return digits;
}

// Pads on the left and never cuts: "7" at width 3 becomes "007", while "1234" stays whole.
std::string Net::zerro(const std::string& text, uint8_t width) const {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), '0') + text;
}

void Net::split(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces) const {
    Framework::split(text, delimiter, pieces);
}

// Whether the first number is strictly greater, both stored least significant byte first. The walk
// starts at the top byte and the first difference decides: {0, 1} is 256 and beats {255, 0}. Equal
// numbers and null pointers give false.
bool Net::compare(const uint8_t* first, const uint8_t* second, uint8_t length) const noexcept {
    if (!first || !second) return false;
    for (size_t i = length; i-- > 0;)
        if (first[i] != second[i]) return first[i] > second[i];
    return false;
}

} // namespace qel
