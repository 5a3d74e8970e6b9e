// The toolkit's text paths: UTF-8 <-> wide conversion, class checks, transforms and folded
// comparison, over a batch of log-like lines (mostly ASCII, some Cyrillic and emoji).

#include "sys/framework.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using check_t = qel::Framework::check_t;
using transform_t = qel::Framework::transform_t;

// The instance is built on the first call and shared by the benchmarks below. It is const, so they
// can use only its const and static methods.
const qel::Framework& framework() {
    static const qel::Framework instance;
    return instance;
}

std::vector<std::string> lines() {
    const std::string pieces[] = {"GET /index.html HTTP/1.1 200 ", "Привет, мир ", "status=ok ", "\xF0\x9F\x98\x80 ",
                                  "user-agent: curl/8.5 ",         "12345 "};
    std::vector<std::string> all;
    for (size_t n = 0; n < 256; ++n) {
        std::string line;
        for (size_t k = 0; k < 4 + n % 8; ++k) line += pieces[(n + k * 3) % std::size(pieces)];
        all.push_back(line);
    }
    return all;
}

// Keeps the order of lines(), so wide()[i] is the same text as lines()[i]; checks() relies on that
// pairing.
std::vector<std::wstring> wide() {
    std::vector<std::wstring> all;
    for (const auto& line : lines()) all.push_back(framework().convert(line));
    return all;
}

// The element type of the batch picks the direction of convert(). The batch is built by the caller
// before the loop, so making it is not timed.
template <typename Text> void converts(benchmark::State& state, const std::vector<Text>& batch) {
    for (auto _ : state)
        for (const auto& line : batch) benchmark::DoNotOptimize(framework().convert(line));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

void toWide(benchmark::State& state) { converts(state, lines()); }
BENCHMARK(toWide);

void toNarrow(benchmark::State& state) { converts(state, wide()); }
BENCHMARK(toNarrow);

// Each class the rules decide without the URL finder, on narrow and on wide text.
void checks(benchmark::State& state) {
    const auto narrow = lines();
    const auto broad = wide();
    const check_t kinds[] = {check_t::UTF8, check_t::PRINTABLE, check_t::LOWER, check_t::LATIN, check_t::NUMBER};
    for (auto _ : state)
        for (size_t i = 0; i < narrow.size(); ++i)
            for (const check_t kind : kinds) {
                benchmark::DoNotOptimize(framework().is(narrow[i], kind));
                benchmark::DoNotOptimize(framework().is(broad[i], kind));
            }
    // One item is one is() call: 256 lines * 5 classes * 2 widths = 2560 per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * narrow.size() * std::size(kinds) * 2));
}
BENCHMARK(checks);

void letters(benchmark::State& state) {
    const auto batch = lines();
    for (auto _ : state)
        for (const auto& line : batch)
            for (const char c : line) {
                // The loop goes by byte, so a Cyrillic letter arrives as two separate chars and an
                // emoji as four.
                benchmark::DoNotOptimize(framework().is(c, check_t::UPPER));
                benchmark::DoNotOptimize(qel::Framework::transform(c, transform_t::LOWER));
            }
    // An item here is a whole line, not a character, so the rate is not comparable with that of
    // checks().
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(letters);

void transforms(benchmark::State& state) {
    const auto batch = lines();
    for (auto _ : state)
        for (const auto& line : batch) {
            // Both calls take the same const line, so TRIM works on the original text and not on
            // the result of SMART.
            benchmark::DoNotOptimize(qel::Framework::transform(line, transform_t::SMART));
            benchmark::DoNotOptimize(qel::Framework::transform(line, transform_t::TRIM));
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size() * 2));
}
BENCHMARK(transforms);

void compares(benchmark::State& state) {
    const auto batch = lines();
    for (auto _ : state)
        for (size_t i = 0; i + 1 < batch.size(); ++i) {
            // The equal case, a line against itself through C strings; the next call takes
            // neighbours as strings, which already differ in their first character.
            benchmark::DoNotOptimize(framework().compare(batch[i].c_str(), batch[i].c_str()));
            benchmark::DoNotOptimize(framework().compare(batch[i], batch[i + 1]));
        }
    // 256 lines give 255 neighbouring pairs, with two comparisons each: 510 per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (batch.size() - 1) * 2));
}
BENCHMARK(compares);

} // namespace

BENCHMARK_MAIN();
