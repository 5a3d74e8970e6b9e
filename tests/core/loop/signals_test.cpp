/*
 * Checks how signals are intercepted by running each scenario in a child process and judging that
 * child only by how it ends. A scenario function sets up the interceptor, either directly or
 * through the core, raises a signal and then calls `_Exit` with a code of its own at each wrong
 * turn, so a failing run tells which step went astray. The test beside it states the wanted end:
 * an exit code or a killing signal, and in some cases a text on stderr.
 */
#include "core/loop/core.hpp"
#include "core/transport/scheme.hpp"
#include "core/loop/signals.hpp"

#include "support/log.hpp"
#include "support/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Each case runs in a child process of its own: the handlers belong to the whole process.
class SignalsTest : public testing::Test {
protected:
    // In this style the child runs the test binary anew instead of going on from a plain fork, so
    // it does not inherit locks held by threads of the parent.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void hookRunsOffTheHandler() {
    qel::Signals signals(nullptr, nullptr);
    std::atomic<bool> ran{false};
    std::thread::id where;
    signals.on([&](int signal) {
        where = std::this_thread::get_id();
        // `where` is written before this atomic store, so once the loop below sees `ran` as true
        // it may read `where` without a lock.
        ran = signal == SIGTERM;
    });
    signals.start();
    signals.start(); // installs once
    std::raise(SIGTERM);
    if (!ezo::test::eventually([&] { return ran.load(); })) std::_Exit(2);
    // The parent looks for this line on stderr, so a hook that ran on the raising thread fails the
    // test even though the child still dies of SIGTERM.
    if (where != std::this_thread::get_id()) std::fprintf(stderr, "hook ran off the handler\n");
    std::raise(SIGTERM); // the first one put the default back
    std::_Exit(3);
}

TEST_F(SignalsTest, HookRunsOnItsOwnThreadAndASecondSignalTakesTheDefault) {
    EXPECT_EXIT(hookRunsOffTheHandler(), testing::KilledBySignal(SIGTERM), "hook ran off the handler");
}

void stoppedInterceptorLeavesDefaults() {
    qel::Signals signals(nullptr, nullptr);
    signals.stop(); // never started: nothing
    // Exit code 4 would show that the hook still ran after `stop`.
    signals.on([](int) { std::_Exit(4); });
    signals.start();
    signals.stop();
    std::raise(SIGTERM);
    std::_Exit(5);
}

TEST_F(SignalsTest, StopGivesTheDefaultsBack) {
    EXPECT_EXIT(stoppedInterceptorLeavesDefaults(), testing::KilledBySignal(SIGTERM), "");
}

void crashThenDie() {
    ezo::test::RecordingLog log;
    qel::Core core(nullptr, &log);
    qel::Callback registry(&log);
    registry.on(qel::Core::CRASH, [](int signal) { std::fprintf(stderr, "crash %d\n", signal); });
    core.callback(registry);
    core.signalInterception(qel::Scheme::mode_t::ENABLED);
    core.signalInterception(qel::Scheme::mode_t::ENABLED); // once
    std::raise(SIGSEGV);
    std::_Exit(6); // never reached: a fault does not return
}

TEST_F(SignalsTest, FaultRunsCrashThenDiesOfTheSignal) {
    EXPECT_EXIT(crashThenDie(), testing::KilledBySignal(SIGSEGV), "crash 11");
}

void exitWithTheSignal(int signal) {
    ezo::test::RecordingLog log;
    qel::Core core(nullptr, &log);
    core.signalInterception(qel::Scheme::mode_t::ENABLED);
    std::raise(signal);
    std::this_thread::sleep_for(ezo::test::LOOP_BOUND); // the watcher ends the process first
    std::_Exit(7);
}

TEST_F(SignalsTest, WithoutCrashTheExitCodeIsTheSignal) {
    // The signal numbers are 15, 2, 6 and 11 on Linux, none of them equal to the fallback code 7,
    // so a watcher that did nothing cannot pass for a success.
    for (const int signal : {SIGTERM, SIGINT, SIGABRT, SIGSEGV})
        EXPECT_EXIT(exitWithTheSignal(signal), testing::ExitedWithCode(signal), "") << signal;
}

// A child forked after the core says goodbye on SIGINT and exits with 0.
void forkedChildSaysGoodbye() {
    qel::Log log(nullptr);
    log.mode({qel::Log::mode_t::CONSOLE});
    qel::Core core(nullptr, &log);
    core.signalInterception(qel::Scheme::mode_t::ENABLED);
    // A fork copies only the calling thread, so the child has the installed handlers but none of
    // the parent's other threads.
    const pid_t child = ::fork();
    if (child == 0) {
        std::raise(SIGINT);
        std::this_thread::sleep_for(ezo::test::LOOP_BOUND);
        std::_Exit(8);
    }
    int status = 0;
    // With WNOHANG a zero means the child still runs; after some 20000 naps of 1 ms, at least 20
    // s, it is killed and the case ends with 9.
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        if (waited > 20000) {
            ::kill(child, SIGKILL);
            std::_Exit(9);
        }
        std::this_thread::sleep_for(1ms);
    }
    // The child's own exit code is passed up for `EXPECT_EXIT` to see; 10 stands for a child that
    // a signal ended.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 10);
}

TEST_F(SignalsTest, ForkedChildSaysGoodbyeOnInterrupt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start the watcher thread in a child of a threaded process";
#endif
    EXPECT_EXIT(forkedChildSaysGoodbye(), testing::ExitedWithCode(0),
                "Child process \\[[0-9]+\\] has been terminated, goodbye!");
}

} // namespace
