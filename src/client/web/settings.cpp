// The client base's setters: the settings record shared with the embedded clients and what
// each client applies of it, the keep-alive values and the timeouts of the connection (live) or
// of the next one.
#include "client/web.hpp"

namespace qel::client {

// Moves every client reading the embedded one's record over to this record, so clients embedded
// there earlier come along. The values of the former record are not merged.
void Web::embed(Web& embedded) {
    // With a record already shared, the loop below would append to the very list it iterates.
    if (embedded.shared == shared) return;
    // Holds the former record alive: reassigning the readers may release its other owners while
    // its list is still being walked.
    const std::shared_ptr<Shared> former = embedded.shared;
    for (Web* reader : former->readers) {
        reader->shared = shared;
        // This raw pointer leads into the shared record, so it has to change together with
        // `shared`.
        reader->record = &shared->settings;
        shared->readers.push_back(reader);
    }
}

// Setters call this after writing the record, because the handlers read the new values from there
// rather than from an argument.
void Web::changed(setting_t what) {
    // A copy: a reader's handler may not change who reads, but the list must not move under it.
    const std::vector<Web*> readers = shared->readers;
    for (Web* reader : readers) reader->settingChanged(what);
}

// Pushes into the scheme, the core and the proxy exchange the values they keep for themselves.
// Settings without a case need no push here and remain readable in the record; derived clients can
// override this to apply more.
void Web::settingChanged(setting_t what) {
    const Settings& held = *record;
    switch (what) {
    case setting_t::MODE:
        scheme.alive = held.alive;
        if (clientCore != nullptr) clientCore->verbose(held.verbose);
        break;
    case setting_t::USER_AGENT:
        proxyHttp.userAgent(held.userAgent);
        break;
    case setting_t::IDENT:
        proxyHttp.ident(held.identId, held.identName, held.identVersion);
        break;
    case setting_t::PROXY_AUTH_TYPE:
        proxyHttp.authType(held.proxyAuthScheme, held.proxyAuthHash);
        break;
    case setting_t::PROXY:
        proxyApply();
        break;
    case setting_t::PROXY_WORK:
        proxyWorkApply();
        break;
    default:
        break;
    }
}

// The set describes the whole mode, so a flag left out resets its setting. An empty set gives
// verbose, stopCore and pingEnabled true, and the other seven false.
void Web::mode(const std::set<flag_t>& flags) {
    const auto has = [&](flag_t flag) { return flags.count(flag) != 0; };
    Settings& held = *record;
    held.alive = has(flag_t::ALIVE);
    held.verbose = !has(flag_t::NOT_INFO);
    held.stopCore = !has(flag_t::NOT_STOP);
    held.pingEnabled = !has(flag_t::NOT_PING);
    held.redirects = has(flag_t::REDIRECTS);
    // Not inverted like the NOT_ flags above, since the field itself is negative.
    held.tlsDisabled = has(flag_t::NOT_TLS);
    held.takeoverClient = has(flag_t::TAKEOVER_CLIENT);
    held.takeoverServer = has(flag_t::TAKEOVER_SERVER);
    held.websocket = has(flag_t::WEBSOCKET_ENABLE);
    held.connectMethod = has(flag_t::CONNECT_METHOD_ENABLE);
    changed(setting_t::MODE);
}

void Web::chunk(uint64_t size) {
    // A smaller size is ignored: the held one stays and no reader is notified.
    if (size < MIN_CHUNK) return;
    record->chunk = size;
    changed(setting_t::CHUNK);
}

void Web::user(const std::string& login, const std::string& password) {
    record->login = login;
    record->password = password;
    changed(setting_t::USER);
}

void Web::authType(Authorization::type_t type, Authorization::hash_t hash) {
    record->authScheme = type;
    record->authHash = hash;
    changed(setting_t::AUTH_TYPE);
}

void Web::userAgent(const std::string& text) {
    // An empty text keeps the held agent, so this setter cannot clear it.
    if (text.empty()) return;
    record->userAgent = text;
    changed(setting_t::USER_AGENT);
}

void Web::ident(const std::string& id, const std::string& name, const std::string& version) {
    // All three parts or none: one empty part leaves the whole held identification as it was.
    if (id.empty() || name.empty() || version.empty()) return;
    record->identId = id;
    record->identName = name;
    record->identVersion = version;
    changed(setting_t::IDENT);
}

// Kept apart from the target's scheme and hash, and handed to each reader's proxy exchange at once
// through settingChanged().
void Web::authTypeProxy(Authorization::type_t type, Authorization::hash_t hash) {
    record->proxyAuthScheme = type;
    record->proxyAuthHash = hash;
    changed(setting_t::PROXY_AUTH_TYPE);
}

void Web::encryption(bool mode) {
    record->encrypt = mode;
    changed(setting_t::ENCRYPTION);
}

// Leaves the switch set by the other overload alone. An empty password or salt keeps the held one,
// but the cipher is replaced regardless, so two empty strings change the cipher only.
void Web::encryption(const std::string& password, const std::string& salt, Hash::cipher_t kind) {
    if (!password.empty()) record->cipherPassword = password;
    if (!salt.empty()) record->cipherSalt = salt;
    record->cipher = kind;
    changed(setting_t::CIPHER);
}

// Stored in milliseconds. The largest input, 65535 seconds, becomes 65535000, which fits 32 bits.
// No reader is notified; they see the value on their next look at the record.
void Web::waitPong(uint16_t seconds) { record->waitPong = uint32_t{seconds} * 1000; }

void Web::pingInterval(uint16_t seconds) { record->pingPeriod = uint32_t{seconds} * 1000; }

void Web::attempts(uint8_t count) noexcept {
    // Zero is ignored. The proxy retry stops once attemptCount reaches this value, so a zero would
    // end it at the first challenge.
    if (count != 0) record->attempts = count;
}

void Web::compressors(const std::vector<qel::Http::compressor_t>& list) { record->compressors = list; }

// Goes into this client's own scheme, not the shared record, so embedded clients do not receive
// it.
void Web::keepAlive(int count, int idle, int interval) {
    scheme.keepAlive.cnt = count;
    scheme.keepAlive.idle = idle;
    scheme.keepAlive.intvl = interval;
}

void Web::waitMessage(uint16_t seconds) {
    // A non-zero bid means a connection exists: the timeout then goes to that connection alone and
    // the scheme keeps its earlier value. Otherwise the scheme holds it for the next one.
    if (clientCore != nullptr && bid != 0)
        clientCore->waitMessage(bid, seconds);
    else
        scheme.timeouts.wait = seconds;
}

void Web::waitTimeDetect(uint16_t read, uint16_t write, uint16_t connect) {
    // The same choice as in waitMessage(), made for the three timeouts together.
    if (clientCore != nullptr && bid != 0) {
        clientCore->waitTimeDetect(bid, read, write, connect);
        return;
    }
    scheme.timeouts.read = read;
    scheme.timeouts.write = write;
    scheme.timeouts.connect = connect;
}

// False without a core, as the call after && is then skipped; otherwise the core's own result.
bool Web::cork(Engine::mode_t mode) { return clientCore != nullptr && clientCore->cork(bid, mode); }

bool Web::nodelay(Engine::mode_t mode) { return clientCore != nullptr && clientCore->nodelay(bid, mode); }

void Web::bandwidth(const std::string& read, const std::string& write) {
    if (clientCore != nullptr) clientCore->bandwidth(bid, read, write);
}

// NONE also stands for having no core to ask.
Engine::proto_t Web::proto() const { return clientCore != nullptr ? clientCore->proto(bid) : Engine::proto_t::NONE; }

} // namespace qel::client
