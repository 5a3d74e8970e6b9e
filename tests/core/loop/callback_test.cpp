/*
 * Checks the registry that stores functions under 64-bit ids and runs them by typed event. A name
 * becomes an id, on or set puts an entry under it, and call, get or hold finds that entry again if
 * id and signature both fit. The tests share a fixture whose logger collects failures and whose
 * observer, once attached by watch, lists the events it is told of. Attaching it after the set-up
 * keeps earlier stores out of that list.
 */
#include "core/loop/callback.hpp"

#include "support/log.hpp"
#include "sys/cityhash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using qel::Callback;
using event_t = Callback::event_t;
using namespace std::placeholders;

// A registry over a logger that keeps its critical lines, and an observer that keeps what
// it was told.
class CallbackTest : public testing::Test {
protected:
    CallbackTest() : registry(&log) {}

    std::vector<std::string> errors() const { return log.texts(qel::Log::flag_t::CRITICAL); }

    // Expects an entry with each event, so an ERASE too has to hand over the function it took out.
    // Events are appended as they come, which lets the tests compare told by position.
    void watch(Callback& target) {
        target.observe([this](event_t event, uint64_t id, const std::shared_ptr<Callback::Function>& entry) {
            told.emplace_back(event, id);
            EXPECT_NE(entry, nullptr);
        });
    }

    // Declared before registry, which is built with its address: members are made in this order
    // and destroyed in reverse, so the logger outlives the registry.
    ezo::test::RecordingLog log;
    Callback registry;
    std::vector<std::pair<event_t, uint64_t>> told;
};

TEST_F(CallbackTest, NamesBecomePackedOrHashedIds) {
    // Up to eight bytes are packed with the first one lowest: the e of "error" (0x65) ends up as
    // the last two digits of 0x726F727265. "chunking" fills the eight bytes exactly; "readProxy"
    // has nine and is hashed. The empty name gives 0.
    const struct {
        std::string name;
        uint64_t id;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"error", 0x726F727265},
        {"chunking", 0x676E696B6E756863},
        {"readProxy", qel::CityHash64("readProxy", 9)},
        {std::string("a\0b", 3), 0x620061}, // bytes, not a C string
    };
    // The size goes along with the pointer, since stopping at the first zero byte would cut "a\0b"
    // down to "a" and give 0x61.
    for (const auto& c : cases) EXPECT_EQ(registry.fid(Callback::Name(c.name.data(), c.name.size())), c.id) << c.name;
}

// Typed events reach the same entries as their names: one id, one signature.
TEST_F(CallbackTest, TypedEventsStoreCallShareAndErase) {
    static constexpr Callback::Event<int(int, int)> ADD{"add"};
    static constexpr Callback::Event<void()> LONG{"a-name-longer-than-eight"};
    static_assert(Callback::Name("error").packed == 0x726F727265, "a short name is packed when it is made");
    static_assert(LONG.packed == 0, "a long one is hashed where it is used");
    EXPECT_EQ(registry.fid(LONG), qel::CityHash64(LONG.name, LONG.size));
    int ran = 0;
    EXPECT_EQ(registry.on(ADD, [](int a, int b) { return a + b; }), Callback::Name("add").packed);
    registry.on(LONG, [&ran] { ++ran; });
    EXPECT_EQ(registry.call(ADD, 2, 3), 5);
    EXPECT_EQ(registry.get(ADD)(4, 5), 9);
    registry.call(LONG);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(registry.is(ADD));

    Callback other(&log);
    // Puts registry's entry for LONG into other. The lambda still refers to the same ran, so a
    // call through other takes it from 1 to 2.
    other.set(LONG, registry);
    other.call(LONG);
    EXPECT_EQ(ran, 2);
    registry.erase(ADD);
    EXPECT_FALSE(registry.is(ADD));
    EXPECT_EQ(registry.call(ADD, 2, 3), 0);
}

TEST_F(CallbackTest, StoresReplaceAndTellTheObserver) {
    static constexpr Callback::Event<int()> STATUS{"status"};
    static constexpr Callback::Event<int()> EMPTY{""};
    static constexpr Callback::Event<int()> NONE{nullptr};
    watch(registry);
    EXPECT_FALSE(registry.is(STATUS)); // empty registry
    // An empty name and a null one both come to id 0. Nothing is stored under it, and the observer
    // hears nothing either.
    EXPECT_EQ(registry.on(EMPTY, [] { return 1; }), 0u);
    EXPECT_EQ(registry.on(NONE, [] { return 1; }), 0u);
    EXPECT_TRUE(told.empty());

    const uint64_t id = registry.on(STATUS, [] { return 1; });
    registry.on(STATUS, [] { return 2; });
    EXPECT_EQ(registry.call(STATUS), 2); // the second store wins
    // A replacement is told as a second SET under the same id, with no ERASE for the entry it
    // pushes out; the call comes third.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], std::make_pair(event_t::SET, id));
    EXPECT_EQ(told[1], std::make_pair(event_t::SET, id));
    EXPECT_EQ(told[2], std::make_pair(event_t::CALL, id));
    EXPECT_FALSE(registry.is(NONE));
    EXPECT_FALSE(registry.is(EMPTY));
    EXPECT_TRUE(registry.is(STATUS));
}

TEST_F(CallbackTest, SharedEntrySurvivesItsReplacementInTheOtherRegistry) {
    static constexpr Callback::Event<std::string()> NAME{"name"};
    static constexpr Callback::Event<std::string()> KEPT{"kept"};
    Callback other(&log);
    other.on(NAME, [] { return std::string("old"); });
    registry.on(KEPT, [] { return std::string("mine"); });
    watch(registry);

    // Shares the entry as it is now, not a link to the name in other: a later store there leaves
    // "old" here, while other answers "new".
    registry.set(NAME, other);
    registry.set(KEPT, other); // the other registry lacks it: ours stays, nothing told
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, event_t::SET);

    other.on(NAME, [] { return std::string("new"); });
    EXPECT_EQ(registry.call(NAME), "old");
    EXPECT_EQ(other.call(NAME), "new");
    EXPECT_EQ(registry.call(KEPT), "mine");

    registry.clear();
    EXPECT_FALSE(registry.is(NAME));
    other.set(NAME, registry); // the cleared registry lends nothing
    EXPECT_EQ(other.call(NAME), "new");
}

TEST_F(CallbackTest, EraseRemovesOneEntryAndTellsTheObserver) {
    static constexpr Callback::Event<int()> SHARED{"shared"};
    static constexpr Callback::Event<int()> MINE{"mine"};
    static constexpr Callback::Name EMPTY{""};
    Callback other(&log);
    other.on(SHARED, [] { return 7; });
    registry.set(SHARED, other);
    registry.on(MINE, [] { return 1; });
    watch(registry);

    registry.erase(SHARED);
    registry.erase(SHARED); // gone already: nothing told
    registry.erase(EMPTY);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(event_t::ERASE, registry.fid(SHARED)));
    EXPECT_FALSE(registry.is(SHARED));
    EXPECT_EQ(other.call(SHARED), 7); // lives on where it was shared from
    EXPECT_EQ(registry.call(MINE), 1);
}

// The events share one name and differ in signature. A missing entry gives the empty value of the
// result type: false, 0 or an empty string. get gives a function that tests false. None of this
// counts as a failure, so no critical line is logged.
TEST_F(CallbackTest, MissingNameRunsNothingAndTellsNothing) {
    static constexpr Callback::Event<bool(int)> ABSENT_BOOL{"absent"};
    static constexpr Callback::Event<int()> ABSENT_INT{"absent"};
    static constexpr Callback::Event<std::string()> ABSENT_TEXT{"absent"};
    static constexpr Callback::Event<void()> ABSENT{"absent"};
    watch(registry);
    EXPECT_FALSE(registry.call(ABSENT_BOOL, 1));
    EXPECT_EQ(registry.call(ABSENT_INT), 0);
    EXPECT_EQ(registry.call(ABSENT_TEXT), "");
    EXPECT_FALSE(registry.get(ABSENT));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CallbackTest, BoundValuesRunWhateverTheCallPasses) {
    static constexpr Callback::Event<void(int)> BOUND{"bound"};
    static constexpr Callback::Event<void()> BOUND_BARE{"bound"};
    std::vector<int> seen;
    auto g = [&seen](int value) { seen.push_back(value); };
    // The trailing 7 is fixed to g's parameter when the entry is stored. With nothing left to fill
    // in, the entry is found both as void(int) and as void(), and the run-all, which has no
    // arguments to give, runs it too. The 99 passed below is dropped.
    registry.on(BOUND, g, 7);
    watch(registry);

    registry.call(BOUND, 99);
    registry.call(BOUND_BARE);
    registry.call();
    registry.get(BOUND_BARE)();
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7, 7}));
    EXPECT_EQ(told.size(), 3u); // get tells nothing
}

TEST_F(CallbackTest, ValueAndConstReferenceParametersMeet) {
    static constexpr Callback::Event<void(const std::string&, uint64_t)> TEXT{"text"};
    static constexpr Callback::Event<void(std::string, uint64_t)> TEXT_BY_VALUE{"text"};
    static constexpr Callback::Event<void(std::string, const uint64_t&)> TEXT_MIXED{"text"};
    struct Sink {
        std::string last;
        void take(const std::string& text, uint64_t size) { last = text + ":" + std::to_string(size); }
    } sink;
    registry.on(TEXT, &Sink::take, &sink, _1, _2);
    // The event's parameter types decide the lookup, not the arguments' own: the char pointer and
    // the int 3 are converted to them. By value or by const reference counts as the same
    // signature.
    registry.call(TEXT_BY_VALUE, "abc", 3); // the C string becomes the text
    EXPECT_EQ(sink.last, "abc:3");
    registry.get(TEXT_MIXED)("de", 2);
    EXPECT_EQ(sink.last, "de:2");
}

// An int would convert to long or double in a plain call, but the registry compares signatures
// instead. A mismatch behaves like a missing name: nothing runs, nothing is told, and get gives an
// empty function. const int& still finds the int entry.
TEST_F(CallbackTest, AnotherSignatureFindsNothing) {
    static constexpr Callback::Event<void(int)> TYPED{"typed"};
    static constexpr Callback::Event<void(long)> TYPED_LONG{"typed"};
    static constexpr Callback::Event<void()> TYPED_BARE{"typed"};
    static constexpr Callback::Event<int(int)> TYPED_RESULT{"typed"};
    static constexpr Callback::Event<void(double)> TYPED_DOUBLE{"typed"};
    static constexpr Callback::Event<void(const int&)> TYPED_REFERENCE{"typed"};
    int runs = 0;
    registry.on(TYPED, [&runs](int) { ++runs; });
    watch(registry);
    registry.call(TYPED_LONG, 1L);
    registry.call(TYPED_BARE); // not stored with fixed values
    registry.call(TYPED_RESULT, 1);
    registry.call(); // the run-all passes it over too
    EXPECT_FALSE(registry.get(TYPED_DOUBLE));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(told.empty());
    registry.call(TYPED_REFERENCE, 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(CallbackTest, HeldEntryRunsWhatWasStoredAfterTheRegistryChanges) {
    static constexpr Callback::Event<int(int)> HELD{"held"};
    static constexpr Callback::Event<int(const int&)> HELD_REFERENCE{"held"};
    static constexpr Callback::Event<long(int)> HELD_LONG{"held"};
    static constexpr Callback::Event<void(int)> BOUND{"bound"};
    static constexpr Callback::Event<void()> BOUND_BARE{"bound"};
    EXPECT_FALSE(registry.hold(HELD));
    registry.on(HELD, [](int value) { return value + 1; });
    int seen = 0;
    registry.on(
        BOUND, [&seen](int value) { seen = value; }, 7);
    watch(registry);

    // A held entry keeps the function found at this moment. After the replacement below held(1)
    // still gives 1 + 1 = 2, where the new function would give 10, and bare still sets seen to 7
    // though BOUND is erased.
    Callback::Held<int(int)> held = registry.hold(HELD);
    Callback::Held<int(const int&)> reference = registry.hold(HELD_REFERENCE);
    EXPECT_FALSE(registry.hold(HELD_LONG));
    Callback::Held<void()> bare = registry.hold(BOUND_BARE);
    ASSERT_TRUE(held && reference && bare);
    registry.on(HELD, [](int value) { return value * 10; });
    registry.erase(BOUND);
    told.clear();
    EXPECT_EQ(held(1), 2);
    EXPECT_EQ(reference(2), 3);
    bare();
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(told.empty()); // like get, a held entry runs without telling
    EXPECT_EQ(registry.hold(HELD)(1), 10);
    held.reset();
    EXPECT_FALSE(held);
}

TEST_F(CallbackTest, FailuresAreLoggedAndGiveTheNeutralResult) {
    static constexpr Callback::Event<int()> THROWS{"throws"};
    static constexpr Callback::Event<int()> EMPTY{"empty"};
    // Ids 1, 2 and 3: names of one byte each.
    static constexpr Callback::Event<void()> ONE{"\x01"};
    static constexpr Callback::Event<void()> TWO{"\x02"};
    static constexpr Callback::Event<void()> THREE{"\x03"};
    // The exception does not leave call: its text becomes a critical line and the caller gets 0.
    registry.on(THROWS, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(registry.call(THROWS), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"boom"});

    // Unlike a missing name, an empty std::function is an entry, and calling it adds a critical
    // line. The number of lines is checked, not the text.
    registry.on(EMPTY, std::function<int()>());
    EXPECT_EQ(registry.call(EMPTY), 0);
    EXPECT_EQ(errors().size(), 2u);

    // The run-all stops at the first failure.
    Callback chain(&log);
    std::vector<int> order;
    // The run-all goes by ascending id: 1 is noted, 2 throws, and 3 is not reached.
    chain.on(ONE, [&order] { order.push_back(1); });
    chain.on(TWO, [] { throw std::runtime_error("second"); });
    chain.on(THREE, [&order] { order.push_back(3); });
    chain.call();
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(errors().back(), "second");
}

TEST_F(CallbackTest, EntryMayReplaceOrClearItsRegistryWhileItRuns) {
    static constexpr Callback::Event<void()> SELF{"self"};
    static constexpr Callback::Event<void()> FIVE{"\x05"};
    static constexpr Callback::Event<void()> ECHO{"echo"};
    static constexpr Callback::Event<void()> FIRST{"first"};
    std::string word = "value";
    // clear drops the registry's hold on the entry that is running. The call has to keep it alive,
    // or word, a copy inside the lambda, would be gone when it is read.
    registry.on(SELF, [this, word] {
        registry.clear();
        EXPECT_EQ(word, "value"); // its captures live until it returns
    });
    registry.call(SELF);
    EXPECT_FALSE(registry.is(SELF));

    int rounds = 0;
    // The entry replaces itself while it runs. The first run-all adds 1 and must not run the new
    // function in the same pass; the second adds 10, which makes 11. Otherwise the sum would be
    // 21.
    registry.on(FIVE, [this, &rounds] {
        ++rounds;
        registry.on(FIVE, [&rounds] { rounds += 10; });
    });
    registry.call();
    registry.call();
    EXPECT_EQ(rounds, 11);

    // The observer may store into the same registry.
    registry.observe([this](event_t event, uint64_t, const std::shared_ptr<Callback::Function>&) {
        // Storing ECHO raises SET again and comes back here. The check ends the recursion, because
        // an entry is already in the registry when its SET is told.
        if (event == event_t::SET && !registry.is(ECHO)) registry.on(ECHO, [] {});
    });
    registry.on(FIRST, [] {});
    EXPECT_TRUE(registry.is(ECHO));
}

TEST_F(CallbackTest, ManyEntriesStayReachableAsOthersAreErased) {
    // Packed and hashed names, enough to grow the table several times; erasing every third one
    // must leave each other entry where a lookup finds it, and the run-all in ascending id order.
    std::vector<std::string> names;
    // Even numbers give names such as "e298", short enough to pack; odd ones start with fifteen
    // characters and are hashed.
    for (int i = 0; i < 300; ++i)
        names.push_back(i % 2 == 0 ? "e" + std::to_string(i) : "a.longer.event." + std::to_string(i));
    std::vector<uint64_t> ran;
    for (const std::string& name : names) {
        const Callback::Event<void()> event(name.c_str());
        const uint64_t id = registry.fid(event);
        ASSERT_EQ(registry.on(event, [&ran, id] { ran.push_back(id); }), id);
    }
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < names.size(); ++i) {
        const Callback::Name name(names[i].c_str());
        if (i % 3 == 0)
            registry.erase(name);
        else
            kept.push_back(registry.fid(name));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const Callback::Event<void()> event(names[i].c_str());
        EXPECT_EQ(registry.is(event), i % 3 != 0) << names[i];
        // Emptied each round, so an erased name leaves ran empty and a kept one leaves its own id.
        // A lookup landing on another entry would show as a wrong id.
        ran.clear();
        registry.call(event);
        EXPECT_EQ(ran, i % 3 != 0 ? std::vector<uint64_t>{registry.fid(event)} : std::vector<uint64_t>{}) << names[i];
    }
    ran.clear();
    registry.call();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(ran, kept);
}

} // namespace
