/*
 * Reads and sets the mode of a path and grants a named account access to it. Links are followed
 * first, so the operations act on what the path ends at. An exception is logged and becomes the
 * failure result, 0 or false.
 */
#include "sys/fs.hpp"

#include <exception>

#include "sys/log.hpp"
#include "sys/platform/accounts.hpp"
#include "sys/platform/files.hpp"

namespace qel {

// A result of 0 is ambiguous: it means a failure or a file whose mode really is 0.
uint16_t FS::chmod(const std::string& path) const {
    try {
        if (path.empty()) return 0;
        const std::string resolved = realPath(path, true);
        platform::Status status;
        if (resolved.empty() || !platform::status(resolved, true, status)) return 0;
        return status.mode;
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return 0;
}

bool FS::chmod(const std::string& path, uint16_t mode) const {
    try {
        if (path.empty() || type(path, true) == type_t::NONE) return false;
        const std::string resolved = realPath(path, true);
        // A refused mode change returns false without logging; only exceptions reach the log here.
        return !resolved.empty() && platform::setMode(resolved, mode);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

bool FS::chown(const std::string& path, const std::string& user, const std::string&) const {
    try {
        if (path.empty() || user.empty()) return false;
        const type_t kind = type(path, true);
        if (kind == type_t::NONE) return false;
        uint32_t uid = 0;
        // Zero means uid is filled, a positive code is a system error logged as its text, and a
        // negative one means no such account.
        if (const int code = platform::userByName(user, uid); code != 0) {
            if (code > 0) {
                critical(platform::errorText(code).c_str());
            } else if (log != nullptr) {
                log->print("User account \"%s\" is not found", Log::flag_t::CRITICAL, user.c_str());
            }
            return false;
        }
        const int code = platform::grantAccess(realPath(path, true), uid, kind == type_t::DIR);
        if (code == 0) return true;
        critical(platform::errorText(code).c_str());
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

} // namespace qel
