#pragma once
// Internationalised domain names through libidn2: UTF-8 names to their ASCII (punycode) form
// and back. Each call answers 0 with the result, or libidn2's negative error code.

#include <string>

namespace qel::platform {

// Nontransitional UTS #46 processing of NFC-normalised input.
int idnToAscii(const std::string& name, std::string& out);
int idnToUnicode(const std::string& name, std::string& out);

} // namespace qel::platform
