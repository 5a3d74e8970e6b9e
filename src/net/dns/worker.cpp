// The query worker: one exchange after the other with the servers of its family.

#include "net/dns.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>
#include <unordered_set>

namespace qel {

namespace {

using steady = std::chrono::steady_clock;

// Answers are kept at most a day, whatever the server says.
constexpr uint32_t kTtlCap = 86400;
// A CNAME chain is followed this many links at most when its records come in reverse order.
constexpr int kCnamePasses = 16;
// The pause before the next server, so a failing one is not hammered in a tight loop.
constexpr auto kServerPause = std::chrono::milliseconds(10);

// The server port a replayed datagram comes from.
constexpr uint32_t kReplayPort = 53;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeAAAA = 28;

// RCODE -> the warning of a refused question (server, domain), by its arguments' order.
struct Refusal {
    const char* text;
    bool domainFirst;
};
constexpr Refusal kRefusals[] = {
    {nullptr, false},
    {"DNS query format error to nameserver %s for domain %s", false},
    {"DNS server failure %s for domain %s", false},
    {"Domain name %s referenced in the query for nameserver %s does not exist", true},
    {"DNS server is not implemented at %s for domain %s", false},
    {"DNS request is refused to nameserver %s for domain %s", false},
};

} // namespace

DNS::Worker::Worker(const Framework* fmk, const Log* log, DNS* owner, int32_t family)
    : socket(platform::INVALID_SOCKET), family(family), options{fmk, log}, owner(owner), fmk(fmk), log(log) {}

DNS::Worker::~Worker() { close(); }

std::string DNS::Worker::host() const {
    std::lock_guard lock(owner->mutex);
    if (binds.size() == 1) return binds.front();
    if (binds.size() > 1) return binds[owner->pick(binds.size())];
    if (family == platform::FAMILY_IPV4) return "0.0.0.0";
    if (family == platform::FAMILY_IPV6) return "::";
    return {};
}

std::string DNS::Worker::request(const std::string& domain) {
    if (domain.empty()) return {};
    const std::string from = host();
    owner->shuffle(family);
    owner->buffer.clear(Buffer::type_t::IP, family);
    // A copy: a replace admitted beside the resolution may change the list meanwhile.
    const std::vector<platform::SocketAddress> servers = owner->endpoints(family);
    active = !servers.empty();
    std::string result;
    for (const auto& server : servers) {
        // The bind list holds addresses of the family only.
        platform::makeAddress(family, from, 0, local, length);
        remote = server;
        result = send(domain, from, platform::addressText(server));
        if (!result.empty() || !active) break;
    }
    return result;
}

std::string DNS::Worker::send(const std::string& domain, const std::string& from, const std::string& server) {
    if (!active || domain.empty() || from.empty() || server.empty()) return {};
    const std::string wire = split(domain);
    if (wire.empty()) {
        if (log != nullptr)
            log->print("Invalid domain name for the DNS request [DOMAIN=%s]", Log::flag_t::WARNING, domain.c_str());
        return {};
    }
    // A guessable id lets anyone on the path forge the answer: no id without the device.
    uint32_t random = 0;
    if (!owner->random(random)) {
        if (log != nullptr)
            log->print("No random query id for the DNS request [DOMAIN=%s]", Log::flag_t::WARNING, domain.c_str());
        return {};
    }
    id = static_cast<uint16_t>(random & 0xFFFF);
    const size_t size = query(wire);
    const std::string question = key(items(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));

    const uint64_t sock = platform::openSocket(family, platform::SOCKET_DATAGRAM);
    {
        std::lock_guard lock(owner->mutex);
        if (!active) {
            platform::closeSocket(sock);
            return {};
        }
        socket = sock;
    }
    if (sock == platform::INVALID_SOCKET) {
        if (log != nullptr)
            log->print("%s", Log::flag_t::WARNING, "File descriptor needed for the DNS request could not be allocated");
        return {};
    }
    const uint32_t milliseconds = std::max<uint32_t>(owner->seconds() * 1000u, 1000u);
    options.reuseable(sock);
    options.closeOnExec(sock);
    options.timeout(sock, milliseconds, Socket::mode_t::READ);
    options.timeout(sock, milliseconds, Socket::mode_t::WRITE);
    if (!platform::bindSocket(sock, local, length)) {
        if (log != nullptr) log->print("Bind local network [%s]", Log::flag_t::CRITICAL, from.c_str());
        close();
        return {};
    }
    // Connected, the kernel drops datagrams from anyone but the server, and a closed server
    // port comes back as ECONNREFUSED instead of a silent wait.
    const uint8_t* message = owner->buffer.get(Buffer::type_t::DATA);
    if (!platform::connectSocket(sock, remote, length) ||
        platform::sendBytes(sock, message, size) != static_cast<int64_t>(size)) {
        const int code = platform::error();
        close();
        failure(code, server, domain);
        return {};
    }
    return receive(domain, server, question);
}

std::string DNS::Worker::receive(const std::string& domain, const std::string& server, const std::string& question) {
    const auto deadline = steady::now() + std::chrono::seconds(std::max<uint8_t>(owner->seconds(), 1));
    uint8_t* message = owner->buffer.get(Buffer::type_t::DATA);
    const uint64_t sock = socket;
    int code = 0;
    for (;;) {
        owner->buffer.clear(Buffer::type_t::DATA, family);
        platform::SocketAddress source;
        const int64_t size = platform::receiveDatagram(sock, message, Buffer::DATA_SIZE, &source);
        if (size < 0 && platform::error() == EINTR) continue;
        if (size < 0) {
            code = platform::error();
            break;
        }
        if (!active) break;
        size_t position = 0;
        if (check(message, static_cast<size_t>(size), source, question, position) == reply_t::ACCEPTED) {
            close();
            return accepted(domain, server, question, message, static_cast<size_t>(size), position);
        }
        // Unrelated datagrams must not stretch the window.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) break;
        options.timeout(sock, static_cast<uint32_t>(left.count()) + 1, Socket::mode_t::READ);
    }
    close();
    failure(code, server, domain);
    if (active) std::this_thread::sleep_for(kServerPause);
    return {};
}

std::string DNS::Worker::accepted(const std::string& domain, const std::string& server, const std::string& question,
                                  const uint8_t* message, size_t size, size_t position) {
    const uint8_t rcode = message[3] & 0x0F;
    if (rcode != 0) {
        if (rcode < std::size(kRefusals) && log != nullptr) {
            const Refusal& refusal = kRefusals[rcode];
            if (refusal.domainFirst)
                log->print(refusal.text, Log::flag_t::WARNING, domain.c_str(), server.c_str());
            else
                log->print(refusal.text, Log::flag_t::WARNING, server.c_str(), domain.c_str());
        }
        return {};
    }
    if (!records(message, size, position)) {
        if (log != nullptr)
            log->print("Malformed DNS response from nameserver %s for domain %s", Log::flag_t::WARNING, server.c_str(),
                       domain.c_str());
        return {};
    }
    return answer(domain, question);
}

std::string DNS::Worker::replay(const std::string& domain, const uint8_t* message, size_t size) {
    const std::string wire = split(domain);
    if (wire.empty() || message == nullptr || size < 2) return {};
    // The datagram's own id, and the loopback server as its source: what an exchange would take.
    id = static_cast<uint16_t>(message[0] << 8 | message[1]);
    const std::string question = key(items(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    const char* server = family == platform::FAMILY_IPV6 ? "::1" : "127.0.0.1";
    if (!platform::makeAddress(family, server, kReplayPort, remote, length)) return {};
    size_t position = 0;
    if (check(message, size, remote, question, position) != reply_t::ACCEPTED) return {};
    return accepted(domain, server, question, message, size, position);
}

std::string DNS::Worker::answer(const std::string& domain, const std::string& question) {
    reverse.clear();
    std::vector<std::string> owners;
    owners.reserve(answers.size());
    for (const auto& item : answers) owners.push_back(key(item.name));

    // The question's names: itself and what its CNAME chain reaches.
    std::unordered_set<std::string> names{question};
    for (int pass = 0; pass < kCnamePasses; ++pass) {
        bool added = false;
        for (size_t index = 0; index < answers.size(); ++index)
            if (answers[index].type == kTypeCNAME && names.count(owners[index]) != 0)
                added |= names.insert(key(answers[index].target)).second;
        if (!added) break;
    }

    const uint16_t asked = family == platform::FAMILY_IPV4 ? kTypeA : kTypeAAAA;
    std::vector<std::string> accepted;
    std::string last;
    char* text = reinterpret_cast<char*>(owner->buffer.get(Buffer::type_t::IP));
    const size_t room = owner->buffer.size(Buffer::type_t::IP, family);
    for (size_t index = 0; index < answers.size(); ++index) {
        const Item& item = answers[index];
        if (names.count(owners[index]) == 0) continue;
        if (queryKind == 2 && item.type == kTypePTR) {
            accepted.push_back(item.data);
            reverse.push_back(item.data);
        } else if (queryKind == 1 && item.type == asked) {
            if (!platform::toText(family, reinterpret_cast<const uint8_t*>(item.data.data()), text, room)) continue;
            last = text;
            if (owner->isInBlackList(family, domain, last)) continue;
            accepted.push_back(last);
            if (item.ttl != 0) owner->setToCache(family, domain, last, std::min(item.ttl, kTtlCap), false);
        }
    }

    if (accepted.empty()) {
        // Every address forbidden: one must still be tried, so the last one is let through.
        if (last.empty() || domain.empty()) return {};
        owner->delInBlackList(family, domain, last);
        return last;
    }
    if (accepted.size() == 1) return accepted.front();
    // Several: rotate through them across queries.
    for (const auto& value : accepted)
        if (owner->handOut(value)) return value;
    for (size_t index = 1; index < accepted.size(); ++index) owner->handBack(accepted[index]);
    return accepted.front();
}

void DNS::Worker::cancel() {
    if (!active) return;
    active = false;
    // close() from here would neither wake the receive nor keep the number from being reused.
    if (socket != platform::INVALID_SOCKET) platform::shutdownSocket(socket);
}

void DNS::Worker::close() {
    uint64_t sock = platform::INVALID_SOCKET;
    {
        std::lock_guard lock(owner->mutex);
        std::swap(sock, socket);
    }
    platform::closeSocket(sock);
}

void DNS::Worker::failure(int code, const std::string& server, const std::string& domain) const {
    if (code == 0 || log == nullptr) return;
    if (code == ECONNRESET)
        log->print("ECONNRESET [SERVER=%s, DOMAIN=%s]", Log::flag_t::WARNING, server.c_str(), domain.c_str());
    else
        log->print("%s [SERVER=%s, DOMAIN=%s]", Log::flag_t::WARNING, options.message(code).c_str(), server.c_str(),
                   domain.c_str());
}

} // namespace qel
