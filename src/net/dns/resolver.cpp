// The resolver: construction, the order of a resolution, reverse lookups and IDN names.

#include "net/dns.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/idn.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <exception>

namespace qel {

namespace {

using platform::FAMILY_IPV4;
using platform::FAMILY_IPV6;

// A server that keeps sending new addresses would grow the rotation set without end.
constexpr size_t kHandedLimit = 65536;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
// ASCII.
bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char letter) { return static_cast<unsigned char>(letter) < 0x80; });
}

// True when some label of the name is an ACE label ("xn--...").
bool hasAceLabel(const std::string& name) {
    for (size_t start = 0; start < name.size();) {
        const size_t end = std::min(name.find('.', start), name.size());
        // The length is tested first so that the four characters belong to this label. Setting bit
        // 0x20 folds the case, so "XN--" counts as well.
        if (end - start >= 4 && (name[start] | 0x20) == 'x' && (name[start + 1] | 0x20) == 'n' &&
            name[start + 2] == '-' && name[start + 3] == '-')
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

DNS::DNS(const Framework* fmk, const Log* log) : net(log), fmk(fmk), log(log) {
    try {
        device = std::make_unique<std::random_device>("default");
    } catch (const std::exception& error) {
        // Without it no query can be sent; the caches and the system resolver still serve.
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    }
    // The defaults are read before the workers exist. The workers are given a pointer to this
    // object, so it must stay at its address as long as they live.
    readDefaults();
    worker4 = std::make_unique<Worker>(fmk, log, this, FAMILY_IPV4);
    worker6 = std::make_unique<Worker>(fmk, log, this, FAMILY_IPV6);
}

DNS::~DNS() { clear(); }

void DNS::timeout(uint8_t value) {
    std::lock_guard lock(mutex);
    wait = value;
}

void DNS::prefix(const std::string& text) {
    std::lock_guard lock(mutex);
    envPrefix = text;
}

// Changes nothing in the servers now in use. The new list is taken up when a family has no servers
// or when replace() is called with an empty list; until then its entries are not checked.
void DNS::defaults(int32_t family, const std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) { data.defaults = list; });
}

void DNS::cancel(int32_t family) {
    std::lock_guard lock(mutex);
    if (Worker* asker = worker(family)) asker->cancel();
}

// Brings the object back to its starting servers: the cache is emptied, both workers are
// cancelled, and replace() with an empty list puts the defaults in. Returns false, having changed
// nothing, when the guard refuses.
bool DNS::clear() {
    Guard guard(&statuses);
    if (!guard.access({}, status_t::CLEAR)) return false;
    flush();
    cancel(FAMILY_IPV4);
    cancel(FAMILY_IPV6);
    replace(FAMILY_IPV4, {});
    replace(FAMILY_IPV6, {});
    return true;
}

// Tries the sources in a fixed order and returns the first answer: the cache, the environment, the
// name servers, then the system's resolver. A cached address therefore wins over an environment
// variable set later.
std::string DNS::resolve(int32_t family, const std::string& domain) {
    Guard guard(&statuses);
    if (!guard.access({}, status_t::RESOLVE) || domain.empty()) return {};
    const std::string encoded = encode(domain);
    const Net::type_t kind = net.host(encoded);
    // An address is its own answer, whatever family was asked for: "::1" comes back unchanged for
    // IPv4 too.
    if (kind == Net::type_t::IPV4 || kind == Net::type_t::IPV6) return domain;
    if (kind != Net::type_t::DOMAIN && kind != Net::type_t::NONE) return {};
    std::string found = cache(family, encoded);
    if (!found.empty()) return found;
    // A name without a dot is never sent to the servers: it is local, or nothing.
    Worker* asker = worker(family);
    if (kind == Net::type_t::DOMAIN && asker != nullptr) {
        if (override(family, encoded, found)) return found;
        // Must come before the request, or a family whose list is still empty would have nobody to
        // ask.
        installDefaults(family);
        // The mutex is not held here; cancel() needs it to stop a request that is still waiting.
        found = asker->request(lower(encoded));
        if (!found.empty()) return found;
    }
    return lookup(family, domain);
}

// IPv6 is preferred; IPv4 is asked only when IPv6 yields nothing.
std::string DNS::resolve(const std::string& domain) {
    std::string found = resolve(FAMILY_IPV6, domain);
    return found.empty() ? resolve(FAMILY_IPV4, domain) : found;
}

// Asks the system's resolver alone, past the cache, the environment and the name servers.
std::string DNS::host(int32_t family, const std::string& name) {
    Guard guard(&statuses);
    if (!guard.access({}, status_t::RESOLVE)) return {};
    return lookup(family, name);
}

std::string DNS::host(const std::string& name) {
    std::string found = host(FAMILY_IPV6, name);
    return found.empty() ? host(FAMILY_IPV4, name) : found;
}

// Finds the names of an address. The cache is searched first, record by record since it is keyed
// by domain, and any match there spares the query; otherwise a PTR question is sent for the
// address in its arpa form.
std::vector<std::string> DNS::search(int32_t family, const std::string& address) {
    Guard guard(&statuses);
    Worker* asker = worker(family);
    if (!guard.access({}, status_t::RESOLVE) || address.empty() || asker == nullptr) return {};
    std::vector<std::string> names;
    uint8_t bytes[16] = {};
    if (platform::toBytes(family, address, bytes)) {
        std::lock_guard lock(mutex);
        visit(family, [&](auto& data) {
            for (const auto& [domain, record] : data.cache)
                if (std::equal(bytes, bytes + sizeof(record.ip), reinterpret_cast<const uint8_t*>(record.ip.data())))
                    names.push_back(domain);
        });
    }
    if (!names.empty()) return names;
    // A copy, because parse() puts the address into the object and the member is shared by other
    // calls.
    Net value(net);
    if (!value.parse(address)) return {};
    const std::string name = value.arpa();
    if (name.empty()) return {};
    installDefaults(family);
    asker->kind(2);
    const std::string found = asker->request(name);
    // The worker is kept for later calls, so its kind goes back to 1 before the result is even
    // looked at. Left at 2, the next resolve() would ask for PTR records.
    asker->kind(1);
    if (found.empty()) return {};
    return asker->names();
}

std::vector<std::string> DNS::search(const std::string& address) { return search(familyOf(address), address); }

// Turns a name into the ASCII form used for the cache and the queries. Empty means refused: a
// hyphen at either end of the whole name, or a failed conversion, which is logged.
std::string DNS::encode(const std::string& domain) const {
    if (domain.empty() || domain.front() == '-' || domain.back() == '-') return {};
    // Literals such as "[::1]" are no names for IDN; nor need ASCII names any conversion.
    if (isAscii(domain)) return domain;
    std::string out;
    const int code = platform::idnToAscii(domain, out);
    if (code == 0) return out;
    if (log != nullptr)
        log->print("IDN encode failed (%d): DOMAIN=\"%s\"", Log::flag_t::CRITICAL, code, domain.c_str());
    return {};
}

std::string DNS::decode(const std::string& domain) const {
    if (domain.empty() || domain.front() == '-' || domain.back() == '-') return {};
    // Without an ACE label there is nothing to convert, so plain names come back unchanged.
    if (!hasAceLabel(domain)) return domain;
    std::string out;
    const int code = platform::idnToUnicode(domain, out);
    if (code == 0) return out;
    if (log != nullptr)
        log->print("IDN decode failed (%d): DOMAIN=\"%s\"", Log::flag_t::CRITICAL, code, domain.c_str());
    return {};
}

// Takes no guard, so server() and network() can call it while they hold their own state, where
// host() would ask for another. Several addresses are narrowed to one at random.
std::string DNS::lookup(int32_t family, const std::string& name) {
    if (name.empty() || worker(family) == nullptr) return {};
    const std::string lowered = lower(name);
    std::vector<std::string> found;
    // Not under the mutex: the system resolver is thread-safe here, and a lookup that waits
    // seconds for a silent server must not hold up the cache or cancel() of other threads.
    const int code = platform::lookupHost(lowered, family, found);
    if (code != 0) {
        if (log != nullptr)
            log->print("%s for %s", Log::flag_t::WARNING, platform::lookupError(code).c_str(), lowered.c_str());
        return {};
    }
    return found.empty() ? std::string() : found[pick(found.size())];
}

bool DNS::override(int32_t family, const std::string& domain, std::string& value) {
    std::string name;
    {
        // The lock covers just the copy of the prefix; reading the environment needs none.
        std::lock_guard lock(mutex);
        if (envPrefix.empty()) return false;
        name = envPrefix;
    }
    name += family == FAMILY_IPV4 ? "_DNS_IPV4_" : "_DNS_IPV6_";
    for (const char letter : domain)
        name.push_back(letter == '.' ? '_' : letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 32) : letter);
    // An empty value overrides nothing.
    return platform::environment(name, value) && !value.empty();
}

// Leaves a filled list alone. replace() locks the mutex again, and since resolve() and search()
// come here in the RESOLVE state, replace() has to admit that state.
void DNS::installDefaults(int32_t family) {
    std::lock_guard lock(mutex);
    bool empty = false;
    visit(family, [&](auto& data) { empty = data.servers.empty(); });
    if (empty) replace(family, {});
}

DNS::Worker* DNS::worker(int32_t family) noexcept {
    if (family == FAMILY_IPV4) return worker4.get();
    if (family == FAMILY_IPV6) return worker6.get();
    return nullptr;
}

// Gives 0 for names and anything else that is not an address, which callers take as "do nothing".
int32_t DNS::familyOf(const std::string& text) const {
    const Net::type_t kind = net.host(text);
    return kind == Net::type_t::IPV4 ? FAMILY_IPV4 : kind == Net::type_t::IPV6 ? FAMILY_IPV6 : 0;
}

// Called with the mutex held, by cache() and shuffle() for example, so the order is mutex first
// and deviceLock second. Taking the mutex in here would risk a deadlock.
bool DNS::random(uint32_t& value) {
    std::lock_guard lock(deviceLock);
    if (!device) return false;
    try {
        value = (*device)();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns an index below count. With fewer than two choices, or without a random device, that is
// 0, so a caller must rule out an empty list itself. The distribution keeps the choice even where
// a plain remainder would favour low indexes.
size_t DNS::pick(size_t count) {
    uint32_t seed = 0;
    if (count < 2 || !random(seed)) return 0;
    std::mt19937 generator(seed);
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

uint8_t DNS::seconds() {
    std::lock_guard lock(mutex);
    return wait;
}

// True the first time a value is seen, false while it is remembered.
bool DNS::handOut(const std::string& value) {
    std::lock_guard lock(mutex);
    if (handed.count(value) != 0) return false;
    // Emptied before the insert, so the new value is kept; all the others count as new again.
    if (handed.size() >= kHandedLimit) handed.clear();
    handed.insert(value);
    return true;
}

void DNS::handBack(const std::string& value) {
    std::lock_guard lock(mutex);
    handed.erase(value);
}

// Folds A to Z alone, independent of the locale, and leaves UTF-8 bytes untouched.
std::string DNS::lower(const std::string& text) {
    std::string out = text;
    for (char& letter : out)
        if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter + 32);
    return out;
}

} // namespace qel
