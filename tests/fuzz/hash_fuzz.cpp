// Decompresses the bytes (the first byte picks the method) under a 1 MiB limit, and decodes
// them as Base64.
#include "quiet.hpp"

#include "sys/hash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static qel::Hash hash(&fuzz::log());
    hash.limitDecompress(1 << 20);
    if (size == 0) return 0;
    const auto method = static_cast<qel::Hash::method_t>(data[0] % 8);
    std::string out;
    hash.decompress(data + 1, size - 1, method, out);
    hash.decode(data + 1, size - 1, qel::Hash::cipher_t::BASE64, out);
    return 0;
}
