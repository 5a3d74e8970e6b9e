/*
 * Cuts addresses to their network or host part, converts between masks and prefixes, and tests
 * addresses against patterns, networks and ranges. The work ends in cut(), which edits a raw byte
 * array; impose() applies it to the object itself, while the tests apply it to copies. Overloads
 * taking text read it into temporary objects, and those taking a mask turn it into a prefix first.
 * Overloads without a kind use the object's own. Failures are logged and end in an unchanged
 * value, 0, an empty string or false.
 */
#include "net/net.hpp"

#include <bit>
#include <exception>

namespace qel {

namespace {

// Most significant `bits` bits of a unit `width` bits wide.
constexpr uint16_t highBits(unsigned bits, unsigned width) noexcept {
    // For 3 bits of 8 this is 7 << 5 = 0xE0; for 10 bits of 16 it is 0x3FF << 6 = 0xFFC0.
    return static_cast<uint16_t>(((1u << bits) - 1) << (width - bits));
}

bool isIP(Net::type_t kind) noexcept { return kind == Net::type_t::IPV4 || kind == Net::type_t::IPV6; }

} // namespace

bool Net::cut(bytes_t& data, type_t value, uint8_t prefix, addr_t part) noexcept {
    const bool v4 = value == type_t::IPV4;
    // Arguments are checked before the first write, so a false result leaves the data untouched.
    if (!isIP(value) || prefix > (v4 ? 32 : 128)) return false;
    if (part != addr_t::HOST && part != addr_t::NETWORK) return false;
    const unsigned width = v4 ? 8 : 16, units = v4 ? 4 : 8;
    const unsigned whole = prefix / width, rest = prefix % width;
    // IPv6 units are the group values, stored low byte first.
    const auto load = [&](unsigned i) -> uint16_t {
        // Prefix bits count from the top of a group, whose high byte comes second in memory, so
        // IPv6 has to be masked by group and not byte by byte.
        return v4 ? data[i] : static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    };
    const auto save = [&](unsigned i, uint16_t unit) {
        if (v4) {
            data[i] = static_cast<uint8_t>(unit);
        } else {
            data[2 * i] = static_cast<uint8_t>(unit & 0xFF);
            data[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
        }
    };
    for (unsigned i = 0; i < units; ++i) {
        const bool inside = i < whole;
        const bool partial = i == whole && rest != 0;
        if (part == addr_t::NETWORK) {
            if (partial)
                save(i, static_cast<uint16_t>(load(i) & highBits(rest, width)));
            else if (!inside)
                save(i, 0);
        } else {
            if (inside)
                save(i, 0);
            else if (partial)
                save(i, static_cast<uint16_t>(load(i) & ~highBits(rest, width)));
        }
    }
    return true;
}

void Net::impose(uint8_t prefix, addr_t part) { impose(prefix, part, kind); }

void Net::impose(uint8_t prefix, addr_t part, type_t value) {
    // Prefix 0 leaves the address as it is instead of clearing it.
    if (count == 0 || prefix == 0) return;
    try {
        // The size test and the cut share one lock, so parse() on another thread cannot replace
        // the value between them.
        std::lock_guard<std::mutex> guard(lock);
        // A 4-byte value is not cut as IPv6, nor a 16-byte one as IPv4.
        if (count != sizeOf(value)) return;
        cut(bytes, value, prefix, part);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Net::impose(const std::string& mask, addr_t part) { impose(mask, part, kind); }

void Net::impose(const std::string& mask, addr_t part, type_t value) {
    if (count == 0 || mask.empty()) return;
    const uint8_t prefix = mask2Prefix(mask, value);
    // 0 stands for an unusable mask as well as an all-zero one; both change nothing.
    if (prefix != 0) impose(prefix, part, value);
}

uint8_t Net::mask2Prefix(const std::string& mask) const { return mask2Prefix(mask, kind); }

uint8_t Net::mask2Prefix(const std::string& mask, type_t value) const {
    if (mask.empty() || !isIP(value)) return 0;
    try {
        Net given = temporary();
        if (!read(mask, given) || given.kind != value) return 0;
        unsigned ones = 0;
        for (size_t i = 0; i < given.count; ++i) ones += static_cast<unsigned>(std::popcount(given.bytes[i]));
        return static_cast<uint8_t>(ones);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return 0;
}

std::string Net::prefix2Mask(uint8_t prefix) const { return prefix2Mask(prefix, kind); }

std::string Net::prefix2Mask(uint8_t prefix, type_t value) const {
    if (prefix == 0) return {};
    try {
        Net mask = temporary();
        // Starts from all ones and clears the tail below: prefix 20 keeps two whole bytes and 4
        // bits of the third, leaving 255.255.240.0.
        if (value == type_t::IPV4 && prefix <= 32)
            mask.v4(~uint32_t{0}, endian_t::BIG);
        else if (value == type_t::IPV6 && prefix <= 128)
            mask.v6({~uint64_t{0}, ~uint64_t{0}}, endian_t::BIG);
        else
            return {};
        cut(mask.bytes, value, prefix, addr_t::NETWORK);
        return mask.get(format_t::SHORT);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return {};
}

bool Net::mapping(const std::string& pattern) const { return mapping(pattern, kind); }

// Fails closed: a pattern that does not read as `value`, or a value of another size, is no match.
bool Net::mapping(const std::string& pattern, type_t value) const {
    if (pattern.empty()) return false;
    try {
        Net given = temporary();
        bytes_t mine{};
        if (!read(pattern, given) || given.kind != value || !bytesAs(value, mine)) return false;
        if (value == type_t::IPV6) {
            for (size_t i = 0; i < 8; ++i) {
                const uint16_t unit = given.group(i);
                // A zero group in the pattern matches anything.
                if (unit != 0 && unit != group(i)) return false;
            }
            return true;
        }
        for (size_t i = 0; i < given.count; ++i)
            if (given.bytes[i] != 0 && given.bytes[i] != mine[i]) return false;
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::mapping(const std::string& network, uint8_t prefix, addr_t part) const {
    return mapping(network, prefix, part, kind);
}

bool Net::mapping(const std::string& network, uint8_t prefix, addr_t part, type_t value) const {
    if (network.empty() || prefix == 0 || !isIP(value)) return false;
    try {
        Net given = temporary();
        bytes_t mine{};
        if (!read(network, given) || given.kind != value || !bytesAs(value, mine)) return false;
        if (!cut(mine, value, prefix, part)) return false;
        return mine == given.bytes;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::mapping(const std::string& network, const std::string& mask, addr_t part) const {
    return mapping(network, mask, part, kind);
}

// An all-zero mask holds every address; a mask that does not read as `value` holds none.
bool Net::mapping(const std::string& network, const std::string& mask, addr_t part, type_t value) const {
    if (network.empty() || mask.empty() || !isIP(value)) return false;
    try {
        Net given = temporary();
        // The mask is read here first because mask2Prefix() returns 0 both for an unreadable mask
        // and for an all-zero one.
        if (!read(mask, given) || given.kind != value) return false;
        const uint8_t prefix = mask2Prefix(mask, value);
        if (prefix != 0) return mapping(network, prefix, part, value);
        Net address = temporary();
        bytes_t mine{};
        // With no bits to compare, it is enough that the network reads as this kind and the object
        // has a value in it.
        return read(network, address) && address.kind == value && bytesAs(value, mine);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::range(const Net& begin, const Net& end, uint8_t prefix) const { return range(begin, end, prefix, kind); }

bool Net::range(const Net& begin, const Net& end, uint8_t prefix, type_t value) const {
    if (!isIP(value) || begin.kind != value || end.kind != value) return false;
    try {
        bytes_t self{}, low{}, high{};
        if (!bytesAs(value, self) || !begin.bytesAs(value, low) || !end.bytesAs(value, high)) return false;
        if (prefix != 0 && !(cut(self, value, prefix, addr_t::HOST) && cut(low, value, prefix, addr_t::HOST) &&
                             cut(high, value, prefix, addr_t::HOST)))
            return false;
        // The bytes go back into objects for the comparison, since IPv6 groups are stored low byte
        // first and a plain byte compare would rank 0x0001 above 0x0100.
        Net a = temporary(), b = temporary(), c = temporary();
        a.store(value, self.data(), sizeOf(value));
        b.store(value, low.data(), sizeOf(value));
        c.store(value, high.data(), sizeOf(value));
        return a >= b && a <= c;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::range(const Net& begin, const Net& end, const std::string& mask) const {
    return range(begin, end, mask, kind);
}

bool Net::range(const Net& begin, const Net& end, const std::string& mask, type_t value) const {
    if (count == 0 || mask.empty()) return false;
    const uint8_t prefix = mask2Prefix(mask, value);
    // Unlike a prefix of 0 passed directly, a mask that yields 0 matches nothing.
    return prefix != 0 && range(begin, end, prefix, value);
}

bool Net::range(const std::string& begin, const std::string& end, uint8_t prefix) const {
    return range(begin, end, prefix, kind);
}

bool Net::range(const std::string& begin, const std::string& end, uint8_t prefix, type_t value) const {
    if (count == 0 || begin.empty() || end.empty()) return false;
    try {
        Net low = temporary(), high = temporary();
        // Both ends must be readable; the overload called next also rejects ends of another kind.
        if (!read(begin, low) || !read(end, high)) return false;
        return range(low, high, prefix, value);
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::range(const std::string& begin, const std::string& end, const std::string& mask) const {
    return range(begin, end, mask, kind);
}

bool Net::range(const std::string& begin, const std::string& end, const std::string& mask, type_t value) const {
    if (count == 0 || mask.empty()) return false;
    const uint8_t prefix = mask2Prefix(mask, value);
    return prefix != 0 && range(begin, end, prefix, value);
}

bool Net::broadcastIPv6ToIPv4() const noexcept {
    if (count != 16) return false;
    for (size_t i = 0; i < 5; ++i)
        if (group(i) != 0) return false;
    return group(5) == 0xFFFF;
}

} // namespace qel
