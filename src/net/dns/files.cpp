// The files the resolver reads: a hosts file, and the machine's resolver configuration for
// the default servers.

#include "net/dns.hpp"

#include "sys/fs.hpp"
#include "sys/log.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace qel {

namespace {

using platform::FAMILY_IPV4;
using platform::FAMILY_IPV6;

constexpr const char* kResolverConfig = "/etc/resolv.conf";
// Like the system's resolver, which reads three at most; two of a family are plenty.
constexpr size_t kDefaultsPerFamily = 2;
// One hosts file fills the cache with at most this many names.
constexpr size_t kHostsNameLimit = 1 << 20;
// Hosts entries never expire.
constexpr uint32_t kHostsTtl = std::numeric_limits<uint32_t>::max();

// Covers the space and the codes 9 to 13, tab to carriage return, so a line ending in CR LF leaves
// no CR on its last word. The result does not depend on the locale, and bytes above 127 count as
// letters.
bool isBlank(char letter) { return letter == ' ' || (letter >= 9 && letter <= 13); }

// The white-space separated words of a line before any of the comment characters.
std::vector<std::string> words(const std::string& line, const char* comments) {
    std::vector<std::string> out;
    std::string word;
    for (const char letter : line) {
        // strchr() also finds the terminator of the comment characters, so a zero byte in the line
        // ends it too.
        if (std::strchr(comments, letter) != nullptr) break;
        if (!isBlank(letter)) {
            word.push_back(letter);
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            // A moved-from string has no defined content, so it is emptied before the next word is
            // gathered.
            word.clear();
        }
    }
    // The last word has no blank behind it to push it out.
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

} // namespace

// Replaces the hosts entries in the cache with those of the file. The mutex is held from the
// clearing to the last line, so other threads do not see a half-read file; setToCache() locks it
// again from within, which requires a recursive mutex.
void DNS::hosts(const std::string& fileName) {
    if (fileName.empty()) {
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, "Hosts file address is not passed");
        return;
    }
    std::lock_guard lock(mutex);
    const FS files(fmk, log);
    const std::string path = files.realPath(fileName);
    // Tested before anything is cleared: a wrong path leaves the earlier entries in place.
    if (!files.isFile(path)) return;
    // Names that have gone from the file must not linger, so earlier hosts entries go first.
    // Blacklisted ones stay, to keep their marks.
    visit(FAMILY_IPV4, [](auto& data) {
        std::erase_if(data.cache, [](const auto& entry) { return entry.second.localhost && !entry.second.forbidden; });
    });
    visit(FAMILY_IPV6, [](auto& data) {
        std::erase_if(data.cache, [](const auto& entry) { return entry.second.localhost && !entry.second.forbidden; });
    });
    // Counts the names passed on, including repeated ones that setToCache() leaves as they are.
    size_t stored = 0;
    bool full = false;
    files.readFile(path, [&](const std::string& line) {
        if (line.size() < 2 || line.front() == '#') return;
        const std::vector<std::string> tokens = words(line, "#");
        // An address without a name ends up here, and so does an indented comment, which the test
        // of the first character above does not catch.
        if (tokens.size() < 2) {
            if (log != nullptr) log->print("Hosts in entry %s not found", Log::flag_t::WARNING, line.c_str());
            return;
        }
        uint8_t bytes[16] = {};
        const int32_t family = platform::toBytes(FAMILY_IPV4, tokens[0], bytes)   ? FAMILY_IPV4
                               : platform::toBytes(FAMILY_IPV6, tokens[0], bytes) ? FAMILY_IPV6
                                                                                  : 0;
        if (family == 0) {
            if (log != nullptr)
                log->print("Entry provided [%s] is not an IP-address", Log::flag_t::WARNING, tokens[0].c_str());
            return;
        }
        for (size_t index = 1; index < tokens.size(); ++index) {
            // The return leaves just this line's callback and reading goes on, so later lines come
            // here again; the flag keeps the warning to one.
            if (stored == kHostsNameLimit) {
                if (!full && log != nullptr)
                    log->print("Hosts file %s holds more than %zu names: the rest is left out", Log::flag_t::WARNING,
                               path.c_str(), kHostsNameLimit);
                full = true;
                return;
            }
            // The localhost flag is what lets the next hosts() call and clearCache(true) find
            // these entries again.
            setToCache(family, tokens[index], tokens[0], kHostsTtl, true);
            ++stored;
        }
    });
}

// Runs in the constructor, before another thread can know the object, and therefore takes no lock.
// It fills the defaults alone; installDefaults() turns them into servers when a list is empty.
// IPv6 addresses are stored in brackets, which hostName() takes off again.
void DNS::readDefaults() {
    const FS files(fmk, log);
    if (!files.isFile(kResolverConfig)) return;
    files.readFile(kResolverConfig, [&](const std::string& line) {
        const std::vector<std::string> tokens = words(line, "#;");
        if (tokens.size() < 2 || tokens[0] != "nameserver") return;
        const std::string& address = tokens[1];
        uint8_t bytes[16] = {};
        if (platform::toBytes(FAMILY_IPV4, address, bytes)) {
            // The first two in the file win, and further ones are dropped without a message.
            if (v4.defaults.size() < kDefaultsPerFamily) v4.defaults.push_back(address);
        } else if (platform::toBytes(FAMILY_IPV6, address, bytes)) {
            // A scoped address ("fe80::1%eth0") does not convert and is left out.
            if (v6.defaults.size() < kDefaultsPerFamily) v6.defaults.push_back("[" + address + "]");
        }
    });
}

} // namespace qel
