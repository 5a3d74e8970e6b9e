#pragma once
// qel::Net: one address value (IPv4, IPv6 or MAC) tagged with its kind.
//
// Besides holding an address it classifies any host text (MAC, IPv4, IPv6, network, domain,
// URL or path) with one compiled expression shared by every value made from it, reads and
// writes the address texts, reverse-lookup names, numeric forms in either byte order, masks,
// networks, ranges and the special-purpose classification.
//
// The address readers refuse malformed text: they log it, return false and leave the value
// as it was. The zero addresses (0.0.0.0, ::, 00:00:00:00:00:00) are values like any other.
// Setters and readers take the value's lock; getters, writers and comparisons take none, so a
// caller that reads while another thread writes the same value serialises them itself.

#include "sys/regexp.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qel {

class Log;

class Net {
public:
    // Kind of a value, or of a classified text. Only MAC, IPV4 and IPV6 carry bytes.
    enum class type_t : uint8_t { NONE = 0, PATH = 1, MAC = 2, URL = 3, IPV4 = 4, IPV6 = 5, DOMAIN = 6, NETWORK = 7 };
    // Numeric form: BIG is the address as written; LITTLE the stored bytes read low byte first.
    enum class endian_t : uint8_t { BIG = 1, LITTLE = 2 };
    // Text form of get(); any other value writes IPv4 dotted and IPv6 as MIDDLE.
    enum class format_t : uint8_t {
        LONG = 1,        // IPv4 octets padded to 3 digits; IPv6 groups padded to 4
        SHORT = 2,       // IPv4 dotted; IPv6 with the first longest zero run compressed
        MIDDLE = 3,      // IPv4 dotted; IPv6 eight unpadded groups
        LONG_IPV4 = 4,   // IPv6: six padded groups and a padded dotted tail
        LONG_IPV6 = 5,   // IPv4 written as IPv6, groups padded
        SHORT_IPV4 = 6,  // IPv6: six compressed groups and a dotted tail
        SHORT_IPV6 = 7,  // IPv4 written as IPv6, compressed
        MIDDLE_IPV4 = 8, // IPv6: six unpadded groups and a dotted tail
        MIDDLE_IPV6 = 9  // IPv4 written as IPv6, unpadded
    };
    // Part of the address that impose() keeps.
    enum class addr_t : uint8_t { HOST = 1, NETWORK = 2 };
    // Result of mode().
    enum class mode_t : uint8_t { NONE = 0, LOCAL = 1, GLOBAL = 2, RESERVED = 3 };

    // One entry of the special-purpose table: a network (empty end) or a range.
    struct LocalNet {
        bool reserved = false;
        uint8_t prefix = 0;
        std::unique_ptr<Net> end;  // kind NONE for a network entry
        std::unique_ptr<Net> addr; // network address or first address of the range
    };

    using words_t = std::array<uint64_t, 2>;

    // Compiles the classifier; `log` may be null (nothing is then logged).
    explicit Net(const Log* log);
    // Shares an already compiled classifier instead of compiling one.
    Net(const std::shared_ptr<RegExp::Expression>& expression, const Log* log);
    // Shares the other's classifier and logger and copies its kind and bytes exactly (the
    // special-purpose table is not copied).
    Net(const Net& other);
    ~Net();

    // >>> classification and reading
    type_t host(const std::string& text) const;
    // Reads MAC, IPv4 or IPv6 text; other kinds, empty or malformed texts give false and
    // leave the value untouched. IPv4 may carry ":port", IPv6 "[...]" and "[...]:port".
    bool parse(const std::string& text, type_t kind);
    bool parse(const std::string& text);
    Net& operator=(const std::string& text);

    // >>> kind
    type_t type() const noexcept { return kind; }
    void type(type_t value);
    Net& operator=(type_t value);
    // Back to the empty value; takes no lock and keeps the special-purpose table.
    void clear() noexcept;

    // >>> numbers (a getter gives 0 when the byte count is not the form's)
    uint32_t v4(endian_t order) const noexcept;
    words_t v6(endian_t order) const noexcept;
    uint64_t mac(endian_t order) const noexcept;
    void v4(uint32_t number, endian_t order);
    void v6(const words_t& words, endian_t order);
    void mac(uint64_t number, endian_t order);
    Net& operator=(uint32_t number);      // v4(number, LITTLE)
    Net& operator=(uint64_t number);      // mac(number, LITTLE)
    Net& operator=(const words_t& words); // v6(words, LITTLE)
    Net& operator=(const Net& other);     // address kind and bytes only

    // >>> text forms and order
    std::string get(format_t form) const;
    operator std::string() const { return get(format_t::SHORT); }
    // Reverse-lookup name ("...in-addr.arpa", "...ip6.arpa").
    std::string arpa() const;
    // Reads a reverse-lookup name; a malformed name empties the value, a foreign suffix
    // leaves it untouched.
    bool arpa(const std::string& name);

    bool operator==(const Net& other) const noexcept;
    bool operator!=(const Net& other) const noexcept;
    bool operator<(const Net& other) const noexcept;
    bool operator>(const Net& other) const noexcept;
    bool operator<=(const Net& other) const noexcept;
    bool operator>=(const Net& other) const noexcept;

    // >>> masks, prefixes, networks and ranges (the forms without a kind use the value's)
    void impose(uint8_t prefix, addr_t part);
    void impose(uint8_t prefix, addr_t part, type_t kind);
    void impose(const std::string& mask, addr_t part);
    void impose(const std::string& mask, addr_t part, type_t kind);

    uint8_t mask2Prefix(const std::string& mask) const;
    uint8_t mask2Prefix(const std::string& mask, type_t kind) const;
    std::string prefix2Mask(uint8_t prefix) const;
    std::string prefix2Mask(uint8_t prefix, type_t kind) const;

    // Wildcard match: a zero byte (group) of the pattern matches anything.
    bool mapping(const std::string& pattern) const;
    bool mapping(const std::string& pattern, type_t kind) const;
    // Network test: this value cut to `part` for the prefix equals the network text.
    bool mapping(const std::string& network, uint8_t prefix, addr_t part) const;
    bool mapping(const std::string& network, uint8_t prefix, addr_t part, type_t kind) const;
    bool mapping(const std::string& network, const std::string& mask, addr_t part) const;
    bool mapping(const std::string& network, const std::string& mask, addr_t part, type_t kind) const;

    // begin <= this <= end, the first `prefix` bits left out of the comparison.
    bool range(const Net& begin, const Net& end, uint8_t prefix) const;
    bool range(const Net& begin, const Net& end, uint8_t prefix, type_t kind) const;
    bool range(const Net& begin, const Net& end, const std::string& mask) const;
    bool range(const Net& begin, const Net& end, const std::string& mask, type_t kind) const;
    bool range(const std::string& begin, const std::string& end, uint8_t prefix) const;
    bool range(const std::string& begin, const std::string& end, uint8_t prefix, type_t kind) const;
    bool range(const std::string& begin, const std::string& end, const std::string& mask) const;
    bool range(const std::string& begin, const std::string& end, const std::string& mask, type_t kind) const;

    // True for an IPv4-mapped IPv6 value (::ffff:a.b.c.d).
    bool broadcastIPv6ToIPv4() const noexcept;

    // >>> special-purpose classification
    // Builds the table of special-purpose networks once per value.
    void initLocalNet();
    mode_t mode() const;

    friend std::ostream& operator<<(std::ostream& stream, const Net& value);
    friend std::istream& operator>>(std::istream& stream, Net& value);

private:
    friend struct NetProbe; // white-box tests of the helpers below

    // One row of the special-purpose table, as data.
    struct Special {
        type_t key;
        const char* address;
        uint8_t prefix;
        const char* end; // null for a network
        bool reserved;
    };
    static std::span<const Special> specials() noexcept;

    // Digits in radix 2 to 36, upper case, a "-" before a negative number; empty for any other
    // radix. The toolkit's digits, without the leading zeros its radix 2 keeps.
    std::string itoa(int64_t number, uint8_t radix) const;
    // Left-pads with '0' to the width.
    std::string zerro(const std::string& text, uint8_t width) const;
    // The toolkit's split: cuts at every delimiter, trimming each piece; empty pieces stay.
    void split(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces) const;
    // True when `first` > `second` as unsigned numbers stored last byte most significant.
    bool compare(const uint8_t* first, const uint8_t* second, uint8_t count) const noexcept;

    using bytes_t = std::array<uint8_t, 16>;

    // Bytes an address of the kind holds: 4, 16, 6, or 0 for the other kinds.
    static uint8_t sizeOf(type_t value) noexcept;
    // IPv6 group k is byte 2k plus 256 times byte 2k + 1.
    uint16_t group(size_t index) const noexcept;
    void group(size_t index, uint16_t value) noexcept;
    // Changes the byte count, keeping every byte past it zero; the caller holds the value lock.
    void resize(uint8_t length) noexcept;
    // Stores kind and bytes; the caller holds the value lock.
    void store(type_t value, const uint8_t* data, uint8_t length) noexcept;
    // A temporary sharing this value's classifier and logger.
    Net temporary() const { return Net(expression, log); }
    // Reads a text into a temporary: host(), then parse() of that kind.
    static bool read(const std::string& text, Net& out);
    // This value's bytes when their count fits `value`'s size; false otherwise.
    bool bytesAs(type_t value, bytes_t& out) const noexcept;
    // Keeps the network or host part of `prefix` bits; false for a prefix beyond the kind.
    static bool cut(bytes_t& data, type_t value, uint8_t prefix, addr_t part) noexcept;
    void buildTable() const;
    void critical(const char* text) const;

    type_t kind = type_t::NONE;
    RegExp engine;
    mutable std::mutex lock;
    mutable std::mutex classifier;
    std::shared_ptr<RegExp::Expression> expression;
    bytes_t bytes{};
    uint8_t count = 0;
    mutable std::multimap<type_t, LocalNet> table;
    const Log* log = nullptr;
};

} // namespace qel
