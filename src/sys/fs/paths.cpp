/*
 * Turns the paths callers give into absolute ones, and splits names, matches extensions and
 * creates directories on that basis. resolve is the centre: it expands environment references,
 * makes the text absolute, then follows links if asked, and can leave the last status it read in a
 * Seen so that the caller need not read it again. realPath is the same without that note. The
 * logging helpers the rest of the class uses are here too, and stay silent when there is no log.
 */
#include "sys/fs.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/fs/seen.hpp"
#include "sys/platform/files.hpp"

namespace qel {

namespace {

// Longest path the unit builds (the platform's own limit).
constexpr size_t kPathLimit = 4096;
// Links followed one after another before giving up (the kernel's own limit).
constexpr size_t kLinkLimit = 40;

// Replaces every %NAME% whose variable is set; anything else stays as written.
std::string expand(const std::string& path) {
    // With HOME set to "/home/u", "%HOME%/a" gives "/home/u/a". With only B set, to "x", "%A%B%"
    // gives "%Ax": A is unset, so "%A" is copied and the scan resumes at the second sign, which
    // opens "%B%". An inserted value is not scanned again.
    std::string result;
    size_t at = 0;
    while (at < path.size()) {
        const size_t open = path.find('%', at);
        const size_t close = open == std::string::npos ? open : path.find('%', open + 1);
        if (close == std::string::npos) break;
        result.append(path, at, open - at);
        std::string value;
        if (close > open + 1 && platform::environment(path.substr(open + 1, close - open - 1), value)) {
            result += value;
            at = close + 1;
        } else {
            // An unset name keeps its opening sign; its closing one may open the next reference.
            result.append(path, open, close - open);
            at = close;
        }
    }
    result.append(path, at, std::string::npos);
    // An expansion that grows too long is dropped as a whole and the path comes back as it was
    // written.
    return result.size() < kPathLimit ? result : path;
}

// Makes a path absolute and drops "." and ".." segments and repeated separators, by text
// alone. A trailing separator stays. Empty when the result would be too long.
std::string absolute(const std::string& path, const std::string& base) {
    // "../c/./d/" on the base "/a/b" gives "/a/c/d/". The parts are views into `whole`, which
    // therefore has to live until the result is built.
    const std::string whole = !path.empty() && path.front() == '/' ? path : base + "/" + path;
    std::vector<std::string_view> parts;
    const std::string_view text(whole);
    size_t at = 0;
    // The bound includes the end of the text, where one last empty part is read and ignored; `at`
    // then passes the size and the loop stops.
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(at, end - at);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" is "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string result;
    for (const std::string_view part : parts) {
        result += '/';
        result += part;
    }
    // An empty result is the root. Reading the last character needs a path that is not empty,
    // which both calls in resolve make sure of beforehand.
    if (result.empty() || path.back() == '/') result += '/';
    return result.size() < kPathLimit ? result : std::string();
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

// The format must take exactly one text.
void FS::warn(const char* format, const std::string& argument) const {
    if (log != nullptr) log->print(format, Log::flag_t::WARNING, argument.c_str());
}

void FS::warn(const char* format, const std::string& argument, int code) const {
    if (log != nullptr) log->print(format, Log::flag_t::WARNING, argument.c_str(), platform::errorText(code).c_str());
}

void FS::critical(const char* text) const {
    // The text goes in as an argument, not as the format, so a percent sign in an exception's
    // message is printed as it is.
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text);
}

// Compares the end of the whole path rather than splitting at a dot, so the extension "tar.gz"
// matches "/d/a.tar.gz", and a file named just ".txt" matches "txt".
bool FS::matches(const std::string& path, const std::string& extension) const {
    if (extension.empty()) return true;
    const std::string suffix = "." + extension;
    if (suffix.size() >= path.size()) return false;
    const std::string tail = path.substr(path.size() - suffix.size());
    if (fmk != nullptr) return fmk->compare(tail, suffix);
    for (size_t i = 0; i < tail.size(); ++i) {
        // Unsigned values keep bytes above 127 from turning negative; such bytes must be equal as
        // they are, since only A to Z are folded.
        const auto a = static_cast<unsigned char>(tail[i]);
        const auto b = static_cast<unsigned char>(suffix[i]);
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    }
    return true;
}

std::string FS::realPath(const std::string& path, bool follow) const { return resolve(path, follow, nullptr); }

// A step that cannot go on hands back the last form reached, so the result is not proof that
// anything exists there. Without a current directory, for example, a relative path comes back
// expanded but still relative.
std::string FS::resolve(const std::string& path, bool follow, Seen* seen) const {
    std::string result;
    // A NUL byte cannot be part of a name: such a path names nothing.
    if (path.find('\0') != std::string::npos) return result;
    try {
        result = expand(path);
        if (result.empty()) return result;
        const bool relative = result.front() != '/';
        const std::string base = relative ? platform::currentDir() : std::string();
        if (relative && base.empty()) return result;
        const std::string full = absolute(result, base);
        if (full.empty()) return result;
        result = full;
        if (!follow) return result;
        // Only the final name is tested for being a link; linked folders above it stay in the
        // text. When the hops run out or a link cannot be read, `seen` is left as the caller made
        // it.
        for (size_t hop = 0; hop < kLinkLimit; ++hop) {
            platform::Status status;
            // Where nothing is, or no link, the status without following is the one with it.
            if (!platform::status(result, false, status)) {
                if (seen != nullptr) *seen = Seen{true, false, platform::error(), {}};
                break;
            }
            if (status.kind != platform::node_t::LINK) {
                if (seen != nullptr) *seen = Seen{true, true, 0, status};
                break;
            }
            const std::string target = platform::readLink(result);
            if (target.empty()) break;
            // A relative target counts from the folder of the link: "../c" read from "/a/b/l"
            // becomes "/a/c".
            const std::string resolved = absolute(target, parentOf(result));
            if (resolved.empty()) break;
            result = resolved;
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return result;
}

std::pair<std::string, std::string> FS::components(const std::string& path, bool follow, bool firstDot) const {
    try {
        Seen seen;
        const std::string resolved = resolve(path, follow, &seen);
        if (resolved.empty()) return {};
        // For "/a/b/" the end moves to 4, the search from 3 finds the slash at 2, and the name is
        // "b". The root has an empty name.
        const bool trailing = resolved.size() > 1 && resolved.back() == '/';
        const size_t end = trailing ? resolved.size() - 1 : resolved.size();
        const size_t slash = end == 0 ? std::string::npos : resolved.rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        const std::string base = resolved.substr(start, end - start);
        platform::Status status;
        int code = 0;
        // Directories keep their dots: "v1.2" is a whole name with no extension. The status is
        // that of the target, so a link to a directory is treated alike.
        if (seen.statusOf(resolved, true, status, code) && status.kind == platform::node_t::DIR) return {base, ""};
        // "b.tar.gz" splits into "b.tar" and "gz", or with firstDot into "b" and "tar.gz".
        // ".profile" gives an empty name and the extension "profile".
        const size_t dot = firstDot ? base.find('.') : base.rfind('.');
        if (dot == std::string::npos) return {base, ""};
        return {base.substr(0, dot), base.substr(dot + 1)};
    } catch (const std::exception& e) {
        critical(e.what());
    }
    return {};
}

void FS::makePath(const std::string& path) const {
    try {
        if (path.empty()) return;
        std::string buffer = realPath(path, true);
        if (buffer.empty()) return;
        if (buffer.size() > 1 && buffer.back() == '/') buffer.pop_back();
        // Every level is attempted: an existing one simply refuses, which is fine.
        for (size_t at = buffer.find('/', 1); at != std::string::npos; at = buffer.find('/', at + 1)) {
            platform::makeDir(buffer.substr(0, at));
        }
        platform::makeDir(buffer);
    } catch (const std::bad_alloc&) {
        critical("Memory allocation error");
        std::exit(1);
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

bool FS::makeDir(const std::string& path, const std::string&, const std::string&) const {
    // A directory that already exists is refused too. makePath reports nothing back, so success is
    // judged by what stands at the path afterwards.
    if (type(path, true) != type_t::NONE) return false;
    makePath(path);
    return type(path, true) == type_t::DIR;
}

} // namespace qel
