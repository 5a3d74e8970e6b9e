// The upgrade handshake: keys, the heads of both sides over HTTP/1.1 and HTTP/2, the checks.
#include "ws/websocketcore.hpp"

#include "sys/log.hpp"
#include "sys/platform/ascii.hpp"
#include "ws/entropy.hpp"

#include <array>
#include <exception>

namespace qel {

namespace {

namespace ascii = platform::ascii;

// The WebSocket handshake fixes the key at 16 random bytes, which Base64 turns into 24 characters.
constexpr size_t KEY_BYTES = 16;
// A generator that fails this often in a row will not recover soon.
constexpr int KEY_DRAWS = 3;

} // namespace

WebsocketCore::WebsocketCore(const Framework* fmk, const Log* log) : Http(fmk, log) {}

// Sends the same text to the log, when one is set, and to the ERROR callback. The methods below
// use it where they go on to return an empty or false result.
void WebsocketCore::report(const std::string& text) const {
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    registry.call(ERROR, web.id(), Log::flag_t::CRITICAL, http::error_t::PROTOCOL, text);
}

// Returns the Base64 of fresh random bytes, or an empty string after three failed draws, each of
// them reported. process() gives up the request on an empty key.
std::string WebsocketCore::key() const {
    std::array<unsigned char, KEY_BYTES> bytes{};
    for (int draw = 0; draw < KEY_DRAWS; ++draw) {
        if (ws::Entropy::fill(bytes.data(), bytes.size()))
            return hash.encode<std::string>(bytes.data(), bytes.size(), Hash::cipher_t::BASE64);
        report("The WebSocket key could not be drawn from the random generator");
    }
    return {};
}

// Hashes the client's key followed by the fixed GUID and encodes the 20 bytes of SHA-1 as 28
// Base64 characters. A missing key, an empty digest or an exception gives an empty string, on
// which process() abandons the answer.
std::string WebsocketCore::sha1() const {
    if (clientKey.empty()) return {};
    try {
        std::vector<char> digest;
        hash.digest(clientKey + GUID, Hash::type_t::SHA1, digest);
        if (!digest.empty()) return hash.encode<std::string>(digest.data(), digest.size(), Hash::cipher_t::BASE64);
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return {};
}

// Answers for two flags: EXTENSIONS passes while unasked is false, UPGRADE looks at the received
// headers. Other flags, and an exception on the way, give false.
bool WebsocketCore::check(flag_t flag) const {
    try {
        if (flag == flag_t::EXTENSIONS) return !unasked;
        if (flag != flag_t::UPGRADE) return false;
        const std::string& upgrade = web.header("upgrade");
        const std::string& connection = web.header("connection");
        if (upgrade.empty() || connection.empty()) return false;
        // Connection is a list, so the word is searched for: "Keep-Alive, Upgrade", as process()
        // sends it, is lowered and matches. Upgrade is compared as one whole value.
        return ascii::same(upgrade, "websocket") && ascii::lowered(connection).find("upgrade") != std::string::npos;
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return false;
}

// Runs the checks that apply and enters HANDSHAKE when they all pass; a failure leaves the state
// as it was. Once in that state, a further call answers true without checking again.
bool WebsocketCore::handshake(process_t kind) {
    if (stateValue == state_t::HANDSHAKE) return true;
    // A kind that is neither request nor response counts as HTTP/1.1.
    const double version = kind == process_t::REQUEST    ? web.request().version
                           : kind == process_t::RESPONSE ? web.response().version
                                                         : 1.1;
    if (verdict != status_t::GOOD) return false;
    // HTTP/2 needs neither the upgrade headers nor the accept value.
    struct Step {
        flag_t flag;
        bool everyVersion;
        const char* failure;
    };
    // The order decides what is reported: the loop stops at the first failing step, so later
    // messages stay unsaid.
    static constexpr Step steps[] = {
        {flag_t::VERSION, true, "Protocol version not supported"},
        {flag_t::EXTENSIONS, true, "The server answered with an extension that was not offered"},
        {flag_t::UPGRADE, false, "Protocol not upgraded"},
        {flag_t::KEY, false, "Client and server keys are inconsistent"},
    };
    for (const Step& step : steps) {
        if (!step.everyVersion && modern(version)) continue;
        if (!check(step.flag)) {
            report(step.failure);
            return false;
        }
    }
    stateValue = state_t::HANDSHAKE;
    return true;
}

// Removes what a caller or an earlier handshake left, so that the values added next do not stand
// beside old ones.
void WebsocketCore::drop(std::initializer_list<const char*> names) const {
    for (const char* name : names) rm(suite_t::HEADER, name);
}

// Passes over an empty name or value, so callers need no test of their own: when offers() gives
// nothing, no Accept-Encoding header is added.
void WebsocketCore::add(const std::string& name, const std::string& value) const {
    if (!name.empty() && !value.empty()) web.header(name, value);
}

// A protocol header that is already present wins and nothing is added. Otherwise a short list gets
// one header per name, and a list longer than SEPARATE_PROTOCOLS one joined value in the form "a,
// b, c".
void WebsocketCore::announce(const std::vector<std::string>& names) const {
    if (names.empty() || is(suite_t::HEADER, "Sec-WebSocket-Protocol")) return;
    if (names.size() <= SEPARATE_PROTOCOLS) {
        for (const std::string& name : names) add("Sec-WebSocket-Protocol", name);
        return;
    }
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    add("Sec-WebSocket-Protocol", joined);
}

// The code that accepts a WebSocket depends on the version: 101 for HTTP/1.1, 200 for the CONNECT
// request of HTTP/2.
bool WebsocketCore::upgradeAnswer(const Web::Response& record) const noexcept {
    return modern(record.version) ? record.code == 200 : record.code == 101;
}

// Adds the headers that process() and process2() have in common; both call it after their own
// checks and after handing the record to web.
void WebsocketCore::init(process_t kind) const {
    try {
        if (kind == process_t::REQUEST) {
            // Sec-WebSocket-Protocol is not among these names, so a header the caller set reaches
            // announce() and takes precedence over supportedProtocols.
            drop({"Accept", "Pragma", "Cache-Control", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Accept-Encoding",
                  "Accept-Language", "Sec-WebSocket-Version"});
            announce(supportedProtocols);
            extensions(process_t::REQUEST);
            add("Accept", "*/*");
            add("Pragma", "No-Cache");
            add("Cache-Control", "No-Cache");
            add("Sec-Fetch-Mode", "websocket");
            add("Sec-Fetch-Dest", "websocket");
            add("Accept-Language", "*");
            add("Sec-WebSocket-Version", VERSION);
            add("Accept-Encoding", offers());
        } else if (kind == process_t::RESPONSE) {
            blocked.insert("content-type");
            // Extensions are answered, and two more names blocked, for an accepted upgrade; a
            // refusal adds content-type alone.
            if (upgradeAnswer(web.response())) {
                extensions(process_t::RESPONSE);
                blocked.insert("content-encoding");
                blocked.insert("x-qel-encryption");
            }
            announce(std::vector<std::string>(selectedProtocols.begin(), selectedProtocols.end()));
        }
    } catch (const std::exception& failure) {
        report(failure.what());
    }
}

// Replaces the handshake headers, lets init() add the rest and leaves the building of the head to
// Http::process(). A wrong method or code, or a missing key or accept value, gives an empty buffer
// instead.
Buffer WebsocketCore::process(process_t kind, const Web::Provider& record) const {
    try {
        if (kind == process_t::REQUEST) {
            const auto& request = static_cast<const Web::Request&>(record);
            const auto method = modern(request.version) ? Web::method_t::CONNECT : Web::method_t::GET;
            if (request.url.empty() || request.method != method) {
                report("Address or request method for WebSocket-client is incorrect");
                return Buffer(fmk, log);
            }
            // Drawn into a local first, so that a failed draw leaves the former clientKey in
            // place.
            const std::string made = key();
            if (made.empty()) return Buffer(fmk, log);
            clientKey = made;
            drop({"Upgrade", ":protocol", "Connection", "Sec-WebSocket-Key"});
            add("Upgrade", "websocket");
            add("Connection", "Keep-Alive, Upgrade");
            add("Sec-WebSocket-Key", clientKey);
            web.request(request);
        } else if (kind == process_t::RESPONSE) {
            const auto& response = static_cast<const Web::Response&>(record);
            // Refuses the success code of the other version: 101 over HTTP/2, 200 over HTTP/1.1. A
            // code such as 403 passes and goes out as a refusal, without upgrade headers.
            if (modern(response.version) ? response.code == 101 : response.code == 200) {
                report("WebSocket-server response code set incorrectly");
                return Buffer(fmk, log);
            }
            drop({":status", "Upgrade", "Connection", "Sec-WebSocket-Accept"});
            if (upgradeAnswer(response)) {
                add("Connection", "Upgrade");
                add("Upgrade", "websocket");
                if (!modern(response.version)) {
                    const std::string accept = sha1();
                    if (accept.empty()) {
                        report("SHA1 key could not be generated, no further work possiblet");
                        return Buffer(fmk, log);
                    }
                    add("Sec-WebSocket-Accept", accept);
                }
            }
            // init() reads web.response() to tell an upgrade from a refusal, so the record has to
            // be handed over before that call.
            web.response(response);
        }
        init(kind);
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return Http::process(kind, record);
}

// The HTTP/2 counterpart of process(), giving header lists. The :protocol pseudo-header stands in
// for Upgrade and Connection, which HTTP/2 does not allow, and no key is drawn because this
// handshake has no accept value to prove.
Http::list_t WebsocketCore::process2(process_t kind, const Web::Provider& record) const {
    try {
        if (kind == process_t::REQUEST) {
            const auto& request = static_cast<const Web::Request&>(record);
            if (request.url.empty() || request.method != Web::method_t::CONNECT) {
                report("Address or request method for WebSocket-client is incorrect");
                return {};
            }
            drop({"Upgrade", ":protocol", "Connection", "Sec-WebSocket-Key"});
            add(":protocol", "websocket");
            web.request(request);
        } else if (kind == process_t::RESPONSE) {
            const auto& response = static_cast<const Web::Response&>(record);
            if (response.code == 101) {
                report("WebSocket-server response code set incorrectly");
                return {};
            }
            drop({"Upgrade", ":status", "Connection", "Sec-WebSocket-Accept"});
            web.response(response);
        }
        init(kind);
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return Http::process2(kind, record);
}

Buffer WebsocketCore::reject(const Web::Response& record) const {
    // init() announces whatever stands in selectedProtocols, so the set is emptied before the base
    // builds the refusal.
    selectedProtocols.clear();
    return Http::reject(record);
}

Http::list_t WebsocketCore::reject2(const Web::Response& record) const {
    selectedProtocols.clear();
    return Http::reject2(record);
}

void WebsocketCore::encryption(bool mode) {
    crypt = mode;
    Http::encryption(mode);
}

void WebsocketCore::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
    Http::encryption(password, salt, kind);
    // An empty password leaves keyed unchanged, and so does an exception from the base, which is
    // called first.
    if (!password.empty()) keyed = true;
}

// Ignores empty and repeated names, so the offer keeps the order in which names were first given.
void WebsocketCore::subprotocol(const std::string& name) {
    if (name.empty()) return;
    for (const std::string& offered : supportedProtocols)
        if (offered == name) return;
    supportedProtocols.push_back(name);
}

// Replaces the whole offer, except that an empty list leaves it alone. {"chat", "", "chat"}
// becomes "chat" alone, and a list of nothing but empty names clears the offer.
void WebsocketCore::subprotocols(const std::vector<std::string>& names) {
    if (names.empty()) return;
    supportedProtocols.clear();
    for (const std::string& name : names) subprotocol(name);
}

void WebsocketCore::clean() {
    Http::clear();
    clientKey.clear();
    selectedProtocols.clear();
    supportedProtocols.clear();
    // Both windows return to the widest size, and with unasked false the EXTENSIONS check passes
    // again.
    clientSide.wbit = MAX_WBIT;
    serverSide.wbit = MAX_WBIT;
    unasked = false;
}

} // namespace qel
