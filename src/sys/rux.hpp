#pragma once
// qel::RUX: finds the first URL, e-mail address, MAC address, IP address or IP
// network in a free text and splits it into its parts.
//
// Recognition is by shape alone, through three expressions on the finder's own
// engine. The built-in zone sets only keep known zones out of the caller's set.
// parse() writes the caller's zone set, so one finder serves one thread at a time.

#include "sys/regexp.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qel {

class RUX {
public:
    enum class type_t : uint8_t {
        MAC = 0, // six hexadecimal pairs joined by colons
        URL = 1,
        IPV4 = 2,
        IPV6 = 3,
        NONE = 4, // nothing found
        EMAIL = 5,
        WRONG = 6,  // the URL expression found nothing (never returned by parse)
        NETWORK = 7 // address, "/" and a prefix length or a mask
    };

    // One found item; every text is UTF-8.
    struct URL {
        type_t type = type_t::NONE;
        uint32_t port = 0; // 0 when none was found
        std::string text;  // the whole text found
        std::string host;  // domain, address, or for networks the whole network text
        std::string path;
        std::string user; // credentials user, or an e-mail local part
        std::string password;
        std::string anchor; // after "#"
        std::string zone;   // last label of a domain host
        std::string params; // query, after "?"
        std::string scheme; // "http" or "https" as written

        bool operator==(const URL&) const = default;
    };

    // The default extra letters: the 33 lower-case Russian letters.
    static constexpr std::string_view defaultLetters = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";

    RUX();
    // Only the given extra letters (none when empty).
    explicit RUX(const std::string& letters);
    RUX(const RUX&) = delete;
    RUX& operator=(const RUX&) = delete;

    // Fills the built-in zone sets (again changes nothing).
    void init();
    // Makes a non-empty text the extra letters; the next search builds all three
    // expressions anew.
    void letters(const std::string& text);
    // The earliest item of the text; kind NONE when there is none. A URL-shaped
    // match that is only a host (or a user and a host) is passed over.
    URL parse(const std::string& text);
    // Start -> end (one past) of every item, found one after the other as parse
    // would find them, in one pass over the text.
    std::map<uint64_t, uint64_t> ranges(const std::string& text);

    // Adds a zone unless it is empty, known or built in.
    void zone(const std::string& name);
    const std::set<std::string>& zones() const noexcept { return userZones; }
    // Replaces the caller's zones with a non-empty set.
    void zones(const std::set<std::string>& set);
    void clear() noexcept { userZones.clear(); }

private:
    struct Hit;
    struct Cursor;

    static const std::array<std::string_view, 90> generalNames;
    static const std::array<std::string_view, 261> nationalNames;

    // Builds the three expressions unless they are built for the present letters.
    void build();
    // The next match of an expression at or after from.
    Hit next(const RegExp::expression_t& expression, const std::string& text, size_t from) const;
    // The earliest item at or after from; cursors keep matches found ahead.
    URL find(const std::string& text, size_t from, Cursor& cursor, size_t& start, size_t& end) const;

    std::string alphabet;
    bool windowed = true; // long texts may be searched in windows (see next)
    bool built = false;   // the expressions match the letters
    RegExp regexp;
    RegExp::expression_t netExpression;
    RegExp::expression_t urlExpression;
    RegExp::expression_t emailExpression;
    std::set<std::string> userZones;
    std::set<std::string> generalZones;
    std::set<std::string> nationalZones;
};

} // namespace qel
