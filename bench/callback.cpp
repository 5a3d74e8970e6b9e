// Raising a named event: our registry through a typed constant and through an event made from
// the name's text at each call (what a call by name costs), against a string-keyed hash map of
// std::function.
#include "core/loop/callback.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace {

// Names of the lengths components use: packed ("read") and hashed ("connectProxy").
constexpr const char* SHORT_NAME = "read";
constexpr const char* LONG_NAME = "connectProxy";
constexpr const char* MISSING_NAME = "absent";
// Filler names so the lookups are not into a map of one entry.
constexpr const char* OTHERS[] = {"status", "error",     "open", "connect", "disconnect",
                                  "write",  "readProxy", "ssl",  "crash",   "timeout"};

using handler_t = void(const char*, uint64_t, uint64_t, uint16_t);
constexpr qel::Callback::Event<handler_t> SHORT_EVENT{SHORT_NAME};
constexpr qel::Callback::Event<handler_t> LONG_EVENT{LONG_NAME};
constexpr qel::Callback::Event<handler_t> MISSING_EVENT{MISSING_NAME};

uint64_t sink = 0;
void handler(const char*, uint64_t size, uint64_t id, uint16_t scheme) { sink += size + id + scheme; }

struct Registries {
    Registries() : ours(nullptr) {
        for (const char* name : OTHERS) {
            ours.on(qel::Callback::Event<handler_t>(name), handler);
            theirs.emplace(name, handler);
        }
        for (const char* name : {SHORT_NAME, LONG_NAME}) {
            ours.on(qel::Callback::Event<handler_t>(name), handler);
            theirs.emplace(name, handler);
        }
    }
    qel::Callback ours;
    std::unordered_map<std::string, std::function<handler_t>> theirs;
};

Registries& registries() {
    static Registries made;
    return made;
}

void ours(benchmark::State& state, const qel::Callback::Event<handler_t>* event) {
    const qel::Callback& registry = registries().ours;
    for (auto _ : state) registry.call(*event, "x", 1, 2, 3);
    benchmark::DoNotOptimize(sink);
}

void text(benchmark::State& state, const char* name) {
    const qel::Callback& registry = registries().ours;
    for (auto _ : state) registry.call(qel::Callback::Event<handler_t>(name), "x", 1, 2, 3);
    benchmark::DoNotOptimize(sink);
}

void theirs(benchmark::State& state, const char* name) {
    const auto& map = registries().theirs;
    for (auto _ : state) {
        const auto found = map.find(name);
        if (found != map.end()) found->second("x", 1, 2, 3);
    }
    benchmark::DoNotOptimize(sink);
}

// "qel" is the typed call the components make; "string" the same registry called by the text.
BENCHMARK_CAPTURE(ours, "call_short", &SHORT_EVENT)->Name("call_short/qel");
BENCHMARK_CAPTURE(text, "call_short", SHORT_NAME)->Name("call_short/string");
BENCHMARK_CAPTURE(theirs, "call_short", SHORT_NAME)->Name("call_short/unordered_map");
BENCHMARK_CAPTURE(ours, "call_long", &LONG_EVENT)->Name("call_long/qel");
BENCHMARK_CAPTURE(text, "call_long", LONG_NAME)->Name("call_long/string");
BENCHMARK_CAPTURE(theirs, "call_long", LONG_NAME)->Name("call_long/unordered_map");
BENCHMARK_CAPTURE(ours, "call_missing", &MISSING_EVENT)->Name("call_missing/qel");
BENCHMARK_CAPTURE(text, "call_missing", MISSING_NAME)->Name("call_missing/string");
BENCHMARK_CAPTURE(theirs, "call_missing", MISSING_NAME)->Name("call_missing/unordered_map");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
