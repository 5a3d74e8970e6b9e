#pragma once
// One whole zlib stream of a text, for tests that need coded bodies: window bits as zlib takes
// them (15 zlib, -15 a bare deflate stream, 15 + 16 gzip).
#include <zlib.h>

#include <string>

namespace ezo::test {

inline std::string zlibCoded(const std::string& text, int windowBits, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace ezo::test
