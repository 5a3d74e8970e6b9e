// Syslog lines per second: reading a generated 100,000-line input into JSON in both standards
// with both reading methods, and writing the lines back from their JSON form. The reference
// for reading is a plain splitter of the same lines: priority, facility and severity as
// numbers, the other fields cut at their spaces into a RapidJSON object, the time stamp and
// the structured data kept as text (no date reading, no checks).
#include "app/events/syslog.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using orvel::SysLog;

// write picks 1000 lines at a stride of lineCount / 1000, so this must not fall below 1000.
constexpr std::size_t lineCount = 100'000;

// Lines as services write them: varying priorities, hosts, process ids and messages, and for
// the structured form one or two elements with escaped values.
std::vector<std::string> generate(SysLog::std_t standard) {
    // The texts depend on nothing but the index, so every run gets the same lines. The differing
    // moduli keep the fields from all repeating together.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> lines;
    lines.reserve(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        // Priorities run from 0 to 191, which is 24 facilities of 8 severities each.
        const std::string pri = "<" + std::to_string(i % 192) + ">";
        const std::string host = "host-" + std::to_string(i % 97);
        const std::string pid = std::to_string(1000 + i % 5000);
        // Hours 10 to 23, minutes and seconds 10 to 59: starting at 10 gives two digits without
        // padding.
        const std::string time =
            std::to_string(10 + i % 14) + ":" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 50);
        if (standard == SysLog::std_t::RFC3164) {
            lines.push_back(pri + months[i % 12] + " " + std::to_string(1 + i % 28) + " " + time + " " + host +
                            " sshd[" + pid + "]: Accepted publickey for user" + std::to_string(i % 31) +
                            " from 192.0.2." + std::to_string(i % 250) + " port 22");
        } else {
            std::string sd = "[origin ip=\"192.0.2." + std::to_string(i % 250) + "\" software=\"app\"]";
            // Even lines get a second element, joined without a space, whose escaped quotes make a
            // reader handle backslashes.
            if (i % 2 == 0) sd += "[meta seq=\"" + std::to_string(i) + "\" note=\"a \\\"quoted\\\" word\"]";
            lines.push_back(pri + "1 2024-03-" + std::to_string(10 + i % 18) + "T" + time + "." +
                            std::to_string(100 + i % 900) + "Z " + host + " app " + pid + " ID" +
                            std::to_string(i % 60) + " " + sd + " request " + std::to_string(i) + " served");
        }
    }
    return lines;
}

// The record is given the addresses of the framework and the logger, so both are declared before
// it. Both sets of lines are made here, outside any timed loop.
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
    // The record is shared by all benchmarks here, so each sets the mode it needs rather than
    // inherit the last one's.
    b.record.mode(mode);
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        // Wraps to the first line after the last, by a comparison instead of a division inside the
        // timed loop.
        i = i + 1 == lines.size() ? 0 : i + 1;
        b.record.clear();
        b.record.parse(line);
        benchmark::DoNotOptimize(b.record.dump());
        // Lines differ in length, so the bytes are summed as they are read.
        bytes += line.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The way back: load a line's JSON form and write the line.
void write(benchmark::State& state, SysLog::std_t standard) {
    auto& b = bench();
    const auto& lines = standard == SysLog::std_t::RFC3164 ? b.bsd : b.structured;
    // An earlier benchmark may have left the shared record in scanner mode.
    b.record.mode(SysLog::mode_t::REGEXP);
    std::vector<rapidjson::Document> documents;
    documents.reserve(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        b.record.clear();
        // Takes every 100th line: 0, 100, up to 99900. These indexes are all even, so each
        // structured line chosen has both elements.
        b.record.parse(lines[i * (lines.size() / 1000)]);
        documents.push_back(b.record.dump());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        b.record.clear();
        // Given a document, dump loads the record from it; without an argument, as above, it
        // returns one.
        b.record.dump(documents[i]);
        i = i + 1 == documents.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(b.record.syslog());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The plain splitter.
rapidjson::Document plain(std::string_view line, bool structured) {
    // Works by trimming the view from the front: each step takes its field and leaves the rest, so
    // the steps must follow the order of the fields in the line. What remains at the end is the
    // message.
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Keys are kept as bare pointers and so must be literals. Values are copied into the document,
    // so they may come from a temporary.
    const auto add = [&](const char* key, std::string_view value) {
        document.AddMember(rapidjson::StringRef(key),
                           rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                           allocator);
    };
    // The next space-separated field.
    const auto field = [&line]() {
        const std::size_t space = line.find(' ');
        const std::string_view text = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        return text;
    };
    const std::size_t close = line.find('>');
    // A line without a leading "<" or without any ">" gives an empty object.
    if (line.empty() || line[0] != '<' || close == std::string_view::npos) return document;
    unsigned priority = 0;
    // Expects digits between the brackets. "<34>" gives 34, which is facility 4 (34 / 8) and
    // severity 2 (34 % 8).
    for (std::size_t i = 1; i < close; ++i) priority = priority * 10 + static_cast<unsigned>(line[i] - '0');
    document.AddMember("priority", priority, allocator);
    document.AddMember("facility", priority / 8, allocator);
    document.AddMember("severity", priority % 8, allocator);
    line.remove_prefix(close + 1);
    if (structured) {
        add("version", field());
        add("timestamp", field());
        add("hostname", field());
        add("app", field());
        add("procid", field());
        add("msgid", field());
        // Structured data: bracketed elements up to the first space outside them.
        std::size_t end = 0;
        // Spaces inside brackets do not end the scan, and a backslash skips the character after
        // it. In [a b="x y"][c] msg the scan passes both elements and stops at index 14, the space
        // before msg. A lone "-" stops at index 1.
        for (bool inside = false; end < line.size() && (inside || line[end] != ' '); ++end) {
            if (line[end] == '\\')
                ++end;
            else if (line[end] == '[')
                inside = true;
            else if (line[end] == ']')
                inside = false;
        }
        add("structured", line.substr(0, end));
        // A backslash at the very end can carry the index one past the size; substr cuts that
        // back, and here the rest simply becomes empty.
        line.remove_prefix(end < line.size() ? end + 1 : line.size());
    } else {
        const std::string_view month = field();
        // A day below 10 may be padded with a second space, as in "Jan  5". Without this skip
        // field() would return an empty day and shift the fields after it.
        const std::size_t day = line.find_first_not_of(' ');
        line.remove_prefix(day == std::string_view::npos ? line.size() : day);
        const std::string_view date = field();
        const std::string_view time = field();
        add("timestamp", std::string(month) + " " + std::string(date) + " " + std::string(time));
        add("hostname", field());
        // The first ": " ends the tag. Without one, the whole rest is taken as the tag and the
        // message is empty.
        const std::size_t colon = line.find(": ");
        std::string_view tag = line.substr(0, colon);
        line.remove_prefix(colon == std::string_view::npos ? line.size() : colon + 2);
        const std::size_t bracket = tag.find('[');
        if (bracket != std::string_view::npos) {
            // Takes what lies between the brackets, with the closing one as the tag's last
            // character: in "sshd[1000]" the bracket is at 4 and the size is 10, so 4 characters
            // from index 5 give "1000". This must come before the tag is cut.
            add("procid", tag.substr(bracket + 1, tag.size() - bracket - 2));
            tag = tag.substr(0, bracket);
        }
        add("app", tag);
    }
    add("message", line);
    return document;
}

// Walks the same lines in the same order as read, so the time per iteration of the two can be
// compared. No clearing is needed, since plain builds a new document for each line.
void plainRead(benchmark::State& state, SysLog::std_t standard) {
    auto& b = bench();
    const bool structured = standard == SysLog::std_t::RFC5424;
    const auto& lines = structured ? b.structured : b.bsd;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        i = i + 1 == lines.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(plain(line, structured));
        bytes += line.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

using std_t = SysLog::std_t;
using mode_t = SysLog::mode_t;
// Only entries sharing a group are compared: "read_rfc3164/qel" is set against
// "read_rfc3164/plain_split". The scanner groups hold just a qel entry, so they appear in the
// table without a ratio.
BENCHMARK_CAPTURE(read, rfc3164_expressions, std_t::RFC3164, mode_t::REGEXP)->Name("read_rfc3164/qel");
BENCHMARK_CAPTURE(read, rfc3164_scanner, std_t::RFC3164, mode_t::SCANNER)->Name("read_rfc3164_scanner/qel");
BENCHMARK_CAPTURE(plainRead, rfc3164, std_t::RFC3164)->Name("read_rfc3164/plain_split");
BENCHMARK_CAPTURE(read, rfc5424_expressions, std_t::RFC5424, mode_t::REGEXP)->Name("read_rfc5424/qel");
BENCHMARK_CAPTURE(read, rfc5424_scanner, std_t::RFC5424, mode_t::SCANNER)->Name("read_rfc5424_scanner/qel");
BENCHMARK_CAPTURE(plainRead, rfc5424, std_t::RFC5424)->Name("read_rfc5424/plain_split");
// The default names are write/rfc3164 and write/rfc5424. With no "qel" entry in that group, no
// ratio is printed for them.
BENCHMARK_CAPTURE(write, rfc3164, std_t::RFC3164);
BENCHMARK_CAPTURE(write, rfc5424, std_t::RFC5424);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
