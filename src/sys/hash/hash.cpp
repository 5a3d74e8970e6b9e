#include "sys/hash.hpp"
#include "sys/hash/codecs.hpp"
#include "sys/log.hpp"

#include <openssl/crypto.h>

namespace qel {

Hash::Hash(const Log* log) : log(log) {}

Hash::~Hash() {
    // The password and the last derived key are secrets: leave no copy in freed memory.
    OPENSSL_cleanse(passwordText.data(), passwordText.size());
    OPENSSL_cleanse(&state, sizeof(state));
}

Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

void Hash::warn(const char* format, const char* argument) const {
    if (log != nullptr) log->print(format, Log::flag_t::WARNING, argument);
}

} // namespace qel
