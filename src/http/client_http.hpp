#pragma once
// qel::client::Http: the client side of the HTTP message module. Its status() judges each
// response: GOOD to accept it, RETRY to send the request again (to a redirect's Location, or
// answering a challenge), FAULT to give up.
//
// Redirects (301, 302, 303, 307, 308 with a Location) rewrite the request record, a relative
// Location resolved against it; a 303 turns the request into a GET without body. A redirect
// to another origin (scheme, host or port) is marked so, and the credentials are dropped so
// that nothing is sent there. A 401 or 407 is answered once, and again only while the server
// says the nonce was stale (at most four sends in a row); of several challenges the strongest
// supported one is answered. No locks: one thread.

#include "http/http.hpp"

namespace qel::client {

class Http : public qel::Http {
public:
    Http(const Framework* fmk, const Log* log);

    status_t status() override;

    Auth::Data authorization() const { return clientAuth.data(); }
    void authorization(const Auth::Data& state) { clientAuth.data(state); }
    // Both must be given; resets the count of challenges.
    void user(const std::string& login, const std::string& password);
    void authType(Authorization::type_t scheme, Authorization::hash_t kind) { clientAuth.type(scheme, kind); }
    // Consecutive challenged responses.
    uint8_t challenges() const noexcept { return challenged; }
    // The last redirect left the origin of the request it answered.
    bool crossOrigin() const noexcept { return elsewhere; }

private:
    status_t redirect();
    status_t challenge(const char* header);
    // The Location as an absolute URL, resolved against the request's.
    URI::URL located(const std::string& location) const;

    uint8_t challenged = 0;
    bool elsewhere = false;
};

} // namespace qel::client
