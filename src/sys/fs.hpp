#pragma once
// qel::FS: the file-system unit. Operations take UTF-8 paths, expand "%NAME%" environment
// references and make paths absolute lexically (no link is resolved on the way), and report
// problems through the logger. A link is a symbolic link: with `follow` set a path that is one
// stands for its target. Walks list entries in sorted order and never descend into linked
// directories. The object holds only its two non-owning pointers: every operation is const,
// stands alone and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel {

class Framework;
class Log;
namespace fs_detail {
struct Seen; // in sys/fs/seen.hpp
}

class FS {
public:
    // The kind of a path.
    enum class type_t : uint8_t {
        NONE = 0, // nothing there, an unreadable status, or a kind not listed
        DIR = 1,
        CHR = 2,  // character device
        BLK = 3,  // block device
        LINK = 4, // symbolic link; reported only when links are not followed
        FILE = 5,
        FIFO = 6,
        SOCK = 7
    };
    // Origin of an offset: END counts from the end, every other value from the start.
    enum class seek_t : uint8_t { BEGIN = 1, END = 2 };

    // Chunk reader: (bytes, count, position of the chunk, bytes left after it); false stops.
    using reader_t = std::function<bool(const char*, uint64_t, uint64_t, uint64_t)>;
    // Chunk consumer: (bytes, count).
    using chunk_t = std::function<void(const char*, uint64_t)>;
    // Line consumer: one line without its line feed.
    using line_t = std::function<void(const std::string&)>;
    // Line consumer of a directory's files: (line, file path).
    using lines_t = std::function<void(const std::string&, const std::string&)>;
    // Walk callback: an absolute path; false ends the walk.
    using walker_t = std::function<bool(const std::string&)>;
    using visitor_t = std::function<void(const std::string&)>;

    FS(const Framework* fmk, const Log* log) noexcept : fmk(fmk), log(log) {}

    // Paths, kinds and names.
    std::string realPath(const std::string& path, bool follow = false) const;
    type_t type(const std::string& path, bool follow = false) const;
    bool isDir(const std::string& path) const { return type(path, true) == type_t::DIR; }
    bool isFile(const std::string& path) const { return type(path, true) == type_t::FILE; }
    bool isSock(const std::string& path) const { return type(path, true) == type_t::SOCK; }
    bool isLink(const std::string& path) const { return type(path, false) == type_t::LINK; }
    // (name, extension without its dot), split at the last dot or, with firstDot, the first.
    std::pair<std::string, std::string> components(const std::string& path, bool follow = false,
                                                   bool firstDot = false) const;

    // Directories and moves.
    void makePath(const std::string& path) const;
    // Creates the directories of a path that names nothing yet; the account texts are unused.
    bool makeDir(const std::string& path, const std::string& user = "", const std::string& group = "") const;
    // 0 on success, -1 on failure. With follow, a link's target goes first, then the link.
    int32_t delPath(const std::string& path, bool follow = false) const;
    // Moves a file over another, written through to the disk before it answers.
    bool replaceAddress(const std::string& from, const std::string& to) const;

    // Walks: `extension` without its dot, empty for every file, compared ignoring ASCII case.
    bool walkDir(const std::string& path, const std::string& extension, bool recursive, const walker_t& callback,
                 bool follow = false) const;
    void readDir(const std::string& path, const std::string& extension, bool recursive, const visitor_t& callback,
                 bool follow = false) const;
    uint64_t count(const std::string& path, const std::string& extension = "", bool recursive = false) const;
    uint64_t size(const std::string& path, const std::string& extension = "", bool recursive = false) const;

    // Reads.
    std::vector<char> read(const std::string& path) const;
    std::vector<char> read(const std::string& path, seek_t origin, uint64_t offset) const;
    // The whole of a regular file of at most `limit` bytes. False, after the line
    // "Filename: \"%s\" is not read: <the system's reason>", when the path names no regular
    // file, the file is larger than the limit or cannot be read; an empty file reads true.
    bool readWhole(const std::string& path, std::vector<char>& out, uint64_t limit = UINT64_MAX) const;
    // A whole regular file in slices of `chunk` bytes (the last one shorter), in order, each
    // valid during its call: a file of any size in the memory of one slice. False, after the
    // same line as readWhole, when it cannot be read to its end; false without a line when
    // `consumer` refuses a slice.
    bool readSlices(const std::string& path, size_t chunk,
                    const std::function<bool(const char*, size_t)>& consumer) const;
    // Chunk 0 means the memory page size. The bytes are valid only during the call.
    void read(const std::string& path, uint64_t chunk, const reader_t& reader, uint64_t start = 0) const;
    void readFile(const std::string& path, uint64_t chunk, const chunk_t& consumer) const;
    void readFile(const std::string& path, const line_t& consumer) const;
    // Lines cut at line feeds; a carriage return ending a line is dropped.
    void readFile2(const std::string& path, const line_t& consumer) const;
    // Lines cut at line feeds through a stream; carriage returns stay.
    void readFile3(const std::string& path, const line_t& consumer) const;
    // Every non-empty line of the files a walk reports.
    void readPath(const std::string& path, const std::string& extension, bool recursive, const lines_t& consumer,
                  bool follow = false) const;

    // Writes: each answers whether every byte reached the file and logs when it did not.
    bool write(const std::string& path, const char* data, size_t size) const;
    bool write(const std::string& path, const char* data, size_t size, seek_t origin, uint64_t offset) const;
    bool append(const std::string& path, const char* data, size_t size) const;
    // Writes a whole file so that nobody, not even after a crash, finds a part of it under
    // its name: the bytes go to a new file beside it, reach the disk, and then replace the
    // old file in one step. On failure the old file keeps its content (and its permission
    // bits on success); a path naming a device or a FIFO is written as it stands.
    //
    // With a Later, the file and its folder are not flushed one by one: a killed run still
    // leaves the old file or the whole new one under the name, and the Later flushes every
    // file system it saved to at the end of the run, once each.
    class Later;
    bool save(const std::string& path, const char* data, size_t size, Later* later = nullptr) const;
    // The same, the content written as a producer makes it: `put` takes each piece in order
    // and answers false once a write failed. A producer that answers false (having said why)
    // leaves the old file as it was, and save answers false without a line of its own.
    using put_t = std::function<bool(const char* data, size_t size)>;
    using producer_t = std::function<bool(const put_t& put)>;
    bool save(const std::string& path, const producer_t& producer, Later* later = nullptr) const;

    // The file systems of the files saved through it, flushed to the disk at once when a run
    // ends, rather than each file and folder as it is written:
    //
    //     qel::FS::Later later(&fs);
    //     for (each result) fs.save(path, data, size, &later);
    //     if (!later.flush()) ...;  // a failure is logged; what was saved may not be on the disk
    //
    // It keeps one descriptor a file system (taken before the first file is written there, so
    // that a write-back failure after it is reported) and the names of the folders it met.
    // One thread at a time; the FS must outlive it.
    class Later {
    public:
        explicit Later(const FS* fs) noexcept : fs(fs) {}
        ~Later();
        Later(const Later&) = delete;
        Later& operator=(const Later&) = delete;

        // Flushes each file system met (syncfs); false, after the line
        // "Filename: \"%s\" is not written: <the system's reason>" for a folder there, when one failed.
        bool flush();

    private:
        friend class FS;
        // Meets the folder a file is about to be written in; false when it cannot be opened.
        bool meet(const std::string& folder);

        struct System {
            uint64_t device;
            int fd;
            std::string folder; // the first met there, for messages
        };
        const FS* fs;
        std::unordered_set<std::string> folders; // met already
        std::vector<System> systems;
    };

    bool truncate(const std::string& path, uint64_t length) const;
    // Flushes a file to the disk; with dataOnly, metadata that reads do not need may wait.
    bool flush(const std::string& path, bool dataOnly = false) const;
    // Moves the position of an open descriptor (method 0 start, 1 current, 2 end); -1 on failure.
    int64_t seek(int descriptor, int64_t distance, int method) const;

    // Links. `symLink` replaces an existing symbolic link, never anything else; `hardLink`
    // makes a symbolic link when a hard link cannot be made.
    bool symLink(const std::string& target, const std::string& link) const;
    bool hardLink(const std::string& target, const std::string& link) const;

    // Rights: the permission bits (with set-id and sticky bits), and granting a user read,
    // write and execute through the access list without changing the owner; the group is unused.
    uint16_t chmod(const std::string& path) const;
    bool chmod(const std::string& path, uint16_t mode) const;
    bool chown(const std::string& path, const std::string& user, const std::string& group = "") const;

private:
    using Seen = fs_detail::Seen;
    // The file at a resolved path replaced by what the producer writes: 0, or why not.
    int replace(const std::string& resolved, const Seen& seen, const producer_t& producer, Later* later) const;
    // realPath; with `follow`, what the last status it read says of the path is noted in `seen`.
    std::string resolve(const std::string& path, bool follow, Seen* seen) const;
    bool walker(const std::string& dir, const std::string& extension, bool recursive, const walker_t& callback,
                bool follow, size_t depth) const;
    uint64_t counter(const std::string& dir, const std::string& extension, bool recursive, bool bytes,
                     size_t depth) const;
    int32_t remove(const std::string& path, size_t depth) const;
    // The whole content of a regular file at a resolved path, from an offset; false on failure.
    bool load(const std::string& resolved, uint64_t offset, bool fromEnd, std::vector<char>& out) const;
    bool matches(const std::string& path, const std::string& extension) const;
    void warn(const char* format, const std::string& argument) const;
    // A format of two texts: the argument and the system's reason for the error code.
    void warn(const char* format, const std::string& argument, int code) const;
    void critical(const char* text) const;

    const Framework* fmk;
    const Log* log;
};

} // namespace qel
