// Syslog lines per second: reading a generated 100,000-line input into JSON in both standards
// with both reading methods, and writing the lines back from their JSON form.
#include "app/events/syslog.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using orvel::SysLog;

constexpr std::size_t lineCount = 100'000;

// Lines as services write them: varying priorities, hosts, process ids and messages, and for
// the structured form one or two elements with escaped values.
std::vector<std::string> generate(SysLog::std_t standard) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> lines;
    lines.reserve(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        const std::string pri = "<" + std::to_string(i % 192) + ">";
        const std::string host = "host-" + std::to_string(i % 97);
        const std::string pid = std::to_string(1000 + i % 5000);
        const std::string time = std::to_string(10 + i % 14) + ":" + std::to_string(10 + i % 50) + ":" +
                                 std::to_string(10 + i % 50);
        if (standard == SysLog::std_t::RFC3164) {
            lines.push_back(pri + months[i % 12] + " " + std::to_string(1 + i % 28) + " " + time + " " + host +
                            " sshd[" + pid + "]: Accepted publickey for user" + std::to_string(i % 31) +
                            " from 192.0.2." + std::to_string(i % 250) + " port 22");
        } else {
            std::string sd = "[origin ip=\"192.0.2." + std::to_string(i % 250) + "\" software=\"app\"]";
            if (i % 2 == 0) sd += "[meta seq=\"" + std::to_string(i) + "\" note=\"a \\\"quoted\\\" word\"]";
            lines.push_back(pri + "1 2024-03-" + std::to_string(10 + i % 18) + "T" + time + "." +
                            std::to_string(100 + i % 900) + "Z " + host + " app " + pid + " ID" +
                            std::to_string(i % 60) + " " + sd + " request " + std::to_string(i) + " served");
        }
    }
    return lines;
}

struct Bench {
    qel::Framework framework;
    qel::Log log{&framework};
    SysLog record{&framework, &log};
    std::vector<std::string> bsd = generate(SysLog::std_t::RFC3164);
    std::vector<std::string> structured = generate(SysLog::std_t::RFC5424);
    Bench() { log.mode({}); }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// What the converter does for each line: clear, read, dump.
void read(benchmark::State& state, SysLog::std_t standard, SysLog::mode_t mode) {
    auto& b = bench();
    const auto& lines = standard == SysLog::std_t::RFC3164 ? b.bsd : b.structured;
    b.record.mode(mode);
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        i = i + 1 == lines.size() ? 0 : i + 1;
        b.record.clear();
        b.record.parse(line);
        benchmark::DoNotOptimize(b.record.dump());
        bytes += line.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The way back: load a line's JSON form and write the line.
void write(benchmark::State& state, SysLog::std_t standard) {
    auto& b = bench();
    const auto& lines = standard == SysLog::std_t::RFC3164 ? b.bsd : b.structured;
    b.record.mode(SysLog::mode_t::REGEXP);
    std::vector<rapidjson::Document> documents;
    documents.reserve(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        b.record.clear();
        b.record.parse(lines[i * (lines.size() / 1000)]);
        documents.push_back(b.record.dump());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        b.record.clear();
        b.record.dump(documents[i]);
        i = i + 1 == documents.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(b.record.syslog());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

using std_t = SysLog::std_t;
using mode_t = SysLog::mode_t;
BENCHMARK_CAPTURE(read, rfc3164_expressions, std_t::RFC3164, mode_t::REGEXP);
BENCHMARK_CAPTURE(read, rfc3164_scanner, std_t::RFC3164, mode_t::SCANNER);
BENCHMARK_CAPTURE(read, rfc5424_expressions, std_t::RFC5424, mode_t::REGEXP);
BENCHMARK_CAPTURE(read, rfc5424_scanner, std_t::RFC5424, mode_t::SCANNER);
BENCHMARK_CAPTURE(write, rfc3164, std_t::RFC3164);
BENCHMARK_CAPTURE(write, rfc5424, std_t::RFC5424);

} // namespace

BENCHMARK_MAIN();
