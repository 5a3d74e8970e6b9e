#pragma once
// qel::client::WS: the client side of the WebSocket handshake layer, which every WebSocket
// client owns. status() judges the server's answer to an upgrade request or extended CONNECT:
// GOOD to open the connection, RETRY to ask again (a redirect's Location is then the request's
// URL, or a challenge waits in the authorization), FAULT to give up. commit() stores that
// verdict once per answer and reads the answer into the agreed state: content codings, the
// extensions, the subprotocol and the payload cipher. check(KEY) compares the accept value
// with the key sent.
//
// The answer's cipher counts only when this side offered it; otherwise check(EXTENSIONS) is
// false, handshake() fails and the client closes with 1010. One thread: the client's loop.

#include "ws/websocketcore.hpp"

namespace qel::client {

class WS : public WebsocketCore {
public:
    WS(const Framework* fmk, const Log* log);
    ~WS() override = default;

    void commit() override;
    status_t status() override;
    bool check(flag_t flag) const override;

    Auth::Data authorization() const { return clientAuth.data(); }
    void authorization(const Auth::Data& state) { clientAuth.data(state); }
    // Both must be given.
    void user(const std::string& login, const std::string& password);
    void authType(Authorization::type_t scheme, Authorization::hash_t kind) { clientAuth.type(scheme, kind); }

private:
    status_t redirect();
    status_t challenge(const char* header);
};

} // namespace qel::client
