#include "sys/rux.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace qel {

namespace {

// The extra letters go between the pieces, inside bracket expressions, as written.
// E-mail: 1 address, 2 local part, 3 host, 4 zone.
const std::array<std::string_view, 5> emailPieces = {
    R"re(((?:([\w\-)re",
    R"re(]+)\@)(\[(?:\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\]|(?:\d{1,3}(?:\.\d{1,3}){3})|(?:(?:xn\-\-[\w\d]+\.){0,100}(?:xn\-\-[\w\d]+)|(?:[\w\-)re",
    R"re(]+\.){0,100}[\w\-)re",
    R"re(]+)\.(xn\-\-[\w\d]+|[a-z)re",
    R"re(]+))))re",
};

// URL: 1 scheme, 2 user, 3 password, 4 host, 5 zone, 6 port, 7 path, 8 query, 9 anchor.
// What may follow the path's segments is optional, so a one-character last
// segment stays in the path instead of ending it at the "/" before it.
const std::array<std::string_view, 4> urlPieces = {
    R"re((?:(http[s]?)\:\/\/)?(?:([\w+\-]+)(?:\:([\w+\-]+))?\@)?(\[(?:\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\]|(?:\d{1,3}(?:\.\d{1,3}){3})|(?:(?:xn\-\-[\w\d]+\.){0,100}(?:xn\-\-[\w\d]+)|(?:[\w\-)re",
    R"re(]+\.){0,100}[\w\-)re",
    R"re(]+)\.(xn\-\-[\w\d]+|[a-z)re",
    R"re(]+))(?:\:(\d+))?((?:\/[\w\-]+){0,100}(?:$|\/|\w+)?|\/)?(?:\?([\w\-\.\~\:\[\]\@\!\$\&\'\(\)\*\+\,\;\=]+))?(?:\#([\w\-\_]+))?)re",
};

// Address: 1 network, 2 hardware address, 3 IPv6, 4 IPv4 (port and "/" outside the group).
constexpr std::string_view netPattern =
    R"re((?:((?:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}[\:]{2}|[\:]{2})|[\:]{2}))\/(?:\d{1,3}(?:\.\d{1,3}){3}|\d+))|([a-f\d]{2}(?:\:[a-f\d]{2}){5})|(?:\[?(\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:\:\:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){1,7})?)|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\]?)|(\d{1,3}(?:\.\d{1,3}){3})(?:\:\d+)?\/?))re";

std::string assemble(const auto& pieces, const std::string& letters) {
    std::string pattern;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) pattern += letters;
        pattern += pieces[i];
    }
    return pattern;
}

// Decimal port; anything outside the signed 32-bit range counts as none.
uint32_t portOf(const std::string& digits) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0 ||
        value > std::numeric_limits<int32_t>::max())
        return 0;
    return static_cast<uint32_t>(value);
}

// Bytes searched at once in a long text; grows past runs without blanks.
constexpr size_t searchWindow = 256;

// ASCII that none of the expressions can match: blanks, controls and the
// characters left out of every bracket (the query's included).
bool isBlank(char c) {
    static constexpr std::string_view outside = "\"%<>\\^`{|}";
    const auto byte = static_cast<uint8_t>(c);
    return byte <= 0x20 || byte == 0x7F || outside.find(c) != std::string_view::npos;
}

} // namespace

struct RUX::Hit {
    static constexpr size_t none = std::string::npos;

    size_t start = none;
    size_t end = 0;
    std::vector<std::string> groups; // whole match first

    const std::string& group(size_t index) const {
        static const std::string empty;
        return index < groups.size() ? groups[index] : empty;
    }
};

// The next match of each expression, kept while it still lies ahead of the scan.
struct RUX::Cursor {
    struct Slot {
        bool searched = false;
        Hit hit;
        URL record;

        bool ahead(size_t from) const { return searched && (hit.start == Hit::none || hit.start >= from); }
    };
    Slot url, email, net;
};

RUX::RUX() : alphabet(defaultLetters) {
    init();
    letters(alphabet);
}

RUX::RUX(const std::string& extra) {
    init();
    letters(extra);
}

void RUX::init() {
    generalZones.insert(generalNames.begin(), generalNames.end());
    nationalZones.insert(nationalNames.begin(), nationalNames.end());
}

void RUX::letters(const std::string& text) {
    if (!text.empty()) alphabet = text;
    // ASCII among the extra letters could make blanks part of a match.
    windowed = std::none_of(alphabet.begin(), alphabet.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
    built = false;
}

void RUX::build() {
    // Built on the first search: most runs of a program that holds a toolkit never search,
    // and these are long expressions to compile.
    if (built) return;
    built = true;
    const std::vector<RegExp::option_t> options = {RegExp::option_t::UTF, RegExp::option_t::ICASE};
    emailExpression = regexp.build(assemble(emailPieces, alphabet), options);
    urlExpression = regexp.build(assemble(urlPieces, alphabet), options);
    netExpression = regexp.build(std::string(netPattern), options);
}

void RUX::zone(const std::string& name) {
    if (name.empty() || nationalZones.count(name) != 0 || generalZones.count(name) != 0) return;
    userZones.insert(name);
}

void RUX::zones(const std::set<std::string>& set) {
    if (set.empty() || &set == &userZones) return;
    userZones = set;
}

RUX::Hit RUX::next(const RegExp::expression_t& expression, const std::string& text, size_t from) const {
    Hit hit;
    if (!expression) return hit;
    const size_t size = text.size();
    // The library checks the UTF-8 of the whole subject on every call, so a scan
    // through a long text searches it in windows. No expression can match a
    // blank (unless the extra letters bring in ASCII), so a search never looks
    // past the first one: a match starting at or before the last blank of a
    // window is the match of the whole text there, and when there is none the
    // scan goes on behind that blank.
    size_t window = searchWindow;
    for (size_t start = from; start < size;) {
        size_t end = size, stop = std::string::npos;
        if (windowed && size - start > window) {
            end = start + window;
            // Not inside a character (at most three continuation bytes).
            for (int back = 0; back < 3 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80; ++back) --end;
            // Never the window's last byte, so "$" cannot match early before a line end.
            for (size_t at = end - 2;; --at) {
                if (isBlank(text[at])) {
                    stop = at;
                    break;
                }
                if (at == start) break;
            }
            if (stop == std::string::npos) {
                window *= 2; // one long run of non-blank text: look further
                continue;
            }
        }
        const auto positions = regexp.match(text.data() + start, end - start, expression);
        if (!positions.empty() && positions[0].second != 0 && (end == size || start + positions[0].first <= stop)) {
            hit.start = start + positions[0].first;
            hit.end = hit.start + positions[0].second;
            hit.groups.reserve(positions.size());
            for (const auto& [offset, length] : positions) hit.groups.push_back(text.substr(start + offset, length));
            return hit;
        }
        if (end == size) break;
        start = stop + 1;
    }
    return hit;
}

RUX::URL RUX::find(const std::string& text, size_t from, Cursor& cursor, size_t& start, size_t& end) const {
    // URL: the first match that is more than a bare host (or user and host); the
    // ones passed over may still be found as e-mail or address items.
    if (!cursor.url.ahead(from)) {
        cursor.url = {};
        cursor.url.searched = true;
        for (size_t at = from;;) {
            Hit hit = next(urlExpression, text, at);
            if (hit.start == Hit::none) break;
            URL record;
            record.type = type_t::URL;
            record.text = hit.group(0);
            record.scheme = hit.group(1);
            record.user = hit.group(2);
            record.password = hit.group(3);
            record.host = hit.group(4);
            record.zone = hit.group(5);
            if (!hit.group(6).empty()) record.port = portOf(hit.group(6));
            record.path = hit.group(7);
            record.params = hit.group(8);
            record.anchor = hit.group(9);
            if (record.port != 0 || !record.path.empty() || !record.password.empty() || !record.anchor.empty() ||
                !record.params.empty() || !record.scheme.empty()) {
                cursor.url.hit = std::move(hit);
                cursor.url.record = std::move(record);
                break;
            }
            at = hit.end;
        }
    }
    if (!cursor.email.ahead(from)) {
        cursor.email = {};
        cursor.email.searched = true;
        cursor.email.hit = next(emailExpression, text, from);
        const Hit& hit = cursor.email.hit;
        if (hit.start != Hit::none) {
            URL& record = cursor.email.record;
            record.type = type_t::EMAIL;
            record.text = hit.group(1);
            record.user = hit.group(2);
            record.host = hit.group(3);
            record.zone = hit.group(4);
        }
    }
    if (!cursor.net.ahead(from)) {
        cursor.net = {};
        cursor.net.searched = true;
        cursor.net.hit = next(netExpression, text, from);
        const Hit& hit = cursor.net.hit;
        if (hit.start != Hit::none) {
            URL& record = cursor.net.record;
            record.text = hit.group(0);
            // The first group that took part decides the kind.
            static constexpr std::pair<size_t, type_t> kinds[] = {
                {2, type_t::MAC}, {4, type_t::IPV4}, {3, type_t::IPV6}, {1, type_t::NETWORK}};
            for (const auto& [group, kind] : kinds) {
                if (!hit.group(group).empty()) {
                    record.type = kind;
                    record.host = hit.group(group);
                    break;
                }
            }
        }
    }
    // The earliest item wins; on the same start a URL, then an e-mail address.
    const Cursor::Slot* best = nullptr;
    for (const Cursor::Slot* slot : {&cursor.url, &cursor.email, &cursor.net}) {
        if (slot->hit.start == Hit::none || slot->record.type == type_t::NONE) continue;
        if (!best || slot->hit.start < best->hit.start) best = slot;
    }
    if (!best) return URL();
    start = best->hit.start;
    end = best->hit.end;
    return best->record;
}

RUX::URL RUX::parse(const std::string& text) {
    if (text.empty()) return URL();
    build();
    userZones.clear();
    Cursor cursor;
    size_t start = 0, end = 0;
    return find(text, 0, cursor, start, end);
}

std::map<uint64_t, uint64_t> RUX::ranges(const std::string& text) {
    std::map<uint64_t, uint64_t> result;
    if (text.empty()) return result;
    build();
    userZones.clear();
    Cursor cursor;
    for (size_t from = 0; from < text.size();) {
        size_t start = 0, end = 0;
        if (find(text, from, cursor, start, end).type == type_t::NONE) break;
        result.emplace(start, end);
        from = end;
    }
    return result;
}

} // namespace qel
