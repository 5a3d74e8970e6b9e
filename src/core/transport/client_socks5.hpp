#pragma once
// qel::client::Socks5: the client side of the SOCKS5 handshake. It always offers both "no
// authentication" and "user name and password", sends the credentials when the proxy asks for
// them, then the CONNECT request for the target (its IP literal when it has one, else its
// domain). Credentials and target survive reset(), so a reconnect runs the same handshake.

#include "core/transport/socks5.hpp"

#include <string>

namespace qel::client {

class Socks5 : public qel::Socks5 {
public:
    explicit Socks5(const Log* log) : qel::Socks5(log) {}

    void parse(const char* data, uint64_t size) override;
    void reset() override;

    void user(const std::string& name, const std::string& password);
    void clearUser();

private:
    // Each step starts by emptying the buffer.
    void methods();
    void auth();
    void cmd();
    // The greeting or the login was accepted: build the CONNECT request.
    void request();
    // The CONNECT reply: its bound address decides when it is whole.
    void reply(const uint8_t* data, size_t size);

    std::string login;
    std::string password;
};

} // namespace qel::client
