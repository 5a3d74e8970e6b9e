#include "app/events/syslog.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <cctype>

namespace orvel {

namespace {

enum class state_t : uint8_t { PRI, VERSION, DATE, HOST, APP, PROCID, MSGID, TAG };

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "Feb  5": a padded day reads as any other.
std::string collapseSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
    return out;
}

} // namespace

// One pass over the line. A run of spaces counts as one separator; the structured data and the
// message of an RFC 5424 line go to the same reading as the expression method's.
bool SysLog::readScanner(const std::string& text, std_t requested) {
    const std::size_t size = text.size();
    standard = requested;
    state_t state = state_t::DATE;
    std::size_t start = 0; // of the current token
    if (text.front() == '<') {
        state = state_t::PRI;
        start = 1;
    } else if (standard == std_t::AUTO) {
        // A date, or the absent date "-", begins a line without priority in the structured form.
        const bool structured = digit(text.front()) || (text.front() == '-' && size > 1 && text[1] == ' ');
        standard = structured ? std_t::RFC5424 : std_t::RFC3164;
    }
    bool ok = true;
    unsigned dateSpaces = 0;
    const auto token = [&](std::size_t p) { return std::string_view(text).substr(start, p - start); };
    // Ends a token at the space p: the next one starts after the whole run of spaces.
    const auto separate = [&](std::size_t& p) {
        while (p + 1 < size && text[p + 1] == ' ') ++p;
        start = p + 1;
    };
    const auto pidOf = [&](std::string_view value) {
        int64_t number = 0;
        if (value != "-" && fmk->is(std::string(value), qel::Framework::check_t::NUMBER)) toInteger(value, number);
        return number;
    };

    for (std::size_t p = 1; p < size; ++p) {
        const char c = text[p];
        const bool last = p + 1 == size;
        switch (state) {
        case state_t::PRI:
            if (c != '>') break;
            ok = setPriority(token(p)) && ok;
            if (standard == std_t::AUTO) {
                if (last) break; // a priority alone is no line
                standard = digit(text[p + 1]) ? std_t::RFC5424 : std_t::RFC3164;
            }
            state = standard == std_t::RFC3164 ? state_t::DATE : state_t::VERSION;
            start = p + 1;
            break;
        case state_t::VERSION:
            if (standard != std_t::RFC5424) {
                log->print("%s", qel::Log::flag_t::CRITICAL, "SysLog standards are mixed up");
                return false;
            }
            if (c != ' ') break;
            ok = setVersion(token(p)) && ok;
            state = state_t::DATE;
            separate(p);
            break;
        case state_t::DATE:
            if (standard == std_t::RFC5424) {
                if (c != ' ') break;
                const std::string value(token(p));
                if (!value.empty() && value != "-" && !date(value, std::string(FORMAT)))
                    ok = refuse("date \"" + excerpt(value) + "\" is not a valid date", false) && ok;
                state = state_t::HOST;
                separate(p);
            } else if (c == ' ') {
                // Month, day and time: the third separator ends the date.
                if (++dateSpaces < 3) {
                    while (p + 1 < size && text[p + 1] == ' ') ++p;
                    break;
                }
                std::string value = collapseSpaces(token(p));
                std::string format = "%b %d %T";
                // A four-digit year may follow the time: the writer adds one for a date
                // outside the present year, and its lines must read back.
                std::size_t year = p;
                while (year + 1 < size && text[year + 1] == ' ') ++year;
                ++year;
                if (year + 4 < size && text[year + 4] == ' ' &&
                    std::all_of(text.begin() + year, text.begin() + year + 4, digit)) {
                    value.append(" ").append(text, year, 4);
                    format += " %Y";
                    p = year + 4;
                }
                if (!date(value, format))
                    ok = refuse("date \"" + excerpt(value) + "\" is not a valid date", false) && ok;
                state = state_t::HOST;
                separate(p);
            } else if (last) {
                msg = text.substr(start);
                return ok;
            }
            break;
        case state_t::HOST:
            if (c == ' ') {
                hostName = std::string(token(p));
                state = standard == std_t::RFC5424 ? state_t::APP : state_t::TAG;
                separate(p);
            } else if (last && standard == std_t::RFC3164) {
                msg = text.substr(start);
                return ok;
            }
            break;
        case state_t::APP:
            if (c != ' ') break;
            appName = std::string(token(p));
            state = state_t::PROCID;
            separate(p);
            break;
        case state_t::PROCID:
            if (c != ' ') break;
            procId = pidOf(token(p));
            state = state_t::MSGID;
            separate(p);
            break;
        case state_t::MSGID:
            if (c != ' ') break;
            msgId = std::string(token(p));
            return readRest(std::string_view(text).substr(p + 1)) && ok;
        case state_t::TAG:
            if (c == ':') {
                std::string tag(token(p));
                const std::size_t open = tag.find('[');
                if (open != std::string::npos) {
                    const std::size_t close = tag.back() == ']' ? tag.size() - 1 : tag.size();
                    procId = pidOf(std::string_view(tag).substr(open + 1, close - open - 1));
                    tag.erase(open);
                }
                appName = tag.empty() ? "-" : tag;
                std::size_t from = p + 1;
                if (from < size && text[from] == ' ') ++from;
                if (from < size) msg = text.substr(from);
                return ok;
            }
            if (c == ' ' || last) {
                // No tag: the message starts where the tag would have.
                msg = text.substr(start);
                return ok;
            }
            break;
        }
    }
    return refuse("the line ends before its message");
}

} // namespace orvel
