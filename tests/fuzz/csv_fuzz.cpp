// Reads the bytes as CSV (the first byte picks the header flag and the separator, found in
// the text or given) and writes what was read back as CSV and JSON.
#include "quiet.hpp"

#include "app/formats/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvel::Parser parser(&fuzz::framework(), &fuzz::log());
    static constexpr char separators[] = {orvel::CSV::automatic, ';', ',', '\t', '|', '"', '\n', '\0'};
    if (size == 0) return 0;
    const bool header = (data[0] & 1) != 0;
    const char separator = separators[(data[0] >> 1) % sizeof separators];
    const rapidjson::Document document = parser.csv(fuzz::text(data + 1, size - 1), header, separator);
    parser.csv(document, header, separator == orvel::CSV::automatic ? ';' : separator);
    parser.json(document, false);
    return 0;
}
