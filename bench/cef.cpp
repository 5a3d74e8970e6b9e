// CEF lines to JSON: a generated 100,000-line input read one line at a time through the
// converter, under each mode, reported as lines per second. The reference is a plain reader
// of the same lines: the seven header fields split at unescaped bars and the extension at
// its keys, every value kept as a string in a RapidJSON object (no dictionary, no typing,
// no checks).
#include "app/formats/parser.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Times two readers over one shared set of generated lines: the application's CEF parser, once per
// mode, and a small hand-written splitter that shows what bare splitting costs. The lines and the
// parser live in a single fixture built on first use, before the timed loop starts. Each benchmark
// iteration is a full pass over the input, so one iteration counts as 100,000 items, while bytes
// are added up line by line.
constexpr std::size_t lineCount = 100'000;

// Firewall-style events: addresses, ports, counters, a time stamp and free text.
std::vector<std::string> lines() {
    std::vector<std::string> result;
    result.reserve(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        const std::string n = std::to_string(i);
        const char* verdict = i % 2 ? "blocked" : "allowed";
        std::string line = "Dec 21 07:00:00 fw";
        line.append(std::to_string(i % 16)).append(" CEF:0|Security|Firewall|2.1|");
        line.append(std::to_string(100 + i % 50)).append("|Connection ").append(verdict).append("|");
        // The remainders keep values in range: severity runs from 0 to 10, and the last octet of
        // dst from 1 to 254.
        line.append(std::to_string(i % 11)).append("|src=10.").append(std::to_string(i % 256)).append(".");
        line.append(std::to_string(i / 256 % 256)).append(".1 dst=192.168.0.").append(std::to_string(i % 254 + 1));
        // Source ports run from 1024 to 61023, so they fit in 16 bits.
        line.append(" spt=").append(std::to_string(1024 + i % 60000)).append(" dpt=443 proto=TCP cnt=").append(n);
        line.append(" rt=").append(std::to_string(1700000000000 + i * 1000)).append(" act=").append(verdict);
        // Writes a backslash before the first equals sign, so the readers meet an escape inside a
        // value; the one after "id" is left bare.
        line.append(" request=https://example.com/a\\=b?id=").append(n);
        line.append(" msg=event number ").append(n).append(" from the generated input");
        result.push_back(std::move(line));
    }
    return result;
}

// Members are initialised in the order they are declared, and the log and the parser take the
// addresses of those above them, so the order must stay.
struct Bench {
    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Parser parser{&framework, &log};
    std::vector<std::string> input = lines();
    Bench() { log.mode({}); }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void toJson(benchmark::State& state, orvel::Cef::mode_t mode) {
    auto& b = bench();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& line : b.input) {
            benchmark::DoNotOptimize(b.parser.cef(line, mode));
            bytes += line.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.input.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The plain reader.
rapidjson::Document plain(std::string_view line) {
    // In the order the fields stand in the line; the loop below takes one field per name.
    static const char* const header[] = {"version",   "vendor", "product", "productVersion",
                                         "signature", "name",   "severity"};
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Key and value are copied into the document's allocator, because the value is a local string
    // that is gone before the document is returned. AddMember does not look for an existing key,
    // so a repeated key is stored twice.
    const auto add = [&](std::string_view key, std::string value) {
        document.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                           rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                           allocator);
    };
    // Skips the syslog prefix. A line without the marker gives an empty object.
    std::size_t at = line.find("CEF:");
    if (at == std::string_view::npos) return document;
    at += 4;
    for (const char* name : header) {
        std::string value;
        for (; at < line.size() && line[at] != '|'; ++at) {
            // Drops the backslash and takes the next character as it is, so an escaped bar does
            // not end the field. A backslash at the very end of the line is kept.
            if (line[at] == '\\' && at + 1 < line.size()) ++at;
            value += line[at];
        }
        // Steps over the bar. If the line ended early this goes past its end, the remaining header
        // fields become empty strings and the extension loop does not start.
        ++at;
        add(name, std::move(value));
    }
    // Extension: key=value pairs; a value runs to the space before the next key.
    while (at < line.size()) {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string_view::npos) break;
        const std::string_view key = line.substr(at, equals - at);
        std::string value;
        std::size_t end = equals + 1;
        for (; end < line.size(); ++end) {
            if (line[end] == '\\' && end + 1 < line.size()) {
                value += line[++end];
                continue;
            }
            // A space ends the value only if a word and an equals sign follow. In "act=allowed
            // request=..." it ends there; in "msg=event number 0" the word "number" is followed by
            // a space, so the text goes on.
            if (line[end] == ' ') {
                std::size_t next = end + 1;
                while (next < line.size() &&
                       (std::isalnum(static_cast<unsigned char>(line[next])) || line[next] == '_'))
                    ++next;
                if (next < line.size() && line[next] == '=') break;
            }
            value += line[end];
        }
        add(key, std::move(value));
        // Passes the separating space, or moves beyond the end of the line and so stops the loop.
        at = end + 1;
    }
    return document;
}

void plainJson(benchmark::State& state) {
    auto& b = bench();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& line : b.input) {
            benchmark::DoNotOptimize(plain(line));
            bytes += line.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.input.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(toJson, strong, orvel::Cef::mode_t::STRONG)->Name("to_json/qel")->Unit(benchmark::kMillisecond);
BENCHMARK(plainJson)->Name("to_json/plain_split")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, medium, orvel::Cef::mode_t::MEDIUM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, low, orvel::Cef::mode_t::LOW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(toJson, none, orvel::Cef::mode_t::NONE)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
