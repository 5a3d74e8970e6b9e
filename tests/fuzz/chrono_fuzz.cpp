// A format and a date text, split at the first NUL byte: parsed, written back and stripped.
#include "quiet.hpp"

#include "time/chrono.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static qel::Chrono chrono(&fuzz::framework());
    const std::string bytes = fuzz::text(data, size);
    const auto cut = bytes.find('\0');
    if (cut == std::string::npos) return 0;
    const std::string format = bytes.substr(0, cut);
    const std::string text = bytes.substr(cut + 1);
    bool valid = false;
    const uint64_t stamp = chrono.parse(text, format, valid, qel::Chrono::storage_t::SYSTEM);
    chrono.format(stamp, format);
    chrono.format(stamp, text, format);
    chrono.strip(text, format, format, qel::Chrono::storage_t::SYSTEM);
    chrono.validate(text, format);
    return 0;
}
