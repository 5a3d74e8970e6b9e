// Splits the text, reads key-value pairs from it and uses it as a "$1" template whose
// arguments are its own NUL-separated pieces.
#include "quiet.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const qel::Framework& framework = fuzz::framework();
    const std::string text = fuzz::text(data, size);
    std::vector<std::string> pieces;
    framework.split(text, std::string(1, '\0'), pieces);
    framework.kv(text, " ", "=", {"\"", "'"});
    framework.kv(text, ",", ":", {"\""});
    framework.format(pieces.empty() ? text : pieces.front(), pieces);
    framework.replace(text, std::string("a"), std::string("bb"));
    return 0;
}
