/*
 * Reads regular files whole, from an offset, in chunks or line by line. readWhole and readSlices
 * resolve the path once, open it through openRegular and log the reason of a failure. The read
 * overloads and readFile2 test the kind first and then go through a Reader, which checks again on
 * the open descriptor; a read that fails there simply ends early or gives nothing. Bytes are
 * fetched by explicit offset, so no call depends on a file position left by another.
 */
#include "sys/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>

#include "sys/fs/seen.hpp"
#include "sys/log.hpp"

#include "sys/platform/files.hpp"

namespace qel {

namespace {

// Largest single transfer request.
constexpr uint64_t kTransferLimit = 2'147'483'647;

// Opens a resolved path for reading only when it still is a regular file.
class Reader {
public:
    // The kind is tested on the open descriptor because the name may have come to stand for
    // something else since the caller checked it. The length is taken once, here, and growth after
    // that is not seen.
    explicit Reader(const std::string& path) : fd(platform::open(path, platform::open_t::READ)) {
        if (fd >= 0 && (!platform::isRegular(fd) || !platform::size(fd, length))) {
            platform::close(fd);
            // Marks the reader as not open and keeps the destructor from closing the descriptor a
            // second time.
            fd = -1;
        }
    }
    ~Reader() {
        if (fd >= 0) platform::close(fd);
    }
    // A copy would close the same descriptor twice.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open() const noexcept { return fd >= 0; }
    uint64_t size() const noexcept { return length; }

    // Reads `count` bytes at `offset`, in requests the platform accepts; the bytes read, or
    // -1 when the first request fails.
    int64_t read(char* data, uint64_t count, uint64_t offset) const noexcept {
        uint64_t done = 0;
        while (done < count) {
            // 3,000,000,000 bytes go out as one request of 2,147,483,647 and one of 852,516,353,
            // or more if the platform returns less than was asked.
            const auto request = static_cast<size_t>(std::min(count - done, kTransferLimit));
            const int64_t moved = platform::readAt(fd, data + done, request, offset + done);
            // Bytes already read are worth returning, so a later failure looks like a short read;
            // callers must use the count they get, not the one they asked for.
            if (moved < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            // Zero means the end of the file; without the break the loop would never finish on a
            // file that shrank.
            if (moved == 0) break;
            done += static_cast<uint64_t>(moved);
        }
        return static_cast<int64_t>(done);
    }

private:
    int fd;
    uint64_t length = 0;
};

// Opens a regular file for reading: its descriptor, or -1 with why in `reason`. `seen` holds
// what resolving the path read of it.
int openRegular(const std::string& path, const fs_detail::Seen& seen, std::string& reason) {
    // The kind is settled from the status before anything is opened, since opening a FIFO could
    // wait for a writer. `reason` must come in empty: any text in it is taken as a refusal.
    platform::Status status;
    int code = 0;
    if (!seen.statusOf(path, true, status, code))
        reason = platform::errorText(code);
    else if (status.kind == platform::node_t::DIR)
        reason = platform::errorText(EISDIR);
    else if (status.kind != platform::node_t::FILE)
        reason = "it is not a regular file";
    if (!reason.empty()) return -1;
    const int fd = platform::open(path, platform::open_t::READ);
    // The error code is read right after the failed open, before another call can replace it.
    if (fd < 0) reason = platform::errorText(platform::error());
    return fd;
}

// Reads a whole regular file: "" on success, else why it could not be read.
std::string readRegular(const std::string& path, const fs_detail::Seen& seen, uint64_t limit, std::vector<char>& out) {
    std::string reason;
    const int fd = openRegular(path, seen, reason);
    if (fd < 0) return reason;
    uint64_t length = 0;
    if (!platform::size(fd, length)) {
        // The length is checked before the buffer is sized, so a file over the limit costs no
        // memory. With a limit of 100, a file of 100 bytes is read and one of 101 is refused.
        reason = platform::errorText(platform::error());
    } else if (length > limit) {
        reason = "it is larger than " + std::to_string(limit) + " bytes";
    } else {
        // Only what the file held when it was measured: one that grows meanwhile is cut there.
        out.resize(static_cast<size_t>(length));
        size_t done = 0;
        while (done < out.size()) {
            const int64_t moved =
                platform::readAt(fd, out.data() + done, std::min<size_t>(out.size() - done, kTransferLimit), done);
            if (moved < 0) {
                // The reason is taken before the descriptor is closed, as closing could change the
                // error code.
                reason = platform::errorText(platform::error());
                break;
            }
            if (moved == 0) break; // it shrank
            done += static_cast<size_t>(moved);
        }
        // Drops the zero bytes that resize put where nothing was read.
        out.resize(done);
    }
    platform::close(fd);
    return reason;
}

} // namespace

bool FS::readWhole(const std::string& path, std::vector<char>& out, uint64_t limit) const {
    out.clear();
    // Starts as the given path so that the log line has a name to show even if resolving throws.
    std::string resolved = path;
    std::string reason;
    try {
        Seen seen;
        if (!path.empty()) resolved = resolve(path, true, &seen);
        // The resolved path is empty when the given one is, or when it holds a NUL byte; both are
        // reported as a missing file.
        reason = resolved.empty() ? platform::errorText(ENOENT) : readRegular(resolved, seen, limit, out);
        if (reason.empty()) return true;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Takes back a partly read content and asks for its memory to be released, so a caller sees
    // nothing of a failed read.
    out.clear();
    out.shrink_to_fit();
    if (log != nullptr)
        log->print("Filename: \"%s\" is not read: %s", Log::flag_t::WARNING, resolved.c_str(), reason.c_str());
    return false;
}

bool FS::readSlices(const std::string& path, size_t chunk,
                    const std::function<bool(const char*, size_t)>& consumer) const {
    std::string resolved = path;
    std::string reason;
    bool refused = false;
    try {
        Seen seen;
        if (!path.empty()) resolved = resolve(path, true, &seen);
        const int fd = resolved.empty() ? -1 : openRegular(resolved, seen, reason);
        if (resolved.empty()) reason = platform::errorText(ENOENT);
        if (fd >= 0) {
            // One buffer for every slice, never filled before the file is read into it.
            const size_t room = std::max<size_t>(chunk, 1);
            const std::unique_ptr<char[]> slice(new char[room]);
            // Ten bytes in chunks of 4 arrive as 4, 4 and 2, and the short slice ends the loop.
            // Eight bytes arrive as 4 and 4, then a slice with nothing in it ends the loop without
            // a call. An empty file therefore succeeds with no call at all.
            for (uint64_t done = 0;;) {
                // A slice is filled whole unless the file ends in it.
                size_t filled = 0;
                while (filled < room) {
                    const int64_t moved = platform::readAt(
                        fd, slice.get() + filled, std::min<size_t>(room - filled, kTransferLimit), done + filled);
                    if (moved < 0) reason = platform::errorText(platform::error());
                    if (moved <= 0) break;
                    filled += static_cast<size_t>(moved);
                }
                // After an error the partly filled slice is dropped rather than passed on; slices
                // delivered earlier cannot be taken back.
                if (!reason.empty() || filled == 0) break;
                if (!consumer(slice.get(), filled)) {
                    // `reason` stays empty here, which is how a refusal returns false below
                    // without a log line.
                    refused = true;
                    break;
                }
                done += filled;
                if (filled < room) break;
            }
            platform::close(fd);
        }
        if (reason.empty()) return !refused;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (log != nullptr)
        log->print("Filename: \"%s\" is not read: %s", Log::flag_t::WARNING, resolved.c_str(), reason.c_str());
    return false;
}

bool FS::load(const std::string& resolved, uint64_t offset, bool fromEnd, std::vector<char>& out) const {
    out.clear();
    const Reader file(resolved);
    if (!file.open() || file.size() == 0) return false;
    const uint64_t length = file.size();
    // Counts back from the end: in a file of 10 bytes an offset of 3 starts at 7, and one of 10 or
    // more starts at 0. An offset of 0 lands on the end itself and fails the next test.
    if (fromEnd) offset = offset < length ? length - offset : 0;
    if (offset >= length) return false;
    out.resize(static_cast<size_t>(length - offset));
    const int64_t moved = file.read(out.data(), out.size(), offset);
    // Cuts the buffer to what arrived, which is less than planned if the file shrank or a later
    // request failed.
    out.resize(moved > 0 ? static_cast<size_t>(moved) : 0);
    return !out.empty();
}

std::vector<char> FS::read(const std::string& path) const { return read(path, seek_t::BEGIN, 0); }

// An empty result covers a missing file, an empty one, an offset past the end and a failed read
// alike; readWhole tells these apart.
std::vector<char> FS::read(const std::string& path, seek_t origin, uint64_t offset) const {
    std::vector<char> result;
    try {
        if (path.empty() || !isFile(path)) return result;
        load(realPath(path, true), offset, origin == seek_t::END, result);
    } catch (const std::exception& e) {
        result.clear();
        critical(e.what());
    }
    return result;
}

void FS::read(const std::string& path, uint64_t chunk, const reader_t& reader, uint64_t start) const {
    try {
        if (path.empty() || !reader || !isFile(path)) return;
        const Reader file(realPath(path, true));
        if (!file.open() || file.size() == 0 || start >= file.size()) return;
        const uint64_t length = file.size();
        // The buffer is no larger than the file, so a huge chunk size costs nothing extra on a
        // small file.
        std::vector<char> buffer(static_cast<size_t>(std::min(chunk == 0 ? platform::pageSize() : chunk, length)));
        for (uint64_t position = start; position < length;) {
            const int64_t moved =
                file.read(buffer.data(), std::min<uint64_t>(length - position, buffer.size()), position);
            // A failed read or a file that shrank ends the reading without a word to the reader,
            // whose last call then had bytes left above 0.
            if (moved <= 0) return;
            const auto count = static_cast<uint64_t>(moved);
            // Ten bytes in chunks of 4 give count, position and rest as 4, 0, 6, then 4, 4, 2,
            // then 2, 8, 0.
            if (!reader(buffer.data(), count, position, length - position - count)) return;
            position += count;
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

void FS::readFile(const std::string& path, uint64_t chunk, const chunk_t& consumer) const {
    // The lambda below is never empty, so the test inside read would not notice a missing
    // consumer.
    if (!consumer) return;
    read(
        path, chunk,
        [&consumer](const char* data, uint64_t count, uint64_t, uint64_t) {
            consumer(data, count);
            return true;
        },
        0);
}

void FS::readFile(const std::string& path, const line_t& consumer) const { readFile2(path, consumer); }

void FS::readFile2(const std::string& path, const line_t& consumer) const {
    try {
        if (path.empty() || !isFile(path)) {
            warn("Filename: \"%s\" is not found", path);
            return;
        }
        std::vector<char> bytes;
        // The whole file is in memory before the first line goes out; readFile3 holds one line at
        // a time instead.
        if (!load(realPath(path, true), 0, false, bytes) || !consumer) return;
        const char* const end = bytes.data() + bytes.size();
        const char* begin = bytes.data();
        std::string line;
        while (begin < end) {
            // Without a further line feed the search gives `end`, so an unfinished last line is
            // delivered too. "a\r\n\nb" gives "a", an empty line and "b", while "a\n" gives just
            // "a".
            const char* feed = std::find(begin, end, '\n');
            const char* stop = feed;
            // The first test keeps the look back inside the current line; one carriage return is
            // removed, not a run of them.
            if (stop > begin && stop[-1] == '\r') --stop;
            // One string is reused for every line, so a consumer that keeps a line must copy it.
            line.assign(begin, stop);
            consumer(line);
            begin = feed == end ? end : feed + 1;
        }
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

void FS::readFile3(const std::string& path, const line_t& consumer) const {
    try {
        if (path.empty() || !isFile(path)) {
            warn("Filename: \"%s\" is not found", path);
            return;
        }
        std::ifstream stream(realPath(path, true), std::ios::in | std::ios::binary);
        if (!stream.is_open()) return;
        std::string line;
        while (std::getline(stream, line)) consumer(line);
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

void FS::readPath(const std::string& path, const std::string& extension, bool recursive, const lines_t& consumer,
                  bool follow) const {
    try {
        if (path.empty() || !isDir(path)) {
            warn("Path name: \"%s\" is not found", path);
            return;
        }
        const std::string resolved = realPath(path, true);
        if (resolved.empty()) return;
        readDir(
            resolved, extension, recursive,
            [&](const std::string& file) {
                // readFile2 opens and loads each file in turn, so files are handled one after
                // another in the order of the walk, and the consumer gets the path the walk
                // reported.
                readFile2(file, [&](const std::string& line) {
                    if (!line.empty() && consumer) consumer(line, file);
                });
            },
            follow);
    } catch (const std::exception& e) {
        critical(e.what());
    }
}

} // namespace qel
