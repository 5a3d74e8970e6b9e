/*
 * Exercises qel::FS on real files, links, FIFOs, sockets and devices under a random temporary
 * directory that is created before each test and removed after it. Tests set up their state mostly
 * through the standard library, call the object under test, then check the disk independently of
 * it. Log lines count as part of the result: a recording log shared with the FS object shows which
 * failures are reported and which are returned silently. Many tests run through a table of cases,
 * and where a case counts or matches log lines the log is cleared first so that earlier ones
 * cannot satisfy it.
 */
#include "sys/fs.hpp"

#include "sys/framework.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using type_t = qel::FS::type_t;

// The fixture shared by the tests here, including the parameterised save tests that derive from
// it. Its helpers take paths relative to root, except walked, which takes a full directory path.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = (fs::temp_directory_path() / ("qel-fs-" + std::to_string(random()) + std::to_string(random()))).string();
        fs::create_directories(root);
    }

    void TearDown() override {
        // Errors are dropped here so that a file which cannot be removed does not throw out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    void put(const std::string& relative, const std::string& bytes) const {
        // Parents are made first, so a test can put "tree/a/b/file" without creating the folders
        // itself.
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative), std::ios::binary) << bytes;
    }

    std::string content(const std::string& relative) const {
        // A missing file also reads as an empty string, so tests that care about existence check
        // it separately.
        std::ifstream in(at(relative), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::string text(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

    // Every path a walk reports, relative to the root.
    std::vector<std::string> walked(const std::string& dir, const std::string& extension, bool recursive,
                                    bool follow = false) const {
        std::vector<std::string> seen;
        files.readDir(
            dir, extension, recursive, [&](const std::string& path) { seen.push_back(path); }, follow);
        // Only paths below root are shortened; the separator is part of the comparison, so a
        // sibling whose name merely starts with root's stays whole.
        for (std::string& path : seen)
            if (path.compare(0, root.size() + 1, root + "/") == 0) path.erase(0, root.size() + 1);
        return seen;
    }

    bool logged(const std::string& message) const {
        const auto texts = log.texts();
        // The whole message must match, not a part of it, so a changed reason or quote makes the
        // check fail.
        return std::find(texts.begin(), texts.end(), message) != texts.end();
    }

    std::string root;
    qel::Framework fmk;
    // log needs fmk and files needs both, so this declaration order is also the required order of
    // construction.
    ezo::test::RecordingLog log{&fmk};
    qel::FS files{&fmk, &log};
};

TEST_F(FsTest, RealPathIsLexicalAndExpandsSetVariables) {
    ::setenv("QEL_FS_TEST_DIR", root.c_str(), 1);
    ::unsetenv("QEL_FS_NO_SUCH_VAR");
    // Relative cases resolve against the working directory, so it is set to root to make their
    // results predictable.
    fs::current_path(root);
    // Going above "/" stays at "/", and a trailing slash is kept. An unset variable and an empty
    // "%%" remain as text. In the "50%/" case the first percent sign starts no known name and
    // stays, the variable after it still expands, and the double slash that results becomes one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/", "/"},
        {"a/./b/../c", root + "/a/c"},
        {"/x//y/", "/x/y/"},
        {"/x/../../y", "/y"},
        {"%QEL_FS_TEST_DIR%/z", root + "/z"},
        {"%QEL_FS_NO_SUCH_VAR%/x", root + "/%QEL_FS_NO_SUCH_VAR%/x"},
        {"50%/%QEL_FS_TEST_DIR%", root + "/50%" + root},
        {"%%", root + "/%%"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(files.realPath(path, true), expected) << path;
}

TEST_F(FsTest, RealPathFollowsLinksOnlyWhenAsked) {
    put("data/report.txt", "r");
    fs::create_directories(at("links"));
    // The target is relative to the folder of the link, not to the working directory:
    // links/../data/report.txt becomes data/report.txt.
    fs::create_symlink("../data/report.txt", at("links/relative"));
    // A link to a link, so following has to go on until it reaches something that is not one.
    fs::create_symlink(at("links/relative"), at("links/chain"));
    EXPECT_EQ(files.realPath(at("links/relative"), true), at("data/report.txt"));
    EXPECT_EQ(files.realPath(at("links/chain"), true), at("data/report.txt"));
    EXPECT_EQ(files.realPath(at("links/chain"), false), at("links/chain"));
    EXPECT_EQ(files.realPath(at("data/report.txt"), true), at("data/report.txt"));
}

TEST_F(FsTest, TypesComeFromStatusWithoutOpening) {
    put("file", "x");
    fs::create_directories(at("dir"));
    // Opening a FIFO for reading blocks until a writer comes, so a type check that opened its path
    // would hang here.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = at("sock");
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating NUL,
    // which copy does not write and the zeroed structure supplies.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    // Binding is what creates the socket's node in the file system.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    fs::create_symlink(at("file"), at("link"));
    fs::create_symlink(at("missing"), at("dangling"));

    // A dangling link is a LINK when looked at itself and NONE when followed. The last case has a
    // NUL inside the name: cut off there, it would name the existing file and wrongly give FILE.
    const std::vector<std::tuple<std::string, bool, type_t>> cases = {
        {"", true, type_t::NONE},
        {at("missing"), true, type_t::NONE},
        {at("file"), true, type_t::FILE},
        {at("dir"), true, type_t::DIR},
        {"/dev/null", true, type_t::CHR},
        {at("fifo"), true, type_t::FIFO},
        {at("sock"), true, type_t::SOCK},
        {at("link"), true, type_t::FILE},
        {at("link"), false, type_t::LINK},
        {at("dangling"), false, type_t::LINK},
        {at("dangling"), true, type_t::NONE},
        {at("file/below"), true, type_t::NONE},
        {at("file") + std::string("\0", 1) + "x", true, type_t::NONE},
    };
    for (const auto& [path, follow, expected] : cases)
        EXPECT_EQ(files.type(path, follow), expected) << path << " follow " << follow;
    EXPECT_TRUE(files.isFile(at("link")));
    // The same path is both a file and a link: isFile looks through the link, while isLink looks
    // at the link itself.
    EXPECT_TRUE(files.isLink(at("link")));
    EXPECT_FALSE(files.isLink(at("file")));
    EXPECT_TRUE(files.isSock(at("sock")));
    EXPECT_TRUE(files.isDir(at("dir")));
    EXPECT_FALSE(files.isFile(at("dir")));
    ::close(sock);
}

TEST_F(FsTest, ComponentsSplitTheLastName) {
    fs::create_directories(at("data"));
    put("data/archive.tar.gz", "");
    fs::create_symlink(at("data/archive.tar.gz"), at("short"));
    // The first flag resolves links before splitting, so "short" yields its target's name. The
    // second splits at the first dot instead of the last: "archive" and "tar.gz" rather than
    // "archive.tar" and "gz". A trailing slash is ignored, and a leading dot leaves the name
    // empty, as ".profile" shows.
    const std::vector<std::tuple<std::string, bool, bool, std::string, std::string>> cases = {
        {at("data/archive.tar.gz"), false, false, "archive.tar", "gz"},
        {at("data/archive.tar.gz"), false, true, "archive", "tar.gz"},
        {at("data/"), false, false, "data", ""},
        {at("data"), false, false, "data", ""},
        {"/tmp/x/.profile", false, false, "", "profile"},
        {"/tmp/x/README", false, false, "README", ""},
        {at("short"), true, false, "archive.tar", "gz"},
        {at("short"), false, false, "short", ""},
        {"", false, false, "", ""},
    };
    for (const auto& [path, follow, firstDot, name, extension] : cases) {
        const auto parts = files.components(path, follow, firstDot);
        EXPECT_EQ(parts.first, name) << path;
        EXPECT_EQ(parts.second, extension) << path;
    }
}

TEST_F(FsTest, MakePathAndMakeDir) {
    files.makePath(at("a/b/c/"));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    // Making a path that already exists is harmless, with or without the trailing slash.
    files.makePath(at("a/b/c"));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));

    EXPECT_TRUE(files.makeDir(at("x/y"), "", ""));
    EXPECT_TRUE(fs::is_directory(at("x/y")));
    // False here means that nothing new was made, not that the directory is missing; callers must
    // not take it as an error by itself.
    EXPECT_FALSE(files.makeDir(at("x/y"), "", ""));
    put("file", "keep");
    EXPECT_FALSE(files.makeDir(at("file"), "", ""));
    // A regular file stands where a parent directory would be needed, and it must survive the
    // attempt.
    EXPECT_FALSE(files.makeDir(at("file/sub"), "", ""));
    EXPECT_EQ(content("file"), "keep");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FsTest, DelPathRemovesTreesButNeverFollowsInnerLinks) {
    put("keep/precious", "p");
    put("tree/a/b/file", "f");
    put("tree/top", "t");
    // One link to a directory and one to a file lie inside the tree. Removing the tree must remove
    // the links alone, so keep/precious has to be readable afterwards.
    fs::create_symlink(at("keep"), at("tree/a/to-keep"));
    fs::create_symlink(at("keep/precious"), at("tree/to-file"));
    EXPECT_EQ(files.delPath(at("tree"), false), 0);
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(content("keep/precious"), "p");

    // An empty path, a missing one, a FIFO and a device all give -1. The last two exist, so the
    // refusal depends on their type, and the node stays in place.
    EXPECT_EQ(files.delPath("", false), -1);
    EXPECT_EQ(files.delPath(at("missing"), false), -1);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_EQ(files.delPath(at("fifo"), false), -1);
    EXPECT_EQ(files.delPath("/dev/null", false), -1);
    EXPECT_TRUE(fs::exists(at("fifo")));
}

// Root bypasses permission bits, but not the immutable attribute: it stands in for a file
// that may not be changed.
class Immutable {
public:
    explicit Immutable(std::string path) : path(std::move(path)) {
        // The command fails without the needed privilege or on a file system lacking the
        // attribute; locked then stays false and the test skips itself. The path is put in single
        // quotes, so it must not contain one. The parameter of the same name has been moved from,
        // hence this->.
        locked = std::system(("chattr +i '" + this->path + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable() {
        // The attribute has to go before the fixture's teardown, which could not delete the file
        // otherwise. The guard is a local of the test body, so it is destroyed in time.
        if (locked && std::system(("chattr -i '" + path + "'").c_str()) != 0) ADD_FAILURE() << "still locked: " << path;
    }
    // A copy would clear the attribute while the other guard still relied on it.
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool locked = false;

private:
    std::string path;
};

TEST_F(FsTest, DelPathStopsAtTheFirstFileItCannotRemove) {
    put("tree/a.txt", "a");
    put("tree/b/locked", "l");
    put("tree/c.txt", "c");
    const Immutable guard(at("tree/b/locked"));
    if (!guard.locked) GTEST_SKIP() << "no immutable attribute here";
    // Entries go in sorted order: a.txt is already gone when b/locked fails, and c.txt comes after
    // it and is left. A failed removal therefore leaves a partly deleted tree.
    EXPECT_EQ(files.delPath(at("tree"), false), -1);
    EXPECT_FALSE(fs::exists(at("tree/a.txt")));
    EXPECT_TRUE(fs::exists(at("tree/b/locked")));
    EXPECT_TRUE(fs::exists(at("tree/c.txt")));
}

TEST_F(FsTest, ChangesToAProtectedFileFailAndAreReported) {
    put("locked", "keep");
    put("new", "fresh");
    const Immutable guard(at("locked"));
    if (!guard.locked) GTEST_SKIP() << "no immutable attribute here";
    EXPECT_FALSE(files.write(at("locked"), "x", 1));
    EXPECT_TRUE(logged("Filename: \"" + at("locked") + "\" is not written: Operation not permitted"));
    EXPECT_FALSE(files.truncate(at("locked"), 0));
    EXPECT_TRUE(logged("Filename: \"" + at("locked") + "\" is not truncated"));
    // The source must still be there after the failed move, which the last line of the test
    // checks.
    EXPECT_FALSE(files.replaceAddress(at("new"), at("locked")));
    EXPECT_TRUE(logged("Replacing \"" + at("locked") + "\" with \"" + at("new") + "\" failed"));
    EXPECT_FALSE(files.chmod(at("locked"), 0600));
    // Clearing first lets the next check count the lines of chown alone.
    log.clear();
    EXPECT_FALSE(files.chown(at("locked"), "nobody"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, qel::Log::flag_t::CRITICAL);
    EXPECT_EQ(content("locked"), "keep");
    EXPECT_TRUE(fs::exists(at("new")));
}

TEST_F(FsTest, DelPathOnLinkRemovesTargetOnlyWhenFollowing) {
    put("target/inner", "i");
    fs::create_symlink(at("target"), at("link"));
    // Without following, the link itself goes and its target directory stays whole.
    EXPECT_EQ(files.delPath(at("link"), false), 0);
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_TRUE(fs::exists(at("target/inner")));

    fs::create_symlink(at("target"), at("link"));
    // With following, both go: the link and everything in the directory it names.
    EXPECT_EQ(files.delPath(at("link"), true), 0);
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_FALSE(fs::exists(at("target")));
}

TEST_F(FsTest, ReplaceAddressMovesOverAnExistingFile) {
    put("new", "fresh");
    put("old", "stale");
    // The first argument is the source and the second the destination, whose old content is lost.
    // The log names them the other way round, destination first.
    EXPECT_TRUE(files.replaceAddress(at("new"), at("old")));
    EXPECT_EQ(content("old"), "fresh");
    EXPECT_FALSE(fs::exists(at("new")));

    // An empty path is turned down without a log line, unlike a source that does not exist.
    EXPECT_FALSE(files.replaceAddress("", at("old")));
    EXPECT_FALSE(files.replaceAddress(at("old"), ""));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(files.replaceAddress(at("gone"), at("old")));
    EXPECT_TRUE(logged("Replacing \"" + at("old") + "\" with \"" + at("gone") + "\" failed"));
    EXPECT_EQ(content("old"), "fresh");
}

TEST_F(FsTest, WalksMatchExtensionsIgnoringCaseInSortedOrder) {
    for (const char* name : {"a.json", "B.Json", "a.jsonl", ".json", "plain", "sub/c.JSON", "sub/deep/d.json"})
        put(name, "{}");
    fs::create_directories(at("empty"));
    using list = std::vector<std::string>;
    // Sorting is by byte value, so "." comes before "B" and "B" before "a". A file named just
    // ".json" counts as having the extension, while "a.jsonl" must not match by prefix.
    EXPECT_EQ(walked(root, "JSON", true), (list{".json", "B.Json", "a.json", "sub/c.JSON", "sub/deep/d.json"}));
    // A flat walk reports subdirectories too, whatever extension is asked for; a recursive one
    // enters them and reports only files.
    EXPECT_EQ(walked(root, "json", false), (list{".json", "B.Json", "a.json", "empty", "sub"}));
    EXPECT_EQ(walked(root, "", false), (list{".json", "B.Json", "a.json", "a.jsonl", "empty", "plain", "sub"}));
    EXPECT_EQ(walked(root, "jsonl", true), (list{"a.jsonl"}));

    EXPECT_EQ(files.count(root, "json", true), 5u);
    // count leaves directories out even when flat: 3 here, where the walk with the same arguments
    // reports 5 paths.
    EXPECT_EQ(files.count(root, "json", false), 3u);
    EXPECT_EQ(files.count(root, "", false), 5u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FsTest, WalkStopsEverywhereWhenTheCallbackSaysSo) {
    put("a/1.txt", "");
    put("a/2.txt", "");
    put("b/3.txt", "");
    std::vector<std::string> seen;
    const bool finished = files.walkDir(root, "txt", true, [&](const std::string& path) {
        seen.push_back(path);
        // The second path is answered with false. That has to end the outer walk as well as the
        // one in "a", or b/3.txt would still be seen.
        return seen.size() < 2;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (std::vector<std::string>{at("a/1.txt"), at("a/2.txt")}));
    EXPECT_TRUE(files.walkDir(root, "txt", true, [](const std::string&) { return true; }));
}

TEST_F(FsTest, WalksNeverDescendLinkedDirectories) {
    put("dir/file.txt", "x");
    put("outside/other.txt", "y");
    // A link back to its own parent: a walk that entered it would go round until the path became
    // too long.
    fs::create_directory_symlink(at("dir"), at("dir/loop"));
    fs::create_directory_symlink(at("outside"), at("dir/away"));
    fs::create_symlink(at("outside/other.txt"), at("dir/alias.txt"));
    using list = std::vector<std::string>;
    // Links to directories are neither entered nor reported, while a link to a file is reported
    // like a file.
    EXPECT_EQ(walked(at("dir"), "", true), (list{"dir/alias.txt", "dir/file.txt"}));
    // With follow, the linked file appears under its target's path but keeps the place of its own
    // name: "alias.txt" sorts before "file.txt", although "outside" would sort after "dir".
    EXPECT_EQ(walked(at("dir"), "", true, true), (list{"outside/other.txt", "dir/file.txt"}));
    EXPECT_EQ(files.count(at("dir"), "", true), 2u);
    // One byte for file.txt and one for the target of alias.txt; the link's own size would be the
    // length of the path it stores.
    EXPECT_EQ(files.size(at("dir"), "", true), 2u);

    // A link given as the walk's own root is followed.
    fs::create_directory_symlink(at("dir"), at("top"));
    // The results are named after the real directory, not after the link that was given.
    EXPECT_EQ(walked(at("top"), "txt", true), (list{"dir/alias.txt", "dir/file.txt"}));
}

TEST_F(FsTest, WalksAndCountsRejectWhatIsNoDirectory) {
    put("file", "x");
    for (const std::string& path : {std::string(), at("file"), at("missing")}) {
        log.clear();
        EXPECT_TRUE(walked(path, "", true).empty());
        // The two kinds of walk word the refusal differently: "is not found" from readDir, "is not
        // dir" from the calls below.
        EXPECT_TRUE(logged("Path name: \"" + path + "\" is not found")) << path;
        EXPECT_FALSE(files.walkDir(path, "", true, [](const std::string&) { return true; }));
        EXPECT_EQ(files.count(path, "", true), 0u);
        EXPECT_TRUE(logged("Path name: \"" + path + "\" is not dir")) << path;
    }
}

TEST_F(FsTest, SizeSumsMatchingFiles) {
    put("one.txt", "12345");
    put("skip.bin", "123");
    put("sub/two.TXT", "12");
    EXPECT_EQ(files.size(at("one.txt")), 5u);
    EXPECT_EQ(files.size("/dev/null"), 0u);
    EXPECT_EQ(files.size(at("missing")), 0u);
    // Extensions match without regard to case. Flat, only one.txt counts, 5 bytes; recursion adds
    // two.TXT for 7, and without an extension skip.bin makes it 10.
    EXPECT_EQ(files.size(root, "txt", false), 5u);
    EXPECT_EQ(files.size(root, "txt", true), 7u);
    EXPECT_EQ(files.size(root, "", true), 10u);
}

TEST_F(FsTest, ReadWholeAndFromAnOffset) {
    put("ten", "0123456789");
    put("empty", "");
    EXPECT_EQ(text(files.read(at("ten"))), "0123456789");
    // From END the offset counts backwards: 3 gives the last three bytes, and 12, more than the
    // file holds, gives all of it. From BEGIN it is the number of bytes skipped, so 10 leaves
    // nothing.
    const std::vector<std::tuple<qel::FS::seek_t, uint64_t, std::string>> cases = {
        {qel::FS::seek_t::END, 3, "789"}, {qel::FS::seek_t::END, 12, "0123456789"},
        {qel::FS::seek_t::END, 0, ""},    {qel::FS::seek_t::BEGIN, 4, "456789"},
        {qel::FS::seek_t::BEGIN, 10, ""}, {qel::FS::seek_t::BEGIN, 0, "0123456789"},
    };
    for (const auto& [origin, offset, expected] : cases)
        EXPECT_EQ(text(files.read(at("ten"), origin, offset)), expected) << offset;
    // /dev/zero never ends, so it has to be turned down rather than read. All of these return
    // empty without a log line, so a caller cannot tell them from an empty file.
    for (const std::string& path : {at("empty"), root, std::string("/dev/zero"), at("missing"), std::string()})
        EXPECT_TRUE(files.read(path).empty()) << path;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FsTest, ChunkedReadReportsPositionsAndRemainders) {
    put("ten", "0123456789");
    using call = std::tuple<std::string, uint64_t, uint64_t>;
    // Collects one tuple per callback: the bytes, their position and how many bytes remain. The
    // callback asks for more until stopAfter calls have been made; 99 is never reached, so it
    // means no stop.
    const auto chunks = [&](uint64_t size, uint64_t start, size_t stopAfter) {
        std::vector<call> calls;
        files.read(
            at("ten"), size,
            [&](const char* data, uint64_t count, uint64_t position, uint64_t left) {
                calls.emplace_back(std::string(data, count), position, left);
                return calls.size() < stopAfter;
            },
            start);
        return calls;
    };
    // Ten bytes by fours give 4, 4 and 2, leaving 6, 2 and 0.
    EXPECT_EQ(chunks(4, 0, 99), (std::vector<call>{{"0123", 0, 6}, {"4567", 4, 2}, {"89", 8, 0}}));
    EXPECT_EQ(chunks(4, 0, 1), (std::vector<call>{{"0123", 0, 6}}));
    // Positions count from the start of the file, not from where reading began.
    EXPECT_EQ(chunks(4, 7, 99), (std::vector<call>{{"789", 7, 0}}));
    EXPECT_TRUE(chunks(4, 10, 99).empty());
    // A chunk size of zero delivers the whole file in one call.
    EXPECT_EQ(chunks(0, 0, 99), (std::vector<call>{{"0123456789", 0, 0}}));

    std::string joined;
    files.readFile(at("ten"), 3, [&](const char* data, uint64_t count) { joined.append(data, count); });
    EXPECT_EQ(joined, "0123456789");
}

TEST_F(FsTest, LineReadersHandleCarriageReturns) {
    using list = std::vector<std::string>;
    // The whole-file readers drop one carriage return at the end of a line, also on a last line
    // without a newline; inside a line it stays. The stream reader keeps them all. In both, a
    // final newline does not add an empty line, and an empty file gives no lines at all.
    const std::vector<std::tuple<std::string, list, list>> cases = {
        // bytes, whole-file reader, stream reader
        {"a\r\n\r\nb", {"a", "", "b"}, {"a\r", "\r", "b"}},
        {"a\n", {"a"}, {"a"}},
        {"a\rb\n", {"a\rb"}, {"a\rb"}},
        {"x\r", {"x"}, {"x\r"}},
        {"a\r\nb", {"a", "b"}, {"a\r", "b"}},
        {"\n\nz", {"", "", "z"}, {"", "", "z"}},
        {"", {}, {}},
    };
    for (const auto& [bytes, whole, stream] : cases) {
        put("lines", bytes);
        list byWhole, byLine, byStream;
        files.readFile2(at("lines"), [&](const std::string& line) { byWhole.push_back(line); });
        files.readFile(at("lines"), [&](const std::string& line) { byLine.push_back(line); });
        files.readFile3(at("lines"), [&](const std::string& line) { byStream.push_back(line); });
        // The bytes are printed in escaped form, since raw carriage returns would garble the
        // failure message.
        EXPECT_EQ(byWhole, whole) << testing::PrintToString(bytes);
        EXPECT_EQ(byLine, whole) << testing::PrintToString(bytes);
        EXPECT_EQ(byStream, stream) << testing::PrintToString(bytes);
    }
    EXPECT_TRUE(log.lines().empty());

    for (const std::string& path : {at("missing"), root}) {
        log.clear();
        // The callback fails the test if called, so a path that cannot be read must deliver no
        // line.
        files.readFile2(path, [](const std::string&) { ADD_FAILURE(); });
        EXPECT_TRUE(logged("Filename: \"" + path + "\" is not found"));
        log.clear();
        files.readFile3(path, [](const std::string&) { ADD_FAILURE(); });
        EXPECT_TRUE(logged("Filename: \"" + path + "\" is not found"));
    }
}

TEST_F(FsTest, ReadPathDeliversNonEmptyLinesWithTheirFile) {
    put("logs/a.log", "a\n\nb\n");
    put("logs/sub/c.LOG", "c\r\n");
    put("logs/skip.txt", "no\n");
    std::vector<std::pair<std::string, std::string>> seen;
    files.readPath(at("logs"), "log", true,
                   [&](const std::string& line, const std::string& file) { seen.emplace_back(line, file); });
    // The blank line between "a" and "b" is dropped, the carriage return is stripped, and "LOG"
    // matches "log".
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"a", at("logs/a.log")}, {"b", at("logs/a.log")}, {"c", at("logs/sub/c.LOG")}}));
    // A flat walk also reports the subdirectory, which the line reader turns down.
    seen.clear();
    files.readPath(at("logs"), "log", false,
                   [&](const std::string& line, const std::string& file) { seen.emplace_back(line, file); });
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(logged("Filename: \"" + at("logs/sub") + "\" is not found"));
    files.readPath(at("logs/a.log"), "", true, [](const std::string&, const std::string&) { ADD_FAILURE(); });
    EXPECT_TRUE(logged("Path name: \"" + at("logs/a.log") + "\" is not found"));
}

TEST_F(FsTest, WritesCreateTruncateAppendAndPosition) {
    const std::string data = "abc";
    EXPECT_TRUE(files.write(at("w"), "0123456789", 10));
    // Without a position, write starts the file afresh: ten bytes followed by three leave exactly
    // "abc".
    EXPECT_TRUE(files.write(at("w"), data.data(), data.size()));
    EXPECT_EQ(content("w"), "abc");

    EXPECT_TRUE(files.write(at("p"), "0123456789", 10, qel::FS::seek_t::BEGIN, 0));
    // With a position it overwrites in place, and the bytes around it survive. It also creates the
    // file if needed, as the call before this one does.
    EXPECT_TRUE(files.write(at("p"), "XY", 2, qel::FS::seek_t::BEGIN, 0));
    EXPECT_EQ(content("p"), "XY23456789");
    EXPECT_TRUE(files.write(at("p"), "!", 1, qel::FS::seek_t::END, 0));
    EXPECT_EQ(content("p"), "XY23456789!");
    EXPECT_TRUE(files.write(at("p"), "#", 1, qel::FS::seek_t::BEGIN, 4));
    EXPECT_EQ(content("p"), "XY23#56789!");
    // When writing, END counts forward from the end, the opposite of reading. Two past the end of
    // a new file leaves a gap, which reads back as two NULs.
    EXPECT_TRUE(files.write(at("gap"), "z", 1, qel::FS::seek_t::END, 2));
    EXPECT_EQ(content("gap"), std::string("\0\0z", 3));

    EXPECT_TRUE(files.append(at("a"), "12", 2));
    EXPECT_TRUE(files.append(at("a"), "34", 2));
    EXPECT_EQ(content("a"), "1234");

    // Null data, zero length and an empty name are refused before anything is opened, so "n" must
    // not exist afterwards and nothing is logged.
    EXPECT_FALSE(files.write(at("n"), nullptr, 3));
    EXPECT_FALSE(files.write(at("n"), "x", 0));
    EXPECT_FALSE(files.write("", "x", 1));
    EXPECT_FALSE(files.write(at("n"), nullptr, 1, qel::FS::seek_t::END, 0));
    EXPECT_FALSE(files.append(at("n"), "x", 0));
    // A NUL byte must not shorten the name to an existing prefix.
    EXPECT_FALSE(files.write(at("w") + std::string("\0", 1) + "x", "z", 1));
    EXPECT_EQ(content("w"), "abc");
    EXPECT_FALSE(fs::exists(at("n")));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FsTest, FailedWritesAreReported) {
    put("file", "keep");
    // A path below a regular file cannot be opened at all, while /dev/full opens and then fails on
    // writing, so both stages of failure are covered.
    const std::string under = at("file/child");
    const std::string full = "/dev/full";
    EXPECT_FALSE(files.write(full, "x", 1));
    EXPECT_TRUE(logged("Filename: \"/dev/full\" is not written: No space left on device"));
    log.clear();
    EXPECT_FALSE(files.append(full, "x", 1));
    EXPECT_TRUE(logged("Filename: \"/dev/full\" is not written: No space left on device"));
    log.clear();
    EXPECT_FALSE(files.write(full, "x", 1, qel::FS::seek_t::BEGIN, 0));
    EXPECT_TRUE(logged("Filename: \"/dev/full\" is not written: No space left on device"));
    log.clear();
    EXPECT_FALSE(files.write(under, "x", 1));
    EXPECT_FALSE(files.write(under, "x", 1, qel::FS::seek_t::END, 0));
    EXPECT_FALSE(files.append(under, "x", 1));
    // One line for each of the three failed calls, whichever way the write was made.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(logged("Filename: \"" + under + "\" is not written: Not a directory"));

    // A FIFO nobody reads must fail at once, not hang the writer.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(files.write(at("fifo"), "x", 1));
    EXPECT_EQ(content("file"), "keep");
}

// A save replaces a file whole or not at all, and leaves nothing of its own behind: flushed at
// once, or through a Later that flushes every file system it saved to at the end.
class FsSaveTest : public FsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FsSaveTest, ReplacesWholeOrNotAtAll) {
    // The object is built in both modes but handed to save only in the deferred one; otherwise its
    // flush at the end has nothing of its own to do.
    qel::FS::Later later(&files);
    qel::FS::Later* const deferred = GetParam() ? &later : nullptr;
    put("old", "old content");
    // An unusual mode, so that the check further down can tell whether the replacement took over
    // the old file's permissions.
    ASSERT_EQ(::chmod(at("old").c_str(), 0640), 0);
    put("dir/keep", "");
    // The link is made while its target does not exist yet, which symlink allows; the next put
    // creates the target.
    ASSERT_EQ(::symlink(at("linked").c_str(), at("link").c_str()), 0);
    put("linked", "before");
    const struct {
        std::string path; // relative to the root
        std::string bytes;
        bool saved;
        std::string after; // the file's content afterwards
        std::string why;   // the reason logged, when it fails
    } cases[] = {
        {"new", "fresh", true, "fresh", ""},
        {"old", "replaced", true, "replaced", ""},
        {"empty", "", true, "", ""},
        // Through a link the target is replaced and the link stays.
        {"link", "after", true, "after", ""},
        {"dir", "x", false, "", "Is a directory"},
        {"missing/x", "x", false, "", "No such file or directory"},
        {"old/x", "x", false, "", "Not a directory"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(files.save(at(c.path), c.bytes.data(), c.bytes.size(), deferred), c.saved) << c.path;
        if (c.saved) {
            EXPECT_EQ(content(c.path), c.after) << c.path;
            EXPECT_TRUE(log.lines().empty()) << c.path;
        } else {
            // A failed save logs exactly one line, which names the path as the caller gave it and
            // the system's reason.
            ASSERT_EQ(log.lines().size(), 1u) << c.path;
            EXPECT_EQ(log.lines()[0].second, "Filename: \"" + at(c.path) + "\" is not written: " + c.why);
        }
    }
    // The bits of 0640, compared exactly: a fresh file with default permissions would show up
    // here.
    EXPECT_EQ(fs::status(at("old")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(content("linked"), "after");
    // A device takes the bytes as it stands; a full one fails and stays a device.
    EXPECT_TRUE(files.save("/dev/null", "x", 1, deferred));
    EXPECT_FALSE(files.save("/dev/full", "x", 1, deferred));
    EXPECT_TRUE(logged("Filename: \"/dev/full\" is not written: No space left on device"));
    std::vector<std::string> left;
    // A full listing catches a temporary left in any folder, by the failed saves too. It also
    // shows that "missing" was not created.
    for (const auto& entry : fs::recursive_directory_iterator(root)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dir", "empty", "keep", "link", "linked", "new", "old"}));
    // A second folder on the same file system, and a producer's save.
    log.clear();
    EXPECT_TRUE(files.save(
        at("dir/made"), [](const qel::FS::put_t& put) { return put("a", 1) && put("bc", 2); }, deferred));
    EXPECT_EQ(content("dir/made"), "abc");
    EXPECT_TRUE(later.flush());
    // Flushing must be repeatable, so a second call with nothing new to flush succeeds as well.
    EXPECT_TRUE(later.flush()); // again, after more saves or none
    EXPECT_TRUE(log.lines().empty());
}

// Runs every case twice and names the runs by mode, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Flush, FsSaveTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Later" : "AtOnce"; });

TEST_F(FsTest, ReadWholeSaysWhyItCannotRead) {
    put("ten", "0123456789");
    put("empty", "");
    put("dir/x", "");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        uint64_t limit;
        bool read;
        std::string bytes; // or the reason logged
    } cases[] = {
        {"ten", 10, true, "0123456789"},
        {"empty", 10, true, ""},
        {"ten", 9, false, "it is larger than 9 bytes"},
        {"none", 10, false, "No such file or directory"},
        {"dir", 10, false, "Is a directory"},
        {"ten/x", 10, false, "Not a directory"},
        {"fifo", 10, false, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        log.clear();
        // The buffer starts with a byte in it, so an implementation that forgot to clear it would
        // fail both for the empty file and for each refused path.
        std::vector<char> out{'x'};
        EXPECT_EQ(files.readWhole(at(c.path), out, c.limit), c.read) << c.path;
        if (c.read) {
            EXPECT_EQ(text(out), c.bytes) << c.path;
            EXPECT_TRUE(log.lines().empty()) << c.path;
        } else {
            EXPECT_TRUE(out.empty()) << c.path;
            ASSERT_EQ(log.lines().size(), 1u) << c.path;
            EXPECT_EQ(log.lines()[0].second, "Filename: \"" + at(c.path) + "\" is not read: " + c.bytes);
        }
    }
}

TEST_F(FsTest, TruncateAndFlush) {
    // Truncating a missing file creates it empty, as long as its parent can hold it.
    EXPECT_TRUE(files.truncate(at("new"), 0));
    EXPECT_TRUE(fs::exists(at("new")));
    EXPECT_EQ(fs::file_size(at("new")), 0u);
    put("ten", "0123456789");
    EXPECT_TRUE(files.truncate(at("ten"), 4));
    EXPECT_EQ(content("ten"), "0123");
    // A size beyond the end makes the file longer, and the added bytes read as NUL.
    EXPECT_TRUE(files.truncate(at("ten"), 6));
    EXPECT_EQ(content("ten"), std::string("0123\0\0", 6));
    // An empty name is refused silently, whereas a path that cannot be opened is logged.
    EXPECT_FALSE(files.truncate("", 0));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(files.truncate(at("ten/below"), 0));
    EXPECT_TRUE(logged("Filename: \"" + at("ten/below") + "\" is not truncated"));

    EXPECT_TRUE(files.flush(at("ten")));
    EXPECT_TRUE(files.flush(at("ten"), true));
    EXPECT_TRUE(files.flush("/dev/null"));
    // A missing path, an empty one and a directory are refused; a device is accepted although it
    // holds nothing to flush.
    EXPECT_FALSE(files.flush(at("missing")));
    EXPECT_FALSE(files.flush(""));
    EXPECT_FALSE(files.flush(root));
}

TEST_F(FsTest, SeekMovesAnOpenDescriptor) {
    put("ten", "0123456789");
    const int fd = ::open(at("ten").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The last argument picks the origin: 0 is the start, 1 the current position, 2 the end. So 3,
    // then 3 + 2 = 5, then 10 - 1 = 9.
    EXPECT_EQ(files.seek(fd, 3, 0), 3);
    EXPECT_EQ(files.seek(fd, 2, 1), 5);
    EXPECT_EQ(files.seek(fd, -1, 2), 9);
    // A target before the start, an unknown origin and a bad descriptor all give -1.
    EXPECT_EQ(files.seek(fd, -20, 0), -1);
    EXPECT_EQ(files.seek(fd, 0, 7), -1);
    ::close(fd);
    EXPECT_EQ(files.seek(-1, 0, 0), -1);
}

TEST_F(FsTest, SymLinkReplacesOnlyLinks) {
    put("data/report.txt", "r");
    put("data/other.txt", "o");
    fs::create_directories(at("links"));
    // The relative name below resolves against this folder. The link lives in another one, so it
    // has to store the absolute path to work.
    fs::current_path(at("data"));
    EXPECT_TRUE(files.symLink("report.txt", at("links/report")));
    EXPECT_EQ(fs::read_symlink(at("links/report")).string(), at("data/report.txt"));
    // An existing link is pointed elsewhere, and the file it named before is left alone.
    EXPECT_TRUE(files.symLink(at("data/other.txt"), at("links/report")));
    EXPECT_EQ(fs::read_symlink(at("links/report")).string(), at("data/other.txt"));
    EXPECT_EQ(content("data/report.txt"), "r");

    put("links/plain", "plain");
    // Something that is not a link is never overwritten, so the caller gets false and the file
    // keeps its content.
    EXPECT_FALSE(files.symLink(at("data/report.txt"), at("links/plain")));
    EXPECT_EQ(content("links/plain"), "plain");
    EXPECT_FALSE(fs::is_symlink(at("links/plain")));
    EXPECT_FALSE(files.symLink("", at("links/x")));
    EXPECT_FALSE(files.symLink(at("data/report.txt"), ""));
}

TEST_F(FsTest, HardLinkFallsBackToASymbolicLink) {
    put("file", "one");
    EXPECT_TRUE(files.hardLink(at("file"), at("hard")));
    EXPECT_FALSE(fs::is_symlink(at("hard")));
    // Two names for one file, which shows a real hard link rather than a copy.
    EXPECT_EQ(fs::hard_link_count(at("file")), 2u);

    fs::create_directories(at("dir"));
    // Linux does not allow hard links to directories, so this is the case that forces the
    // fallback.
    EXPECT_TRUE(files.hardLink(at("dir"), at("soft")));
    EXPECT_TRUE(fs::is_symlink(at("soft")));

    EXPECT_FALSE(files.hardLink(at("missing"), at("none")));
    // symlink_status looks at the name itself. A plain exists() would follow a dangling link and
    // miss that one had been left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("none"))));
}

TEST_F(FsTest, ChmodReadsAndSetsPermissionBits) {
    put("file", "x");
    EXPECT_TRUE(files.chmod(at("file"), 0640));
    // The overload without a mode reads the bits instead of setting them.
    EXPECT_EQ(files.chmod(at("file")), 0640);
    // The set-user-ID bit lies above the nine permission bits and must survive both setting and
    // reading.
    EXPECT_TRUE(files.chmod(at("file"), 04755));
    EXPECT_EQ(files.chmod(at("file")), 04755);
    // Zero stands for failure here, so a file whose mode really is 0 looks the same as a missing
    // one.
    EXPECT_EQ(files.chmod(at("missing")), 0);
    EXPECT_FALSE(files.chmod(at("missing"), 0600));
    EXPECT_FALSE(files.chmod("", 0600));
}

TEST_F(FsTest, ChownGrantsAccessWithoutChangingTheOwner) {
    put("file", "x");
    fs::create_directories(at("dir"));
    struct stat before {};
    ASSERT_EQ(::stat(at("file").c_str(), &before), 0);

    // The group argument has no bearing on the result: a made-up name still succeeds, and the
    // group stays as it was.
    EXPECT_TRUE(files.chown(at("file"), "nobody", "ignored"));
    // Granting the same user twice must work as well, without a duplicate entry making the list
    // invalid.
    EXPECT_TRUE(files.chown(at("file"), "nobody"));
    EXPECT_TRUE(files.chown(at("dir"), "nobody"));
    struct stat after {};
    ASSERT_EQ(::stat(at("file").c_str(), &after), 0);
    // Access is granted through an access control list entry, so the owner and group of the file
    // do not change.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);

    // Gives the list as text, or an empty string if it cannot be read, which makes the searches
    // below fail instead of crash. The text is allocated by the library and has to be released
    // with acl_free, like the list.
    const auto acl = [](const std::string& path, acl_type_t kind) {
        acl_t list = acl_get_file(path.c_str(), kind);
        if (list == nullptr) return std::string();
        char* text = acl_to_text(list, nullptr);
        std::string result = text != nullptr ? text : "";
        acl_free(text);
        acl_free(list);
        return result;
    };
    EXPECT_NE(acl(at("file"), ACL_TYPE_ACCESS).find("user:nobody:rwx"), std::string::npos);
    EXPECT_NE(acl(at("dir"), ACL_TYPE_ACCESS).find("user:nobody:rwx"), std::string::npos);
    // The default list is what new entries in the directory inherit, so the user can also reach
    // files made later. Only directories have one.
    EXPECT_NE(acl(at("dir"), ACL_TYPE_DEFAULT).find("user:nobody:rwx"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(files.chown(at("file"), ""));
    EXPECT_FALSE(files.chown(at("missing"), "nobody"));
    EXPECT_FALSE(files.chown(at("file"), "qel-no-such-user"));
    // An unknown account is reported by name, so a mistyped user can be told from a missing file.
    EXPECT_TRUE(logged("User account \"qel-no-such-user\" is not found"));
}

} // namespace
