// The client base's setters: the proxy module's texts, the cipher, the retry limit, the codecs,
// the keep-alive values and the timeouts of the connection (live) or of the next one.
#include "client/web.hpp"

namespace qel::client {

void Web::userAgent(const std::string& text) {
    if (!text.empty()) proxyHttp.userAgent(text);
}

void Web::ident(const std::string& id, const std::string& name, const std::string& version) {
    proxyHttp.ident(id, name, version);
}

void Web::authTypeProxy(Authorization::type_t type, Authorization::hash_t hash) { proxyHttp.authType(type, hash); }

void Web::encryption(bool mode) { encrypt = mode; }

void Web::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
    if (!password.empty()) cipherPassword = password;
    if (!salt.empty()) cipherSalt = salt;
    cipher = kind;
}

void Web::attempts(uint8_t count) noexcept {
    if (count != 0) attemptLimit = count;
}

void Web::compressors(const std::vector<qel::Http::compressor_t>& list) { defaultCompressors = list; }

void Web::keepAlive(int count, int idle, int interval) {
    scheme.keepAlive.cnt = count;
    scheme.keepAlive.idle = idle;
    scheme.keepAlive.intvl = interval;
}

void Web::waitMessage(uint16_t seconds) {
    if (clientCore != nullptr && bid != 0)
        clientCore->waitMessage(bid, seconds);
    else
        scheme.timeouts.wait = seconds;
}

void Web::waitTimeDetect(uint16_t read, uint16_t write, uint16_t connect) {
    if (clientCore != nullptr && bid != 0) {
        clientCore->waitTimeDetect(bid, read, write, connect);
        return;
    }
    scheme.timeouts.read = read;
    scheme.timeouts.write = write;
    scheme.timeouts.connect = connect;
}

bool Web::cork(Engine::mode_t mode) { return clientCore != nullptr && clientCore->cork(bid, mode); }

bool Web::nodelay(Engine::mode_t mode) { return clientCore != nullptr && clientCore->nodelay(bid, mode); }

void Web::bandwidth(const std::string& read, const std::string& write) {
    if (clientCore != nullptr) clientCore->bandwidth(bid, read, write);
}

Engine::proto_t Web::proto() const { return clientCore != nullptr ? clientCore->proto(bid) : Engine::proto_t::NONE; }

} // namespace qel::client
