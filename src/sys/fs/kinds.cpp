#include "sys/fs.hpp"

#include <exception>

#include "sys/platform/files.hpp"

namespace qel {

FS::type_t FS::type(const std::string& path, bool follow) const {
    if (path.empty()) return type_t::NONE;
    try {
        const std::string resolved = realPath(path, follow);
        platform::Status status;
        // Status bits only: opening a FIFO or a device to classify it could block.
        if (resolved.empty() || !platform::status(resolved, follow, status)) return type_t::NONE;
        return static_cast<type_t>(status.kind);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return type_t::NONE;
}

} // namespace qel
