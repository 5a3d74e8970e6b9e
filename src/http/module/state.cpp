// The module's construction, identification texts, HTTP date and small settings.
#include "http/http.hpp"
#include "sys/framework.hpp"
#include "sys/os.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <exception>

namespace qel {

namespace http {
// Declared by hand to match the definition in status_table.cpp; the two signatures have to change
// together.
const std::map<uint16_t, std::string>& statusTexts();
} // namespace http

namespace {

// Operating-system names by qel::OS::family_t value.
constexpr std::array<const char*, 10> SYSTEMS = {"Unknown", "Unix",    "Linux",   "Windows", "Windows",
                                                 "MacOS X", "Solaris", "FreeBSD", "NetBSD",  "OpenBSD"};
// Indexed by weekday::c_encoding(), where Sunday is 0. The names are fixed because an HTTP date is
// in English whatever the locale.
constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Months count from 1 in the calendar types, so the index is the month less one.
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Default ports of the schemes a request may name.
constexpr std::pair<const char*, uint32_t> DEFAULT_PORTS[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

// Gives one less than the number of decimal digits: 7 gives 0 and 1234 gives 3. Only differences
// between two results are used, so the offset cancels out.
uint8_t digits(uint64_t value) {
    uint8_t count = 0;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

} // namespace

// The framework may be null; the parser then gets no id from the clock here.
Http::Http(const Framework* fmk, const Log* log)
    : uri(fmk, log), registry(log), web(fmk, log), clientAuth(fmk, log), serverAuth(fmk, log), hash(log), fmk(fmk),
      log(log) {
    if (fmk != nullptr) web.id(fmk->timestamp<uint64_t>(Framework::chrono_t::NANOSECOND));
    // The callback is bound to this object's address, so the module has to stay where it was
    // constructed.
    web.events().on(Web::BINARY, &Http::chunking, this, std::placeholders::_1, std::placeholders::_2,
                    std::placeholders::_3);
}

// A size below MIN_CHUNK is ignored and the former one stays.
void Http::chunk(uint64_t size) noexcept {
    if (size >= MIN_CHUNK) chunkSize = size;
}

void Http::userAgent(const std::string& text) {
    if (!text.empty()) agent = text;
}

// Each empty argument keeps its present text, so a single part can be changed alone.
void Http::ident(const std::string& id, const std::string& name, const std::string& version) {
    if (!id.empty()) identId = id;
    if (!name.empty()) identName = name;
    if (!version.empty()) identVersion = version;
}

// A response gives "id/version", a request "name (Linux; id/version)" with the running system's
// name. A family beyond the table reads as "Unknown", and any other kind gives an empty text.
std::string Http::ident(process_t kind) const {
    if (kind == process_t::RESPONSE) return identId + "/" + identVersion;
    if (kind != process_t::REQUEST) return {};
    const auto family = static_cast<size_t>(OS().family());
    const char* system = family < SYSTEMS.size() ? SYSTEMS[family] : SYSTEMS[0];
    return identName + " (" + system + "; " + identId + "/" + identVersion + ")";
}

// Zero stands for the present time. A finer stamp is cut to seconds by its length: 1700000000000
// has 13 digits against 10 for the present, so three divisions by ten leave 1700000000.
std::string Http::date(uint64_t stamp) const {
    try {
        const auto present = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (stamp == 0) stamp = present;
        // A stamp with more digits than the present time in seconds is in a finer unit.
        for (uint8_t extra = digits(stamp) > digits(present) ? digits(stamp) - digits(present) : 0; extra > 0; --extra)
            stamp /= 10;
        using namespace std::chrono;
        const sys_seconds moment{seconds{static_cast<int64_t>(stamp)}};
        // Rounding down to whole days splits the moment into a calendar day and the time since
        // midnight.
        const sys_days day = floor<days>(moment);
        const year_month_day civil{day};
        const hh_mm_ss clock{moment - day};
        // A date with a four-digit year takes 29 characters and the closing zero; snprintf would
        // cut anything longer.
        char text[40];
        std::snprintf(text, sizeof text, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", DAYS[weekday{day}.c_encoding()],
                      static_cast<unsigned>(civil.day()), MONTHS[static_cast<unsigned>(civil.month()) - 1],
                      static_cast<int>(civil.year()), static_cast<long long>(clock.hours().count()),
                      static_cast<long long>(clock.minutes().count()), static_cast<long long>(clock.seconds().count()));
        return text;
    } catch (const std::exception& failure) {
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, failure.what());
        return {};
    }
}

// The reference points to static storage and stays valid. An unknown code gives an empty text,
// which the list builders read as "no such status".
const std::string& Http::message(uint32_t code) const {
    static const std::string none;
    const auto& texts = http::statusTexts();
    // The range is tested before narrowing, since 65736 would otherwise wrap to 200 and find "OK".
    const auto found = code <= UINT16_MAX ? texts.find(static_cast<uint16_t>(code)) : texts.end();
    return found == texts.end() ? none : found->second;
}

// Zero reaches the parser but leaves the decompression limit as it was.
void Http::limit(uint64_t bytes) {
    web.limit(bytes);
    if (bytes != 0) hash.limitDecompress(bytes);
}

// An empty password changes nothing, not even the cipher. Encryption is not switched on here:
// encryptionFlag stays as it is.
void Http::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
    if (password.empty()) return;
    cipher = kind;
    hash.salt(salt);
    hash.password(password);
}

// The log level is WARNING whatever `flag` says; the flag itself goes to the ERROR listeners. The
// text is passed as an argument of "%s", so percent signs in it are printed as they are.
void Http::error(const std::string& text, Log::flag_t flag) const {
    if (log != nullptr) log->print("%s", Log::flag_t::WARNING, text.c_str());
    registry.call(ERROR, web.id(), flag, http::error_t::PROTOCOL, text);
}

void Http::failure(const char* text) const { error(text, Log::flag_t::CRITICAL); }

// An anchor is meant for the client alone and is not sent. The URL is copied only when there is
// one to remove.
std::string Http::target(const URI::URL& url) const {
    if (url.anchor.empty()) return uri.query(url);
    URI::URL copy = url;
    copy.anchor.clear();
    return uri.query(copy);
}

// The port is left out when it is the scheme's default: https with 443 gives the bare host, http
// with 443 keeps ":443". The scheme is compared exactly, in lower case.
std::string Http::authority(const URI::URL& url, bool withPort) const {
    bool standard = url.port == 0;
    for (const auto& [scheme, port] : DEFAULT_PORTS)
        if (url.port == port && url.scheme == scheme) standard = true;
    if (!withPort && standard) return url.host;
    std::string text;
    // Six more characters hold the colon and a port of up to five digits.
    text.reserve(url.host.size() + 6);
    text.append(url.host).push_back(':');
    return text.append(std::to_string(url.port));
}

// An answer to HEAD is recognised by the request held in the parser, so that request must still be
// there when the response is built.
bool Http::bodiless(uint32_t code) const noexcept {
    return code < 200 || code == 204 || code == 304 || web.request().method == Web::method_t::HEAD;
}

// A chosen codec is offered alone. Otherwise the preferences are walked from the highest weight
// down, so one of 1.0 is named before one of 0.5; the weights themselves are not written.
std::string Http::offers() const {
    std::string list = token(chosen);
    if (chosen != compressor_t::NONE) return list;
    for (auto entry = preferred.rbegin(); entry != preferred.rend(); ++entry) {
        const std::string word = token(entry->second);
        if (!word.empty()) list += (list.empty() ? "" : ", ") + word;
    }
    return list;
}

std::string Http::page(const Web::Response& record) const {
    const std::string title = std::to_string(record.code) + " " + record.message;
    return "<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n<h2>" + title + "</h2>\n</body>\n</html>\n";
}

// The two marks describe how the body is coded, so they are reset together with it.
void Http::dropBody() const {
    web.clearBody();
    cryptedFlag = false;
    appliedCodec = compressor_t::NONE;
}

} // namespace qel
