// Reading challenges and answering them.
#include "http/client_auth.hpp"
#include "http/web/text.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace qel::client {

namespace {

// Turns a server's challenge into stored state and builds the answer from it. choose() ranks
// several challenges, header() reads one into the scheme and own, and auth() writes a Basic value
// itself or hands Digest to digestAnswer(). The nonce, its count and the client nonce stay in own
// between requests, so header() and, for Digest, uri() have to run before auth(). A Digest answer
// advances the count, so auth() is meant to be called once for each request sent.
constexpr size_t CNONCE_BYTES = 16;
constexpr size_t NC_DIGITS = 8;
constexpr size_t DIGEST_WORD = 7; // "digest" and one separator

// Ranks of the challenges choose() prefers.
enum class rank_t : uint8_t { NONE = 0, BASIC = 1, DIGEST = 2, SHA256 = 3 };

// The length 3 is spelled out because a view made from the bare literal would end at its NUL and
// miss that byte.
bool unsafe(const std::string& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t at = 0; at < size; ++at) {
        text.push_back(DIGITS[bytes[at] >> 4]);
        text.push_back(DIGITS[bytes[at] & 0x0F]);
    }
    return text;
}

std::string lowered(const std::string& text) { return web::lower(text.data(), text.size()); }

} // namespace

// Quotes are tracked so that a parameter's text cannot pass for a scheme: in basic realm="the
// digest" the word digest is skipped. A quote after a backslash does not toggle the state.
size_t Auth::find(const std::string& text, const std::string& word) {
    bool quoted = false;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '"' && (at == 0 || text[at - 1] != '\\')) {
            quoted = !quoted;
            continue;
        }
        if (quoted || text.compare(at, word.size(), word) != 0) continue;
        // Both ends are tested, so "xdigest" and "digest-uri" are no match for "digest".
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == ',';
        const size_t end = at + word.size();
        if (starts && (end == text.size() || text[end] == ' ')) return at;
    }
    return std::string::npos;
}

void Auth::header(const std::string& value) {
    if (value.empty() || fmk == nullptr) return;
    // Reset before parsing, since a challenge without a stale parameter must not inherit the flag
    // of the one before.
    staleFlag = false;
    try {
        const std::string text = lowered(value);
        const size_t digest = find(text, "digest");
        // Basic is looked for only when there is no Digest word, so a value holding both is read
        // as Digest.
        if (digest == std::string::npos) {
            if (find(text, "basic") != std::string::npos) scheme = type_t::BASIC;
            return;
        }
        scheme = type_t::DIGEST;
        // An opaque belongs to the challenge that sent it.
        own.opaque.clear();
        // A bare "Digest" has 6 characters, not more than 0 + 7, so there are no parameters to
        // read and substr() is not reached.
        if (value.size() <= digest + DIGEST_WORD) return;
        for (const auto& [key, item] : params(value.substr(digest + DIGEST_WORD))) {
            if (web::iequals(key, "realm")) {
                own.realm = item;
            } else if (web::iequals(key, "nonce")) {
                // The count belongs to one nonce: a new one starts again at zero and gets a fresh
                // client nonce in digestAnswer(). A repeated nonce keeps both, so its count goes
                // on rising.
                if (item != own.nonce) {
                    own.nc = "00000000";
                    own.cnonce.clear();
                }
                own.nonce = item;
            } else if (web::iequals(key, "opaque")) {
                own.opaque = item;
            } else if (web::iequals(key, "stale")) {
                staleFlag = web::iequals(item, "true");
            } else if (web::iequals(key, "algorithm")) {
                algorithm(item, own.hash);
            } else if (web::iequals(key, "qop")) {
                if (lowered(item).find("auth") != std::string::npos) own.qop = "auth";
            }
        }
    } catch (const std::exception& error) {
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
}

std::string Auth::choose(const std::vector<std::string>& challenges) const {
    const std::string* best = nullptr;
    rank_t bestRank = rank_t::NONE;
    for (const std::string& challenge : challenges) {
        const std::string text = lowered(challenge);
        rank_t rank = rank_t::NONE;
        const size_t digest = find(text, "digest");
        if (digest != std::string::npos) {
            // Digest without an algorithm parameter ranks as MD5. An algorithm that algorithm()
            // does not know leaves the rank at NONE, so that challenge is never chosen.
            hash_t kind = hash_t::MD5;
            bool known = true;
            if (challenge.size() > digest + DIGEST_WORD) {
                for (const auto& [key, item] : params(challenge.substr(digest + DIGEST_WORD)))
                    if (web::iequals(key, "algorithm")) known = algorithm(item, kind);
            }
            if (known) rank = kind == hash_t::SHA256 ? rank_t::SHA256 : rank_t::DIGEST;
        } else if (find(text, "basic") != std::string::npos) {
            rank = rank_t::BASIC;
        }
        // Strictly greater, so the first of equal rank wins and rank NONE never replaces the null
        // pointer.
        if (rank > bestRank) {
            bestRank = rank;
            best = &challenge;
        }
    }
    return best == nullptr ? std::string() : *best;
}

std::string Auth::auth(const std::string& method) {
    if (login.empty() || password.empty() || fmk == nullptr) return {};
    if (scheme == type_t::BASIC) {
        const std::string credentials = login + ":" + password;
        // For the login "a" and the password "b" the text "a:b" gives "Basic YTpi".
        return "Basic " + hash.encode<std::string>(credentials.data(), credentials.size(), Hash::cipher_t::BASE64);
    }
    if (scheme == type_t::DIGEST) return digestAnswer(method);
    return {};
}

std::string Auth::digestAnswer(const std::string& method) {
    if (method.empty() || own.nonce.empty()) return {};
    // Checked before the client nonce and the count are touched, so a refused answer uses up no
    // count.
    for (const std::string* text : {&login, &own.realm, &own.nonce, &own.uri, &own.opaque})
        if (unsafe(*text)) return {};
    if (own.cnonce.empty()) {
        std::array<unsigned char, CNONCE_BYTES> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            if (log != nullptr) log->print("%s", Log::flag_t::WARNING, "Unable to make a client nonce");
            return {};
        }
        own.cnonce = hex(bytes.data(), bytes.size());
    }
    // The stored count is that of the last answer, in hexadecimal: "00000000" becomes "00000001"
    // for the first one, and "0000000f" becomes "00000010".
    const uint64_t count = fmk->atoi<uint64_t>(own.nc, 16) + 1;
    std::array<char, 24> digits{};
    std::snprintf(digits.data(), digits.size(), "%0*llx", static_cast<int>(NC_DIGITS),
                  static_cast<unsigned long long>(count));
    own.nc = digits.data();

    // Runs after the nonce count and client nonce are stored, because the hash has to cover the
    // same values that are written below.
    const std::string answer = response(web::upper(method), login, password, own);
    if (answer.empty()) return {};

    // The algorithm, qop and nc go without quotes, as the Digest syntax wants them; the other
    // values are quoted.
    std::string value = "Digest username=" + quoted(login) + ", realm=" + quoted(own.realm) +
                        ", nonce=" + quoted(own.nonce) + ", uri=" + quoted(own.uri) +
                        ", algorithm=" + algorithm(own.hash) + ", qop=" + own.qop + ", nc=" + own.nc +
                        ", cnonce=" + quoted(own.cnonce);
    if (!own.opaque.empty()) value += ", opaque=" + quoted(own.opaque);
    return value + ", response=" + quoted(answer);
}

void Auth::forget() {
    login.clear();
    password.clear();
    scheme = type_t::NONE;
    // Drops the nonce, realm and uri together, so a Digest answer needs a new challenge as well as
    // new credentials.
    own = Digest();
    staleFlag = false;
}

void Auth::uri(const std::string& text) { own.uri = text.empty() ? "/" : text; }

// The pointers lead to the live members, so a later header() or forget() changes what the holder
// sees.
Auth::Data Auth::data() const { return {&scheme, &own, &login, &password}; }

void Auth::data(const Data& state) {
    // All four are checked before the first write, so an incomplete state changes nothing. The
    // count and client nonce come along with the digest, letting the receiver continue the count.
    if (state.scheme == nullptr || state.digest == nullptr || state.user == nullptr || state.password == nullptr)
        return;
    scheme = *state.scheme;
    own = *state.digest;
    login = *state.user;
    password = *state.password;
}

} // namespace qel::client
