// The URL codec: reading texts into records, writing records back, and both in turn. The
// reference splits the same texts with the well-known generic-syntax expression of RFC 3986
// (raw PCRE2, JIT) into scheme, authority, path, query and fragment, then the path at its
// slashes and the query into name-value pairs, without decoding or checks; and writes such
// a split back by concatenation.

#include "net/uri.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One text of each shape the reader tells apart.
const std::vector<std::string> texts = {
    "https://api.example.com/api/v3/simple/price?ids=bitcoin,ethereum&vs_currencies=usd,eur",
    "http://user:secret@Host.Example.TEST:8080/a/b/../c/?q=a%20b&flag#top",
    "http://[2001:db8::1]:8443/x/y",
    "localhost:8080/api/v1",
    "127.0.0.1:9000",
    "host.example.test/index.html",
    "name@mail.example.test",
    "unix:/tmp/app.sock",
};

// The framework and the logger live as long as the codec; the logger stays quiet.
struct Codec {
    qel::Framework fmk;
    qel::Log log{&fmk};
    qel::URI uri{&fmk, &log};
    Codec() { log.level(qel::Log::level_t::NONE); }
};

void Parse(benchmark::State& state) {
    const Codec codec;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.parse(texts[i]));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Parse)->Name("parse/qel");

struct Split {
    std::string scheme, authority, fragment;
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> query;
};

class Splitter {
public:
    Splitter() {
        const char* generic = "^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?";
        int status = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(generic), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &status, &offset,
                             nullptr);
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        data = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~Splitter() {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    Split split(const std::string& text) const {
        Split result;
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) < 0)
            return result;
        const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data);
        const auto group = [&](int i) {
            return at[2 * i] == PCRE2_UNSET ? std::string_view()
                                            : std::string_view(text).substr(at[2 * i], at[2 * i + 1] - at[2 * i]);
        };
        result.scheme = group(2);
        result.authority = group(4);
        result.fragment = group(9);
        for (std::string_view path = group(5); !path.empty();) {
            const std::size_t slash = path.find('/');
            if (slash != 0) result.path.emplace_back(path.substr(0, slash));
            path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        }
        for (std::string_view query = group(7); !query.empty();) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t equals = pair.find('=');
            result.query.emplace_back(pair.substr(0, equals),
                                      equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
            query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        }
        return result;
    }
    static std::string join(const Split& split) {
        std::string text;
        if (!split.scheme.empty()) text.append(split.scheme).append("://");
        text += split.authority;
        for (const auto& segment : split.path) text.append("/").append(segment);
        for (std::size_t i = 0; i < split.query.size(); ++i)
            text.append(i == 0 ? "?" : "&").append(split.query[i].first).append("=").append(split.query[i].second);
        if (!split.fragment.empty()) text.append("#").append(split.fragment);
        return text;
    }

private:
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
};

void SplitText(benchmark::State& state) {
    const Splitter splitter;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(splitter.split(texts[i]));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(SplitText)->Name("parse/generic_split");

void Write(benchmark::State& state) {
    const Codec codec;
    std::vector<qel::URI::URL> records;
    for (const auto& text : texts) records.push_back(codec.uri.parse(text));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.url(records[i]));
        i = (i + 1) % records.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(Write)->Name("write/qel");

void JoinSplit(benchmark::State& state) {
    const Splitter splitter;
    std::vector<Split> records;
    for (const auto& text : texts) records.push_back(splitter.split(text));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Splitter::join(records[i]));
        i = (i + 1) % records.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(JoinSplit)->Name("write/generic_join");

void ParseWrite(benchmark::State& state) {
    const Codec codec;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.uri.url(codec.uri.parse(texts[i])));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseWrite)->Name("parse_write/qel");

void SplitJoin(benchmark::State& state) {
    const Splitter splitter;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Splitter::join(splitter.split(texts[i])));
        i = (i + 1) % texts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(SplitJoin)->Name("parse_write/generic_split_join");

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
