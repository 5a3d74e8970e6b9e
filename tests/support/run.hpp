#pragma once
// Runs the built ezo as a child process with arguments, standard input and extra environment,
// and collects what it wrote and how it ended. For process tests only.
#include "support/peers.hpp" // TempDir

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace ezo::test {

struct Result {
    std::string out; // standard output
    std::string err; // standard error
    int code = -1;   // exit code, or 128 + signal number
};

struct Run {
    std::vector<std::string> args;          // without the program itself
    std::string input;                      // standard input
    bool pipeInput = true;                  // false: standard input is /dev/null
    std::map<std::string, std::string> env; // set (or, with an empty value, kept empty)
    std::vector<std::string> unset;         // removed from the environment
    std::string cwd;                        // working directory; empty: inherited
    std::string program;                    // empty: the built ezo
};

inline std::string binary() {
#ifdef EZO_BINARY
    return EZO_BINARY;
#else
    throw std::runtime_error("EZO_BINARY is not defined");
#endif
}

// The environment and the argument vector of a run, built before fork: only async-signal-safe
// calls may follow it in the child.
struct Exec {
    std::string program;
    std::vector<std::string> envStore, argStore;
    std::vector<char*> envp, argv;

    explicit Exec(const Run& r) : program(r.program.empty() ? binary() : r.program) {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            bool drop = r.env.count(key) > 0;
            for (const auto& u : r.unset) drop = drop || u == key;
            // Keep the child's logging and sanitizer behaviour independent of the caller's EZO_* settings.
            if (key.rfind("EZO_", 0) == 0 && !r.env.count(key)) drop = true;
            if (!drop) envStore.push_back(kv);
        }
        for (const auto& [k, v] : r.env) envStore.push_back(k + "=" + v);
        for (auto& s : envStore) envp.push_back(s.data());
        envp.push_back(nullptr);
        argStore.push_back(program);
        argStore.insert(argStore.end(), r.args.begin(), r.args.end());
        for (auto& s : argStore) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
};

inline Result run(const Run& r) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    Exec exec(r);
    const std::string& program = exec.program;
    auto& argv = exec.argv;
    auto& envp = exec.envp;

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (r.pipeInput) {
            dup2(in[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK); // never block on a full pipe

    Result res;
    size_t written = 0;
    bool inOpen = true;
    if (!r.pipeInput || r.input.empty()) {
        close(in[1]);
        inOpen = false;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0, iOut = -1, iErr = -1, iIn = -1;
        if (outOpen) {
            fds[n] = {out[0], POLLIN, 0};
            iOut = n++;
        }
        if (errOpen) {
            fds[n] = {err[0], POLLIN, 0};
            iErr = n++;
        }
        if (inOpen) {
            fds[n] = {in[1], POLLOUT, 0};
            iIn = n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = write(in[1], r.input.data() + written, r.input.size() - written);
            if (w > 0) written += size_t(w);
            bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
            if (failed || written == r.input.size()) {
                close(in[1]);
                inOpen = false;
            }
        }
        auto drain = [&](int idx, int fd, std::string& to, bool& open) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                to.append(buf, size_t(got));
            else {
                close(fd);
                open = false;
            }
        };
        drain(iOut, out[0], res.out, outOpen);
        drain(iErr, err[0], res.err, errOpen);
    }
    if (inOpen) close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

// The same run with standard input, output and error on a new pseudo-terminal in raw mode, so
// that bytes pass as written (no "\r" is put before "\n"): `out` holds all the terminal got,
// `err` stays empty, `input` is not used. A run still going after `limit` is killed.
inline Result runOnTerminal(const Run& r, int limit = 60) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    const char* name = ptsname(master);
    if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
    const std::string slaveName = name;
    Exec exec(r);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(127);
        termios mode{};
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        close(master);
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) _exit(127);
        execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    Result res;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t got = read(master, buf, sizeof buf);
        if (got > 0)
            res.out.append(buf, size_t(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once every holder of the terminal's other side has closed it
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or replaces a file with the given bytes.
inline void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A run of the built ezo with arguments and piped input.
inline Run with(std::vector<std::string> args, std::string input = "") {
    Run run;
    run.args = std::move(args);
    run.input = std::move(input);
    return run;
}

} // namespace ezo::test
