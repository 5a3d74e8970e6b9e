// Reads the bytes as one document format (the first byte picks it and the writer options)
// and writes what was read in every format.
#include "quiet.hpp"

#include "app/formats/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvel::Parser parser(&fuzz::framework(), &fuzz::log());
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::string text = fuzz::text(data + 1, size - 1);
    rapidjson::Document document;
    switch (choice % 4) {
    case 0:
        document = parser.json(text);
        break;
    case 1:
        document = parser.xml(text);
        break;
    case 2:
        document = parser.yaml(text);
        break;
    default:
        document = parser.ini(text);
        break;
    }
    parser.json(document, (choice & 4) != 0);
    parser.xml(document, (choice & 8) != 0);
    parser.yaml(document);
    parser.ini(document);
    return 0;
}
