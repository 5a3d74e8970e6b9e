#pragma once
// qel::ws::Entropy: unpredictable bytes for masking keys and handshake keys. They come from
// OpenSSL's CSPRNG in blocks, so a 4-byte key costs a copy rather than a call into the
// generator, and each byte is handed out once: a forked child never repeats its parent's
// bytes, as it draws a block of its own. Every thread keeps its own block: no lock.

#include <cstddef>

namespace qel::ws {

class Entropy {
public:
    // Fills `size` bytes; false when the generator failed, and the bytes must not be used.
    static bool fill(void* out, std::size_t size) noexcept;
};

} // namespace qel::ws
