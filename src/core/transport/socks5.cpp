// The state, the conversions and the buffer of a SOCKS5 handshake.
#include "core/transport/socks5.hpp"

#include "sys/log.hpp"
#include "sys/platform/inet.hpp"

namespace qel {

namespace {

// A buffer that grew past this between messages gives its storage back.
constexpr size_t KEPT_CAPACITY = 1'024'000;

} // namespace

// The log may be null; the conversions test for that before they print.
Socks5::Socks5(const Log* log) : log(log) {}

bool Socks5::is(state_t asked) const noexcept {
    if (asked == state_t::END) return state == state_t::BROKEN || state == state_t::CONNECTED;
    return asked == state_t::CONNECTED && state == state_t::CONNECTED;
}

std::vector<uint8_t> Socks5::ipToHex(const std::string& ip, int32_t family) const {
    std::string text = ip;
    if (family == platform::FAMILY_IPV6 && text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // The family decides the length; a family without one leaves the vector empty, and the
    // conversion is not tried.
    std::vector<uint8_t> bytes(platform::addressBytes(family));
    if (bytes.empty() || !platform::toBytes(family, text, bytes.data())) {
        if (log != nullptr) log->print("Not in presentation format: [%s]", Log::flag_t::CRITICAL, ip.c_str());
        return {};
    }
    return bytes;
}

std::string Socks5::hexToIp(const uint8_t* data, size_t size, int32_t family) const {
    std::string text;
    // The size must match the family exactly, so 4 bytes given as IPv6 yield no text.
    if (data != nullptr && size == platform::addressBytes(family) && size != 0) text = platform::toText(family, data);
    if (text.empty() && log != nullptr) log->print("IP-address could not be obtained", Log::flag_t::CRITICAL);
    return text;
}

std::string Socks5::text(const uint8_t* data, size_t size) const {
    // The zero size is ruled out before size - 1 is formed, so that cannot wrap. The bytes 03 61
    // 62 63 64 give "abc" and the fifth is ignored; 03 61 62 is one byte short and gives an empty
    // text.
    if (data == nullptr || size == 0 || data[0] == 0 || size - 1 < data[0]) return {};
    return std::string(reinterpret_cast<const char*>(data) + 1, data[0]);
}

void Socks5::text(const std::string& value) {
    // An empty value adds nothing at all, not even a length byte of 0.
    if (value.empty()) return;
    buffer.push_back(static_cast<uint8_t>(value.size()));
    buffer.insert(buffer.end(), value.begin(), value.end());
}

size_t Socks5::octet(uint8_t value, size_t position) {
    // Growing fills a gap with zeros: position 3 on an empty buffer leaves bytes 0 to 2 at zero.
    // Earlier bytes are overwritten in place.
    if (position >= buffer.size()) buffer.resize(position + 1);
    buffer[position] = value;
    return position + 1;
}

void Socks5::drop() {
    buffer.clear();
    // clear() keeps the capacity, so ordinary messages reuse the same storage.
    if (buffer.capacity() > KEPT_CAPACITY) buffer.shrink_to_fit();
}

} // namespace qel
