#pragma once
// qel::CityHash64: the 64-bit CityHash (version 1.1) of a byte string.
//
// A fast, non-cryptographic hash with fixed results on every platform (bytes are read
// little-endian), so ids made from it can be stored and compared across runs. Callback
// event ids and GROK expression ids are made with it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel {

uint64_t CityHash64(const char* data, std::size_t size) noexcept;

inline uint64_t CityHash64(std::string_view text) noexcept { return CityHash64(text.data(), text.size()); }

} // namespace qel
