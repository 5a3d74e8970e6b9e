#include "ws/entropy.hpp"

#include "sys/platform/process.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qel::ws {

namespace {

// 1024 masking keys to a call into the generator.
constexpr std::size_t BLOCK = 4096;

struct Block {
    std::array<unsigned char, BLOCK> bytes{};
    std::size_t left = 0;    // unused bytes at the end of `bytes`
    uint64_t generation = 0; // the fork generation that drew them
};

thread_local Block block;

} // namespace

bool Entropy::fill(void* out, std::size_t size) noexcept {
    auto* into = static_cast<unsigned char*>(out);
    const uint64_t generation = platform::forkGeneration();
    if (block.generation != generation) {
        block.left = 0;
        block.generation = generation;
    }
    while (size > 0) {
        if (block.left == 0) {
            if (RAND_bytes(block.bytes.data(), static_cast<int>(BLOCK)) != 1) return false;
            block.left = BLOCK;
        }
        const std::size_t taken = size < block.left ? size : block.left;
        unsigned char* from = block.bytes.data() + (BLOCK - block.left);
        std::memcpy(into, from, taken);
        std::memset(from, 0, taken);
        block.left -= taken;
        into += taken;
        size -= taken;
    }
    return true;
}

} // namespace qel::ws
