#pragma once
// Data and small helpers shared by the URL codec's sources.

#include <cstdint>
#include <span>
#include <string>

namespace qel::uri {

// The RFC 3986 appendix-B split: 2 scheme, 4 authority, 5 path, 7 query, 9 fragment.
extern const char* const SPLIT_PATTERN;
// A mailbox somewhere in the text: name "@" bracketed IPv6, dotted IPv4 or a domain.
extern const char* const MAILBOX_PATTERN;
// A bare authority: 1 text before ":", 2 text before "@", 3 host, 4 port.
extern const char* const AUTHORITY_PATTERN;

// The default port of a scheme. Mail has its own entry only where a bare authority is read.
struct SchemePort {
    const char* scheme;
    uint32_t port;
    bool reader; // also used by the URL reader
};
std::span<const SchemePort> schemePorts() noexcept;

// Ports a URL can name; the socket form alone uses 0.
inline constexpr uint32_t MIN_PORT = 1;
inline constexpr uint32_t MAX_PORT = 65535;
// The longest text tried as a bare mailbox (a 64-byte name, "@" and a 255-byte domain):
// the expression's search grows with the square of the length.
inline constexpr size_t MAX_MAILBOX_TEXT = 320;
// The longest authority params() reads, for the same reason.
inline constexpr size_t MAX_AUTHORITY_TEXT = 1024;
// What the password is written as outside of requests.
inline constexpr const char* PASSWORD_MASK = "***";
// Query keys holding one of these words (in any case) carry secrets such as API keys: their
// values are masked like the password.
inline constexpr const char* SECRET_KEY_WORDS[] = {"key", "token", "secret", "pass", "auth", "signature", "credential"};

// Reads the two hexadecimal digits after the "%" at `position`.
bool percentByte(const std::string& text, size_t position, unsigned char& out) noexcept;
// The text ends with the separator, or its last segment is "." or "..".
bool trailingSlash(const std::string& text, char separator) noexcept;
// A port text as the reader gives it (optional sign, digits); false when it is no number
// or lies outside 0..MAX_PORT.
bool readPort(const std::string& text, uint32_t& port) noexcept;

} // namespace qel::uri
