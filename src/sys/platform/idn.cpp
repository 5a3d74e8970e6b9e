/*
 * Converts domain names between UTF-8 and ASCII through one shared helper that handles the
 * library's result text.
 */
#include "sys/platform/idn.hpp"

#include <idn2.h>

namespace qel::platform {

namespace {

template <typename Convert> int convert(const std::string& name, std::string& out, Convert call) {
    // A NUL inside would convert only the name's prefix.
    if (name.find('\0') != std::string::npos) return IDN2_ENCODING_ERROR;
    char* result = nullptr;
    const int code = call(name.c_str(), &result);
    // Copied before the library's buffer is freed; on failure `out` stays unchanged.
    if (code == IDN2_OK && result != nullptr) out = result;
    idn2_free(result);
    // Success without a text is reported as an allocation error, so 0 always means `out` was set.
    return code == IDN2_OK && result == nullptr ? IDN2_MALLOC : code;
}

} // namespace

int idnToAscii(const std::string& name, std::string& out) {
    return convert(name, out, [](const char* input, char** output) {
        return idn2_to_ascii_8z(input, output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    });
}

int idnToUnicode(const std::string& name, std::string& out) {
    return convert(name, out, [](const char* input, char** output) { return idn2_to_unicode_8z8z(input, output, 0); });
}

} // namespace qel::platform
