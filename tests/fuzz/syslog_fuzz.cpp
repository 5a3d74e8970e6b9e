// Reads the bytes as one syslog line (either standard) and writes the record back.
#include "quiet.hpp"

#include "app/formats/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvel::Parser parser(&fuzz::framework(), &fuzz::log());
    const rapidjson::Document record = parser.syslog(fuzz::text(data, size));
    parser.syslog(record);
    parser.json(record, false);
    return 0;
}
