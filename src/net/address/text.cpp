/*
 * Renders an address as text, converts it to and from its reverse-lookup name, and compares two
 * addresses. The shared state is the kind, the byte array and the count of valid bytes, and the
 * count is checked against the kind before bytes are read. IPv4 and MAC bytes lie in reading
 * order, while IPv6 lies as eight groups with the low byte first, so IPv6 code goes through
 * group() or arranges the pairs itself. The name-reading arpa() changes the state under the mutex,
 * through helpers that do not lock.
 */
#include "net/net.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>

namespace qel {

namespace {

// Both suffixes carry their leading dot, so cutting one off a name leaves digits without a
// trailing dot.
const std::string arpaV4 = ".in-addr.arpa";
const std::string arpaV6 = ".ip6.arpa";
// Nibble digits of an ip6.arpa name, dots between them.
constexpr size_t arpaNibbles = 63;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) noexcept {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Accepts both letter cases; -1 marks a character that is no hex digit.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Answers "" when the address is empty or its count does not suit the kind, and also when an
// exception was logged before any text was assigned. A MAC ignores the requested form.
std::string Net::get(format_t form) const {
    std::string text;
    try {
        if (count == 0) return text;
        const auto hex = [this](uint16_t value, bool padded) {
            const std::string digits = itoa(value, 16);
            return padded ? zerro(digits, 4) : digits;
        };
        const auto dec = [this](uint8_t value, bool padded) {
            const std::string digits = itoa(value, 10);
            return padded ? zerro(digits, 3) : digits;
        };
        // Zero groups give an empty string, which compressed() relies on when a zero run touches
        // either end.
        const auto joined = [&](const uint16_t* groups, size_t n, bool padded) {
            std::string out;
            for (size_t i = 0; i < n; ++i) {
                if (i > 0) out += ':';
                out += hex(groups[i], padded);
            }
            return out;
        };
        // The first of the longest zero runs becomes "::".
        const auto compressed = [&](const uint16_t* groups, size_t n) {
            // A run replaces the best one only when strictly longer, so the first wins a tie:
            // 2001:db8:0:0:1:0:0:1 has two runs of length 2 and becomes 2001:db8::1:0:0:1. A
            // single zero group counts as a run too.
            size_t start = n, length = 0;
            for (size_t i = 0; i < n;) {
                if (groups[i] != 0) {
                    ++i;
                    continue;
                }
                size_t j = i;
                while (j < n && groups[j] == 0) ++j;
                if (j - i > length) start = i, length = j - i;
                i = j;
            }
            if (length == 0) return joined(groups, n, false);
            // Groups before and after the run are joined separately. With all eight groups zero
            // both sides are empty and the result is "::".
            return joined(groups, start, false) + "::" + joined(groups + start + length, n - start - length, false);
        };
        const auto dotted = [&](const uint8_t* octets, bool padded) {
            std::string out;
            for (size_t i = 0; i < 4; ++i) {
                if (i > 0) out += '.';
                out += dec(octets[i], padded);
            }
            return out;
        };

        switch (kind) {
        case type_t::MAC: {
            if (count < 6) return text;
            // Seventeen characters for six hex pairs and five colons, plus the terminating zero.
            char area[18];
            std::snprintf(area, sizeof(area), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                          bytes[4], bytes[5]);
            text = area;
            break;
        }
        case type_t::IPV4: {
            if (count != 4) return text;
            const uint16_t high = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
            const uint16_t low = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
            switch (form) {
            case format_t::LONG_IPV6:
                text = "::" + hex(high, true) + ":" + hex(low, true);
                break;
            case format_t::MIDDLE_IPV6:
                text = "::" + hex(high, false) + ":" + hex(low, false);
                break;
            case format_t::SHORT_IPV6: {
                const uint16_t groups[8] = {0, 0, 0, 0, 0, 0, high, low};
                text = compressed(groups, 8);
                break;
            }
            case format_t::LONG:
            case format_t::LONG_IPV4:
                text = dotted(bytes.data(), true);
                break;
            default:
                text = dotted(bytes.data(), false);
                break;
            }
            break;
        }
        case type_t::IPV6: {
            if (count != 16) return text;
            uint16_t groups[8];
            for (size_t i = 0; i < 8; ++i) groups[i] = group(i);
            // With a tail, the last two groups are written as a dotted IPv4 address, and only the
            // first six go through the group formatting.
            const bool tail = broadcastIPv6ToIPv4() || form == format_t::LONG_IPV4 || form == format_t::SHORT_IPV4 ||
                              form == format_t::MIDDLE_IPV4;
            const bool padded = form == format_t::LONG || form == format_t::LONG_IPV4;
            const size_t n = tail ? 6 : 8;
            if (form == format_t::SHORT || form == format_t::SHORT_IPV4)
                text = compressed(groups, n);
            else
                text = joined(groups, n, padded);
            if (tail) {
                if (text.empty() || text.back() != ':') text += ':';
                // group() has already undone the stored byte order, so the high byte is the
                // earlier octet: 0x0102 gives 1, then 2.
                const uint8_t octets[4] = {static_cast<uint8_t>(groups[6] >> 8), static_cast<uint8_t>(groups[6] & 0xFF),
                                           static_cast<uint8_t>(groups[7] >> 8),
                                           static_cast<uint8_t>(groups[7] & 0xFF)};
                text += dotted(octets, padded);
            }
            break;
        }
        default:
            break;
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return text;
}

std::ostream& operator<<(std::ostream& stream, const Net& value) { return stream << value.get(Net::format_t::SHORT); }

std::istream& operator>>(std::istream& stream, Net& value) {
    std::string word;
    // Extraction stops at whitespace, and a failed read leaves the value as it was.
    if (stream >> word && !word.empty()) value.parse(word, value.host(word));
    return stream;
}

// Writes the address backwards, as reverse DNS wants the most specific part first. An address kind
// with no bytes gives the bare suffix, and a count that does not fit gives "".
std::string Net::arpa() const {
    std::string name;
    try {
        if (kind == type_t::IPV4) {
            if (count == 0) return arpaV4;
            if (count != 4) return name;
            for (size_t i = 4; i-- > 0;) {
                name += itoa(bytes[i], 10);
                if (i > 0) name += '.';
            }
            name += arpaV4;
        } else if (kind == type_t::IPV6) {
            if (count == 0) return arpaV6;
            if (count != 16) return name;
            static const char nibbles[] = "0123456789abcdef";
            name.reserve(arpaNibbles + arpaV6.size());
            for (size_t k = 8; k-- > 0;) {
                const uint16_t value = group(k);
                // The lowest nibble goes out first, so group 0x0db8 adds "8.b.d.0".
                for (size_t shift = 0; shift < 16; shift += 4) {
                    if (!name.empty()) name += '.';
                    name += nibbles[(value >> shift) & 0xF];
                }
            }
            name += arpaV6;
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return name;
}

// Reads a reverse-lookup name into this address. A name with neither suffix returns false and
// leaves the address alone, but one with a known suffix and malformed digits resets it to NONE.
// Suffixes must be lower case, while hex digits may be either.
bool Net::arpa(const std::string& name) {
    if (name.size() <= arpaV4.size()) return false;
    try {
        // The mutex is not recursive, so the code below must use resize() and store() and not the
        // locking setters such as v4().
        std::lock_guard<std::mutex> guard(lock);
        bytes_t read{};
        bool ok = false;
        if (endsWith(name, arpaV4)) {
            kind = type_t::IPV4;
            resize(4);
            const std::string digits = name.substr(0, name.size() - arpaV4.size());
            std::vector<std::string> pieces;
            // Any other character skips the split, leaving no pieces, so the count test below
            // refuses the name.
            if (digits.find_first_not_of("0123456789.") == std::string::npos) split(digits, ".", pieces);
            ok = pieces.size() == 4;
            for (size_t i = 0; ok && i < 4; ++i) {
                const std::string& piece = pieces[i];
                // The three-digit limit keeps std::stoi within range, so it cannot throw on an
                // overlong number.
                ok = !piece.empty() && piece.size() <= 3 && std::stoi(piece) <= 255;
                if (ok) read[3 - i] = static_cast<uint8_t>(std::stoi(piece));
            }
            if (ok) store(type_t::IPV4, read.data(), 4);
        } else if (endsWith(name, arpaV6)) {
            kind = type_t::IPV6;
            resize(16);
            const std::string digits = name.substr(0, name.size() - arpaV6.size());
            // Shortened names are refused: all 32 nibbles and the 31 dots between them must be
            // there.
            ok = digits.size() == arpaNibbles;
            uint16_t groups[8] = {};
            for (size_t i = 0; ok && i < digits.size(); ++i) {
                if (i % 2 == 1) {
                    ok = digits[i] == '.';
                    continue;
                }
                const int value = hexValue(digits[i]);
                const size_t nibble = i / 2;
                ok = value >= 0;
                // The first nibble is the lowest of the last group. A name starting "8.b.d.0"
                // fills groups[7] with 8, then b shifted by 4 and d by 8, giving 0x0db8.
                if (ok) groups[7 - nibble / 4] |= static_cast<uint16_t>(value << (4 * (nibble % 4)));
            }
            for (size_t k = 0; ok && k < 8; ++k) {
                // Low byte first, the order in which group() reads the pair back.
                read[2 * k] = static_cast<uint8_t>(groups[k] & 0xFF);
                read[2 * k + 1] = static_cast<uint8_t>(groups[k] >> 8);
            }
            if (ok) store(type_t::IPV6, read.data(), 16);
        } else {
            return false;
        }
        if (!ok) {
            kind = type_t::NONE;
            count = 0;
            bytes.fill(0);
        }
        return ok;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

// Leaves `out` untouched on failure, so callers prepare it beforehand, as operator== does with
// zeroed arrays.
bool Net::bytesAs(type_t value, bytes_t& out) const noexcept {
    const uint8_t length = sizeOf(value);
    if (length == 0 || count != length) return false;
    out = bytes;
    return true;
}

bool Net::operator==(const Net& other) const noexcept {
    // Kinds must match first, so an IPv4 address never equals its IPv6-mapped form.
    if (kind != other.kind) return false;
    const uint8_t length = sizeOf(kind);
    if (length == 0) return false;
    // A byte count that does not fit the kind reads as the zero address.
    bytes_t mine{}, theirs{};
    bytesAs(kind, mine);
    other.bytesAs(kind, theirs);
    return std::memcmp(mine.data(), theirs.data(), length) == 0;
}

// Two addresses of different kinds differ; values that are no address compare neither
// equal nor different.
bool Net::operator!=(const Net& other) const noexcept {
    if (sizeOf(kind) == 0) return false;
    return kind != other.kind || !(*this == other);
}

// Swapped operands keep all ordering in operator>. Addresses of different kinds are unordered:
// both answers are false.
bool Net::operator<(const Net& other) const noexcept { return other > *this; }

bool Net::operator>(const Net& other) const noexcept {
    if (kind != other.kind) return false;
    switch (kind) {
    case type_t::IPV4:
        return v4(endian_t::BIG) > other.v4(endian_t::BIG);
    case type_t::MAC:
        return mac(endian_t::BIG) > other.mac(endian_t::BIG);
    case type_t::IPV6: {
        // The 128-bit numbers as bytes, least significant first.
        uint8_t mine[16], theirs[16];
        const words_t a = v6(endian_t::BIG), b = other.v6(endian_t::BIG);
        for (size_t i = 0; i < 16; ++i) {
            // words[0] holds the low half, so byte 0 is its lowest and byte 15 the top of
            // words[1], the layout compare() expects.
            mine[i] = static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8)));
            theirs[i] = static_cast<uint8_t>(b[i / 8] >> (8 * (i % 8)));
        }
        return compare(mine, theirs, 16);
    }
    default:
        return false;
    }
}

bool Net::operator<=(const Net& other) const noexcept {
    // The kind tests are needed because a bare negation would turn the "unordered" false of
    // operator> into true.
    return kind == other.kind && sizeOf(kind) != 0 && !(*this > other);
}

bool Net::operator>=(const Net& other) const noexcept {
    return kind == other.kind && sizeOf(kind) != 0 && !(other > *this);
}

} // namespace qel
