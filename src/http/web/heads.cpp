// The parser's wiring, start lines, header lines, the end of a head and the header store.
#include "http/web.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

namespace qel {

namespace {

// Method words of a request line, in the order they are tried.
constexpr std::pair<const char*, Web::method_t> METHODS[] = {
    {"get", Web::method_t::GET},     {"put", Web::method_t::PUT},         {"post", Web::method_t::POST},
    {"head", Web::method_t::HEAD},   {"delete", Web::method_t::DELETE},   {"patch", Web::method_t::PATCH},
    {"trace", Web::method_t::TRACE}, {"options", Web::method_t::OPTIONS}, {"connect", Web::method_t::CONNECT}};

// The events "callback" shares from another registry, in the order they are taken.
constexpr const Callback::Name* SHARED_EVENTS[] = {&Web::ERROR,           &Web::HEADER,          &Web::RESPONSE,
                                                   &Web::REQUEST,         &Web::ENTITY_SERVER,   &Web::ENTITY_CLIENT,
                                                   &Web::HEADERS_REQUEST, &Web::HEADERS_RESPONSE};

constexpr uint16_t DEFAULT_HTTP_PORT = 80;
constexpr uint16_t DEFAULT_HTTPS_PORT = 443;
// Ports are parsed into 32 bits, so a number such as 70000 parses and has to be refused by
// comparison.
constexpr uint32_t MAX_PORT = 65'535;
// The fault of an answer the client refuses: what a gateway says of a broken upstream answer.
constexpr uint32_t BROKEN_ANSWER = 502;

} // namespace

Web::Web(const Framework* fmk, const Log* log)
    : uri(fmk, log), registry(log), content(fmk, log), standard(http::standardHeaders()), net(log), fmk(fmk), log(log) {
}

// An event that the other registry lacks keeps its present handler here. BINARY is not in the list
// and is therefore not taken over.
void Web::callback(const Callback& other) {
    for (const Callback::Name* event : SHARED_EVENTS)
        if (other.is(*event)) registry.set(*event, other);
}

// Returns how many bytes were used. The bytes of an unfinished head line are not among them and
// must be offered again together with what follows. When the head ends inside the input, the rest
// goes to readPayload() in the same call; at END nothing more is taken.
uint64_t Web::parse(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return 0;
    if (step == state_t::BODY) return readPayload(bytes, size);
    if (step != state_t::QUERY && step != state_t::HEADERS) return 0;
    const uint64_t head = readHeaders(bytes, size);
    if (head < size && step == state_t::BODY) return head + readPayload(bytes + head, size - head);
    return head;
}

uint64_t Web::headLimit() const noexcept { return side == hid_t::SERVER ? SERVER_HEAD_BYTES : CLIENT_HEAD_BYTES; }

uint64_t Web::lineLimit() const noexcept { return side == hid_t::SERVER ? SERVER_HEAD_LINES : CLIENT_HEAD_LINES; }

// Works through the complete lines and keeps no copy of an unfinished one. After a refused line
// the loop goes on, but line() ignores the rest, so all complete lines in the input count as used.
// Only the end of a head stops the loop early, because the bytes behind it belong to the body.
uint64_t Web::readHeaders(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0 || (step != state_t::QUERY && step != state_t::HEADERS)) return 0;
    separator = step == state_t::HEADERS ? ':' : ' ';
    const uint64_t before = headBytes;
    const bool counting = faultCode == 0;
    uint64_t consumed = 0;
    const char* cursor = bytes;
    const char* const end = bytes + size;
    while (cursor < end) {
        const auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
        if (feed == nullptr) break;
        uint64_t length = feed - cursor;
        // A lone LF ends a line as well as CRLF does. For "Host: a" with CRLF the LF is at 8, so
        // length drops from 8 to 7 and consumed becomes 9.
        if (length > 0 && cursor[length - 1] == '\r') --length;
        consumed = feed + 1 - bytes;
        const bool stop = line({cursor, length, consumed});
        cursor = feed + 1;
        if (stop) break;
    }
    if (!counting || faultCode != 0) return consumed;
    // Added only after the loop: handle() adds each line's own offset to the count from before
    // this call, so raising it earlier would count lines twice.
    headBytes += consumed;
    if (step != state_t::QUERY && step != state_t::HEADERS) return consumed;
    // The unfinished line counts too, otherwise a line that never ends would stay below the limit
    // for good.
    if (before + size > headLimit()) {
        fail(side == hid_t::SERVER ? "Request header fields are too large" : "Response header fields are too large",
             431);
    } else if (side == hid_t::SERVER) {
        // A CR must be followed by its LF, even in a line that is not complete yet.
        for (const char* at = cursor; at < end; ++at) {
            at = static_cast<const char*>(std::memchr(at, '\r', end - at));
            // A CR as the last byte is no error yet, its LF may come with the next input.
            if (at == nullptr || at + 1 == end) break;
            if (at[1] != '\n') {
                fail("Broken request line ending", 400);
                break;
            }
        }
    }
    return consumed;
}

// Once a fault is set, further lines are passed over. The marks belong to one line and are reset
// after it, so a later line cannot read old positions.
bool Web::line(const Line& item) {
    if (faultCode != 0) return false;
    const bool stop = handle(item);
    marks = {-1, -1};
    return stop;
}

bool Web::handle(const Line& item) {
    const bool server = side == hid_t::SERVER;
    // Start lines and empty lines are not counted. Both totals run on through interim answers,
    // because renew() does not reset them.
    if (step == state_t::HEADERS && item.size > 0) ++lines;
    if (headBytes + item.past > headLimit() || lines > lineLimit()) {
        fail(server ? "Request header fields are too large" : "Response header fields are too large", 431);
        return false;
    }
    // An empty line before a start line is skipped; after one it ends the head.
    if (item.size == 0) return step == state_t::HEADERS && endOfHead();

    const auto* first = static_cast<const char*>(std::memchr(item.text, separator, item.size));
    // The marks are offsets in the line, -1 where the separator is missing. "GET /a HTTP/1.1"
    // gives 3 and 6; a header line gives its first colon and -1.
    marks[0] = first == nullptr ? -1 : first - item.text;
    if (first != nullptr && separator == ' ') {
        const auto* second = static_cast<const char*>(std::memchr(first + 1, ' ', item.text + item.size - first - 1));
        marks[1] = second == nullptr ? -1 : second - item.text;
    }
    if (server) {
        if (marks[0] < 0 || std::memchr(item.text, '\r', item.size) != nullptr ||
            std::memchr(item.text, '\0', item.size) != nullptr) {
            fail(step == state_t::QUERY ? "Broken request client" : "Broken request header", 400);
            return false;
        }
        if (step == state_t::QUERY)
            requestLine(item);
        else
            headerLine(item);
        return false;
    }
    // A request line without its separator was refused above. A response header without a colon is
    // simply passed over below, while every start line of a response goes to statusLine().
    if (side == hid_t::CLIENT && unsafe(item)) {
        fail(step == state_t::QUERY ? "Broken response server" : "Broken response header", BROKEN_ANSWER);
        return false;
    }
    // Every line where a status line belongs is one: what is not is refused at once.
    if (step == state_t::QUERY && side == hid_t::CLIENT)
        statusLine(item);
    else if (marks[0] >= 0 && step == state_t::HEADERS)
        headerLine(item);
    return false;
}

// The line must not be empty, since its first byte is read; handle() has dealt with empty lines
// before.
bool Web::unsafe(const Line& item) const {
    // A bare CR or a NUL would reach a caller inside a text; a folded line (RFC 9112 section
    // 5.2) is refused rather than joined, so no name starts with white space either.
    if (std::memchr(item.text, '\r', item.size) != nullptr || std::memchr(item.text, '\0', item.size) != nullptr)
        return true;
    return step == state_t::HEADERS && (item.text[0] == ' ' || item.text[0] == '\t');
}

void Web::renew() {
    if (side != hid_t::CLIENT) return clear();
    // The request being answered is the owner's, not part of the message read.
    Request kept = std::move(requestRecord);
    clear();
    requestRecord = std::move(kept);
}

// Empties the records before the new start line is stored in them, so it has to come first. It
// leaves lines, headBytes and faultCode alone; those are for reset().
void Web::startLine() {
    renew();
    bodyLength = -1;
    separator = ':';
    step = state_t::HEADERS;
}

void Web::requestLine(const Line& item) {
    try {
        const char* text = item.text;
        const int64_t first = marks[0];
        const int64_t second = marks[1];
        // The 9 is the space plus the eight characters of "HTTP/1.1": for "GET /a HTTP/1.1" the
        // second space is at 6 and the size is 15. This comparison stands before the reads behind
        // the second space and keeps them inside the line. The target needs at least one byte,
        // hence first + 2.
        bool valid = first > 0 && second >= first + 2 && static_cast<uint64_t>(second) + 9 == item.size &&
                     std::memcmp(text + second + 1, "HTTP/", 5) == 0 && web::isDigit(text[second + 6]) &&
                     text[second + 7] == '.' && web::isDigit(text[second + 8]);
        for (int64_t at = 0; valid && at < first; ++at) valid = web::isToken(text[at]);
        for (int64_t at = first + 1; valid && at < second; ++at) {
            // As a signed char, bytes from 0x80 up would be negative and fail the test; as
            // unsigned they pass, and only controls, space and DEL are refused.
            const auto byte = static_cast<unsigned char>(text[at]);
            valid = byte > 0x20 && byte != 0x7F;
        }
        if (!valid) {
            // The previous message is emptied here too, since startLine() is not reached on this
            // path.
            clear();
            return fail("Broken request client", 400);
        }
        if (text[second + 6] != '1') {
            clear();
            return fail("HTTP version not supported", 505);
        }
        startLine();
        // Any minor digit other than 0 counts as 1.1, so "HTTP/1.7" is served as 1.1.
        requestRecord.version = text[second + 8] == '0' ? 1.0 : 1.1;
        requestRecord.url = uri.parse(std::string(text + first + 1, second - first - 1));
        // A method that matches no word is not refused: it stays NONE and REQUEST is still called.
        requestRecord.method = method_t::NONE;
        for (const auto& [word, method] : METHODS) {
            if (web::equals(text, first, word)) {
                requestRecord.method = method;
                break;
            }
        }
        // Called before any header line is read, so nothing from a "host" header is in the URL
        // yet.
        registry.call(REQUEST, messageId, requestRecord.method, requestRecord.url);
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        // A standard exception from the URI parser or from a REQUEST handler also ends here, as a
        // 400.
        fault(400);
        step = state_t::END;
    }
}

void Web::statusLine(const Line& item) {
    const char* text = item.text;
    // A peer that does not answer in HTTP, or answers garbage, gets its verdict now: waiting
    // for a better line would only wait for the timeout.
    if (item.size < 4 || std::memcmp(text, "HTTP", 4) != 0) {
        renew();
        return fail("Broken response server", BROKEN_ANSWER);
    }
    startLine();
    const int64_t first = marks[0];
    const int64_t second = marks[1];
    const char* const end = text + item.size;

    double version = 0;
    // "HTTP/1.1 200 OK" has its first space at 8, so the version is read from 5 to 8. With "HTTP
    // 200" that space is at 4; the minimum keeps the start from passing the end, and the line is
    // refused.
    const auto [versionEnd, versionError] = std::from_chars(text + std::min<int64_t>(5, first), text + first, version);
    // from_chars also accepts "inf" and "nan" as a double, hence the test for a finite value.
    if (first <= 5 || versionError != std::errc() || !std::isfinite(version))
        return fail("Status line version cannot be read", BROKEN_ANSWER);
    const char* code = text + first + 1;
    // The reason phrase may be missing: without a second space the code runs to the end of the
    // line and the message stays empty.
    const char* codeEnd = second < 0 ? end : text + second;
    while (code < codeEnd && web::isSpace(*code)) ++code;
    uint32_t status = 0;
    const auto [digitsEnd, codeError] = std::from_chars(code, codeEnd, status);
    if (codeError != std::errc()) return fail("Status line code cannot be read", BROKEN_ANSWER);
    // The record is filled only once both version and code could be read.
    responseRecord.version = version;
    responseRecord.code = status;
    if (second >= 0) responseRecord.message.assign(text + second + 1, end);
    // An interim answer says nothing about the final one, which follows in the same bytes.
    interim = status >= 100 && status < 200 && status != 101;
    // Status 101 is treated as final, so RESPONSE is called for it; other 1xx codes stay silent.
    if (!interim) registry.call(RESPONSE, messageId, responseRecord.code, responseRecord.message);
}

void Web::headerLine(const Line& item) {
    try {
        const char* text = item.text;
        const auto colon = static_cast<uint64_t>(marks[0]);
        const bool blanks = std::memchr(text, ' ', colon) != nullptr || std::memchr(text, '\t', colon) != nullptr;
        if (side == hid_t::SERVER && (colon == 0 || blanks)) return fail("Broken request header", 400);
        // A name is a token: one with blanks in it is no field a caller could ask for.
        if (side == hid_t::CLIENT && blanks) return fail("Broken response header", BROKEN_ANSWER);
        // An empty name, a colon that ends the line and every field of an interim answer are
        // dropped without a fault.
        if (colon == 0 || colon + 1 == item.size || interim) return;
        // Stored in lower case because framing() and the tests below compare names with plain
        // equality.
        std::string name = web::lower(text, colon);
        std::string value = web::trim(text + colon + 1, item.size - colon - 1);
        if (name == "host") {
            hostHeader(value);
        } else if (name == "upgrade") {
            upgradeText = value;
        } else if (name == "trailer") {
            // The promised names go to announced, where trailerLine() strikes them out; the field
            // itself is not stored and no HEADER is called for it.
            web::names(value, announced);
            return;
        }
        store.emplace_back(std::move(name), std::move(value));
        // The local name and value were moved from, so the handler gets the stored texts.
        const auto& [storedName, storedValue] = store.back();
        registry.call(HEADER, messageId, storedName, storedValue);
    } catch (const std::exception& error) {
        // Unlike in requestLine(), an exception here sets no fault: the reading of the head goes
        // on.
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

// Fills the URL from the header's value. "Example.com:443" is split at 11 into port 443 with
// scheme https and the host "Example.com", which is lowered if it is classed as a domain. Without
// a usable port it stays at 80 and http.
void Web::hostHeader(const std::string& value) {
    URI::URL& url = requestRecord.url;
    url.port = DEFAULT_HTTP_PORT;
    url.scheme = "http";
    std::string host = value;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && colon + 1 < host.size()) {
        uint32_t port = 0;
        const char* digits = host.data() + colon + 1;
        const char* end = host.data() + host.size();
        const auto [last, error] = std::from_chars(digits, end, port);
        // The digits must reach the end of the text. In "[::1]" the part after the last colon is
        // "1]", which stops at the bracket, so the address is kept whole.
        if (error == std::errc() && last == end && port <= MAX_PORT) {
            url.port = port;
            host.resize(colon);
            if (port == DEFAULT_HTTPS_PORT) url.scheme = "https";
        }
    }
    switch (net.host(host)) {
    case Net::type_t::IPV6:
        // net holds the parsed address as its own state, and the conversion below reads it back as
        // text.
        if (net.parse(host, Net::type_t::IPV6)) {
            url.family = platform::FAMILY_IPV6;
            url.ip = static_cast<std::string>(net);
            url.domain.clear();
        }
        break;
    case Net::type_t::DOMAIN:
        host = web::lower(host.data(), host.size());
        url.domain = host;
        url.ip.clear();
        break;
    case Net::type_t::IPV4:
        url.family = platform::FAMILY_IPV4;
        url.ip = host;
        url.domain.clear();
        break;
    default:
        break;
    }
    // Set for every kind of host, even one that could not be classed; a port that was recognised
    // is no longer in it.
    url.host = host;
}

// The status alone cannot tell: answers to HEAD, and 2xx answers to CONNECT, have no body whatever
// their headers say, so askedMethod has to be that of the request being answered. Of the 1xx codes
// only 101 gets this far from endOfHead().
bool Web::bodiless() const noexcept {
    const uint32_t code = responseRecord.code;
    return (code >= 100 && code < 200) || code == 204 || code == 304 || askedMethod == method_t::HEAD ||
           (askedMethod == method_t::CONNECT && code >= 200 && code < 300);
}

bool Web::endOfHead() {
    try {
        // The interim head is thrown away and the parser waits for another status line. Returning
        // false keeps the loop in readHeaders() running, as the final answer may follow in the
        // same input.
        if (interim) {
            interim = false;
            renew();
            step = state_t::QUERY;
            separator = ' ';
            return false;
        }
        if (side == hid_t::SERVER) {
            registry.call(HEADERS_REQUEST, messageId, requestRecord.method, requestRecord.url, store);
        } else if (side == hid_t::CLIENT) {
            registry.call(HEADERS_RESPONSE, messageId, responseRecord.code, responseRecord.message, store);
        }
        // line() lets no line through once a fault is set, so a fault found here was set while the
        // handlers ran. It ends the message before a body is begun.
        if (faultCode != 0 || (side == hid_t::CLIENT && bodiless()))
            step = state_t::END;
        else
            framing();
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        fault(400);
        step = state_t::END;
    }
    return true;
}

// Decides how the body is delimited. Transfer-Encoding goes before Content-Length: a request with
// both is refused, a response with both follows the coding. If the coding is repeated, the last
// entry decides.
void Web::framing() {
    const std::string* coding = nullptr;
    bool announcedLength = false;
    for (const auto& [name, value] : store) {
        if (name == "transfer-encoding")
            coding = &value;
        else if (name == "content-length")
            announcedLength = true;
    }
    if (coding != nullptr) {
        const bool chunkedBody = web::iequals(web::lastCoding(*coding), "chunked");
        if (side == hid_t::SERVER) {
            if (announcedLength) return fail("Request contains both Content-Length and Transfer-Encoding", 400);
            if (!chunkedBody) return fail("Request Transfer-Encoding must end with chunked", 400);
        }
        // A response whose last coding is not chunked runs until the connection closes.
        return bodyStarts(chunkedBody ? -1 : 0);
    }
    // Without either header a request has no body, while a response runs until the connection
    // closes.
    if (!announcedLength) {
        if (side == hid_t::SERVER)
            step = state_t::END;
        else
            bodyStarts(0);
        return;
    }
    // The same variable passes through every Content-Length entry, and the first one that is not
    // accepted refuses the message.
    int64_t length = -1;
    for (const auto& [name, value] : store) {
        if (name == "content-length" && !web::contentLength(value, length))
            return fail("Content-Length is invalid", 400);
    }
    bodyLength = length;
    // Length 0 must end the message here: given to bodyStarts(), it would mean a body read until
    // close. No entity handler is called on this path.
    if (length == 0)
        step = state_t::END;
    else if (static_cast<uint64_t>(length) > bodyLimit)
        tooLarge(length);
    else
        bodyStarts(length);
}

// The sign of the length carries the kind of body for readPayload(). The parameter hides the
// member of the same name, which still holds the promised trailer names.
void Web::bodyStarts(int64_t announced) {
    bodyLength = announced;
    decoder.clear();
    passed = 0;
    step = state_t::BODY;
}

// Refuses the body before a byte of it is read. It is logged, but no ERROR event is raised.
void Web::tooLarge(uint64_t size) {
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, sizeText(size).c_str());
    fault(413);
    step = state_t::END;
}

std::string Web::sizeText(uint64_t size) const {
    if (fmk == nullptr) return "HTTP-body is too large";
    return fmk->format("HTTP-body is %s and is too large, the HTTP-body cannot exceed %s",
                       fmk->bytes(static_cast<double>(size)).c_str(),
                       fmk->bytes(static_cast<double>(bodyLimit)).c_str());
}

// The ERROR handler runs before the fault and END are set, whereas abandon() sets its fault first.
void Web::fail(const char* text, uint32_t code, bool event) {
    if (log != nullptr) log->print("%s", Log::flag_t::WARNING, text);
    if (event) raiseError(text);
    fault(code);
    step = state_t::END;
}

void Web::raiseError(const std::string& text) const {
    registry.call(ERROR, messageId, Log::flag_t::WARNING, http::error_t::PROTOCOL, text);
}

// >>> the header store

void Web::headers(const headers_t& entries) {
    if (&entries != &store) store = entries;
}

// Adds an entry and replaces none, so a name can occur several times. An empty name or value is
// ignored.
void Web::header(const std::string& name, const std::string& value) {
    if (!name.empty() && !value.empty()) store.emplace_back(name, value);
}

// Searches from the back, so the latest entry wins: after "a: 1" and "A: 2" the result is "2". The
// reference points into the store and holds only until the store changes; for a missing name it is
// a shared empty text.
const std::string& Web::header(std::string_view name) const {
    static const std::string none;
    if (name.empty()) return none;
    for (auto entry = store.rbegin(); entry != store.rend(); ++entry)
        if (web::iequals(entry->first, name)) return entry->second;
    return none;
}

bool Web::isHeader(std::string_view name) const {
    return !name.empty() && std::any_of(store.begin(), store.end(),
                                        [&name](const auto& entry) { return web::iequals(entry.first, name); });
}

// Removes every entry of that name in any case. The name must not be a view into the store itself,
// whose texts move during the removal.
void Web::delHeader(std::string_view name) {
    if (name.empty()) return;
    std::erase_if(store, [&name](const auto& entry) { return web::iequals(entry.first, name); });
}

bool Web::isStandard(const std::string& name) const {
    return !name.empty() && standard.contains(web::lower(name.data(), name.size()));
}

// The table is looked up in lower case; an unknown name gives an empty set.
std::set<Web::proto_t> Web::proto(const std::string& name) const {
    if (name.empty()) return {};
    const auto found = standard.find(web::lower(name.data(), name.size()));
    return found == standard.end() ? std::set<proto_t>{} : found->second;
}

void Web::body(const std::vector<char>& bytes) {
    if (!bytes.empty()) content.push(bytes.data(), bytes.size());
}

// Appends to what content already holds; entity() later hands over the whole.
void Web::body(const char* bytes, uint64_t size) {
    if (bytes != nullptr && size != 0) content.push(bytes, size);
}

// Resets the position, the counters and the fault, but leaves records, headers and content to
// clear(). While a fault remained, line() would ignore every line of the next message.
void Web::reset() noexcept {
    faultCode = 0;
    lines = 0;
    headBytes = 0;
    bodyLength = -1;
    separator = 0;
    step = state_t::QUERY;
    marks = {-1, -1};
    passed = 0;
    interim = false;
}

// Empties the message and leaves step, counters and fault as they are. renew() relies on that when
// it drops an interim answer in the middle of reading.
void Web::clear() {
    // The records are emptied in place: a module serves one message after another, and the
    // next one's texts fill the storage this one's leave.
    requestRecord.version = Provider().version;
    requestRecord.method = method_t::NONE;
    requestRecord.url.blank();
    responseRecord.version = Provider().version;
    responseRecord.code = 0;
    responseRecord.message.clear();
    if (content.capacity() != 0) content.clear();
    decoder.clear();
    store.clear();
    announced.clear();
}

} // namespace qel
