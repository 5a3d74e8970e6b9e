// The DNS message format: names in wire form, the query, and the records of an answer.

#include "net/dns.hpp"

#include "sys/framework.hpp"

#include <cstring>

namespace qel {

namespace {

// A name is at most 255 bytes on the wire, 253 characters written with dots.
constexpr size_t kNameTextLimit = 253;
constexpr size_t kNameWireLimit = 255;
// A length has six bits; the upper two bits of the byte tell a label from a pointer.
constexpr size_t kLabelLimit = 63;
// Pointers only go backwards, so a walk ends by itself; this bounds its length as well.
constexpr unsigned kPointerLimit = 128;
// Six 16-bit fields: the id, the flags and four counts.
constexpr size_t kHeaderSize = 12;

// Type and class numbers of the DNS standard, as they stand in questions and records.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// Network byte order, high byte first: 0x01 0x2C is 300. Neither reader checks bounds; the caller
// must have made sure of the bytes.
uint16_t read16(const uint8_t* at) noexcept { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t read32(const uint8_t* at) noexcept {
    // The bytes are widened before the shift, because a first byte of 0x80 or more would overflow
    // an int.
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
           at[3];
}
void write16(uint8_t* at, uint16_t value) noexcept {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

} // namespace

// Gives a name in lower case with a length byte before each label, the layout split() produces, so
// that names compare regardless of case. The lengths also keep a label that contains a dot apart
// from two labels.
std::string DNS::Worker::key(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) {
        out.push_back(static_cast<char>(label.size()));
        for (const char letter : label)
            out.push_back(letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter + 32) : letter);
    }
    return out;
}

// One zeroed block holds both areas, with the address text directly behind the message.
DNS::Buffer::Buffer() : area(new uint8_t[DATA_SIZE + IP_SIZE]()) {}

uint8_t* DNS::Buffer::get(type_t type) noexcept {
    if (type == type_t::DATA) return area.get();
    if (type == type_t::IP) return area.get() + DATA_SIZE;
    return nullptr;
}

void DNS::Buffer::clear(type_t type, int32_t family) noexcept {
    const size_t bytes = size(type, family);
    // An unknown type or family has size 0, which also keeps the null pointer of get() away from
    // memset().
    if (bytes != 0) std::memset(get(type), 0, bytes);
}

size_t DNS::Buffer::size(type_t type, int32_t family) const noexcept {
    if (type == type_t::DATA) return DATA_SIZE;
    if (type != type_t::IP) return 0;
    // The longest address texts with their terminator.
    return family == platform::FAMILY_IPV4 ? 22 : family == platform::FAMILY_IPV6 ? IP_SIZE : 0;
}

std::string DNS::Worker::split(const std::string& name) const {
    if (name.empty()) return {};
    std::string text = name;
    // One final dot is allowed, as in "example.com."; a lone dot leaves nothing and is refused
    // below.
    if (text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > kNameTextLimit) return {};
    std::vector<std::string> labels;
    fmk->split(text, ".", labels);
    std::string wire;
    for (const auto& label : labels) {
        // An empty label would write a zero byte, which ends a name on the wire.
        if (label.empty() || label.size() > kLabelLimit) return {};
        wire.push_back(static_cast<char>(label.size()));
        wire += label;
    }
    return wire;
}

// Reads the name at position, following compression pointers, and moves position past it. On
// failure position is unchanged and labels may hold part of a name. The root name is valid and
// gives no labels.
bool DNS::Worker::extract(const uint8_t* message, size_t size, size_t& position, std::vector<std::string>& labels) {
    labels.clear();
    if (message == nullptr || position >= size) return false;
    size_t current = position;
    size_t lowest = position;
    size_t after = 0;
    bool jumped = false;
    unsigned pointers = 0;
    size_t total = 0;
    while (current < size) {
        const uint8_t length = message[current];
        if (length == 0) {
            // Once a pointer was followed, the name ends in the message right behind the first
            // pointer, not where the walk stopped.
            position = jumped ? after : current + 1;
            return true;
        }
        if (length <= kLabelLimit) {
            if (current + 1 + length > size) return false;
            total += length + 1u;
            if (total > kNameWireLimit) return false;
            labels.emplace_back(reinterpret_cast<const char*>(message) + current + 1, length);
            current += 1u + length;
            continue;
        }
        // Lengths from 64 to 191 are neither labels nor pointers.
        if (length < 0xC0) return false;
        if (current + 1 >= size || ++pointers > kPointerLimit) return false;
        // The lower 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12,
        // the first byte after the header.
        const size_t target = static_cast<size_t>(length & 0x3F) << 8 | message[current + 1];
        // Each target must lie below the start of the previous stretch, so a pointer to itself or
        // a circle is refused.
        if (target >= lowest) return false;
        if (!jumped) {
            after = current + 2;
            jumped = true;
        }
        lowest = target;
        current = target;
    }
    return false;
}

// Reads labels from data that stands alone. A pointer cannot be followed without its message, so
// it ends the list like a zero byte does; a broken length discards everything. Data may also end
// without a zero byte, as the result of split() does.
std::vector<std::string> DNS::Worker::items(const uint8_t* data, size_t size) {
    std::vector<std::string> labels;
    if (data == nullptr) return labels;
    size_t at = 0;
    while (at < size) {
        const uint8_t length = data[at];
        if (length == 0 || length >= 0xC0) break;
        if (length > kLabelLimit || at + 1 + length > size) {
            labels.clear();
            break;
        }
        labels.emplace_back(reinterpret_cast<const char*>(data) + at + 1, length);
        at += 1u + length;
    }
    return labels;
}

std::string DNS::Worker::join(const uint8_t* data, size_t size) const { return fmk->join(items(data, size), "."); }

// Gives 0 for a kind or family without a question type.
uint16_t DNS::Worker::questionType() const noexcept {
    if (queryKind == 2) return kTypePTR;
    if (queryKind != 1) return 0;
    return family == platform::FAMILY_IPV4 ? kTypeA : family == platform::FAMILY_IPV6 ? kTypeAAAA : 0;
}

size_t DNS::Worker::query(const std::string& wire) {
    uint8_t* message = owner->buffer.get(Buffer::type_t::DATA);
    // Must come first: the remaining flags and counts and the zero byte after the name are not
    // written below but rely on this.
    owner->buffer.clear(Buffer::type_t::DATA, family);
    write16(message, id);
    message[2] = 0x01; // recursion desired
    write16(message + 4, 1);
    std::memcpy(message + kHeaderSize, wire.data(), wire.size());
    const size_t end = kHeaderSize + wire.size() + 1; // past the name's zero byte
    write16(message + end, questionType());
    write16(message + end + 2, kClassIN);
    return end + 4;
}

// Decides whether a packet answers the question just sent, which must be in the form key() gives.
// ACCEPTED says nothing about success, as the response code is not judged here when the question
// is present.
DNS::Worker::reply_t DNS::Worker::check(const uint8_t* message, size_t size, const platform::SocketAddress& source,
                                        const std::string& question, size_t& position) const {
    // The server's port and address, and nobody else's.
    unsigned char from[platform::kEndpointBytes];
    unsigned char server[platform::kEndpointBytes];
    const size_t width = platform::endpointBytes(remote, server);
    if (platform::addressFamily(source) != family || platform::endpointBytes(source, from) != width ||
        std::memcmp(from, server, width) != 0)
        return reply_t::IGNORED;
    // The top bit of the third byte marks a response; without it the packet is a query.
    if (size < kHeaderSize || read16(message) != id || (message[2] & 0x80) == 0) return reply_t::IGNORED;
    const uint16_t questions = read16(message + 4);
    // An error reply may come without the question, so the id and sender have to do. There are no
    // records to read then, and position is not set.
    if (questions == 0) return (message[3] & 0x0F) != 0 ? reply_t::ACCEPTED : reply_t::IGNORED;
    if (questions != 1) return reply_t::IGNORED;
    size_t at = kHeaderSize;
    std::vector<std::string> labels;
    // After a successful extract() the offset is at most size, so the subtraction cannot wrap.
    if (!extract(message, size, at, labels) || size - at < 4) return reply_t::IGNORED;
    if (read16(message + at) != questionType() || read16(message + at + 2) != kClassIN || key(labels) != question)
        return reply_t::IGNORED;
    position = at + 4;
    return reply_t::ACCEPTED;
}

// Reads the records from position on and keeps those of the answer section. The message must have
// a full header, which check() ensures. On false, answers may hold the records read so far.
bool DNS::Worker::records(const uint8_t* message, size_t size, size_t position) {
    answers.clear();
    const size_t inAnswer = read16(message + 6);
    // The authority and additional sections are walked as well, so damage there makes the whole
    // message fail.
    const size_t count = inAnswer + read16(message + 8) + read16(message + 10);
    for (size_t index = 0; index < count; ++index) {
        Item item;
        // Ten bytes follow each name: type, class, ttl and data length.
        if (!extract(message, size, position, item.name) || size - position < 10) return false;
        const uint16_t type = read16(message + position);
        const uint16_t klass = read16(message + position + 2);
        item.ttl = read32(message + position + 4);
        const size_t length = read16(message + position + 8);
        position += 10;
        if (length > size - position) return false;
        const size_t data = position;
        // Moved on before the data is read, so records of other types or classes are stepped over
        // by their length.
        position += length;
        if (klass == kClassIN && type <= kTypeAAAA) {
            if (type == kTypeNS || type == kTypeCNAME || type == kTypePTR) {
                size_t end = data;
                // The target may point back into the message, so the whole message is passed. What
                // it takes up in place must still fit in the record's data.
                if (!extract(message, size, end, item.target) || end > data + length) return false;
                item.data = fmk->join(item.target, ".");
                item.type = type;
            } else if (type == kTypeA || type == kTypeAAAA) {
                if (length != (type == kTypeA ? 4u : 16u)) return false;
                // The raw address bytes, not their text.
                item.data.assign(reinterpret_cast<const char*>(message) + data, length);
                item.type = type;
            }
        }
        // An answer of another type is kept too, without data and with the type an Item starts
        // with.
        if (index < inAnswer) answers.push_back(std::move(item));
    }
    return true;
}

} // namespace qel
