#include "net/net.hpp"

#include <exception>
#include <string_view>

namespace qel {

namespace {

// Longer texts are no host; the bound also keeps the classifier's match cheap.
constexpr size_t maxHostText = 4096;
// Longest address text a reader accepts: "[" + 45 characters + "]:65535" fits.
constexpr size_t maxAddressText = 64;
// Six pairs of hexadecimal digits and five colons.
constexpr size_t macText = 17;
// How much of a refused text a log line repeats.
constexpr size_t shownText = 64;

// The kind each classifier group stands for, by group number.
constexpr Net::type_t groupKinds[] = {
    Net::type_t::NONE,    Net::type_t::MAC,    Net::type_t::IPV4, Net::type_t::IPV6,
    Net::type_t::NETWORK, Net::type_t::DOMAIN, Net::type_t::URL,  Net::type_t::PATH,
};

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// 1 to 3 decimal digits of at most 255.
bool readOctet(std::string_view text, uint8_t& out) noexcept {
    if (text.size() > 3 || !isDigits(text)) return false;
    unsigned value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Exactly four dotted octets.
bool readDotted(std::string_view text, uint8_t* out) noexcept {
    for (size_t i = 0; i < 4; ++i) {
        const size_t dot = text.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return false;
        if (!readOctet(text.substr(0, dot), out[i])) return false;
        text = i < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return true;
}

bool readPort(std::string_view text) noexcept {
    if (text.size() > 5 || !isDigits(text)) return false;
    unsigned value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535;
}

// a.b.c.d, optionally with ":port", which the value does not keep.
bool readIPv4(std::string_view text, uint8_t* out) noexcept {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        if (!readPort(text.substr(colon + 1))) return false;
        text = text.substr(0, colon);
    }
    return readDotted(text, out);
}

// Six pairs of 1 or 2 hexadecimal digits separated by ':'.
bool readMAC(std::string_view text, uint8_t* out) noexcept {
    for (size_t i = 0; i < 6; ++i) {
        const size_t colon = text.find(':');
        if ((i < 5) == (colon == std::string_view::npos)) return false;
        const std::string_view piece = text.substr(0, colon);
        if (piece.empty() || piece.size() > 2) return false;
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = hexValue(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out[i] = static_cast<uint8_t>(value);
        text = i < 5 ? text.substr(colon + 1) : std::string_view();
    }
    return true;
}

// Groups of one side of "::" (or of the whole address); a dotted tail may end it when
// `tail` allows. Appends to groups[n]; false on any malformed piece or more than 8 groups.
bool readGroups(std::string_view text, bool tail, uint16_t* groups, size_t& n) noexcept {
    if (text.empty()) return true;
    while (true) {
        const size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        if (piece.empty()) return false;
        if (piece.find('.') != std::string_view::npos) {
            uint8_t octets[4];
            if (!last || !tail || n + 2 > 8 || !readDotted(piece, octets)) return false;
            groups[n++] = static_cast<uint16_t>(octets[0] << 8 | octets[1]);
            groups[n++] = static_cast<uint16_t>(octets[2] << 8 | octets[3]);
            return true;
        }
        if (piece.size() > 4 || n == 8) return false;
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = hexValue(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[n++] = static_cast<uint16_t>(value);
        if (last) return true;
        text = text.substr(colon + 1);
    }
}

// Eight groups, at most one "::" standing for one or more zero groups, an optional dotted
// tail; brackets, and a port after them, are allowed around the address.
bool readIPv6(std::string_view text, uint16_t* groups) noexcept {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !readPort(after.substr(1)))) return false;
        text = text.substr(1, close - 1);
    }
    if (text.empty()) return false;
    uint16_t head[8] = {}, rest[8] = {};
    size_t heads = 0, rests = 0;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!readGroups(text, true, head, heads) || heads != 8) return false;
    } else {
        if (text.find("::", gap + 1) != std::string_view::npos) return false;
        if (!readGroups(text.substr(0, gap), false, head, heads)) return false;
        if (!readGroups(text.substr(gap + 2), true, rest, rests)) return false;
        if (heads + rests > 7) return false;
    }
    for (size_t i = 0; i < 8; ++i) groups[i] = 0;
    for (size_t i = 0; i < heads; ++i) groups[i] = head[i];
    for (size_t i = 0; i < rests; ++i) groups[8 - rests + i] = rest[i];
    return true;
}

const char* kindName(Net::type_t kind) noexcept {
    switch (kind) {
    case Net::type_t::IPV4:
        return "IPv4";
    case Net::type_t::IPV6:
        return "IPv6";
    default:
        return "MAC";
    }
}

} // namespace

Net::type_t Net::host(const std::string& text) const {
    if (text.empty() || text.size() > maxHostText || !expression || !*expression) return type_t::NONE;
    // No kind admits white space; refusing it here also spares the URL alternative its
    // quadratic retreat over a long text that ends in a blank.
    if (text.find_first_of(" \t\r\n\f\v") != std::string::npos) return type_t::NONE;
    // Texts the first two alternatives take, recognised without running the expression.
    uint8_t scratch[6];
    if (readIPv4(text, scratch)) return type_t::IPV4;
    if (text.size() == macText && readMAC(text, scratch)) return type_t::MAC;
    try {
        std::vector<RegExp::position_t> found;
        {
            std::lock_guard<std::mutex> guard(classifier);
            found = engine.match(text, expression);
        }
        for (size_t i = 1; i < found.size() && i < std::size(groupKinds); ++i)
            if (found[i].second > 0) return groupKinds[i];
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return type_t::NONE;
}

bool Net::parse(const std::string& text, type_t value) {
    if (text.empty()) return false;
    if (value != type_t::MAC && value != type_t::IPV4 && value != type_t::IPV6) return false;
    try {
        bytes_t taken{};
        bool ok = text.size() <= maxAddressText;
        if (ok) {
            switch (value) {
            case type_t::MAC:
                ok = readMAC(text, taken.data());
                break;
            case type_t::IPV4:
                ok = readIPv4(text, taken.data());
                break;
            default: {
                uint16_t groups[8];
                ok = readIPv6(text, groups);
                for (size_t i = 0; ok && i < 8; ++i) {
                    taken[2 * i] = static_cast<uint8_t>(groups[i] & 0xFF);
                    taken[2 * i + 1] = static_cast<uint8_t>(groups[i] >> 8);
                }
            }
            }
        }
        if (!ok) {
            // The log repeats a bounded, printable part of outside text.
            std::string shown = text.substr(0, shownText);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            if (text.size() > shownText) shown += "...";
            critical(("The text \"" + shown + "\" is not a valid " + kindName(value) + " address").c_str());
            return false;
        }
        std::lock_guard<std::mutex> guard(lock);
        store(value, taken.data(), sizeOf(value));
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return false;
}

bool Net::parse(const std::string& text) { return parse(text, host(text)); }

Net& Net::operator=(const std::string& text) {
    parse(text, host(text));
    return *this;
}

bool Net::read(const std::string& text, Net& out) { return out.parse(text, out.host(text)); }

} // namespace qel
