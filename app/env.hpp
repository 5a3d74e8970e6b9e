#pragma once
// orvel::Env: the argument store, the single source of options for one run of ezo.
//
// One JSON document holds the command-line options under the root object "work" (names
// case-sensitive, in the order first stored) and, beside it, whatever a JSON configuration
// file merged in. Queries take a config flag: false asks the options, with the environment
// variable "<PREFIX>_<NAME>" standing in for a missing one (and then kept in the store);
// true asks the configuration's root members, never the environment.
//
// Queries are const yet may store environment values, so a store is never shared between
// threads. Nothing is raised: failures are logged and give false, "" or 0.

#include "sys/fs.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel {
class Framework;
class Log;
} // namespace qel

namespace orvel {

class Env {
public:
    // The test isType() applies to a found value.
    enum class type_t : uint8_t {
        NONE = 0,   // never passes
        NUMBER = 1, // any number
        FLOAT = 2,  // a double within the range of a float
        DOUBLE = 3, // a double
        ARRAY = 4,
        OBJECT = 5,
        STRING = 6,
        BOOL = 7,
        INT = 8,    // an integer within 32 signed bits
        UINT = 9,   // an integer within 32 unsigned bits
        INT64 = 10, // an integer within 64 signed bits
        UINT64 = 11 // an integer within 64 unsigned bits
    };

    // The prefix is kept in upper case; the text key names the option that may carry the
    // text to convert.
    Env(const std::string& prefix, const std::string& textKey, const qel::Framework* fmk, const qel::Log* log);
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // One option as the command line wrote it.
    struct Given {
        std::string name;     // "from"
        std::string spelling; // "--from", "-from": the dashes as written, no value
    };

    // Reads entries 0 .. count-1 of a UTF-8 command line (the program path included). An
    // option whose name or value is not valid UTF-8 is left out and noted for refused().
    // A long option named in `valued` and written without "=" takes the next entry as its
    // value unless that entry is an option: "--from json" reads as "--from=json".
    void init(const char* const* argv, size_t count, const std::unordered_set<std::string>& valued = {});
    // The options of the command line in the order written, repeats included.
    const std::vector<Given>& given() const noexcept { return options; }
    // The entries after the program path that are neither an option nor an option's value.
    const std::vector<std::string>& words() const noexcept { return loose; }
    // What the run must refuse: the options of the command line and the "<PREFIX>_..."
    // variables whose name or value is not valid UTF-8, by name ("--hmac", "-dest",
    // "EZO_DEST"; "" where the name itself is not UTF-8). Never a value.
    std::vector<std::string> refused() const;
    // Stores one option value, typed: integer, double, boolean, "|" list or text.
    void set(const std::string& key, const std::string& value);
    // The value of the option's environment variable, or "".
    std::string env(const std::string& key) const;
    // Merges a JSON configuration file without replacing anything the store holds. False,
    // after a line that says why, when the file is missing, unreadable, too large, or holds
    // no well-formed JSON object: the caller named it, so a run must not go on without it.
    bool filename(const std::string& path);

    bool exist(bool config, const std::string& key) const;
    bool isType(bool config, type_t type, const std::string& key) const;
    bool isType(bool config, type_t type, const std::string& section, const std::string& key) const;

    // Typed reads for T = std::string, bool, uint8_t, uint32_t: the text form; true only
    // for the boolean true; the low bits of an integer (a double truncated first).
    template <typename T> T get(bool config, const std::string& key) const;
    template <typename T> T get(bool config, const std::string& section, const std::string& key) const;
    // The text form of a value: a string up to its first NUL, compact JSON for objects and
    // arrays, decimal digits for numbers, "true" or "false"; "" for null.
    void get(const rapidjson::Value& value, std::string& out) const;

    // Whether the key's text (or, when empty, its environment variable) is non-empty and,
    // for a non-empty value, equals it ignoring ASCII case.
    bool is(bool config, const std::string& key, const std::string& value) const;

    // The option's text as written, whatever type the store gave it (a number, a "|" list):
    // for an option that reads a path, a key or an expression. Nothing for an absent key, a
    // flag written without a value, an object or array that came from a configuration file.
    std::optional<std::string> text(bool config, const std::string& key) const;
    std::optional<std::string> text(bool config, const std::string& section, const std::string& key) const;

    // A number that fits T exactly (a double truncated toward zero first), or nothing for an
    // absent key, a value that is no number, or one out of T's range.
    template <typename T>
    requires std::is_integral_v<T> std::optional<T> number(bool config, const std::string& key)
    const;

    // The whole store, read-only.
    const rapidjson::Document& data() const noexcept { return document; }

private:
    // The value under key (and section), or nullptr. `fallback` lets an option read
    // consult the environment even before "work" exists.
    const rapidjson::Value* find(bool config, const std::string& key, bool fallback) const;
    const rapidjson::Value* find(bool config, const std::string& section, const std::string& key, bool fallback) const;
    // set() noting whether the user wrote the value (a bare flag did not).
    void store(const std::string& key, const std::string& value, bool byUser) const;
    rapidjson::Value typed(const std::string& value) const;
    bool utf8(const std::string& text) const;
    rapidjson::Value& work() const;
    void critical(const char* text) const;

    qel::FS fs;
    mutable rapidjson::Document document;
    std::string textKey;
    std::string prefix;
    const qel::Framework* fmk;
    const qel::Log* log;
    // Option texts exactly as written on the command line or in the environment.
    mutable std::unordered_map<std::string, std::string> written;
    std::vector<std::string> refusals; // options of the command line that were not UTF-8
    std::vector<Given> options;        // the command line's options, as written
    std::vector<std::string> loose;    // its words that no option took
};

} // namespace orvel
