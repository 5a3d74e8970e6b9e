/*
 * Walks, counts, measures and deletes directory trees, and moves one file over another, on top of
 * the platform layer's listing and status calls. Walks, counts and deletions resolve the starting
 * path first, then hand it to a private recursion (walker, counter or remove) that builds child
 * paths with join and carries a depth bounded by kDepthLimit. walker and counter classify entries
 * through entryOf, so a link to a file counts as a file. Exceptions thrown on the way down are
 * caught at the top and logged, and become an answer of false, 0 or -1.
 */
#include "sys/fs.hpp"

#include <exception>

#include "sys/fs/seen.hpp"
#include "sys/log.hpp"
#include "sys/platform/files.hpp"

namespace qel {

namespace {

// Directory levels a walk, a count or a deletion goes down; deeper levels are left alone.
constexpr size_t kDepthLimit = 512;

// A resolved path may keep its trailing separator, and the root is one: "/data/" with "a" gives
// "/data/a", and "/" with "a" gives "/a", not "//a".
std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "/a/b" gives "/a" and "/b" gives "/". A bare name gives ".", the current directory, because
// replaceAddress passes its destination here without making it absolute.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// How a walk treats one entry. A link counts as what it points to, except that a linked
// directory is never descended, so a link cycle cannot loop.
enum class entry_t : uint8_t { NONE = 0, DIR = 1, LINKED_DIR = 2, OTHER = 3, LINKED_OTHER = 4 };

// `listed`: the kind the directory listing gave, which spares reading the status.
entry_t entryOf(const std::string& path, platform::node_t listed = platform::node_t::NONE) {
    // A listed directory or regular file needs no further look. Any other listed kind, a link or
    // an unknown one included, goes on to the status calls below.
    if (listed == platform::node_t::DIR) return entry_t::DIR;
    if (listed == platform::node_t::FILE) return entry_t::OTHER;
    platform::Status own;
    // The entry may have vanished since it was listed; NONE makes the callers pass over it.
    if (!platform::status(path, false, own)) return entry_t::NONE;
    if (own.kind == platform::node_t::DIR) return entry_t::DIR;
    if (own.kind != platform::node_t::LINK) return entry_t::OTHER;
    platform::Status target;
    // A link whose target cannot be reached is NONE too, so walks and counts leave it out.
    if (!platform::status(path, true, target)) return entry_t::NONE;
    return target.kind == platform::node_t::DIR ? entry_t::LINKED_DIR : entry_t::LINKED_OTHER;
}

} // namespace

int32_t FS::delPath(const std::string& path, bool follow) const {
    if (path.empty()) return -1;
    int32_t result = -1;
    try {
        const std::string resolved = realPath(path, follow);
        if (!resolved.empty()) result = remove(resolved, 0);
        // The target may be gone by now and the link dangling, so both calls look at the link
        // itself without following it.
        if (follow && type(path, false) == type_t::LINK) result = platform::removeFile(realPath(path, false)) ? 0 : -1;
    } catch (const std::exception& e) {
        critical(e.what());
        result = -1;
    }
    return result;
}

// Deletes depth first, since a directory must be empty before it can go. The first failure ends
// the whole deletion with -1, and what was removed before it stays removed.
int32_t FS::remove(const std::string& path, size_t depth) const {
    switch (type(path, false)) {
    case type_t::LINK:
    case type_t::FILE:
        return platform::removeFile(path) ? 0 : -1;
    case type_t::DIR:
        break;
    default:
        return -1;
    }
    // Unlike a walk, which passes over a level that is too deep, a deletion has to fail here: the
    // parent would not be empty.
    if (depth >= kDepthLimit) return -1;
    // The names are collected in full before anything is deleted, so the removals do not disturb a
    // listing in progress.
    std::vector<std::string> names;
    if (!platform::listDir(path, names)) return -1;
    for (const std::string& name : names) {
        const std::string entry = join(path, name);
        platform::Status status;
        if (!platform::status(entry, false, status)) return -1;
        // Links inside the tree go themselves; what they point to stays.
        const bool removed =
            status.kind == platform::node_t::DIR ? remove(entry, depth + 1) == 0 : platform::removeFile(entry);
        if (!removed) return -1;
    }
    return platform::removeDir(path) ? 0 : -1;
}

bool FS::replaceAddress(const std::string& from, const std::string& to) const {
    if (from.empty() || to.empty()) return false;
    try {
        // The content reaches the disk before the name does, so a crash never leaves the
        // destination naming a file whose bytes were lost.
        bool synced = true;
        if (const int fd = platform::open(from, platform::open_t::READ); fd >= 0) {
            const int code = platform::sync(fd, false);
            // A file system that cannot sync at all is no failure; any other error keeps the old
            // destination in place, as the rename is then not tried.
            synced = code == 0 || platform::syncUnsupported(code);
            platform::close(fd);
        }
        if (synced && platform::rename(from, to)) {
            // The new name is an entry of the destination's folder, so the folder is flushed as
            // well as the file.
            platform::syncDir(parentOf(to));
            return true;
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
    if (log != nullptr)
        log->print("Replacing \"%s\" with \"%s\" failed", Log::flag_t::WARNING, to.c_str(), from.c_str());
    return false;
}

// The starting path is followed even when `follow` is false; the flag decides only whether the
// callback gets a link's own path or its target's.
bool FS::walkDir(const std::string& path, const std::string& extension, bool recursive, const walker_t& callback,
                 bool follow) const {
    if (path.empty() || type(path, true) != type_t::DIR) {
        warn("Path name: \"%s\" is not found", path);
        return false;
    }
    try {
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return false;
        return walker(resolved, extension, recursive, callback, follow, 0);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return false;
}

// False travels up through every level and ends the walk. A flat walk reports directories as well
// as files; a recursive one enters them instead. With "sub" and "a.txt" in the folder and
// extension "txt", the flat walk reports both, while the recursive one reports "a.txt" and the
// matching files below "sub".
bool FS::walker(const std::string& dir, const std::string& extension, bool recursive, const walker_t& callback,
                bool follow, size_t depth) const {
    std::vector<std::pair<std::string, platform::node_t>> names;
    // A subdirectory that cannot be read (or lies too deep) is skipped; the top one fails.
    if (depth >= kDepthLimit) return true;
    if (!platform::listDir(dir, names)) {
        warn("Path name: \"%s\" is not read: %s", dir, platform::error());
        return depth > 0;
    }
    for (const auto& [name, listed] : names) {
        const std::string entry = join(dir, name);
        const entry_t kind = entryOf(entry, listed);
        if (kind == entry_t::NONE) continue;
        const bool directory = kind == entry_t::DIR || kind == entry_t::LINKED_DIR;
        if (recursive && kind == entry_t::DIR) {
            if (!walker(entry, extension, true, callback, follow, depth + 1)) return false;
            continue;
        }
        if (recursive && kind == entry_t::LINKED_DIR) continue;
        // Directories that get this far belong to a flat walk and are reported whatever the
        // extension.
        if (!directory && !matches(entry, extension)) continue;
        // An entry of a resolved folder that is no link is its own real path, unless its
        // name holds what realPath would expand.
        const bool plain = kind == entry_t::OTHER || kind == entry_t::DIR;
        const bool resolved = plain && name.find('%') == std::string::npos;
        if (!callback || !callback(resolved ? entry : realPath(entry, follow))) return false;
    }
    return true;
}

void FS::readDir(const std::string& path, const std::string& extension, bool recursive, const visitor_t& callback,
                 bool follow) const {
    walkDir(
        path, extension, recursive,
        [&callback](const std::string& entry) {
            // The callback gets its own copy of the path, and the true that follows keeps the walk
            // going to its end.
            if (callback) callback(std::string(entry));
            return true;
        },
        follow);
}

uint64_t FS::count(const std::string& path, const std::string& extension, bool recursive) const {
    if (path.empty() || type(path, true) != type_t::DIR) {
        warn("Path name: \"%s\" is not dir", path);
        return 0;
    }
    try {
        const std::string resolved = realPath(path, true);
        return resolved.empty() ? 0 : counter(resolved, extension, recursive, false, 0);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return 0;
}

uint64_t FS::size(const std::string& path, const std::string& extension, bool recursive) const {
    try {
        Seen seen;
        const std::string resolved = path.empty() ? std::string() : resolve(path, true, &seen);
        if (resolved.empty()) return 0;
        platform::Status status;
        int code = 0;
        if (!seen.statusOf(resolved, true, status, code)) return 0;
        // A path that is a file itself gives its own length; the extension is not applied to it.
        if (status.kind == platform::node_t::FILE) return status.size;
        if (status.kind == platform::node_t::DIR) return counter(resolved, extension, recursive, true, 0);
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return 0;
}

// Files (or, with `bytes`, their lengths) below a directory, as a walk would report them.
uint64_t FS::counter(const std::string& dir, const std::string& extension, bool recursive, bool bytes,
                     size_t depth) const {
    std::vector<std::string> names;
    // An unreadable or too deep directory adds 0 and the count goes on, so a total can be lower
    // than what the tree holds.
    if (depth >= kDepthLimit || !platform::listDir(dir, names)) return 0;
    uint64_t total = 0;
    for (const std::string& name : names) {
        const std::string entry = join(dir, name);
        const entry_t kind = entryOf(entry);
        if (kind == entry_t::DIR && recursive) total += counter(entry, extension, true, bytes, depth + 1);
        // A directory that was just descended also arrives here and is skipped, so it adds nothing
        // of its own.
        if ((kind != entry_t::OTHER && kind != entry_t::LINKED_OTHER) || !matches(entry, extension)) continue;
        if (!bytes) {
            ++total;
            continue;
        }
        platform::Status status;
        // Following the link adds the target's length, once for each link that names it. Sockets,
        // FIFOs and devices count as entries in count but add no bytes here.
        if (platform::status(entry, true, status) && status.kind == platform::node_t::FILE) total += status.size;
    }
    return total;
}

} // namespace qel
