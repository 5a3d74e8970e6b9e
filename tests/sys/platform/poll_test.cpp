#include "sys/platform/poll.hpp"
#include "sys/platform/sockets.hpp"
#include "sys/platform/timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// A regular file and duplicated descriptors, made with the system's own calls.
#include <unistd.h>

namespace {

using namespace qel::platform;
using Clock = std::chrono::steady_clock;
constexpr uint64_t NONE = INVALID_SOCKET;
// A wait that should see nothing looks this long; one that should see something, this long at most.
constexpr int32_t QUIET_MS = 50;
constexpr int32_t BOUND_MS = 5000;

struct Pair {
    Pair() { EXPECT_TRUE(socketPair(a, b)); }
    ~Pair() {
        closeSocket(a);
        closeSocket(b);
    }
    int32_t near() const { return static_cast<int32_t>(a); }
    uint64_t a = NONE;
    uint64_t b = NONE;
};

class SetTest : public testing::Test {
protected:
    SetTest() : set(openSet()) {}
    ~SetTest() override { closeSet(set); }

    // What one wait reports, by socket.
    std::vector<PollEntry> wait(int32_t timeout) {
        std::vector<PollEntry> ready(16);
        const int count = waitSet(set, ready.data(), ready.size(), timeout);
        EXPECT_GE(count, 0);
        ready.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return ready;
    }

    uint64_t set;
};

TEST_F(SetTest, WatchesWhatIsWantedAndReportsHangUpsUnasked) {
    ASSERT_NE(set, NONE);
    Pair pair;
    ASSERT_EQ(watchInSet(set, pair.near(), POLL_READ, false), setWatch_t::WATCHED);
    EXPECT_TRUE(wait(QUIET_MS).empty()); // nothing to read yet
    ASSERT_EQ(sendBytes(pair.b, "x", 1), 1);
    auto ready = wait(BOUND_MS);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].socket, pair.near());
    EXPECT_EQ(ready[0].returned, POLL_READ);
    ready = wait(BOUND_MS); // level-triggered: still unread, still reported
    ASSERT_EQ(ready.size(), 1u);

    // Changing the bits of a held descriptor, also when the caller thinks it is not held.
    EXPECT_EQ(watchInSet(set, pair.near(), POLL_WRITE, false), setWatch_t::WATCHED);
    ready = wait(BOUND_MS);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].returned, POLL_WRITE);
    EXPECT_EQ(watchInSet(set, pair.near(), 0, true), setWatch_t::WATCHED);
    EXPECT_TRUE(wait(QUIET_MS).empty());

    closeSocket(pair.b); // the peer goes: a hang-up though no bit is wanted
    pair.b = NONE;
    ready = wait(BOUND_MS);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_NE(ready[0].returned & POLL_HANGUP, 0);

    leaveSet(set, pair.near());
    EXPECT_TRUE(wait(QUIET_MS).empty());
    leaveSet(set, pair.near()); // gone already: no harm
}

TEST_F(SetTest, DescriptorsTheSetCannotHold) {
    Pair pair;
    EXPECT_EQ(watchInSet(set, -1, POLL_READ, false), setWatch_t::CLOSED);
    // A descriptor number nobody opened.
    EXPECT_EQ(watchInSet(set, 1'000'000, POLL_READ, false), setWatch_t::CLOSED);
    // The set keeps no regular file: poll sees one always ready.
    char name[] = "/tmp/poll_test_XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    EXPECT_EQ(watchInSet(set, file, POLL_READ, false), setWatch_t::ALWAYS);
    ::close(file);

    // One held and then closed is dropped by the kernel; watching its number again adds it anew.
    ASSERT_EQ(watchInSet(set, pair.near(), POLL_READ, false), setWatch_t::WATCHED);
    const int32_t number = pair.near();
    closeSocket(pair.a);
    pair.a = NONE;
    EXPECT_TRUE(wait(QUIET_MS).empty());
    EXPECT_EQ(watchInSet(set, number, POLL_READ, true), setWatch_t::CLOSED);
    Pair next; // most likely takes the number again
    EXPECT_EQ(watchInSet(set, next.near(), POLL_READ, next.near() == number), setWatch_t::WATCHED);
    ASSERT_EQ(sendBytes(next.b, "y", 1), 1);
    const auto ready = wait(BOUND_MS);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].socket, next.near());
}

TEST_F(SetTest, ReportsNoMoreThanAskedAndTheRestNextTime) {
    std::vector<Pair> pairs(5);
    for (Pair& pair : pairs) {
        ASSERT_EQ(watchInSet(set, pair.near(), POLL_READ, false), setWatch_t::WATCHED);
        ASSERT_EQ(sendBytes(pair.b, "x", 1), 1);
    }
    std::vector<PollEntry> ready(3);
    EXPECT_EQ(waitSet(set, ready.data(), ready.size(), BOUND_MS), 3);
    std::vector<PollEntry> all(8);
    EXPECT_EQ(waitSet(set, all.data(), all.size(), BOUND_MS), 5);
}

// A readable timer within the timeout.
bool goesOff(uint64_t timer, int32_t timeout) {
    PollEntry entry{static_cast<int32_t>(timer), POLL_READ, 0};
    return poll(&entry, 1, timeout) == 1;
}

TEST(Timers, GoOffOnceAndAWaitOrDisarmVoidsAFiringNotRead) {
    const uint64_t timer = openTimer();
    ASSERT_NE(timer, NONE);
    const auto readable = [timer](int32_t timeout) { return goesOff(timer, timeout); };
    EXPECT_FALSE(takeTimer(timer)); // never armed
    const auto begin = Clock::now();
    ASSERT_TRUE(armTimer(timer, 20'000'000));
    ASSERT_TRUE(readable(BOUND_MS));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(20));
    EXPECT_TRUE(takeTimer(timer));
    EXPECT_FALSE(takeTimer(timer));   // taken
    EXPECT_FALSE(readable(QUIET_MS)); // one-shot

    const struct {
        const char* what;
        uint64_t again; // nanoseconds of the second arming; 0 disarms
    } cases[] = {{"re-armed for later", 10'000'000'000}, {"disarmed", 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(armTimer(timer, 1));
        ASSERT_TRUE(readable(BOUND_MS)) << c.what;
        ASSERT_TRUE(armTimer(timer, c.again));
        EXPECT_FALSE(readable(0)) << c.what;
        EXPECT_FALSE(takeTimer(timer)) << c.what;
    }
    closeTimer(timer);
    closeTimer(NONE); // nothing to close
}

TEST(Timers, ArmedAtAMomentOfTheSteadyClockGoOffThen) {
    const uint64_t timer = openTimer();
    ASSERT_NE(timer, NONE);
    const auto readable = [timer](int32_t timeout) { return goesOff(timer, timeout); };
    // The clock the deadlines count on is the one std::chrono::steady_clock reads.
    const auto steady = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    };
    const uint64_t before = steady();
    const uint64_t now = steadyNanoseconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, steady());

    ASSERT_TRUE(armTimerAt(timer, now + 20'000'000));
    EXPECT_FALSE(readable(0));
    ASSERT_TRUE(readable(BOUND_MS));
    EXPECT_GE(steadyNanoseconds(), now + 20'000'000);
    EXPECT_TRUE(takeTimer(timer));
    ASSERT_TRUE(armTimerAt(timer, now)); // passed already: at once
    EXPECT_TRUE(readable(BOUND_MS));
    ASSERT_TRUE(armTimerAt(timer, 0)); // disarms, and voids the firing
    EXPECT_FALSE(readable(QUIET_MS));
    closeTimer(timer);
}

} // namespace
