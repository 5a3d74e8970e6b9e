#include "sys/fs.hpp"

#include <exception>

#include "sys/fs/seen.hpp"
#include "sys/platform/files.hpp"

namespace qel {

FS::type_t FS::type(const std::string& path, bool follow) const {
    if (path.empty()) return type_t::NONE;
    try {
        Seen seen;
        const std::string resolved = resolve(path, follow, &seen);
        platform::Status status;
        int code = 0;
        // Status bits only: opening a FIFO or a device to classify it could block.
        if (resolved.empty() || !seen.statusOf(resolved, follow, status, code)) return type_t::NONE;
        return static_cast<type_t>(status.kind);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return type_t::NONE;
}

} // namespace qel
