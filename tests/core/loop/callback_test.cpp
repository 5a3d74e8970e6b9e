#include "core/loop/callback.hpp"

#include "support/log.hpp"
#include "sys/cityhash.hpp"

#include <gtest/gtest.h>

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

    void watch(Callback& target) {
        target.observe([this](event_t event, uint64_t id, const std::shared_ptr<Callback::Function>& entry) {
            told.emplace_back(event, id);
            EXPECT_NE(entry, nullptr);
        });
    }

    ezo::test::RecordingLog log;
    Callback registry;
    std::vector<std::pair<event_t, uint64_t>> told;
};

TEST_F(CallbackTest, NamesBecomePackedOrHashedIds) {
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
    for (const auto& c : cases) EXPECT_EQ(registry.fid(c.name), c.id) << c.name;
}

// Typed events reach the same entries as their names: one id, one signature.
TEST_F(CallbackTest, TypedEventsStoreCallShareAndErase) {
    static constexpr Callback::Event<int(int, int)> ADD{"add"};
    static constexpr Callback::Event<void()> LONG{"a-name-longer-than-eight"};
    static_assert(Callback::Name("error").packed == 0x726F727265, "a short name is packed when it is made");
    static_assert(LONG.packed == 0, "a long one is hashed where it is used");
    EXPECT_EQ(registry.fid(LONG), registry.fid(std::string(LONG.name)));
    int ran = 0;
    EXPECT_EQ(registry.on(ADD, [](int a, int b) { return a + b; }), registry.fid(std::string("add")));
    registry.on(LONG, [&ran] { ++ran; });
    EXPECT_EQ(registry.call(ADD, 2, 3), 5);
    EXPECT_EQ(registry.get(ADD)(4, 5), 9);
    registry.call(LONG);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(registry.is(ADD));

    Callback other(&log);
    other.set(LONG, registry);
    other.call(LONG);
    EXPECT_EQ(ran, 2);
    registry.erase(ADD);
    EXPECT_FALSE(registry.is(ADD));
    EXPECT_EQ(registry.call(ADD, 2, 3), 0);
}

TEST_F(CallbackTest, StoresReplaceAndTellTheObserver) {
    watch(registry);
    EXPECT_FALSE(registry.is("status")); // empty registry
    EXPECT_EQ(registry.on<int()>("", [] { return 1; }), 0u);
    EXPECT_EQ(registry.on<int()>(nullptr, [] { return 1; }), 0u);
    EXPECT_TRUE(told.empty());

    const uint64_t id = registry.on<int()>("status", [] { return 1; });
    registry.on<int()>("status", [] { return 2; });
    EXPECT_EQ(registry.call<int()>("status"), 2); // the second store wins
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], std::make_pair(event_t::SET, id));
    EXPECT_EQ(told[1], std::make_pair(event_t::SET, id));
    EXPECT_EQ(told[2], std::make_pair(event_t::CALL, id));
    EXPECT_FALSE(registry.is(nullptr));
    EXPECT_FALSE(registry.is(""));
    EXPECT_TRUE(registry.is("status"));
}

TEST_F(CallbackTest, SharedEntrySurvivesItsReplacementInTheOtherRegistry) {
    Callback other(&log);
    other.on<std::string()>("name", [] { return std::string("old"); });
    registry.on<std::string()>("kept", [] { return std::string("mine"); });
    watch(registry);

    registry.set("name", other);
    registry.set("kept", other); // the other registry lacks it: ours stays, nothing told
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, event_t::SET);

    other.on<std::string()>("name", [] { return std::string("new"); });
    EXPECT_EQ(registry.call<std::string()>("name"), "old");
    EXPECT_EQ(other.call<std::string()>("name"), "new");
    EXPECT_EQ(registry.call<std::string()>("kept"), "mine");

    registry.clear();
    EXPECT_FALSE(registry.is("name"));
    other._set(other.fid("name"), registry); // the cleared registry lends nothing
    EXPECT_EQ(other.call<std::string()>("name"), "new");
}

TEST_F(CallbackTest, EraseRemovesOneEntryAndTellsTheObserver) {
    Callback other(&log);
    other.on<int()>("shared", [] { return 7; });
    registry.set("shared", other);
    registry.on<int()>("mine", [] { return 1; });
    watch(registry);

    registry.erase("shared");
    registry.erase("shared"); // gone already: nothing told
    registry.erase("");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(event_t::ERASE, registry.fid("shared")));
    EXPECT_FALSE(registry.is("shared"));
    EXPECT_EQ(other.call<int()>("shared"), 7); // lives on where it was shared from
    EXPECT_EQ(registry.call<int()>("mine"), 1);
}

TEST_F(CallbackTest, MissingNameRunsNothingAndTellsNothing) {
    watch(registry);
    EXPECT_FALSE(registry.call<bool(int)>("absent", 1));
    EXPECT_EQ(registry.call<int()>("absent"), 0);
    EXPECT_EQ(registry.call<std::string()>("absent"), "");
    EXPECT_FALSE(registry.get<void()>("absent"));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CallbackTest, BoundValuesRunWhateverTheCallPasses) {
    std::vector<int> seen;
    auto g = [&seen](int value) { seen.push_back(value); };
    registry.on<void(int)>("bound", g, 7);
    watch(registry);

    registry.call<void(int)>("bound", 99);
    registry.call<void()>("bound");
    registry.call();
    registry.get<void()>("bound")();
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7, 7}));
    EXPECT_EQ(told.size(), 3u); // get tells nothing
}

TEST_F(CallbackTest, ValueAndConstReferenceParametersMeet) {
    struct Sink {
        std::string last;
        void take(const std::string& text, uint64_t size) { last = text + ":" + std::to_string(size); }
    } sink;
    registry.on<void(const std::string&, uint64_t)>("text", &Sink::take, &sink, _1, _2);
    registry.call<void(std::string, uint64_t)>("text", "abc", 3); // the C string becomes the text
    EXPECT_EQ(sink.last, "abc:3");
    registry.get<void(std::string, const uint64_t&)>("text")("de", 2);
    EXPECT_EQ(sink.last, "de:2");
}

TEST_F(CallbackTest, AnotherSignatureFindsNothing) {
    int runs = 0;
    registry.on<void(int)>("typed", [&runs](int) { ++runs; });
    watch(registry);
    registry.call<void(long)>("typed", 1L);
    registry.call<void()>("typed"); // not stored with fixed values
    registry.call<int(int)>("typed", 1);
    registry.call(); // the run-all passes it over too
    EXPECT_FALSE(registry.get<void(double)>("typed"));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(told.empty());
    registry.call<void(const int&)>("typed", 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(CallbackTest, FailuresAreLoggedAndGiveTheNeutralResult) {
    registry.on<int()>("throws", []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(registry.call<int()>("throws"), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"boom"});

    registry.on<int()>("empty", std::function<int()>());
    EXPECT_EQ(registry.call<int()>("empty"), 0);
    EXPECT_EQ(errors().size(), 2u);

    // The run-all stops at the first failure.
    Callback chain(&log);
    std::vector<int> order;
    chain._on<void()>(1, [&order] { order.push_back(1); });
    chain._on<void()>(2, [] { throw std::runtime_error("second"); });
    chain._on<void()>(3, [&order] { order.push_back(3); });
    chain.call();
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(errors().back(), "second");
}

TEST_F(CallbackTest, EntryMayReplaceOrClearItsRegistryWhileItRuns) {
    std::string word = "value";
    registry.on<void()>("self", [this, word] {
        registry.clear();
        EXPECT_EQ(word, "value"); // its captures live until it returns
    });
    registry.call<void()>("self");
    EXPECT_FALSE(registry.is("self"));

    int rounds = 0;
    registry._on<void()>(5, [this, &rounds] {
        ++rounds;
        registry._on<void()>(5, [&rounds] { rounds += 10; });
    });
    registry.call();
    registry.call();
    EXPECT_EQ(rounds, 11);

    // The observer may store into the same registry.
    registry.observe([this](event_t event, uint64_t, const std::shared_ptr<Callback::Function>&) {
        if (event == event_t::SET && !registry.is("echo")) registry.on<void()>("echo", [] {});
    });
    registry.on<void()>("first", [] {});
    EXPECT_TRUE(registry.is("echo"));
}

} // namespace
