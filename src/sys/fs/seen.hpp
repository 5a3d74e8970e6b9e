#pragma once
// fs_detail::Seen: what resolving a path with links followed read of the path it ends at, so that the
// operation after it does not read the same status again. Internal to the unit's sources.

#include "sys/fs.hpp"
#include "sys/platform/files.hpp"

#include <string>

namespace qel::fs_detail {

struct Seen {
    bool read = false; // the fields below stand for what the resolved path names
    bool exists = false;
    int error = 0; // why it could not be read, when it does not exist
    platform::Status status;

    // The status of the resolved path as a reading with `follow` gives it: the one read on the
    // way when there is one, else a new reading. False, with the error code, when it names nothing.
    bool statusOf(const std::string& resolved, bool follow, platform::Status& out, int& code) const {
        if (read) {
            out = status;
            code = error;
            return exists;
        }
        if (platform::status(resolved, follow, out)) return true;
        code = platform::error();
        return false;
    }
};

} // namespace qel::fs_detail
