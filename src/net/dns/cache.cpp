// The answer cache and the per-domain blacklist that lives in it.

#include "net/dns.hpp"

#include "sys/framework.hpp"

#include <cstring>

namespace qel {

namespace {

// A record with no creation time does not expire. The test now > record.create comes before the
// subtraction because the values are unsigned: a clock set back would otherwise wrap to a huge
// age. The last second still counts: created at 100 with a ttl of 60, a record is good at 160 and
// expired at 161.
template <typename Record> bool expired(const Record& record, uint64_t now) noexcept {
    return record.create != 0 && now > record.create && now - record.create > record.ttl;
}

// Looks up the record of an address among a domain's records of one family and hands
// act(cache, record with that address, the cached one or the cache's end) the result; an
// address that is not one of the family does nothing.
template <typename Data, typename Act>
void withRecord(Data& data, int32_t family, const std::string& domain, const std::string& ip, Act act) {
    // The record type follows the family, so record.ip has that family's width and the copy below
    // takes just that many of the 16 bytes.
    typename std::decay_t<decltype(data.cache)>::mapped_type record;
    uint8_t bytes[16] = {};
    if (!platform::toBytes(family, ip, bytes)) return;
    std::memcpy(record.ip.data(), bytes, sizeof(record.ip));
    // A domain can hold several records, one for each address, so the whole range of the key is
    // searched.
    auto [at, end] = data.cache.equal_range(domain);
    while (at != end && at->second.ip != record.ip) ++at;
    // The end of the range may be another domain's record. Handing over the cache's own end
    // instead lets every act test for "not found" in the same way.
    act(data.cache, record, at == end ? data.cache.end() : at);
}

} // namespace

// Collects the addresses that are neither blacklisted nor expired and returns one of them at
// random, or an empty string. Expired records are erased on the way, so a lookup also tidies the
// domain it asks for.
std::string DNS::cache(int32_t family, const std::string& domain) {
    if (domain.empty()) return {};
    std::lock_guard lock(mutex);
    const uint64_t now = fmk->timestamp<uint64_t>(Framework::chrono_t::SECOND);
    std::vector<std::string> found;
    visit(family, [&](auto& data) {
        auto [at, end] = data.cache.equal_range(lower(domain));
        while (at != end) {
            // This test comes before the one for expiry: a blacklisted record is passed over but
            // kept, whatever its age, or the mark would vanish along with the ttl.
            if (at->second.forbidden) {
                ++at;
            } else if (expired(at->second, now)) {
                // erase() returns the next record, and the end of the range stays valid because it
                // is not the one erased.
                at = data.cache.erase(at);
            } else {
                found.push_back(platform::toText(family, reinterpret_cast<const uint8_t*>(at->second.ip.data())));
                ++at;
            }
        }
    });
    return found.empty() ? std::string() : found[pick(found.size())];
}

// Adds an address to those a domain already has. The key is stored in lower case, as every lookup
// here expects.
void DNS::setToCache(int32_t family, const std::string& domain, const std::string& ip, uint32_t ttl, bool localhost) {
    if (domain.empty() || ip.empty() || ttl == 0) return;
    std::lock_guard lock(mutex);
    const uint64_t now = fmk->timestamp<uint64_t>(Framework::chrono_t::SECOND);
    const std::string key = lower(domain);
    visit(family, [&](auto& data) {
        withRecord(data, family, key, ip, [&](auto& cache, auto& record, auto found) {
            // A known address keeps its ttl, creation time and blacklist mark. Stored at 100 with
            // a ttl of 60, it still runs out after 160 even if it is set again at 130 with a ttl
            // of 300; a new lifetime takes hold only once the old record has been erased.
            if (found != cache.end()) return;
            record.ttl = ttl;
            record.create = now;
            record.localhost = localhost;
            cache.emplace(key, record);
        });
    });
}

void DNS::setToCache(const std::string& domain, const std::string& ip, uint32_t ttl, bool localhost) {
    const int32_t family = familyOf(ip);
    if (family != 0) setToCache(family, domain, ip, ttl, localhost);
}

// Removes one kind of record at a time: with localhost false, the entries of a hosts file stay,
// and with true they are the ones that go. Blacklisted records survive both.
void DNS::clearCache(int32_t family, bool localhost) {
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        std::erase_if(data.cache, [&](const auto& entry) {
            return !entry.second.forbidden && entry.second.localhost == localhost;
        });
    });
}

void DNS::clearCache(bool localhost) {
    clearCache(platform::FAMILY_IPV4, localhost);
    clearCache(platform::FAMILY_IPV6, localhost);
}

void DNS::clearCache(int32_t family, const std::string& domain) {
    if (domain.empty()) return;
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        auto [at, end] = data.cache.equal_range(lower(domain));
        while (at != end) at = at->second.forbidden ? std::next(at) : data.cache.erase(at);
    });
}

void DNS::clearCache(const std::string& domain) {
    clearCache(platform::FAMILY_IPV4, domain);
    clearCache(platform::FAMILY_IPV6, domain);
}

// Unlike the clearCache() methods this drops everything, blacklist marks and hosts entries
// included. clear() calls it while its own guard holds CLEAR, which is why that state is in the
// list.
bool DNS::flush() {
    Guard guard(&statuses);
    if (!guard.access({status_t::CLEAR}, status_t::FLUSH)) return false;
    std::lock_guard lock(mutex);
    v4.cache.clear();
    v6.cache.clear();
    return true;
}

void DNS::setToBlackList(int32_t family, const std::string& domain, const std::string& ip) {
    if (domain.empty() || ip.empty()) return;
    std::lock_guard lock(mutex);
    const std::string key = lower(domain);
    visit(family, [&](auto& data) {
        withRecord(data, family, key, ip, [&](auto& cache, auto& record, auto found) {
            if (found != cache.end()) {
                // The ttl and creation time stay as they were, so if the mark is lifted in time
                // the address can be served again for the rest of its life.
                found->second.forbidden = true;
                return;
            }
            // ttl 0 and no creation time: the mark outlives every expiry.
            record.forbidden = true;
            cache.emplace(key, record);
        });
    });
}

void DNS::setToBlackList(const std::string& domain, const std::string& ip) {
    const int32_t family = familyOf(ip);
    if (family != 0) setToBlackList(family, domain, ip);
}

// Takes the mark off but leaves the record in the cache; an address that is not there is no error.
void DNS::delInBlackList(int32_t family, const std::string& domain, const std::string& ip) {
    if (domain.empty() || ip.empty()) return;
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        withRecord(data, family, lower(domain), ip, [](auto& cache, auto&, auto found) {
            if (found != cache.end()) found->second.forbidden = false;
        });
    });
}

void DNS::delInBlackList(const std::string& domain, const std::string& ip) {
    const int32_t family = familyOf(ip);
    if (family != 0) delInBlackList(family, domain, ip);
}

void DNS::clearBlackList(int32_t family, const std::string& domain) {
    if (domain.empty()) return;
    std::lock_guard lock(mutex);
    visit(family, [&](auto& data) {
        auto [at, end] = data.cache.equal_range(lower(domain));
        for (; at != end; ++at) at->second.forbidden = false;
    });
}

void DNS::clearBlackList(const std::string& domain) {
    clearBlackList(platform::FAMILY_IPV4, domain);
    clearBlackList(platform::FAMILY_IPV6, domain);
}

bool DNS::isInBlackList(int32_t family, const std::string& domain, const std::string& ip) {
    if (domain.empty() || ip.empty()) return false;
    std::lock_guard lock(mutex);
    // Stays false when the family is unknown or the address does not convert, since the inner
    // function is then not called.
    bool listed = false;
    visit(family, [&](auto& data) {
        withRecord(data, family, lower(domain), ip,
                   [&](auto& cache, auto&, auto found) { listed = found != cache.end() && found->second.forbidden; });
    });
    return listed;
}

bool DNS::isInBlackList(const std::string& domain, const std::string& ip) {
    const int32_t family = familyOf(ip);
    return family != 0 && isInBlackList(family, domain, ip);
}

} // namespace qel
