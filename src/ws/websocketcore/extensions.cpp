// Extension negotiation: the codec, both deflate windows, the payload cipher and the groups
// of further extensions, read from an answer and written into an offer or an answer.
#include "ws/websocketcore.hpp"

#include "sys/log.hpp"
#include "sys/platform/ascii.hpp"

#include <charconv>
#include <exception>

namespace qel {

namespace {

namespace ascii = platform::ascii;

constexpr const char* PER_MESSAGE = "permessage-";
// Recognised when reading only: extensions() writes codecs with the per-message prefix.
constexpr const char* PER_FRAME = "perframe-";
constexpr const char* ENCRYPT = "permessage-encrypt";
constexpr const char* CLIENT_BITS = "client_max_window_bits";
constexpr const char* SERVER_BITS = "server_max_window_bits";
constexpr const char* CLIENT_FRESH = "client_no_context_takeover";
constexpr const char* SERVER_FRESH = "server_no_context_takeover";
// What answers may add to the groups a client offers again: the total of their tokens.
constexpr uint64_t MAX_KEPT_TOKENS = ws::Extensions::MAX_TOKENS;
constexpr float WEIGHT_STEP = 0.1f;

// A token "name" or "name=value", split; `valued` tells whether it had the "=".
struct Token {
    std::string name;
    std::string value;
    bool valued = false;
};

// Splits at the first "=", so the value may hold more of them. "name=" is valued with an empty
// value, which differs from a bare "name".
Token split(const std::string& token) {
    const size_t equals = token.find('=');
    if (equals == std::string::npos) return {token, "", false};
    return {token.substr(0, equals), token.substr(equals + 1), true};
}

// The whole text as a decimal number.
bool number(const std::string& text, int64_t& value) {
    const char* end = text.data() + text.size();
    // An empty text, a leading blank or plus sign, and a number too large for 64 bits all fail.
    // "10x" fails because parsing stops before the end, though 10 is already stored, so callers
    // use the value only on true.
    const auto [last, failed] = std::from_chars(text.data(), end, value);
    return failed == std::errc() && last == end;
}

// The codec a per-message or per-frame token names; NONE for any other.
Http::compressor_t codecOf(const std::string& name) {
    // Lowered first, so that the prefix matches in any case and the codec lookup gets a lower-case
    // name.
    const std::string lowered = ascii::lowered(name);
    for (const std::string prefix : {PER_MESSAGE, PER_FRAME})
        if (lowered.starts_with(prefix)) return Http::codec(lowered.substr(prefix.size()));
    return Http::compressor_t::NONE;
}

uint64_t tokens(const ws::Extensions::list_t& groups) {
    uint64_t count = 0;
    for (const auto& group : groups) count += group.size();
    return count;
}

} // namespace

bool WebsocketCore::negotiated(const std::string& token) {
    const Token parts = split(token);
    // The cipher shares the codecs' prefix but is no codec, so it is tested by its own name. Any
    // "=value" is ignored here.
    return ascii::same(parts.name, ENCRYPT) || codecOf(parts.name) != compressor_t::NONE;
}

void WebsocketCore::windowBits(partner_t& side, const std::string& value, const char* warning) {
    int64_t bits = 0;
    // A value that is not a number counts as the default window and raises no warning.
    if (!number(value, bits)) {
        side.wbit = MAX_WBIT;
        return;
    }
    // Only a side that is not the server warns. Told 20, a client warns and uses 15, while a
    // server uses 15 silently; 4 becomes 8 on both.
    if ((bits < MIN_WBIT || bits > MAX_WBIT) && web.hid() != Web::hid_t::SERVER) {
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, warning);
        registry.call(ERROR, web.id(), Log::flag_t::WARNING, http::error_t::PROTOCOL, std::string(warning));
    }
    // The deflate streams are made from it: never outside the range, whichever side asks.
    side.wbit = static_cast<int16_t>(bits < MIN_WBIT ? MIN_WBIT : bits > MAX_WBIT ? MAX_WBIT : bits);
}

// Changes this side's state at once, token by token. False means the token is unknown, empty or
// raised an exception, and answer() then keeps it among the further extensions.
bool WebsocketCore::extract(const std::string& token) {
    try {
        if (token.empty()) return false;
        const Token parts = split(token);
        const bool server = web.hid() == Web::hid_t::SERVER;
        if (ascii::same(parts.name, ENCRYPT)) {
            crypt = true;
            int64_t bits = 0;
            // A bare token or a value that is not a number selects AES128. Another number, such as
            // 512, leaves the cipher as it was. The cast relies on the enumerators being key sizes
            // in bits.
            if (!number(parts.value, bits))
                cipher = Hash::cipher_t::AES128;
            else if (bits == 128 || bits == 192 || bits == 256)
                cipher = static_cast<Hash::cipher_t>(bits);
            return true;
        }
        if (!parts.valued && ascii::same(parts.name, SERVER_FRESH)) {
            serverSide.takeover = false;
            if (server) clientSide.takeover = false;
            return true;
        }
        if (!parts.valued && ascii::same(parts.name, CLIENT_FRESH)) {
            clientSide.takeover = false;
            return true;
        }
        if (const compressor_t codec = parts.valued ? compressor_t::NONE : codecOf(parts.name);
            codec != compressor_t::NONE) {
            // A client takes the codec the answer names; a server takes it only if it is among its
            // own weighted codecs. A refused codec still counts as recognised, but leaves
            // compression off.
            bool accepted = !server;
            for (const auto& [weight, offered] : codecWeights) accepted = accepted || offered == codec;
            compressor = accepted ? codec : compressor_t::NONE;
            return true;
        }
        // Each row pairs a parameter with the window it sets, so both sides share the same steps.
        // The bare form, without a value, means the full window.
        for (const auto& [name, side, warning] :
             {std::tuple{CLIENT_BITS, &clientSide, "Deflate max_window_bits for the client is set incorrectly"},
              std::tuple{SERVER_BITS, &serverSide, "Deflate max_window_bits for the server is set incorrectly"}}) {
            if (!ascii::same(parts.name, name)) continue;
            if (parts.valued)
                windowBits(*side, parts.value, warning);
            else
                side->wbit = MAX_WBIT;
            return true;
        }
    } catch (const std::exception& failure) {
        report(failure.what());
    }
    return false;
}

void WebsocketCore::answer(const std::string& value) {
    groups_t read;
    // On false the tokens read so far are still in the list, so the loop below applies them.
    if (!ws::Extensions::read(value, read))
        report("The Sec-WebSocket-Extensions answer holds too many tokens: the rest is ignored");
    for (group_t& group : read) {
        // Parameters are applied only inside a group whose name this layer negotiates. In "x-foo;
        // client_max_window_bits=10" the parameter belongs to x-foo, so the window stays untouched
        // and the group is kept whole.
        if (negotiated(group.front())) {
            group_t left;
            for (const std::string& token : group)
                if (!extract(token)) left.push_back(token);
            // Everything was applied, so nothing is left to keep.
            if (left.empty()) continue;
            group = std::move(left);
        }
        // The list grows over successive answers, so the limit is on its total. With 126 tokens
        // held, a group of 3 is dropped, yet a later group of 2 still fits.
        if (tokens(extensionList) + group.size() > MAX_KEPT_TOKENS) continue;
        extensionList.push_back(std::move(group));
    }
}

void WebsocketCore::extensions(process_t kind) const {
    try {
        if (is(suite_t::HEADER, "Sec-WebSocket-Extensions")) return;
        groups_t groups;
        if (compressor == compressor_t::DEFLATE) {
            group_t deflate{std::string(PER_MESSAGE) + token(compressor)};
            // Takeover is off by default, so an untouched module asks both sides to start each
            // message afresh.
            if (!serverSide.takeover) deflate.emplace_back(SERVER_FRESH);
            if (!clientSide.takeover) deflate.emplace_back(CLIENT_FRESH);
            const auto bits = [](const char* name, int16_t value) {
                return std::string(name) + "=" + std::to_string(value);
            };
            if (kind == process_t::REQUEST) {
                // The client's bare parameter says it can take any window the server names;
                // the server's needs a value, and 15 is what it has without one.
                deflate.push_back(clientSide.wbit == MAX_WBIT ? std::string(CLIENT_BITS)
                                                              : bits(CLIENT_BITS, clientSide.wbit));
                if (serverSide.wbit != MAX_WBIT) deflate.push_back(bits(SERVER_BITS, serverSide.wbit));
            } else {
                // An answer states both windows as numbers, even when they are 15.
                deflate.push_back(bits(CLIENT_BITS, clientSide.wbit));
                deflate.push_back(bits(SERVER_BITS, serverSide.wbit));
            }
            groups.push_back(std::move(deflate));
        } else if (compressor != compressor_t::NONE && *token(compressor) != '\0') {
            // Other codecs are offered by name alone, and one without a token is left out.
            groups.push_back({std::string(PER_MESSAGE) + token(compressor)});
        }
        // A request offers the cipher only with a key to use it.
        if (crypt && (kind != process_t::REQUEST || keyed))
            groups.push_back({std::string(ENCRYPT) + "=" + std::to_string(static_cast<unsigned>(cipher))});
        // Further extensions follow the built-in ones; when nothing was gathered, no header is
        // added.
        groups.insert(groups.end(), extensionList.begin(), extensionList.end());
        const std::string value = ws::Extensions::write(groups);
        if (!value.empty()) web.header("Sec-WebSocket-Extensions", value);
    } catch (const std::exception& failure) {
        report(failure.what());
    }
}

void WebsocketCore::compressors(const std::vector<compressor_t>& list) {
    try {
        if (list.empty()) return;
        float weight = 1.0f;
        for (const compressor_t codec : list) {
            // Each call starts again at 1.0 and subtracts the same steps, so equal positions give
            // identical float keys. A second call therefore adds codecs only at positions past the
            // longest earlier list.
            codecWeights.try_emplace(weight, codec);
            weight -= WEIGHT_STEP;
        }
        // The map is sorted by ascending weight, so its last entry is the heaviest. It cannot be
        // empty here because the list was not.
        compressor = codecWeights.rbegin()->second;
    } catch (const std::exception& failure) {
        report(failure.what());
    }
}

int16_t WebsocketCore::wbit(Web::hid_t side) const noexcept {
    if (side == Web::hid_t::CLIENT) return clientSide.wbit;
    if (side == Web::hid_t::SERVER) return serverSide.wbit;
    return MAX_WBIT;
}

bool WebsocketCore::takeover(Web::hid_t side) const noexcept {
    if (side == Web::hid_t::CLIENT) return clientSide.takeover;
    if (side == Web::hid_t::SERVER) return serverSide.takeover;
    return false;
}

// A side other than CLIENT or SERVER changes nothing.
void WebsocketCore::takeover(Web::hid_t side, bool mode) noexcept {
    if (side == Web::hid_t::CLIENT)
        clientSide.takeover = mode;
    else if (side == Web::hid_t::SERVER)
        serverSide.takeover = mode;
}

} // namespace qel
