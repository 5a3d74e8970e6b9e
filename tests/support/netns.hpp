#pragma once
// A private network and mount namespace for a whole test program: only lo, up, and an
// /etc/resolv.conf that names 127.0.0.1 alone, so neither the system resolver nor any default
// name server can send a byte past this machine. Tests may add links there (veth pairs,
// addresses, routes) without touching the host.
//
// The program's own main calls enterPrivateNetwork() before anything else:
//
//     int main(int argc, char** argv) {
//         ezo::test::enterPrivateNetwork(argc, argv);
//         testing::InitGoogleTest(&argc, argv);
//         return RUN_ALL_TESTS();
//     }
//
// Outside the namespace it re-executes the program under `unshare --net --mount` (the tests run
// as root); inside, it brings lo up, bind-mounts the resolver file and mounts a sysfs of its own
// (so /sys/class/net shows this namespace's links). Anything refused ends the
// program with exit code 1 and the reason: it never goes on in the host's network. Listing the
// tests (ctest's discovery) touches nothing and runs as it is.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace ezo::test {

namespace netns_detail {

constexpr const char* kMarker = "EZO_TEST_HOST_NETNS";
constexpr const char* kResolverConfig = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

[[noreturn]] inline void refuse(const std::string& why) {
    std::fprintf(stderr, "private network namespace: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(1);
}

inline std::string link(const char* path) {
    char target[256] = {};
    const ssize_t length = ::readlink(path, target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

inline void setUp() {
    if (std::system("ip link set lo up") != 0) refuse("cannot bring lo up");
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        refuse(std::string("mounting /sys: ") + std::strerror(errno));
    char dir[] = "/tmp/ezo-netns-XXXXXX";
    if (::mkdtemp(dir) == nullptr) refuse(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string file = std::string(dir) + "/resolv.conf";
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr || std::fputs(kResolverConfig, out) < 0 || std::fclose(out) != 0) refuse("cannot write " + file);
    const bool mounted = ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    // The mount holds the file; nothing is left behind in /tmp.
    ::unlink(file.c_str());
    ::rmdir(dir);
    if (!mounted) refuse(std::string("bind-mounting /etc/resolv.conf: ") + std::strerror(error));
}

} // namespace netns_detail

inline void enterPrivateNetwork(int argc, char** argv) {
    using namespace netns_detail;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;
    const std::string here = link("/proc/self/ns/net");
    if (here.empty()) refuse("cannot read /proc/self/ns/net");
    const char* host = std::getenv(kMarker);
    if (host != nullptr) {
        // Re-executed: this must be a namespace of our own, never the one we started in.
        if (here == host) refuse("unshare left the program in the host's network namespace");
        setUp();
        return;
    }
    const std::string self = link("/proc/self/exe");
    if (self.empty()) refuse("cannot read /proc/self/exe");
    ::setenv(kMarker, here.c_str(), 1);
    std::vector<char*> args;
    std::string tool = "unshare", net = "--net", mnt = "--mount", end = "--";
    std::string program = self;
    for (std::string* word : {&tool, &net, &mnt, &end, &program}) args.push_back(word->data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    refuse(std::string("cannot run unshare: ") + std::strerror(errno));
}

} // namespace ezo::test
