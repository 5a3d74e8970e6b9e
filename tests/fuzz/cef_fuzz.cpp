// Reads the bytes as one CEF line under the mode the first byte picks, and writes the
// record back as a line under each mode and as JSON.
#include "quiet.hpp"

#include "app/formats/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvel::Parser parser(&fuzz::framework(), &fuzz::log());
    using mode_t = orvel::Cef::mode_t;
    static constexpr mode_t modes[] = {mode_t::NONE, mode_t::LOW, mode_t::MEDIUM, mode_t::STRONG};
    if (size == 0) return 0;
    const rapidjson::Document record = parser.cef(fuzz::text(data + 1, size - 1), modes[data[0] % 4]);
    for (const mode_t mode : modes) parser.cef(record, mode);
    parser.json(record, true);
    return 0;
}
