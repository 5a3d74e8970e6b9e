// Reads the bytes as a GROK patterns file, as the document road does, and matches a line
// against an expression naming each of its first patterns; then forgets them again.
#include "quiet.hpp"

#include "app/formats/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static orvel::Parser parser(&fuzz::framework(), &fuzz::log());
    // Expressions built per input: each expands and compiles, which is the costly part.
    constexpr std::size_t kTried = 8;
    rapidjson::Document patterns;
    patterns.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(data), size);
    if (patterns.HasParseError() || !patterns.IsObject()) return 0;
    parser.patterns(patterns);
    std::size_t tried = 0;
    for (const auto& member : patterns.GetObject()) {
        if (++tried > kTried) break;
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        parser.grok("Mar  5 07:08:09 gw cron[77]: 10.0.0.1 job done 42", "%{" + name + ":field} %{INT:n}");
    }
    parser.clearPatterns();
    return 0;
}
