// Regular-expression matching through a cached expression against raw PCRE2 (the same
// pattern JIT-compiled with default settings, the groups copied out), and the URL search
// of the toolkit over a large text.

#include "ratio.hpp"

#include "sys/framework.hpp"
#include "sys/regexp.hpp"

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <vector>

namespace {

// Filler text with the sought "key=value" pair at its very end, so each match
// walks the whole subject.
std::string subject(size_t size) {
    std::string text;
    text.reserve(size);
    const std::string words = "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
    while (text.size() + words.size() < size - 16) text += words;
    text += "token=abc123";
    return text;
}

constexpr const char* pairPattern = "(\\w+)=(\\w+)";

// The reference: what a caller of the library itself writes for exec.
class Raw {
public:
    Raw() {
        int status = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pairPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &status,
                             &offset, nullptr);
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        data = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~Raw() {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    std::vector<std::string> exec(const std::string& text) {
        std::vector<std::string> groups;
        const int found =
            pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NOTEMPTY, data, nullptr);
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
        for (int i = 0; i < found; ++i) groups.emplace_back(text, offsets[2 * i], offsets[2 * i + 1] - offsets[2 * i]);
        return groups;
    }

private:
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
};

void ExecCached(benchmark::State& state) {
    qel::RegExp regexp;
    const auto expression = regexp.build(pairPattern, {qel::RegExp::option_t::UTF});
    const std::string text = subject(static_cast<size_t>(state.range(0)));
    if (regexp.exec(text, expression) != Raw().exec(text)) state.SkipWithError("the results differ from the library's");
    for (auto _ : state) {
        // Built again each round: the cache must hand back the held expression.
        const auto cached = regexp.build(pairPattern, {qel::RegExp::option_t::UTF});
        auto found = regexp.exec(text, cached);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(ExecCached)->Name("exec/qel")->Arg(1 << 10)->Arg(1 << 20);

void ExecRaw(benchmark::State& state) {
    Raw raw;
    const std::string text = subject(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto found = raw.exec(text);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(ExecRaw)->Name("exec/pcre2_jit")->Arg(1 << 10)->Arg(1 << 20);

// About one item in every 90 bytes: URLs of several shapes, e-mail addresses,
// addresses and bare host names that are passed over.
std::string linkText(size_t size) {
    const std::string pieces[] = {
        "visit https://example.com/path/to/page?x=1&y=2#top for details, ",
        "write to someone@mail.example.org or call later; ",
        "the gateway 192.168.10.254:8080/admin answers, ",
        "a bare host like plain.example.net is no link, ",
        "mirror at http://user:pw@files.example.io:2121/pub/ today. ",
        "device 00:1a:2b:3c:4d:5e joined from 10.0.0.0/8 and [::1] too. ",
    };
    std::string text;
    text.reserve(size + 128);
    for (size_t i = 0; text.size() < size; ++i) text += pieces[i % std::size(pieces)];
    text.resize(size);
    return text;
}

void Urls(benchmark::State& state) {
    qel::Framework framework;
    const std::string text = linkText(1 << 20);
    size_t items = 0;
    for (auto _ : state) {
        auto found = framework.urls(text);
        items = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["items"] = static_cast<double>(items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Urls)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
