// Challenges, reading Authorization values, verification and the replay table.
#include "http/server_auth.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

namespace qel::server {

namespace {

// A 64-bit time printed with %016llx always fills exactly this many digits, so the seal starts at
// a fixed offset and needs no separator.
constexpr size_t STAMP_DIGITS = 16; // the issue time at the head of a nonce, hexadecimal
constexpr size_t SECRET_VALUES = 8; // random values in the process secret
constexpr size_t BASIC_WORD = 6;    // "basic" and one separator
constexpr size_t DIGEST_WORD = 7;   // "digest" and one separator
constexpr unsigned COUNT_BITS = 64; // counts remembered below the highest one

// One key of the replay table: the highest count accepted and the counts seen below it.
struct DigestCounter {
    uint64_t highest = 0;
    // With highest 5 and seen binary 101, the counts 5 and 3 were accepted and 4 is still open.
    uint64_t seen = 0; // bit d: the count highest - d was accepted
    // Issue time of the nonce in the key; the sweep drops the entry once that nonce has expired.
    uint64_t nonceTime = 0;
    // Time of the last request under this key, read when a full table has to give up an entry.
    uint64_t lastUse = 0;
};

// Shared by every server authorization of the process.
struct ReplayTable {
    std::mutex mutex;
    std::unordered_map<std::string, DigestCounter> counters;
    // Time of the last sweep, in the caller's clock.
    uint64_t sweep = 0;
};

// The table is built on first use, which the language makes safe when several threads arrive at
// once.
ReplayTable& replays() {
    static ReplayTable table;
    return table;
}

// The HMAC key of every nonce: made once, kept only in memory, new with every process.
const std::string& secret() {
    static std::string text;
    static std::once_flag made;
    // Concurrent first callers wait here until the text is complete, so all of them seal with the
    // same key.
    std::call_once(made, [] {
        std::random_device source;
        for (size_t value = 0; value < SECRET_VALUES; ++value) text += std::to_string(source());
        text += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        text += std::to_string(reinterpret_cast<uintptr_t>(&text));
    });
    return text;
}

// Equal in constant time for texts of equal length.
bool same(const std::string& first, const std::string& second) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // texts.
    return first.size() == second.size() && CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

// Reads the first size characters as a hexadecimal number, so "0000001f" gives 31. The caller
// makes sure the text is at least that long and that size is at most 16, since further digits
// would push the high bits out. After a failure the value holds a partial result.
bool readHex(const std::string& text, size_t size, uint64_t& value) {
    value = 0;
    for (size_t at = 0; at < size; ++at) {
        const char c = web::lower(text[at]);
        if (!web::isHex(c)) return false;
        value = (value << 4) | static_cast<uint64_t>(web::isDigit(c) ? c - '0' : c - 'a' + 10);
    }
    return true;
}

} // namespace

Auth::Auth(const Framework* fmk, const Log* log) : Authorization(fmk, log), callback(log), parser(fmk, log) {}

uint64_t Auth::now() const {
    // Without a replacement clock the framework is dereferenced, so the callers test fmk for null
    // first.
    if (clockFunction) return clockFunction();
    return fmk->timestamp<uint64_t>(Framework::chrono_t::MILLISECOND);
}

void Auth::clock(clock_t present) { clockFunction = std::move(present); }

// The time stands readable in front of its seal: 1000 becomes "00000000000003e8" followed by the
// HMAC of those digits. That lets fresh() recover the time from a client's nonce and rebuild the
// whole value without a list of issued nonces. A failure yields an empty text.
std::string Auth::nonce(uint64_t issued) const {
    try {
        char stamp[STAMP_DIGITS + 1];
        std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(issued));
        const auto seal = hash.hmac<std::string>(secret(), stamp, kind(own.hash));
        return seal.empty() ? std::string() : stamp + seal;
    } catch (const std::exception&) {
        return {};
    }
}

const std::string& Auth::defaultOpaque() {
    // Computed once and then kept in own.opaque, so the challenge and the later comparison in
    // fresh() use the same value.
    if (own.opaque.empty()) own.opaque = hash.hashing<std::string>(DEFAULT_OPAQUE_TEXT, kind(own.hash));
    return own.opaque;
}

Auth::operator std::string() {
    if (fmk == nullptr) return {};
    if (scheme == type_t::BASIC) return std::string("Basic realm=") + quoted(BASIC_REALM) + ", charset=\"UTF-8\"";
    if (scheme != type_t::DIGEST) return {};
    const uint64_t present = now();
    const char* staleText = "FALSE";
    bool renew = false;
    if (own.nonce.empty()) {
        own.stamp = present;
        renew = true;
    } else if (present >= own.stamp + NONCE_LIFETIME) {
        // At an age of exactly NONCE_LIFETIME the nonce is replaced, the same boundary at which
        // fresh() stops accepting it.
        own.stamp = present;
        staleText = "TRUE";
        renew = true;
    }
    // Set by verify() when a correct answer came with an unacceptable nonce. The flag is consumed
    // here, so one refusal forces one renewal, even if this object's own nonce is still young.
    if (stale) {
        stale = false;
        staleText = "TRUE";
        own.stamp = present;
        renew = true;
    }
    // Must run before the text is built, because the return below reads own.opaque directly.
    defaultOpaque();
    if (renew) {
        own.nonce = nonce(present);
        own.nc = "00000000";
    }
    return "Digest realm=" + quoted(own.realm) + ", qop=" + quoted(own.qop) + ", stale=" + staleText +
           ", algorithm=" + algorithm(own.hash) + ", nonce=" + quoted(own.nonce) + ", opaque=" + quoted(own.opaque);
}

void Auth::header(const std::string& value) {
    if (value.empty() || fmk == nullptr) return;
    // The lowered copy serves only to find the scheme word; the credentials are cut from the
    // original value, since Base64 and the Digest fields depend on case.
    const std::string text = web::lower(value.data(), value.size());
    if (scheme == type_t::BASIC) {
        // Emptied before reading, so a malformed value cannot leave the previous client's login in
        // place.
        login.clear();
        password.clear();
        try {
            const size_t word = text.find("basic");
            if (word == std::string::npos || value.size() <= word + BASIC_WORD) return;
            const std::string encoded(web::trimmed(std::string_view(value).substr(word + BASIC_WORD)));
            if (encoded.empty()) return;
            const auto decoded = hash.decode<std::string>(encoded.data(), encoded.size(), Hash::cipher_t::BASE64);
            // Only the first colon separates: "bob:a:b" gives the login "bob" and the password
            // "a:b".
            const size_t colon = decoded.find(':');
            if (colon == std::string::npos) return;
            login = decoded.substr(0, colon);
            password = decoded.substr(colon + 1);
        } catch (const std::exception& error) {
            login.clear();
            password.clear();
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        }
    } else if (scheme == type_t::DIGEST) {
        login.clear();
        received = Digest();
        try {
            const size_t word = text.find("digest");
            if (word == std::string::npos || value.size() <= word + DIGEST_WORD) return;
            // Maps parameter names to members of Digest. Names outside this table, such as an
            // algorithm sent by the client, are ignored, so the hash stays the one configured
            // here.
            std::pair<const char*, std::string Digest::*> fields[] = {
                {"realm", &Digest::realm},       {"nonce", &Digest::nonce},
                {"uri", &Digest::uri},           {"cnonce", &Digest::cnonce},
                {"response", &Digest::response}, {"opaque", &Digest::opaque},
                {"qop", &Digest::qop},           {"nc", &Digest::nc}};
            for (const auto& [key, item] : params(value.substr(word + DIGEST_WORD))) {
                if (web::iequals(key, "username")) {
                    login = item;
                    continue;
                }
                for (const auto& [name, field] : fields) {
                    if (web::iequals(key, name)) {
                        received.*field = item;
                        break;
                    }
                }
            }
        } catch (const std::exception& error) {
            login.clear();
            received = Digest();
            if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
        }
    }
}

bool Auth::check(const std::string& method) {
    if (scheme == type_t::BASIC) {
        if (!callback.is(AUTH)) return false;
        return callback.call(AUTH, login, password);
    }
    return scheme == type_t::DIGEST && verify(method);
}

bool Auth::verify(const std::string& method) {
    if (fmk == nullptr) return false;
    // Both sides pass through target(), so they are compared in the same normalised form. An empty
    // URI is left to the next test, which refuses it.
    if (!expected.empty() && !received.uri.empty() && target(parser.parse(received.uri)) != expected) return false;
    if (method.empty() || login.empty() || received.nc.empty() || received.uri.empty() || received.nonce.empty() ||
        received.cnonce.empty() || received.response.empty() || received.nc.size() > MAX_NC_DIGITS)
        return false;
    uint64_t count = 0;
    // Zero is refused because a new table entry starts with highest at 0, which must mean that
    // nothing was accepted yet.
    if (!readHex(received.nc, received.nc.size(), count) || count == 0) return false;
    if (!callback.is(EXTRACT)) return false;
    const auto secretWord = callback.call(EXTRACT, login);
    // An empty password from the callback counts as a refusal, so it can be returned for an
    // unknown user.
    if (secretWord.empty()) return false;

    // The client's nonce, counts and URI, under this side's realm and quality of protection.
    Digest record = received;
    // An answer computed for another realm or quality of protection then gives a different digest
    // and fails the comparison.
    record.realm = own.realm;
    record.qop = own.qop;
    const std::string answer = response(web::upper(method), login, secretWord, record);
    if (answer.empty() || !same(answer, web::lower(received.response.data(), received.response.size()))) return false;

    const uint64_t present = now();
    uint64_t issued = 0;
    // Tested only after the response has matched, so the stale mark goes to clients that proved
    // they know the password; a wrong password leaves the flag alone.
    if (!fresh(received.nonce, issued, present)) {
        stale = true;
        return false;
    }
    // Comes last because it changes the shared table: unverified requests neither take an entry
    // nor use up a count.
    if (!admit(received.nonce, received.cnonce, count, issued, present)) return false;
    own.nc = received.nc;
    return true;
}

bool Auth::fresh(const std::string& value, uint64_t& issued, uint64_t present) {
    if (value.size() <= STAMP_DIGITS || !readHex(value, STAMP_DIGITS, issued)) return false;
    // Rebuilding the nonce from its own time proves that this process sealed it. The test for a
    // future time precedes the subtraction, which would otherwise wrap around. A nonce issued at
    // 1,000,000 passes until 2,799,999 and is refused from 2,800,000.
    if (!same(nonce(issued), value) || issued > present || present - issued >= NONCE_LIFETIME) return false;
    const std::string& opaqueValue = defaultOpaque();
    return !opaqueValue.empty() && same(opaqueValue, received.opaque);
}

// Keeps a sliding window of 64 counts per key, so parallel requests may arrive out of order while
// each count is accepted once for as long as its entry stays in the table.
bool Auth::admit(const std::string& nonceValue, const std::string& cnonce, uint64_t count, uint64_t issued,
                 uint64_t present) {
    try {
        ReplayTable& table = replays();
        std::lock_guard lock(table.mutex);
        // A clock that was set back also triggers a sweep and becomes the new reference point.
        if (present < table.sweep || present - table.sweep >= SWEEP_INTERVAL) {
            table.sweep = present;
            // Dropping these entries opens no replay, since fresh() already refuses their nonces
            // by age.
            std::erase_if(table.counters,
                          [present](const auto& entry) { return entry.second.nonceTime + NONCE_LIFETIME <= present; });
        }
        // The line feed keeps the two parts apart, so different pairs do not run together into one
        // key.
        std::string key = nonceValue + '\n' + cnonce;
        auto found = table.counters.find(key);
        if (found == table.counters.end()) {
            // Makes room by a linear search for the entry unused the longest, which holds the
            // table at REPLAY_ENTRIES at most.
            if (table.counters.size() >= REPLAY_ENTRIES) {
                auto oldest = table.counters.begin();
                for (auto entry = table.counters.begin(); entry != table.counters.end(); ++entry)
                    if (entry->second.lastUse < oldest->second.lastUse) oldest = entry;
                table.counters.erase(oldest);
            }
            found = table.counters.emplace(std::move(key), DigestCounter{}).first;
        }
        DigestCounter& counter = found->second;
        counter.nonceTime = issued;
        // Updated before the count is judged, so a refused repeat also keeps its entry recent.
        counter.lastUse = present;
        if (count > counter.highest) {
            const uint64_t shift = count - counter.highest;
            // Moves the window up to the new highest count. From highest 5 with seen 101, count 7
            // shifts by 2 to 10100, and setting bit 0 gives 10101, meaning 7, 5 and 3. Shifting a
            // 64-bit value by 64 or more is undefined, hence the separate case.
            counter.seen = shift >= COUNT_BITS ? 0 : counter.seen << shift;
            counter.seen |= 1;
            counter.highest = count;
            return true;
        }
        const uint64_t distance = counter.highest - count;
        // With highest 7 and seen 10101, count 6 has distance 1 and a clear bit, so it is accepted
        // once and then refused. A count 64 or more below the highest is refused because the
        // window no longer remembers it.
        if (distance >= COUNT_BITS || ((counter.seen >> distance) & 1) != 0) return false;
        counter.seen |= uint64_t{1} << distance;
        return true;
    } catch (const std::exception&) {
        // When memory runs out the request is refused, because its count could not be recorded.
        return false;
    }
}

void Auth::authCallback(std::function<bool(const std::string&, const std::string&)> decide) {
    callback.on(AUTH, std::move(decide));
}

void Auth::extractPassCallback(std::function<std::string(const std::string&)> extract) {
    callback.on(EXTRACT, std::move(extract));
}

void Auth::realm(const std::string& text) {
    if (!text.empty()) own.realm = text;
}

void Auth::opaque(const std::string& text) {
    if (!text.empty()) own.opaque = text;
}

void Auth::uri(const URI::URL& url) {
    if (url.empty())
        expected.clear();
    else
        expected = target(url);
}

std::string Auth::target(const URI::URL& url) const {
    std::string text = parser.joinPath(url.path, '/');
    // Restores the trailing slash that the URL keeps as a flag, so "/a" and "/a/" remain different
    // targets.
    if (url.slash && !url.path.empty()) text += '/';
    return text + parser.joinParams(url.params);
}

// The pointers lead to this object's own members, so the view shows later changes as well.
Auth::Data Auth::data() const { return {&scheme, &own, &received, &login, &password}; }

// The stale flag, the expected target, the callbacks and the clock are not part of the state and
// stay as they are.
void Auth::data(const Data& state) {
    if (state.scheme == nullptr || state.digest == nullptr || state.received == nullptr || state.user == nullptr ||
        state.password == nullptr)
        return;
    scheme = *state.scheme;
    own = *state.digest;
    received = *state.received;
    login = *state.user;
    password = *state.password;
}

} // namespace qel::server
