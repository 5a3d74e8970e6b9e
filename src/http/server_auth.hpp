#pragma once
// qel::server::Auth: the server side of HTTP authentication. It writes the challenge of a 401
// or 407 (operator std::string), reads a client's Authorization value (header) and verifies it
// (check), asking the application through two callbacks: "extract" gives a user's password
// (Digest), "auth" decides a Basic login.
//
// Digest nonces are stateless: the issue time sealed with an HMAC under a secret made once
// per process, accepted for 30 minutes. A process-wide table of nonce counts, bounded at
// 16,384 entries, refuses replays. Nonce, opaque and response are compared in constant time.
// Passwords and Authorization values never reach the log.
//
//     auth.type(Authorization::type_t::DIGEST, Authorization::hash_t::SHA256);
//     auth.extractPassCallback([](const std::string& user) { return lookup(user); });
//     head += "WWW-Authenticate: " + std::string(auth) + "\r\n";
//     ...
//     auth.header(request.header("authorization"));
//     if (!auth.check("GET")) ...   // refused: the next challenge renews the nonce if it was stale
//
// The object is used by one thread; the replay table is shared and locked.

#include "core/loop/callback.hpp"
#include "http/authorization.hpp"
#include "net/uri.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qel::server {

class Auth : public Authorization {
public:
    // A view of an authorization state, valid while its object lives.
    struct Data {
        const type_t* scheme = nullptr;
        const Digest* digest = nullptr;
        const Digest* received = nullptr;
        const std::string* user = nullptr;
        const std::string* password = nullptr;
    };

    // The present time in milliseconds since 1970.
    using clock_t = std::function<uint64_t()>;

    static constexpr uint64_t NONCE_LIFETIME = 1'800'000; // ms, 30 minutes
    static constexpr uint64_t SWEEP_INTERVAL = 60'000;    // ms between sweeps of the replay table
    static constexpr size_t REPLAY_ENTRIES = 16'384;
    static constexpr size_t MAX_NC_DIGITS = 16;
    // The text whose digest is the opaque value when none is set.
    static constexpr const char* DEFAULT_OPAQUE_TEXT = "qel digest opaque";
    // The realm a Basic challenge names.
    static constexpr const char* BASIC_REALM = "Please login for access";

    Auth(const Framework* fmk, const Log* log);

    // Reads an Authorization value of the configured scheme.
    void header(const std::string& value) override;
    // The challenge for the configured scheme; empty for NONE.
    explicit operator std::string();
    // Whether the last value read is a valid login for a request with that method.
    bool check(const std::string& method);

    void authCallback(std::function<bool(const std::string&, const std::string&)> decide);
    void extractPassCallback(std::function<std::string(const std::string&)> extract);
    // An empty text changes nothing.
    void realm(const std::string& text);
    void opaque(const std::string& text);
    // The request target a Digest answer must name; an empty URL clears it.
    void uri(const URI::URL& url);
    // Path and query of a URL as a request target.
    std::string target(const URI::URL& url) const;
    // Replaces the clock (tests); an empty one restores the system clock.
    void clock(clock_t now);

    const std::string& user() const noexcept { return login; }
    Data data() const;
    // Copies the state in when every pointer is set.
    void data(const Data& state);

private:
    // The two callbacks, asked on the private registry.
    using auth_event_t = bool(const std::string&, const std::string&);
    using extract_event_t = std::string(const std::string&);
    static constexpr Callback::Event<auth_event_t> AUTH{"auth"};
    static constexpr Callback::Event<extract_event_t> EXTRACT{"extract"};

    uint64_t now() const;
    std::string nonce(uint64_t issued) const;
    const std::string& defaultOpaque();
    bool verify(const std::string& method);
    bool fresh(const std::string& received, uint64_t& issued, uint64_t present);
    // Records the count under (nonce, cnonce); false for a count seen before or too old.
    static bool admit(const std::string& nonce, const std::string& cnonce, uint64_t count, uint64_t issued,
                      uint64_t present);

    std::string login;
    std::string password;
    bool stale = false;
    Digest received;
    Callback callback;
    std::string expected;
    URI parser;
    clock_t clockFunction;
};

} // namespace qel::server
