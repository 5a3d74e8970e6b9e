#pragma once
// orvel::Scalar: one scalar value between a format's text and JSON, by one set of rules.
//
// Reading types a text as the narrowest value it stands for: an integer when
// qel::Framework::is calls it a NUMBER (signed when it starts with "-"), a double when it is
// a DECIMAL (a decimal comma reads as a point), a boolean for "true" or "false" in any case,
// else the text itself. A number beyond its type, a double's underflow included, stays text.
// Writing gives a JSON value's text. What the formats do differently (blanks, codes with a
// leading zero, widening, which types a text may take and in which notations, booleans, the
// words for true and null, how a double is written) is one row per format in scalar.cpp, so
// the differences stand side by side and a new format is one more row.
//
// Without a toolkit every text stays text and a double has no text.

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel {
class Framework;
}

namespace orvel {

class Scalar {
public:
    enum class kind_t : uint8_t { TEXT = 0, SIGNED = 1, UNSIGNED = 2, REAL = 3, BOOL = 4 };

    // The formats, each one row of the table.
    enum class format_t : uint8_t {
        NONE = 0,
        XML = 1,
        INI = 2,
        YAML = 3,
        CSV = 4,
        CSV_HEADED = 5, // CSV under a header row
        GROK = 6,
        SYSLOG = 7,
        CEF = 8,
        OPTION = 9, // a command-line, environment or configuration value
        // YAML scalars whose core tag decides their type: "!!str" (and the "!" of quoted and
        // block scalars) keeps the text; "!!int", "!!float" and "!!bool" read YAML's forms of
        // their type, any other text staying text.
        YAML_TEXT = 10,
        YAML_INT = 11,
        YAML_FLOAT = 12,
        YAML_BOOL = 13,
    };

    using Allocator = rapidjson::Document::AllocatorType;

    kind_t kind = kind_t::TEXT;
    int64_t integer = 0;  // SIGNED
    uint64_t natural = 0; // UNSIGNED
    double real = 0;      // REAL
    bool flag = false;    // BOOL
    std::string text;     // TEXT

    // The value a text of the format reads as.
    static Scalar read(const qel::Framework* framework, format_t format, const std::string& text);
    // read() without the copy of a text: kind TEXT stands for the text itself.
    static Scalar valueOf(const qel::Framework* framework, format_t format, const std::string& text);
    // read() as JSON, without the intermediate copy of a text.
    static rapidjson::Value typed(const qel::Framework* framework, format_t format, const std::string& text,
                                  Allocator& allocator);
    // The text the format writes for a JSON value; nullopt where it writes none.
    static std::optional<std::string> write(const qel::Framework* framework, format_t format,
                                            const rapidjson::Value& value);

    rapidjson::Value json(Allocator& allocator) const;
    // The text the format writes for this value.
    std::string write(const qel::Framework* framework, format_t format) const;
};

} // namespace orvel
