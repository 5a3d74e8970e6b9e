#pragma once
// Bodies for the tests of large messages: bytes that no codec shrinks and whose every shift
// shows, different for each seed.
#include <cstdint>
#include <string>

namespace ezo::test {

inline std::string noise(size_t size, uint64_t seed = 0) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace ezo::test
