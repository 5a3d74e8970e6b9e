#pragma once
// orvel::Cef: one event in the Common Event Format: the text in front of "CEF:", the format
// version, the seven header fields and the extension values, each typed after the version-0
// or version-1 extension dictionary.
//
// The mode decides which keys a value may be stored under and in which form: NONE stores any
// key as text; LOW accepts dictionary keys and full names, as text; MEDIUM also stores numbers
// and times in binary and bounds strings; STRONG accepts dictionary keys only and stores
// addresses in binary too. The reader, the writer, the JSON form and the listings read the
// stored bytes back by the record's current mode and never past their end.
//
// Storing never replaces a value (the first one wins); `_set` does, after validating the new
// one. Nothing is thrown to the caller: problems are logged. The record has no lock and its
// const readers use its own address value as scratch space, so it serves one thread at a time.

#include "net/net.hpp"
#include "time/chrono.hpp"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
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

class Cef {
public:
    enum class mode_t : uint8_t { NONE = 0, LOW = 1, MEDIUM = 2, STRONG = 3 };

    // Value type of a dictionary entry; the comment gives the binary form (little-endian).
    enum class type_t : uint8_t {
        NONE = 0,
        MAC = 1,     // 8: the six address bytes as written, then two zero bytes
        IP = 2,      // 4 or 16: the address bytes as written
        IPV4 = 3,    // 4
        IPV6 = 4,    // 16
        LONG = 5,    // 4, signed
        INT = 6,     // 4, signed
        INT64 = 7,   // 8, signed
        FLOAT = 8,   // 4, IEEE single
        DOUBLE = 9,  // 8, IEEE double
        STRING = 10, // the text's bytes, bounded by the entry's length in MEDIUM and STRONG
        TIME = 11    // 8, unsigned milliseconds since 1970-01-01 UTC
    };

    // The default time format of TIME values.
    static constexpr const char* FORMAT = "%b %d %Y %H:%M:%S %Z";
    // Longer lines are refused whole.
    static constexpr std::size_t lineLimit = 256 * 1024;

    // One dictionary entry.
    struct Extension {
        type_t type = type_t::NONE;
        uint64_t length = 0;     // longest STRING value in MEDIUM and STRONG; 0 otherwise
        std::string name;        // full name
        std::string description; // logged when a value is refused

        Extension(const std::string& name, const std::string& description, type_t type, uint64_t length);
    };

    // The header fields: fixed, zero-filled arrays copied and compared as one block.
    struct Event {
        uint8_t severity = 0;   // 0 to 10
        char level[10] = "Low"; // "Low", "Medium", "High", "Very-High" or the word read
        char name[512] = {};
        char vendor[63] = {};
        char version[31] = {}; // device version
        char product[63] = {};
        char signature[1023] = {}; // device event class id
    };

    using values_t = std::unordered_map<std::string, std::vector<char>>;

    Cef(const qel::Framework* framework, const qel::Log* log);
    Cef(const Cef&) = delete;

    // Back to a new record's state; the dictionaries and the index stay.
    void clear();

    mode_t mode() const noexcept { return strictness; }
    void mode(mode_t value) noexcept { strictness = value; }
    Cef& operator=(mode_t value) noexcept {
        strictness = value;
        return *this;
    }

    double version() const noexcept { return number; }
    void version(double value) noexcept { number = value; }

    const std::string& header() const noexcept { return prefix; }
    // An empty text is refused with a log line.
    void header(const std::string& text);

    const Event& event() const noexcept { return block; }
    void event(const Event& value) noexcept { block = value; }

    const std::string& format() const noexcept { return timeFormat; }
    // An empty format shows TIME values as milliseconds.
    void format(const std::string& value) { timeFormat = value; }

    // Copies mode, header, version, values and the header fields; the rest stays.
    Cef& operator=(const Cef& other);

    // >>> values
    // The stored bytes of exactly that key; an empty vector when there is none.
    const std::vector<char>& extension(const std::string& key) const;
    // Stores a value from its text by the mode and the key's type; never replaces.
    void extension(const std::string& key, std::string value);
    // Stores raw bytes under the exact key when it has no value yet.
    void extension(const std::string& key, const std::vector<char>& bytes);
    // Replaces the value of the key; a refused new value keeps the old one.
    void _set(const std::string& key, const std::string& value);

    // >>> typed accessors (by full name; in NONE the text readers also take any name)
    template <typename T> T get(const std::string& name) const; // std::string or std::vector<char>

    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) T get(const std::string& name, T fallback)
    const {
        Number found;
        if (!numeric(name, found)) return fallback;
        switch (found.kind) {
        case Number::kind_t::SIGNED:
            return static_cast<T>(found.integer);
        case Number::kind_t::UNSIGNED:
            return static_cast<T>(found.natural);
        case Number::kind_t::REAL:
            // Truncated toward zero; beyond the 64-bit range the conversion saturates.
            if constexpr (std::is_integral_v<T>) {
                if (!(found.real == found.real)) return T{};
                if (found.real <= -9223372036854775808.0) return static_cast<T>(INT64_MIN);
                if (found.real >= 9223372036854775808.0) return static_cast<T>(INT64_MAX);
                return static_cast<T>(static_cast<int64_t>(found.real));
            } else {
                return static_cast<T>(found.real);
            }
        }
        return fallback;
    }

    template <typename T> void set(const std::string& name, T value) {
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            const std::string* key = fullName(name);
            if (key)
                _set(*key, value);
            else if (strictness == mode_t::NONE)
                _set(name, value);
        }
        // Texts reach the record through extension(name, value).
    }

    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void _set(const std::string& key, T value) {
        // Integers in decimal (characters as their number), floating values as "%f".
        if constexpr (std::is_integral_v<T>)
            _set(key, std::to_string(
                          static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(value)));
        else
            _set(key, std::to_string(static_cast<double>(value)));
    }

    // >>> reader
    // Reads one line into the record; false (after a log line) when the line is malformed.
    // What the line does not set keeps its previous content.
    bool parse(const std::string& text);
    Cef& operator=(const std::string& text);
    friend std::istream& operator>>(std::istream& stream, Cef& record);

    // >>> writer
    // The record as one line; empty when it holds nothing to write.
    std::string cef() const;
    operator std::string() const { return cef(); }
    friend std::ostream& operator<<(std::ostream& stream, const Cef& record);

    // >>> JSON form
    // An empty object for a record that holds nothing.
    rapidjson::Document dump() const;
    // Clears the record and loads an object of the dump's shape; the document's "mode"
    // member names the mode, else `fallback` holds. Anything but a non-empty object is
    // ignored without clearing.
    void dump(const rapidjson::Value& document, mode_t fallback = mode_t::STRONG);

    // >>> listings and comparison
    // The type of the extension of that full name when the record holds its value.
    type_t type(const std::string& name) const;
    // Every listed value as text under its key.
    std::unordered_map<std::string, std::string> extensions() const;
    // The header fields as text: name, vendor, version, product, signature, severity.
    std::unordered_map<std::string, std::string> events() const;
    bool operator==(const Cef& other) const;
    bool operator!=(const Cef& other) const { return !(*this == other); }

    // Every entry of a dictionary, in the order its keys are written.
    struct Entry {
        const char* key;
        const char* name; // full name
        const char* description;
        type_t type;
        uint64_t length;
    };
    static std::span<const Entry> entriesV0() noexcept;
    static std::span<const Entry> entriesV1() noexcept;

    // The entry of a key: version 0, then version 1 while the version is above 0.
    const Extension* find(const std::string& key) const;
    // The key of a full name, or nullptr.
    const std::string* fullName(const std::string& name) const;

private:
    friend struct CefCodec;

    // A number read out of a value.
    struct Number {
        enum class kind_t : uint8_t { SIGNED, UNSIGNED, REAL } kind = kind_t::SIGNED;
        int64_t integer = 0;
        uint64_t natural = 0;
        double real = 0;
    };
    bool numeric(const std::string& name, Number& out) const;

    // Outcome of storing one value.
    enum class stored_t : uint8_t { NONE = 0, STORED = 1, REFUSED = 2 };
    stored_t store(const std::string& key, std::string value, uint8_t depth);
    // The key a value for `key` lands on under the current mode, or nullptr.
    const std::string* target(const std::string& key) const;
    bool prepare(const std::string& text);
    // Whether a header field or a value is held.
    bool holds() const noexcept;
    // The stored keys in dictionary order, keys outside the dictionaries last by name.
    std::vector<const values_t::value_type*> ordered() const;

    mode_t strictness = mode_t::STRONG;
    double number = 1.2;
    std::string prefix;
    std::string timeFormat = FORMAT;
    Event block;
    qel::Chrono chrono;
    mutable qel::Net net;
    std::unordered_map<std::string, std::string> nameIndex;
    std::unordered_map<std::string, Extension> dictionaryV0;
    std::unordered_map<std::string, Extension> dictionaryV1;
    std::unordered_map<std::string, uint16_t> ranks;
    values_t values;
    // Keys whose value is kept as its text although their type has a binary form (a number
    // out of its type's range): they are read back as that text.
    std::unordered_set<std::string> verbatim;
    const qel::Framework* framework;
    const qel::Log* log;
};

template <> std::string Cef::get<std::string>(const std::string& name) const;
template <> std::vector<char> Cef::get<std::vector<char>>(const std::string& name) const;

static_assert(sizeof(Cef::Event) == 1703, "the header fields lie without gaps");

// Bounded copy into a fixed array: zero-fills all `size` bytes, then copies at most
// size - 1 bytes of the text.
void copyFn(char* buffer, std::size_t size, const std::string& text);

} // namespace orvel
