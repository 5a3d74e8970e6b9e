#pragma once
// qel::client::Auth: the client side of HTTP authentication. It reads a server's challenge (a
// WWW-Authenticate or Proxy-Authenticate value) and builds the Authorization value of the next
// request in the Basic or the Digest scheme.
//
//     auth.user("alice"); auth.pass(secret);
//     auth.header(challenge);            // or the strongest of several: auth.header(auth.choose(values))
//     auth.uri("/private/?a=1");
//     const std::string value = auth.auth("get");   // empty: nothing to answer with
//
// Digest answers carry a client nonce of 16 random bytes, made anew for each server nonce,
// and a nonce count that restarts with every new nonce. Values are written as quoted-strings;
// an answer that would need a CR, LF or NUL in a value is not built. A challenge without opaque
// is answered without opaque. Credentials never reach the log. No locks: one thread.

#include "http/authorization.hpp"

#include <string>
#include <vector>

namespace qel::client {

class Auth : public Authorization {
public:
    // A view of an authorization state, valid while its object lives.
    struct Data {
        const type_t* scheme = nullptr;
        const Digest* digest = nullptr;
        const std::string* user = nullptr;
        const std::string* password = nullptr;
    };

    Auth(const Framework* fmk, const Log* log) : Authorization(fmk, log) {}

    // Reads one challenge: the scheme of its first Digest or Basic word outside quotes, and the
    // Digest parameters. Another scheme leaves the scheme as it was.
    void header(const std::string& value) override;
    // The challenge to answer among several: Digest with SHA-256, then other Digest, then Basic;
    // the first of equal rank. Empty when none is supported.
    std::string choose(const std::vector<std::string>& challenges) const;
    // The Authorization value for a request of that method (any letter case); empty when none
    // can be built.
    std::string auth(const std::string& method);

    // An empty text sets "/".
    void uri(const std::string& text);
    void user(const std::string& text) { login = text; }
    void pass(const std::string& text) { password = text; }
    bool stale() const noexcept { return staleFlag; }
    // Drops the credentials and the challenge read, as for a peer they were not meant for.
    void forget();

    Data data() const;
    // Copies the state in when every pointer is set (the stale flag is not copied).
    void data(const Data& state);

private:
    // Where the word starts as a scheme outside quotes in the lower-cased text, or npos.
    static size_t find(const std::string& text, const std::string& word);
    std::string digestAnswer(const std::string& method);

    std::string login;
    std::string password;
    bool staleFlag = false;
};

} // namespace qel::client
