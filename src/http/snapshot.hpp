#pragma once
// qel::http::Snapshot: the field codec of the parser's and the module's snapshots. Numbers are
// little-endian whatever the machine, doubles and floats as their IEEE 754 bits, texts as a
// 64-bit length and their bytes. The reader checks every length against what is left, so a
// short or damaged snapshot is refused instead of read past its end.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qel::http {

struct Snapshot {
    class Writer {
    public:
        template <std::integral T> void put(T value) {
            auto bits = static_cast<std::make_unsigned_t<T>>(value);
            for (size_t at = 0; at < sizeof(T); ++at) {
                bytes.push_back(static_cast<char>(bits & 0xFF));
                if constexpr (sizeof(T) > 1) bits >>= 8;
            }
        }
        void put(double value) { put(std::bit_cast<uint64_t>(value)); }
        void put(float value) { put(std::bit_cast<uint32_t>(value)); }
        void text(std::string_view value) {
            put<uint64_t>(value.size());
            bytes.insert(bytes.end(), value.begin(), value.end());
        }

        std::vector<char> bytes;
    };

    class Reader {
    public:
        Reader(const char* data, uint64_t size) noexcept : cursor(data), left(size) {}

        template <std::integral T> bool get(T& value) noexcept {
            if (left < sizeof(T)) return false;
            std::make_unsigned_t<T> bits = 0;
            for (size_t at = sizeof(T); at-- > 0;) {
                if constexpr (sizeof(T) > 1) bits <<= 8;
                bits |= static_cast<uint8_t>(cursor[at]);
            }
            value = static_cast<T>(bits);
            skip(sizeof(T));
            return true;
        }
        bool get(double& value) noexcept {
            uint64_t bits = 0;
            if (!get(bits)) return false;
            value = std::bit_cast<double>(bits);
            return true;
        }
        bool get(float& value) noexcept {
            uint32_t bits = 0;
            if (!get(bits)) return false;
            value = std::bit_cast<float>(bits);
            return true;
        }
        bool text(std::string& value) {
            uint64_t size = 0;
            if (!get(size) || size > left) return false;
            value.assign(cursor, size);
            skip(size);
            return true;
        }
        // A count of entries of at least `smallest` bytes each that the rest can hold.
        bool count(uint64_t& value, uint64_t smallest) noexcept { return get(value) && value <= left / smallest; }
        bool done() const noexcept { return left == 0; }

    private:
        void skip(uint64_t size) noexcept {
            cursor += size;
            left -= size;
        }

        const char* cursor;
        uint64_t left;
    };
};

} // namespace qel::http
