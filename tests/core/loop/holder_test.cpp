#include "core/loop/holder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

enum class status_t : uint8_t { NONE = 0, A = 1, B = 2, C = 3 };
using Guard = qel::Holder<status_t>;

TEST(Holder, AccessByTopOfStack) {
    const struct {
        std::set<status_t> allowed;
        bool same;
        bool granted;
    } cases[] = {
        // stack [A], asking with B
        {{}, true, false},             // empty set refuses a busy stack
        {{}, false, false},            // whatever same says
        {{status_t::A}, true, true},   // top in the set
        {{status_t::A}, false, false}, // top in the set, same false
        {{status_t::C}, true, false},  // top not in the set
        {{status_t::C}, false, true},  // top not in the set, same false
    };
    for (const auto& c : cases) {
        Guard::Stack stack;
        Guard outer(&stack);
        ASSERT_TRUE(outer.access({}, status_t::A)); // an empty stack grants anything
        {
            Guard inner(&stack);
            EXPECT_EQ(inner.access(c.allowed, status_t::B, c.same), c.granted);
            EXPECT_EQ(stack.size(), c.granted ? 2u : 1u);
            EXPECT_EQ(stack.top(), c.granted ? status_t::B : status_t::A);
        }
        EXPECT_EQ(stack.size(), 1u); // a refused guard leaves the stack as it was
        EXPECT_EQ(stack.top(), status_t::A);
    }
}

TEST(Holder, BracedListAnswersAsItsSet) {
    // The braced list is looked through as it stands; the answers must be those of its set.
    const auto grant = [](const auto& allowed, bool same) {
        Guard::Stack stack;
        Guard outer(&stack);
        outer.access({}, status_t::A);
        Guard inner(&stack);
        return inner.access(allowed, status_t::B, same);
    };
    for (const bool same : {true, false}) {
        EXPECT_EQ(grant(std::initializer_list<status_t>{}, same), grant(std::set<status_t>{}, same));
        EXPECT_EQ(grant(std::initializer_list<status_t>{status_t::A}, same),
                  grant(std::set<status_t>{status_t::A}, same));
        EXPECT_EQ(grant(std::initializer_list<status_t>{status_t::C, status_t::A}, same),
                  grant(std::set<status_t>{status_t::C, status_t::A}, same));
        EXPECT_EQ(grant(std::initializer_list<status_t>{status_t::C}, same),
                  grant(std::set<status_t>{status_t::C}, same));
    }
}

TEST(Holder, NestedGuardsPopInReverseAndOnlyTheTopCounts) {
    Guard::Stack stack;
    {
        Guard a(&stack);
        ASSERT_TRUE(a.access({}, status_t::A));
        Guard b(&stack);
        ASSERT_TRUE(b.access({status_t::A}, status_t::B));
        Guard c(&stack);
        EXPECT_FALSE(c.access({status_t::A}, status_t::C)); // A lies beneath, B is on top
        EXPECT_TRUE(c.access({status_t::B}, status_t::C));
        EXPECT_FALSE(c.access({status_t::C}, status_t::C)); // one entry per guard
        EXPECT_EQ(stack.size(), 3u);
    }
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(stack.top(), status_t::NONE);
}

TEST(Holder, GuardsRemoveTheirOwnEntryWhenTheyEndOutOfOrder) {
    Guard::Stack stack;
    auto first = std::make_unique<Guard>(&stack);
    auto second = std::make_unique<Guard>(&stack);
    ASSERT_TRUE(first->access({}, status_t::A));
    ASSERT_TRUE(second->access({status_t::A}, status_t::B));
    first.reset(); // ends before the guard that pushed after it
    EXPECT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack.top(), status_t::B);
    second.reset();
    EXPECT_TRUE(stack.empty());
}

TEST(Holder, ExclusiveStatusAdmitsOneThreadAtATime) {
    Guard::Stack stack;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                Guard guard(&stack);
                if (!guard.access({}, status_t::A)) continue; // only an idle owner admits it
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                admitted.fetch_add(1);
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_TRUE(stack.empty());
}

} // namespace
