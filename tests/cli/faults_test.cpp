// ezo run as a process against the faults a careful user meets: a full disk, a directory it
// may not write, standard output that fails, a kill in the middle of a tree, bytes that are
// not UTF-8, sources it may not read and named files that are not there. Each run must leave
// what was there whole and exit 1 with the system's reason.
#include "support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fsys = std::filesystem;
using ezo::test::blank_t;
using ezo::test::Case;
using ezo::test::put;
using ezo::test::Result;
using ezo::test::Run;
using ezo::test::slurp;
using ezo::test::TempDir;
using ezo::test::with;
using ::testing::HasSubstr;
using ::testing::Not;

// The run without the file rights root has over every file: as root the permission bits
// would not stop it. (Another user is not needed, and files keep their owner.)
Run withoutOverride(Run run) {
    if (::geteuid() != 0) return run;
    std::vector<std::string> args{"--bounding-set=-dac_override,-dac_read_search",
                                  "--inh-caps=-dac_override,-dac_read_search",
                                  run.program.empty() ? ezo::test::binary() : run.program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.program = "/usr/bin/setpriv";
    run.args = std::move(args);
    return run;
}

// The run with its standard output on a device that is always full.
Run intoFullDevice(Run run) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", ezo::test::binary()};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.program = "/bin/sh";
    run.args = std::move(args);
    return run;
}

// Names in a directory, sorted, relative to it.
std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fsys::recursive_directory_iterator(directory))
        names.push_back(fsys::relative(entry.path(), directory).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A small tmpfs of its own, seen by this process and its children only, gone with them.
// Empty when this machine does not let the test mount one.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const char* size) : path(path) {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Writes a filler file until the disk is full.
    void fill() const {
        const int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ::close(fd);
    }

    const std::string path;
    bool mounted = false;
};

std::string bigJson(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(40, 'v') + "\"";
    return text + "}";
}

TEST(Faults, FullDiskKeepsTheOldFiles) {
    TempDir dir;
    const std::string disk = dir.file("disk");
    fsys::create_directory(disk);
    SmallDisk small(disk, "256k");
    if (!small.mounted) GTEST_SKIP() << "no tmpfs here: the read-only directory and /dev/full cases stand in";
    put(disk + "/out.json", "{\"old\":true}");
    put(dir.file("a.json"), bigJson(4000));
    fsys::create_directory(disk + "/tree");
    put(disk + "/tree/a.yaml", "old: true");
    small.fill();

    Result r = ezo::test::run(with({"--from=json", "--to=json", "--dest=" + disk + "/out.json"}, bigJson(4000)));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Filename: \"" + disk + "/out.json\" is not written: No space left on device"));
    EXPECT_EQ(slurp(disk + "/out.json"), "{\"old\":true}");

    r = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + dir.file("a.json"), "--dest=" + disk + "/tree"}));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    EXPECT_EQ(slurp(disk + "/tree/a.yaml"), "old: true");
    // Nothing half-written is left beside them.
    EXPECT_EQ(listing(disk), (std::vector<std::string>{"filler", "out.json", "tree", "tree/a.yaml"}));
}

TEST(Faults, ReadOnlyDirectoryKeepsTheOldFile) {
    TempDir dir;
    const std::string locked = dir.file("locked");
    fsys::create_directory(locked);
    put(locked + "/out.yaml", "old: true");
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const Result r = ezo::test::run(
        withoutOverride(with({"--from=json", "--to=yaml", "--dest=" + locked + "/out.yaml"}, "{\"a\":1}")));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Filename: \"" + locked + "/out.yaml\" is not written: Permission denied"));
    EXPECT_EQ(slurp(locked + "/out.yaml"), "old: true");
    EXPECT_EQ(listing(locked), std::vector<std::string>{"out.yaml"});
    ::chmod(locked.c_str(), 0755);
}

// Every road checks its result reached standard output.
TEST(Faults, FullStandardOutputExitsOne) {
    TempDir dir;
    put(dir.file("a.json"), "{\"a\":1}");
    put(dir.file("b.json"), "{\"b\":2}");
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"--from=json", "--to=yaml"}, "{\"a\":[1,2]}"},
        {{"--from=json", "--to=yaml", "--src=" + dir.path()}, ""},
        {{"--from=text", "--to=sha256"}, "abc"},
        {{"--seconds", "--to=m"}, "120"},
        {{"--bytes", "--to=Kb"}, "2048"},
        {{"--date", "--from=timestamp", "--to=x"}, "1700000000000"},
        {{"--notation", "--from=10", "--to=16"}, "255"},
        {{"--info"}, ""},
        {{"--version"}, ""},
    };
    for (const auto& c : cases) {
        const Result r = ezo::test::run(intoFullDevice(with(c.args, c.input)));
        EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr("The result could not be written to standard output"))
            << ::testing::PrintToString(c.args);
    }
}

// A reader that has gone before the result is written (`ezo ... | head`): the run ends at once
// and quietly as a pipe's writer does, the shell showing 141, whether SIGPIPE came to it at
// its default or ignored (as the test runner leaves it).
TEST(Faults, ClosedStandardOutputEndsQuietly) {
    TempDir dir;
    dir.write("tree/a.json", "{\"a\":1}");
    dir.write("tree/b.json", "{\"b\":2}");
    const std::string script = "import os, signal, sys\n"
                               "if sys.argv[1] == 'default': signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                               "r, w = os.pipe()\n"
                               "os.close(r)\n"
                               "os.dup2(w, 1)\n"
                               "os.execv(sys.argv[2], sys.argv[2:])\n";
    const std::vector<std::vector<std::string>> cases{
        {"--from=json", "--to=yaml"},
        {"--from=json", "--to=json"}, // written in pieces
        {"--from=json", "--to=yaml", "--src=" + dir.file("tree")},
        {"--from=text", "--to=sha256"},
        {"--seconds", "--to=m"},
        {"--version"},
        {"--info"},
    };
    for (const char* disposition : {"default", "ignored"})
        for (const auto& args : cases) {
            ezo::test::Run run = with(args, "120");
            if (args.front() == "--from=json" && args.size() == 2) run.input = "{\"a\":[1,2]}";
            run.program = "/usr/bin/python3";
            run.args = {"-c", script, disposition, ezo::test::binary()};
            run.args.insert(run.args.end(), args.begin(), args.end());
            const Result r = ezo::test::run(run);
            EXPECT_EQ(r.code, 141) << disposition << ::testing::PrintToString(args) << "\n" << r.err;
            EXPECT_EQ(r.err, "") << disposition << ::testing::PrintToString(args);
        }
}

// An option's value is never echoed, however it is refused.
TEST(Faults, OptionsThatAreNotUtf8AreRefusedByName) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{"--from=text", "--to=sha256", "--hmac=S3CRET\xff"}, {}, "Option \"--hmac\" is not valid UTF-8 text"},
        {{"--from=json", "--to=json", "--dest=" + dir.file("S3CRET\xff")},
         {},
         "Option \"--dest\" is not valid UTF-8 text"},
        {{"--from=text", "--to=sha256", "-hmac", "S3CRET\xc0\xaf"}, {}, "Option \"-hmac\" is not valid UTF-8 text"},
        {{"--from=text", "--to=sha256", "--S3CRET\xff=1"}, {}, "An option name is not valid UTF-8 text"},
        {{"--from=text", "--to=sha256"},
         {{"EZO_HMAC", "S3CRET\xed\xa0\x80"}},
         "Variable \"EZO_HMAC\" is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        ezo::test::Run run = with(c.args, "abc");
        run.env = c.env;
        const Result r = ezo::test::run(run);
        const std::string what = ::testing::PrintToString(c.args);
        ezo::test::expect(r, "", 1, c.err, blank_t::UNCHECKED, what);
        EXPECT_THAT(r.err, Not(HasSubstr("S3CRET"))) << what;
    }
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(Faults, UnreadableSourcesSayWhy) {
    TempDir dir;
    const std::string src = dir.file("src"), out = dir.file("out");
    fsys::create_directories(src + "/closed");
    put(src + "/a.json", "{\"a\":1}");
    put(src + "/b.json", "{\"b\":2}");
    put(src + "/closed/c.json", "{\"c\":3}");
    ASSERT_EQ(::chmod((src + "/b.json").c_str(), 0), 0);
    ASSERT_EQ(::chmod((src + "/closed").c_str(), 0), 0);

    // One file.
    Result r = ezo::test::run(withoutOverride(with({"--from=json", "--to=yaml", "--src=" + src + "/b.json"})));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Filename: \"" + src + "/b.json\" is not read: Permission denied"));

    // A tree: the readable files still convert.
    r = ezo::test::run(withoutOverride(with({"--from=json", "--to=yaml", "--src=" + src, "--dest=" + out})));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Filename: \"" + src + "/b.json\" is not read: Permission denied"));
    EXPECT_THAT(r.err, HasSubstr("Path name: \"" + src + "/closed\" is not read: Permission denied"));
    EXPECT_EQ(slurp(out + "/a.yaml"), "a: 1");
    EXPECT_FALSE(fsys::exists(out + "/b.yaml"));

    // A tree whose top cannot be listed.
    r = ezo::test::run(withoutOverride(with({"--from=json", "--to=yaml", "--src=" + src + "/closed"})));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Path name: \"" + src + "/closed\" is not read: Permission denied"));
    ::chmod((src + "/closed").c_str(), 0755);
}

// A file the user names is needed: when it cannot be used, nothing is converted.
TEST(Faults, NamedFilesThatCannotBeUsedEndTheRun) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    put(dir.file("broken.json"), "{\"work\":");
    put(dir.file("array.json"), "[1]");
    put(dir.file("closed.json"), "{}");
    ASSERT_EQ(::chmod(dir.file("closed.json").c_str(), 0), 0);
    put(dir.file("huge.json"), "");
    fsys::resize_file(dir.file("huge.json"), std::uintmax_t{64} << 20);
    put(dir.file("expression"), "%{INT:n}");
    put(dir.file("bad-expression"), "(a");
    const std::string grok = "--from=grok", express = "--express=" + dir.file("expression");
    auto config = [&](const char* name) { return "--config=" + dir.file(name); };
    auto patterns = [&](const std::string& path) { return "--patterns=" + path; };
    const std::string noFile = "is not read: No such file or directory", closed = "is not read: Permission denied";
    // Every run would print 60 were its named file usable.
    const std::vector<Case> cases = {
        {{"--seconds", "--to=s", "--config=" + missing}, "60", "", 1, "Filename: \"" + missing + "\" " + noFile},
        {{"--seconds", "--to=s", config("broken.json")}, "60", "", 1, "\"Env:filename\": (offset 8): Invalid value."},
        {{"--seconds", "--to=s", config("array.json")}, "60", "", 1, "\"Env:filename\": the file holds no JSON object"},
        {{"--seconds", "--to=s", config("closed.json")}, "60", "", 1, closed},
        {{"--seconds", "--to=s", config("huge.json")}, "60", "", 1, "is not read: it is larger than 16777216 bytes"},
        {{"--seconds", "--to=s", "--log=" + dir.file("expression") + "/x.log"},
         "60",
         "",
         1,
         "cannot be written: Not a directory"},
        {{"--seconds", "--to=s", "--log=" + dir.path()}, "60", "", 1, "cannot be written: Is a directory"},
        {{grok, "--to=json", express, patterns(missing)}, "60", "", 1, noFile},
        {{grok, "--to=json", express, patterns(dir.file("broken.json"))},
         "60",
         "",
         1,
         "Patterns JSON: (offset 8): Invalid value."},
        {{grok, "--to=json", express, patterns(dir.file("array.json"))},
         "60",
         "",
         1,
         "Patterns JSON: the file holds no JSON object"},
        {{grok, "--to=json", express, patterns(dir.file("huge.json"))},
         "60",
         "",
         1,
         "is not read: it is larger than 16777216 bytes"},
        {{grok, "--to=json", "--express=" + dir.file("huge.json")},
         "60",
         "",
         1,
         "is not read: it is larger than 262144 bytes"},
        {{grok, "--to=json", "--express=" + missing}, "60", "", 1, noFile},
        {{grok, "--to=json", "--express=" + dir.file("closed.json")}, "60", "", 1, closed},
        {{grok, "--to=json", "--express=" + dir.file("bad-expression")}, "60", "", 1, "unbalanced"},
    };
    for (const Case& c : cases)
        ezo::test::expect(ezo::test::run(withoutOverride(with(c.args, c.input))), c.out, c.code, c.err,
                          blank_t::UNCHECKED, ::testing::PrintToString(c.args));
}

// A kill at any moment of a tree conversion leaves under each final name either the old
// file or the whole new one.
TEST(Faults, KillDuringATreeLeavesWholeFiles) {
    TempDir dir;
    const std::string src = dir.file("src"), dest = dir.file("dest"), fresh = dir.file("fresh");
    fsys::create_directories(src);
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) put(src + "/f" + std::to_string(i) + ".json", bigJson(3000 + i));
    // What a complete run writes.
    const Result whole = ezo::test::run(with({"--from=json", "--to=yaml", "--src=" + src, "--dest=" + fresh}));
    ASSERT_EQ(whole.code, 0) << whole.err;
    fsys::create_directories(dest);
    for (int i = 0; i < kFiles; ++i) put(dest + "/f" + std::to_string(i) + ".yaml", "old: true");

    const std::string binary = ezo::test::binary();
    const std::string srcArg = "--src=" + src, destArg = "--dest=" + dest;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(binary.c_str(), binary.c_str(), "--from=json", "--to=yaml", srcArg.c_str(), destArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Killed once a few files are replaced, in the middle of the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto replaced = [&] {
        int count = 0;
        for (int i = 0; i < kFiles; ++i) count += slurp(dest + "/f" + std::to_string(i) + ".yaml") != "old: true";
        return count;
    };
    while (replaced() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    int renewed = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".yaml";
        const std::string now = slurp(dest + name);
        const bool isNew = now == slurp(fresh + name);
        EXPECT_TRUE(isNew || now == "old: true") << name << " holds " << now.size() << " bytes";
        renewed += isNew;
    }
    EXPECT_GE(renewed, 3);
}

} // namespace
