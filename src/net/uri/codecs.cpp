// Percent coding, path and query splitting and joining, entity tags.

#include "net/uri.hpp"
#include "net/uri/tables.hpp"
#include "sys/log.hpp"

#include <charconv>

namespace qel {

namespace uri {

namespace {

// Turns raw URL text into decoded path segments and key/value pairs, and turns those back into
// percent-coded text. The splitting methods look for separators in the raw text, so a coded
// separator stays data; the joining methods code each piece and put the separators around it
// themselves. The URI methods here are const and share only the logger and the hash object. An
// exception inside their try blocks ends in warn(), and the caller gets a partial or empty result
// instead.
int hexDigit(char letter) noexcept {
    if (letter >= '0' && letter <= '9') return letter - '0';
    if (letter >= 'a' && letter <= 'f') return letter - 'a' + 10;
    if (letter >= 'A' && letter <= 'F') return letter - 'A' + 10;
    return -1;
}

// "@" stays plain here as well, so it remains readable in paths and queries. Bytes from 0x80 up
// fail every range, so UTF-8 text is coded byte by byte.
bool unreserved(unsigned char byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '@';
}

// Appends the text percent-coded: a run of plain bytes goes in at once.
void encodeInto(std::string& into, const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    size_t plain = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (unreserved(byte)) continue;
        // Flushes the plain run before the byte to be coded. For "a b" the space at index 1
        // appends "a", then "%20", and the next run starts at index 2; the append after the loop
        // adds "b".
        into.append(text, plain, at - plain);
        const char coded[] = {'%', digits[byte >> 4], digits[byte & 0x0F]};
        into.append(coded, sizeof coded);
        plain = at + 1;
    }
    into.append(text, plain, text.size() - plain);
}

} // namespace

bool percentByte(const std::string& text, size_t position, unsigned char& out) noexcept {
    // Both digits must lie inside the text: in "%41" the last index is 2 of size 3, and the result
    // is 4 * 16 + 1 = 65, the letter "A". On failure `out` is untouched and the callers here keep
    // the "%" as a plain letter.
    if (position + 2 >= text.size()) return false;
    const int high = hexDigit(text[position + 1]);
    const int low = hexDigit(text[position + 2]);
    if (high < 0 || low < 0) return false;
    out = static_cast<unsigned char>(high * 16 + low);
    return true;
}

bool trailingSlash(const std::string& text, char separator) noexcept {
    // A lone separator is the root, not a segment with a slash after it.
    if (text.size() < 2) return false;
    if (text.back() == separator) return true;
    const size_t last = text.rfind(separator);
    if (last == std::string::npos) return false;
    // A last dot segment names a directory, so "/a/b/.." counts like "/a/". A bare ".." without a
    // separator has already returned false.
    const std::string_view tail = std::string_view(text).substr(last + 1);
    return tail == "." || tail == "..";
}

bool readPort(const std::string& text, uint32_t& port) noexcept {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    bool negative = false;
    // std::from_chars reads no "+", and no "-" for an unsigned type, so the sign is taken off by
    // hand. "-0" passes as 0, while "-5" is refused below.
    if (begin < end && (*begin == '+' || *begin == '-')) negative = *begin++ == '-';
    uint64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin) return false;
    if (negative && value != 0) return false;
    // The range is checked on the 64-bit value, before narrowing: 4294967376 cut to 32 bits would
    // otherwise pass as port 80. A number too big even for 64 bits already failed with an error
    // from std::from_chars.
    if (value > MAX_PORT) return false;
    port = static_cast<uint32_t>(value);
    return true;
}

} // namespace uri

std::vector<std::string> URI::splitPath(const std::string& text, char separator) const {
    std::vector<std::string> segments;
    // The separator must be a plain ASCII character other than NUL; bytes from 0x80 up are
    // negative as signed char and give no segments.
    if (text.empty() || static_cast<signed char>(separator) <= 0) return segments;
    try {
        std::string segment;
        // Ends the current segment: empty ones and "." vanish, and ".." removes the one before it.
        // The comparison sees decoded text, so "%2E%2E" acts as "..".
        const auto close = [&] {
            if (segment.empty() || segment == ".") {
            } else if (segment == "..") {
                // At the root there is nothing to remove, so surplus ".." segments are dropped and
                // the path can't climb above its start.
                if (!segments.empty()) segments.pop_back();
            } else {
                segments.push_back(std::move(segment));
            }
            segment.clear();
        };
        for (size_t i = 0; i < text.size(); ++i) {
            const char letter = text[i];
            unsigned char byte = 0;
            // Decoding happens inside the split, so "/a/b/../c%2Fd" gives "a" and "c/d": the coded
            // slash never reaches the separator test.
            if (letter == '%' && uri::percentByte(text, i, byte)) {
                segment.push_back(static_cast<char>(byte));
                i += 2;
            } else if (letter == '+') {
                segment.push_back(' ');
            } else if (letter == separator) {
                if (i > 0) close();
            } else {
                segment.push_back(letter);
            }
        }
        close();
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return segments;
}

URI::pairs_t URI::splitParams(const std::string& text) const {
    pairs_t pairs;
    try {
        size_t offset = 0;
        // The offset may equal the size, as after a trailing "&"; that pass finds an empty piece
        // and moves the offset past the end, which stops the loop.
        while (offset <= text.size()) {
            size_t end = text.find('&', offset);
            if (end == std::string::npos) end = text.size();
            if (end > offset) {
                const std::string piece = text.substr(offset, end - offset);
                // Only the first "=" divides, and it is sought before decoding: "a=b=c" gives "a"
                // and "b=c", and "%3D" in a key stays part of the key.
                const size_t equal = piece.find('=');
                if (equal == std::string::npos)
                    pairs.emplace_back(decode(piece), std::string());
                else
                    pairs.emplace_back(decode(piece.substr(0, equal)), decode(piece.substr(equal + 1)));
            }
            offset = end + 1;
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return pairs;
}

std::string URI::decode(const std::string& text) const {
    std::string result;
    try {
        // Decoding never makes text longer, so this one reservation is enough.
        result.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char byte = 0;
            if (text[i] == '%' && uri::percentByte(text, i, byte)) {
                result.push_back(static_cast<char>(byte));
                i += 2;
            } else {
                result.push_back(text[i] == '+' ? ' ' : text[i]);
            }
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return result;
}

std::string URI::encode(const std::string& text) const {
    try {
        std::string result;
        result.reserve(text.size());
        uri::encodeInto(result, text);
        return result;
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return {};
}

std::string URI::joinPath(const std::vector<std::string>& segments, char separator) const {
    // No segments means the root, written as the separator alone.
    if (segments.empty() || static_cast<signed char>(separator) <= 0) return std::string(1, separator);
    std::string result;
    try {
        for (const auto& segment : segments) {
            if (segment.empty()) continue;
            // The separator goes before each segment, so the result starts with it and doesn't end
            // with it: "a" and "b c" become "/a/b%20c". A "/" inside a segment is coded as "%2F",
            // which splitPath() reads back as one segment.
            result.push_back(separator);
            uri::encodeInto(result, segment);
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return result;
}

std::string URI::joinParams(const pairs_t& pairs) const {
    std::string result;
    if (pairs.empty()) return result;
    try {
        result.push_back('?');
        for (const auto& [key, value] : pairs) {
            // A size above 1 means something already follows the "?", so the first pair gets no
            // "&".
            if (result.size() > 1) result.push_back('&');
            uri::encodeInto(result, key);
            // An empty value is written as the bare key, which splitParams() reads back as an
            // empty value.
            if (!value.empty()) {
                result.push_back('=');
                uri::encodeInto(result, value);
            }
        }
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return result;
}

std::string URI::etag(const std::string& text) const {
    if (text.empty()) return {};
    try {
        // A SHA-1 digest in hexadecimal has 40 digits, so the tag holds the first 8 and the last 5
        // of them. The "W/" prefix marks it as a weak tag in HTTP.
        const std::string digest = hash.hashing<std::string>(text, Hash::type_t::SHA1);
        if (digest.empty()) return {};
        // The tail starts at digit 35, whatever the digest's length: a short one throws here.
        return "W/\"" + digest.substr(0, 8) + "-" + digest.substr(35) + "\"";
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return {};
}

void URI::warn(const char* text) const {
    // The message is passed as an argument, not as the format, so a "%" in it is printed as it
    // stands.
    if (log != nullptr) log->print("%s", Log::flag_t::WARNING, text);
}

} // namespace qel
