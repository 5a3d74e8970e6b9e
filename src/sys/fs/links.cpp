#include "sys/fs.hpp"

#include <exception>

#include "sys/platform/files.hpp"

namespace qel {

bool FS::symLink(const std::string& target, const std::string& link) const {
    if (target.empty() || link.empty()) return false;
    try {
        const std::string destination = realPath(target, true);
        // The link itself is not followed: an old link at that name is replaced, not its target.
        const std::string name = realPath(link, false);
        if (destination.empty() || name.empty()) return false;
        platform::Status existing;
        if (platform::status(name, false, existing)) {
            // Only a link is ever replaced; a file or directory there stays untouched.
            if (existing.kind != platform::node_t::LINK || !platform::removeFile(name)) return false;
        }
        return platform::symLink(destination, name);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::hardLink(const std::string& target, const std::string& link) const {
    if (target.empty() || link.empty()) return false;
    try {
        if (type(target, true) == type_t::NONE) return false;
        if (platform::hardLink(realPath(target, true), realPath(link, true))) return true;
        return symLink(target, link);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

} // namespace qel
