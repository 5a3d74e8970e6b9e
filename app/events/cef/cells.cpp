// The mode × type cells of a CEF record and the conversions of one value between its text,
// its binary form and a scalar.
#include "app/events/cef/codec.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace orvel {

namespace {

// Converts extension values between text, binary form and scalar, driven by a table with one row
// per type. A row gives the binary width, the form under each mode and the functions that encode,
// decode or read a number from kept text. CefCodec::form and CefCodec::binary consult the table
// first, and a decoder runs only on bytes that binary has accepted. The address converters work
// through the record's single Net object, so each loads it and reads it back at once. The end of
// the file holds the CEF escapes and the log helpers. Values are copied to and from host integers
// byte for byte, so a big-endian host would need swaps here.
static_assert(std::endian::native == std::endian::little, "binary forms are the host's little-endian bytes");

using encoded_t = CefCodec::encoded_t;
using check_t = qel::Framework::check_t;
using endian_t = qel::Net::endian_t;

// Replaces whatever the vector held. Its new size is the size of T, which has to equal the row's
// width or binary() will take the value for text.
template <typename T> void put(std::vector<char>& bytes, T value) {
    bytes.resize(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
}

// Copies no more than the vector holds and leaves the remaining bytes zero. A lone byte 5 read as
// uint32_t therefore gives 5, as the low byte comes first.
template <typename T> T take(const std::vector<char>& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

// The cast matters because isspace is undefined for negative char values. The terminating zero is
// no space, so the loop ends at the end of the text.
const char* skipSpace(const char* p) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// >>> text to binary form

encoded_t encodeMac(Cef& record, const std::string& text, std::vector<char>& bytes) {
    qel::Net& net = CefCodec::net(record);
    if (!net.parse(text, qel::Net::type_t::MAC)) return encoded_t::REFUSED;
    put(bytes, net.mac(endian_t::LITTLE));
    return encoded_t::TYPED;
}

// The address value keeps each IPv6 group low byte first; the binary form holds the
// address bytes as written.
void swapGroups(char* bytes) {
    // The swap is its own inverse: 20 01 becomes 01 20 and back again, so encoding and decoding
    // share it.
    for (std::size_t i = 0; i < 16; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// Expects the Net object to hold a parsed address of the given kind, since it only reads the
// result back.
encoded_t encodeAddress(qel::Net& net, qel::Net::type_t kind, std::vector<char>& bytes) {
    if (kind == qel::Net::type_t::IPV4) {
        put(bytes, net.v4(endian_t::LITTLE));
        return encoded_t::TYPED;
    }
    const qel::Net::words_t words = net.v6(endian_t::LITTLE);
    bytes.resize(16);
    std::memcpy(bytes.data(), words.data(), 16);
    swapGroups(bytes.data());
    return encoded_t::TYPED;
}

encoded_t encodeIp(Cef& record, const std::string& text, std::vector<char>& bytes) {
    qel::Net& net = CefCodec::net(record);
    // A host name or a network is no address: refused rather than dropped in silence.
    if (!net.parse(text)) return encoded_t::REFUSED;
    // The stored size, 4 or 16 bytes, is the only record of which kind it was; decodeIp relies on
    // it.
    const qel::Net::type_t kind = net.type();
    if (kind != qel::Net::type_t::IPV4 && kind != qel::Net::type_t::IPV6) return encoded_t::REFUSED;
    return encodeAddress(net, kind, bytes);
}

encoded_t encodeV4(Cef& record, const std::string& text, std::vector<char>& bytes) {
    qel::Net& net = CefCodec::net(record);
    if (!net.parse(text, qel::Net::type_t::IPV4)) return encoded_t::REFUSED;
    return encodeAddress(net, qel::Net::type_t::IPV4, bytes);
}

encoded_t encodeV6(Cef& record, const std::string& text, std::vector<char>& bytes) {
    qel::Net& net = CefCodec::net(record);
    if (!net.parse(text, qel::Net::type_t::IPV6)) return encoded_t::REFUSED;
    return encodeAddress(net, qel::Net::type_t::IPV6, bytes);
}

template <typename T> encoded_t encodeInteger(Cef& record, const std::string& text, std::vector<char>& bytes) {
    if (!CefCodec::framework(record).is(text, check_t::NUMBER)) return encoded_t::REFUSED;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise count against this
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // For int32_t the limits decide: 3000000000 fits long long but is RANGE here. For int64_t the
    // limits cannot fail and ERANGE alone reports the overflow.
    if (errno == ERANGE || value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
        return encoded_t::RANGE;
    put(bytes, static_cast<T>(value));
    return encoded_t::TYPED;
}

// Whole numbers are decimals too ("slat=45").
bool decimal(const Cef& record, const std::string& text) {
    const qel::Framework& framework = CefCodec::framework(record);
    return framework.is(text, check_t::NUMBER) || framework.is(text, check_t::DECIMAL);
}

encoded_t encodeFloat(Cef& record, const std::string& text, std::vector<char>& bytes) {
    if (!decimal(record, text)) return encoded_t::REFUSED;
    const std::string number = CefCodec::decimalPoint(text);
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    // Trailing blanks are accepted, but other leftover characters are not. The text has already
    // passed as a decimal, so a failure here is RANGE and not REFUSED.
    if (end == number.c_str() || *skipSpace(end) != '\0' || errno == ERANGE || !std::isfinite(value))
        return encoded_t::RANGE;
    put(bytes, value);
    return encoded_t::TYPED;
}

encoded_t encodeDouble(Cef& record, const std::string& text, std::vector<char>& bytes) {
    if (!decimal(record, text)) return encoded_t::REFUSED;
    const std::string number = CefCodec::decimalPoint(text);
    errno = 0;
    char* end = nullptr;
    // Parsing is done in the wider type, so errno may stay clear for a number too large for
    // double. The isfinite test on the narrowed value catches that case.
    const long double wide = std::strtold(number.c_str(), &end);
    const double value = static_cast<double>(wide);
    if (end == number.c_str() || *skipSpace(end) != '\0' || errno == ERANGE || !std::isfinite(value))
        return encoded_t::RANGE;
    put(bytes, value);
    return encoded_t::TYPED;
}

// Tries a whole number, then a decimal, and only then the record's time format. Digits alone are
// therefore taken as a stamp and never matched against the format.
encoded_t encodeTime(Cef& record, const std::string& text, std::vector<char>& bytes) {
    const qel::Framework& framework = CefCodec::framework(record);
    if (framework.is(text, check_t::NUMBER)) {
        // strtoull accepts a minus sign and wraps the result, so "-1" would become
        // 18446744073709551615 without this test.
        if (*skipSpace(text.c_str()) == '-') return encoded_t::RANGE;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE) return encoded_t::RANGE;
        put(bytes, static_cast<uint64_t>(value));
        return encoded_t::TYPED;
    }
    if (framework.is(text, check_t::DECIMAL)) {
        const std::string number = CefCodec::decimalPoint(text);
        char* end = nullptr;
        const long double value = std::strtold(number.c_str(), &end);
        // The negated comparison also rejects NaN. The upper bound is 2^64 and is itself excluded,
        // because converting a value outside the range of uint64_t is undefined.
        if (end == number.c_str() || !(value >= 0) || value >= 18446744073709551616.0L) return encoded_t::RANGE;
        // The fraction is dropped: "12,7" is read as 12.7 and stored as 12.
        put(bytes, static_cast<uint64_t>(value));
        return encoded_t::TYPED;
    }
    const std::string& format = CefCodec::timeFormat(record);
    if (format.empty()) return encoded_t::REFUSED;
    // A text that does not match the format is refused, never stored as a made-up date.
    bool valid = false;
    const uint64_t stamp = CefCodec::chrono(record).parse(text, format, valid, qel::Chrono::storage_t::SYSTEM);
    if (!valid) return encoded_t::REFUSED;
    put(bytes, stamp);
    return encoded_t::TYPED;
}

// >>> binary form to scalar

void address(const Cef& record, Scalar& out) {
    // Formats whatever address the Net object holds now, so the caller must load it just before;
    // another use of the record's Net in between would change the text.
    out.kind = Scalar::kind_t::TEXT;
    out.text = CefCodec::net(record).get(qel::Net::format_t::SHORT);
}

void decodeMac(const Cef& record, const std::vector<char>& bytes, Scalar& out) {
    CefCodec::net(record).mac(take<uint64_t>(bytes), endian_t::LITTLE);
    address(record, out);
}

void decodeV4(const Cef& record, const std::vector<char>& bytes, Scalar& out) {
    CefCodec::net(record).v4(take<uint32_t>(bytes), endian_t::LITTLE);
    address(record, out);
}

void decodeV6(const Cef& record, const std::vector<char>& bytes, Scalar& out) {
    // Undoes encodeAddress in reverse order: the groups are swapped back on the raw bytes before
    // they are viewed as words. Missing bytes count as zero.
    char written[16] = {};
    std::memcpy(written, bytes.data(), std::min<std::size_t>(16, bytes.size()));
    swapGroups(written);
    qel::Net::words_t words{0, 0};
    std::memcpy(words.data(), written, 16);
    CefCodec::net(record).v6(words, endian_t::LITTLE);
    address(record, out);
}

void decodeIp(const Cef& record, const std::vector<char>& bytes, Scalar& out) {
    // The IP row has no fixed width, so the size picks the decoder; binary() lets only 4 or 16
    // bytes through.
    if (bytes.size() == 4)
        decodeV4(record, bytes, out);
    else
        decodeV6(record, bytes, out);
}

template <typename T> void decodeInteger(const Cef&, const std::vector<char>& bytes, Scalar& out) {
    out.kind = Scalar::kind_t::SIGNED;
    out.integer = take<T>(bytes);
}

template <typename T> void decodeReal(const Cef&, const std::vector<char>& bytes, Scalar& out) {
    out.kind = Scalar::kind_t::REAL;
    // Widening keeps the float's exact value, so a stored 0.1f comes out as about 0.100000001 and
    // not as 0.1.
    out.real = static_cast<double>(take<T>(bytes));
}

void decodeTime(const Cef& record, const std::vector<char>& bytes, Scalar& out) {
    const uint64_t stamp = take<uint64_t>(bytes);
    const std::string& format = CefCodec::timeFormat(record);
    // Without a format the stamp stays a number. With one it becomes text, which is why the same
    // TIME value can yield either kind of scalar.
    if (format.empty()) {
        out.kind = Scalar::kind_t::UNSIGNED;
        out.natural = stamp;
        return;
    }
    out.kind = Scalar::kind_t::TEXT;
    out.text = CefCodec::chrono(record).format(stamp, format);
}

// >>> number at the start of a text

template <bool wide> bool readInteger(const std::string& text, Scalar& out) {
    // Only the start of the text has to be a number, so "42ms" gives 42. A text with no digits at
    // the start returns false and leaves out unchanged.
    const char* start = skipSpace(text.c_str());
    char* end = nullptr;
    errno = 0;
    // The sign picks the parser, so negative numbers come out SIGNED and the others UNSIGNED,
    // which lets the wide form reach the top of uint64_t.
    if (*start == '-') {
        const long long value = std::strtoll(start, &end, 10);
        if (end == start || errno == ERANGE || (!wide && value < std::numeric_limits<int32_t>::min())) return false;
        out.kind = Scalar::kind_t::SIGNED;
        out.integer = value;
        return true;
    }
    const unsigned long long value = std::strtoull(start, &end, 10);
    // The narrow form allows the whole uint32_t range. "3000000000" is RANGE for encodeInteger and
    // stays text, yet it still reads as a number here, while "5000000000" does not.
    if (end == start || errno == ERANGE || (!wide && value > std::numeric_limits<uint32_t>::max())) return false;
    out.kind = Scalar::kind_t::UNSIGNED;
    out.natural = value;
    return true;
}

// Reads a leading number like readInteger, with a decimal comma allowed: "1,5 km" gives 1.5. T
// selects the parser, so a text beyond float's range is refused for FLOAT although a double could
// hold it.
template <typename T> bool readReal(const std::string& text, Scalar& out) {
    const std::string number = CefCodec::decimalPoint(text);
    const char* start = skipSpace(number.c_str());
    char* end = nullptr;
    errno = 0;
    double value;
    if constexpr (std::is_same_v<T, float>)
        value = std::strtof(start, &end);
    else
        value = std::strtod(start, &end);
    if (end == start || errno == ERANGE || !std::isfinite(value)) return false;
    out.kind = Scalar::kind_t::REAL;
    out.real = value;
    return true;
}

using form_t = CefCodec::form_t;
// One-letter names keep the four modes of each row below readable side by side.
constexpr form_t T = form_t::TEXT, B = form_t::BOUNDED, Y = form_t::TYPED;

// By type; the forms by mode NONE, LOW, MEDIUM, STRONG.
const CefCodec::Cell cells[] = {
    {0, {T, T, T, T}, nullptr, nullptr, nullptr},                                          // NONE
    {8, {T, T, T, Y}, encodeMac, decodeMac, nullptr},                                      // MAC
    {0, {T, T, T, Y}, encodeIp, decodeIp, nullptr},                                        // IP
    {4, {T, T, T, Y}, encodeV4, decodeV4, nullptr},                                        // IPV4
    {16, {T, T, T, Y}, encodeV6, decodeV6, nullptr},                                       // IPV6
    {4, {T, T, Y, Y}, encodeInteger<int32_t>, decodeInteger<int32_t>, readInteger<false>}, // LONG
    {4, {T, T, Y, Y}, encodeInteger<int32_t>, decodeInteger<int32_t>, readInteger<false>}, // INT
    {8, {T, T, Y, Y}, encodeInteger<int64_t>, decodeInteger<int64_t>, readInteger<true>},  // INT64
    {4, {T, T, Y, Y}, encodeFloat, decodeReal<float>, readReal<float>},                    // FLOAT
    {8, {T, T, Y, Y}, encodeDouble, decodeReal<double>, readReal<double>},                 // DOUBLE
    {0, {T, T, B, B}, nullptr, nullptr, nullptr},                                          // STRING
    {8, {T, T, Y, Y}, encodeTime, decodeTime, nullptr},                                    // TIME
};

} // namespace

// The type's number is the row index, so rows must stay in the order of type_t. A number past the
// table gets row 0, which is text under every mode.
const CefCodec::Cell& CefCodec::cell(type_t type) noexcept {
    const auto index = static_cast<std::size_t>(type);
    return cells[index < std::size(cells) ? index : 0];
}

// A mode outside the four columns falls back to text, so no value is then read as binary.
CefCodec::form_t CefCodec::form(type_t type, mode_t mode) noexcept {
    const auto index = static_cast<std::size_t>(mode);
    return index < 4 ? cell(type).forms[index] : form_t::TEXT;
}

bool CefCodec::binary(const Cef& record, const std::string& key, const Cef::Extension& entry,
                      const std::vector<char>& bytes) noexcept {
    // The verbatim keys are values kept as text. Their size may match the width by chance, as the
    // four characters "1234" do for an INT, so size alone cannot decide.
    if (form(entry.type, record.mode()) != form_t::TYPED || record.verbatim.count(key)) return false;
    const uint8_t width = cell(entry.type).width;
    // Of the rows with width 0, only IP is ever TYPED, so this line never sees a STRING or NONE
    // value.
    if (width == 0) return bytes.size() == 4 || bytes.size() == 16;
    return bytes.size() == width;
}

Scalar CefCodec::scalar(const Cef& record, const std::string& key, const Cef::Extension& entry,
                        const std::vector<char>& bytes) {
    Scalar out;
    const Cell& row = cell(entry.type);
    if (binary(record, key, entry, bytes)) {
        // Rows that can be TYPED all have a decoder, so no null test is needed after binary().
        row.decode(record, bytes, out);
        // Bytes that are no number (a text stored under another mode) stay text.
        if (out.kind != Scalar::kind_t::REAL || std::isfinite(out.real)) return out;
        // Clears the infinite or NaN result, so nothing of it remains when the bytes are read as
        // text below.
        out = Scalar{};
    }
    const std::string text(bytes.begin(), bytes.end());
    // Rows without a reader, such as STRING or MAC, go straight to the text.
    if (row.read && row.read(text, out)) return out;
    out.kind = Scalar::kind_t::TEXT;
    out.text = text;
    return out;
}

// Appends to out without clearing it. The separator decides what is escaped: a=b|c becomes a=b\|c
// in a header and a\=b|c in an extension value. Line breaks turn into spaces in a header, so
// unescape cannot restore them there, while an extension value keeps them as \n and \r.
void CefCodec::escape(std::string& out, const char* text, std::size_t size, bool header) {
    // A value that starts with a quote would read back as a quoted value.
    if (!header && size > 0 && text[0] == '"') out += '\\';
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '|':
            if (header) out += '\\';
            out += '|';
            break;
        case '=':
            if (!header) out += '\\';
            out += '=';
            break;
        case '\n':
            out += header ? " " : "\\n";
            break;
        case '\r':
            out += header ? " " : "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::string CefCodec::escape(const std::string& text, bool header) {
    std::string out;
    out.reserve(text.size());
    escape(out, text.data(), text.size(), header);
    return out;
}

std::string CefCodec::unescape(const std::string& text, bool header) {
    if (text.find('\\') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // A backslash at the very end has no partner and is kept, which also keeps the look at the
        // next character inside the text.
        if (c != '\\' || i + 1 == size) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        char plain = 0;
        // The double backslash is valid in both places and is consumed as a pair, so two
        // backslashes followed by n give a backslash and an n, not a line break.
        if (next == '\\')
            plain = '\\';
        else if (header)
            plain = next == '|' ? '|' : 0;
        else if (next == '=')
            plain = '=';
        else if (next == 'n')
            plain = '\n';
        else if (next == 'r')
            plain = '\r';
        else if (next == '"' && i == 0)
            plain = '"'; // the writer's mark of a leading quote
        // Zero means that no known pair was found. For a known pair the extra step skips its
        // second character, so it cannot start another pair.
        if (plain) {
            out += plain;
            ++i;
        } else {
            // Not a pair: the backslash stays and the next character is scanned on its own.
            out += c;
        }
    }
    return out;
}

// Changes only the first comma. "1,234,5" becomes "1.234,5", and the encoders then stop at the
// second comma and report RANGE.
std::string CefCodec::decimalPoint(const std::string& text) {
    std::string out = text;
    const std::size_t comma = out.find(',');
    if (comma != std::string::npos) out[comma] = '.';
    return out;
}

void CefCodec::warn(const Cef& record, const std::string& message) {
    // The message is passed as an argument and not as the format, so percent signs from event data
    // are printed as they are. A record without a log drops it.
    if (record.log && !message.empty()) record.log->print("%s", qel::Log::flag_t::WARNING, message.c_str());
}

void CefCodec::critical(const Cef& record, const char* message) {
    if (record.log) record.log->print("%s", qel::Log::flag_t::CRITICAL, message);
}

} // namespace orvel
