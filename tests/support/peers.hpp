#pragma once
// Loopback peers for network tests: a temporary directory for a peer's configuration, a port the
// kernel chose, a peer process started in the foreground and stopped by its process id, and a
// watchdog that bounds every wait. Peers listen on 127.0.0.1 or ::1 only.
//
// A peer that cannot start throws PeerError with the tail of its output, so the test fails loudly:
//
//     ezo::test::TempDir dir;
//     dir.write("nginx.conf", config);
//     ezo::test::Peer nginx({"nginx", "-p", dir.path(), "-c", dir.file("nginx.conf"), ...}, dir);
//     nginx.waitAccepting("127.0.0.1", port);      // throws if it exits or stays silent
//
// Start peers from the test's own thread: they are bound to it and end when it ends, so a crashed
// test leaves no server behind.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ezo::test {

using namespace std::chrono_literals;

// A certificate and its private key, both PEM files.
struct Leaf {
    std::string cert;
    std::string key;
};

struct PeerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A directory of its own for one test's files, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "peer") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ezo-" + tag + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw PeerError("mkdtemp failed: " + std::string(std::strerror(errno)));
        path_ = name.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file under the directory (subdirectories made as needed) and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string full = file(name);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw PeerError("cannot write " + full);
        return full;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

// Ends the whole test program when a wait outlives its bound, so a stuck peer or a lost event can
// never hang ctest. Destroy it (leave the scope) to disarm it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit, std::string what = "test")
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what_.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

inline bool isIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

inline bool fillAddress(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (isIPv6(host)) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof *a;
        return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// A port on the loopback address that the kernel reports free right now (type SOCK_STREAM or
// SOCK_DGRAM). The peer binds it a moment later; parallel tests each get their own.
inline uint16_t freePort(const std::string& host = "127.0.0.1", int type = SOCK_STREAM) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(host, 0, ss, len)) throw PeerError("not an address: " + host);
    const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PeerError("socket failed: " + std::string(std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw PeerError("bind " + host + ":0 failed: " + why);
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ::close(fd);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A TCP socket listening on host (a loopback address) at port, 0 for one the kernel chooses;
// the port it got goes to `bound`. Throws PeerError when it cannot listen.
inline int listenOn(const std::string& host, uint16_t port, uint16_t& bound) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(host, port, ss, len)) throw PeerError("not an address: " + host);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw PeerError("cannot listen on " + host + ": " + why);
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// A server played in-process on a thread of its own: a listener on a loopback port (0: one the
// kernel chooses), waits on its sockets bounded by `wait` that end at once when it stops, and
// each accepted connection handed to `play` with its number (0 first), closed after it.
// Destroying it stops the thread: an owner declares it last, so it goes before what play uses.
class LoopbackServer {
public:
    using Play = std::function<void(int fd, size_t number)>;

    LoopbackServer(const std::string& host, uint16_t port, std::chrono::milliseconds wait, Play play)
        : wait_(wait), listener_(listenOn(host, port, port_)) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(listener_);
            throw PeerError("pipe failed");
        }
        thread_ = std::thread([this, play = std::move(play)] { serve(play); });
    }
    ~LoopbackServer() {
        done_ = true;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    size_t accepted() const { return accepted_; }
    // Connections played to their end and closed.
    size_t finished() const { return finished_; }

    // Waits until fd is ready for the events; false when the server stops or the bound passes.
    bool ready(int fd, short events) const {
        pollfd wait[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(wait, 2, static_cast<int>(wait_.count())) <= 0) return false;
        return !done_ && (wait[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }

private:
    void serve(const Play& play) {
        while (!done_) {
            if (!ready(listener_, POLLIN)) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            play(fd, accepted_++);
            ::close(fd);
            ++finished_;
        }
    }

    const std::chrono::milliseconds wait_;
    uint16_t port_ = 0;
    const int listener_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> done_{false};
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> finished_{0};
    std::thread thread_;
};

// True once a TCP connection to host:port succeeds.
inline bool accepts(const std::string& host, uint16_t port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(host, port, ss, len)) return false;
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    return ok;
}

// One peer process. Its standard output and error go to one log file in the peer's directory;
// standard input is a pipe the test may write to (input()) or leave open.
class Peer {
public:
    struct Options {
        std::map<std::string, std::string> env; // added to (or replacing in) the environment
        std::string cwd;                        // empty: the directory
        bool keepInput = false;                 // leave standard input open for input()
    };

    Peer(std::vector<std::string> argv, const TempDir& dir) : Peer(std::move(argv), dir, Options{}) {}

    Peer(std::vector<std::string> argv, const TempDir& dir, const Options& options)
        : name_(argv.empty() ? std::string("peer") : argv.front()), log_(dir.file(logName(argv))) {
        if (argv.empty()) throw PeerError("a peer needs a command");
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (!options.env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
        }
        for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStore) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        const std::string cwd = options.cwd.empty() ? dir.path() : options.cwd;

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw PeerError("pipe failed");
        const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) throw PeerError("cannot create " + log_);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) throw PeerError("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls here.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(logFd, 1);
            dup2(logFd, 2);
            if (chdir(cwd.c_str()) != 0) _exit(127);
            execvpe(args[0], args.data(), envp.data());
            const char msg[] = "peer: exec failed\n";
            (void)!write(2, msg, sizeof msg - 1);
            _exit(127);
        }
        ::close(logFd);
        ::close(in[0]);
        input_ = in[1];
        if (!options.keepInput) closeInput();
    }

    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& logFile() const { return log_; }

    std::string output() const {
        std::ifstream in(log_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Writes to the peer's standard input (Options::keepInput).
    void input(const std::string& bytes) {
        if (input_ < 0 || ::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw PeerError(name_ + ": cannot write to its input");
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // True while the process has not ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        if (r == pid_) {
            status_ = status;
            pid_ = -1;
        }
        return false;
    }

    // Waits until a TCP connection to host:port succeeds; throws if the peer ends or the time runs out.
    void waitAccepting(const std::string& host, uint16_t port, std::chrono::milliseconds limit = 10s) {
        waitFor([&] { return accepts(host, port); }, limit, "accepting on " + host + ":" + std::to_string(port));
    }

    // Waits until the peer's output matches the expression and returns the first match's groups.
    std::smatch waitOutput(const std::string& expression, std::chrono::milliseconds limit = 10s) {
        const std::regex re(expression);
        std::smatch m;
        std::string text;
        waitFor(
            [&] {
                text = output();
                return std::regex_search(text, m, re);
            },
            limit, "printing /" + expression + "/");
        // Copy the groups out of the local text before it goes.
        held_ = text;
        std::regex_search(held_, m, re);
        return m;
    }

    // Waits for an arbitrary condition while watching that the peer stays alive.
    void waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit, const std::string& what) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (ready()) return;
            // Asked again: the peer may have ended (a tool that finished) right after the first look.
            if (!running() && !ready()) fail("ended before " + what);
            if (std::chrono::steady_clock::now() >= end) fail("was not " + what + " in time");
            std::this_thread::sleep_for(10ms);
        }
    }

    // SIGTERM, then SIGKILL if it has not ended within the grace time. Returns its wait status.
    int stop(std::chrono::milliseconds grace = 3s) {
        closeInput();
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = status;
            pid_ = -1;
        }
        return status_;
    }

private:
    static std::string logName(const std::vector<std::string>& argv) {
        std::string base = argv.empty() ? "peer" : std::filesystem::path(argv.front()).filename().string();
        static int counter = 0;
        return base + "-" + std::to_string(++counter) + ".log";
    }

    [[noreturn]] void fail(const std::string& why) {
        std::string tail = output();
        if (tail.size() > 4000) tail = "..." + tail.substr(tail.size() - 4000);
        throw PeerError(name_ + " " + why + "; its output:\n" + tail);
    }

    std::string name_;
    std::string log_;
    std::string held_;
    pid_t pid_ = -1;
    int status_ = 0;
    int input_ = -1;
};

// ---------------------------------------------------------------------------------------------
// dnsmasq: a real name server on 127.0.0.1 and ::1
// ---------------------------------------------------------------------------------------------
// It answers only what it is given (--host-record=, --cname=, --address= options, with their
// PTR records), says NXDOMAIN for any other name under .test and never forwards a question.
// Multi-address answers come in a rotating order. Ready once a probe question gets an answer;
// stopped by SIGTERM with its Peer.
//
//     TempDir dir("dns");
//     Dnsmasq dns(dir, {"--host-record=a.test,192.0.2.7,2001:db8::7", "--cname=c.test,a.test"});
//     resolver.replace(AF_INET, {dns.server4()});           // "127.0.0.1:PORT"

// True once a question for "probe.test" sent to host:port comes back with any answer.
inline bool dnsAnswers(const std::string& host, uint16_t port, std::chrono::milliseconds wait = 200ms) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddress(host, port, ss, len)) return false;
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // id 0x7e57, recursion desired, one question: probe.test A IN.
    const unsigned char query[] = {0x7e, 0x57, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 'p',
                                   'r',  'o',  'b',  'e',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        ::send(fd, query, sizeof query, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof query)) {
        unsigned char reply[512];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        answered = got >= 12 && reply[0] == 0x7e && reply[1] == 0x57 && (reply[2] & 0x80) != 0;
    }
    ::close(fd);
    return answered;
}

class Dnsmasq {
public:
    // `answers`: dnsmasq options that give records. Port 0 takes one the kernel reports free.
    Dnsmasq(const TempDir& dir, const std::vector<std::string>& answers, uint16_t port = 0)
        : port_(port != 0 ? port : freePort("127.0.0.1", SOCK_DGRAM)), peer_(arguments(answers, port_), dir) {
        peer_.waitFor([this] { return dnsAnswers("127.0.0.1", port_) && dnsAnswers("::1", port_); }, 10s,
                      "answering on port " + std::to_string(port_));
    }

    uint16_t port() const { return port_; }
    std::string server4() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string server6() const { return "[::1]:" + std::to_string(port_); }
    Peer& peer() { return peer_; }

private:
    static std::vector<std::string> arguments(const std::vector<std::string>& answers, uint16_t port) {
        std::vector<std::string> argv = {"dnsmasq",           "--keep-in-foreground",           "--no-resolv",
                                         "--no-hosts",        "--conf-file=/dev/null",          "--pid-file",
                                         "--log-facility=-",  "--listen-address=127.0.0.1",     "--listen-address=::1",
                                         "--bind-interfaces", "--port=" + std::to_string(port), "--local=/test/"};
        argv.insert(argv.end(), answers.begin(), answers.end());
        return argv;
    }

    uint16_t port_;
    Peer peer_;
};

} // namespace ezo::test
