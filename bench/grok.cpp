// GROK engine: lines per second for two common log formats over generated 100,000-line
// inputs, the engine's match against raw PCRE2 on the same expanded expression, and what
// building the engine (its 307 built-in patterns) costs.
#include "ratio.hpp"

#include "app/events/grok.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/regexp.hpp"

#include <benchmark/benchmark.h>

// pcre2.h requires this before it is included; 8 maps the generic names such as pcre2_match to the
// functions for 8-bit code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t lineCount = 100'000;

// A small deterministic generator, so every run matches the same lines.
struct Sequence {
    // The seed must not be zero, because the shifts and XORs below would then return zero forever.
    // From any other state they never reach zero.
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // N is deduced from the array, so the index stays in range when a table grows. An entry listed
    // twice is picked twice as often.
    template <std::size_t N> const char* pick(const char* const (&items)[N]) { return items[next() % N]; }
};

std::vector<std::string> apacheLines() {
    const char* const verbs[] = {"GET", "POST", "HEAD", "PUT"};
    const char* const paths[] = {
        "/", "/index.html", "/images/logo.png", "/api/v1/items?id=42&sort=asc", "/static/app.js", "/login"};
    const char* const agents[] = {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/121.0", "curl/8.5.0",
                                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"};
    // 200 fills three of the six places, so about half of the lines carry it.
    const char* const statuses[] = {"200", "200", "200", "304", "404", "500"};
    Sequence random;
    std::vector<std::string> lines;
    lines.reserve(lineCount);
    char line[512];
    for (std::size_t i = 0; i < lineCount; ++i) {
        const uint64_t r = random.next();
        std::snprintf(line, sizeof(line),
                      "%u.%u.%u.%u - %s [%02u/Dec/2026:%02u:%02u:%02u +0000] \"%s %s HTTP/1.1\" %s %u "
                      "\"https://example.org/\" \"%s\"",
                      unsigned(r & 0xff), unsigned((r >> 8) & 0xff), unsigned((r >> 16) & 0xff),
                      unsigned((r >> 24) & 0xff), (r >> 32) % 3 ? "-" : "alice", unsigned(1 + (r >> 35) % 28),
                      unsigned((r >> 40) % 24), unsigned((r >> 45) % 60), unsigned((r >> 51) % 60), random.pick(verbs),
                      random.pick(paths), random.pick(statuses), unsigned(random.next() % 100000), random.pick(agents));
        lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> syslogLines() {
    const char* const hosts[] = {"web01", "db02", "gw", "10.0.0.7"};
    const char* const programs[] = {"sshd", "CRON", "kernel", "systemd", "postfix/smtpd"};
    const char* const messages[] = {"Accepted publickey for deploy from 10.1.2.3 port 50022 ssh2",
                                    "(root) CMD (run-parts /etc/cron.hourly)", "eth0: link up, 1000 Mbps, full duplex",
                                    "Started Daily apt upgrade and clean activities.",
                                    "connect from unknown[192.0.2.10]"};
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Sequence random;
    std::vector<std::string> lines;
    lines.reserve(lineCount);
    char line[512];
    for (std::size_t i = 0; i < lineCount; ++i) {
        const uint64_t r = random.next();
        // The day is padded with a space, not a zero, as in traditional syslog: r = 0 gives day 1,
        // written as two spaces and a 1 after the month, and process id 1. Days stop at 28, so
        // every month accepts them.
        std::snprintf(line, sizeof(line), "%s %2u %02u:%02u:%02u %s %s[%u]: %s", random.pick(months),
                      unsigned(1 + r % 28), unsigned((r >> 8) % 24), unsigned((r >> 16) % 60), unsigned((r >> 24) % 60),
                      random.pick(hosts), random.pick(programs), unsigned(1 + (r >> 32) % 65535),
                      random.pick(messages));
        lines.emplace_back(line);
    }
    return lines;
}

const std::vector<std::string>& apache() {
    // Generated on the first call and kept, so benchmarks of the same format share one set of
    // lines.
    static const std::vector<std::string> lines = apacheLines();
    return lines;
}

const std::vector<std::string>& syslog() {
    static const std::vector<std::string> lines = syslogLines();
    return lines;
}

using lines_t = const std::vector<std::string>& (*)();

// The order of the members matters: log takes the address of framework and grok the addresses of
// both, so each is constructed after what it points to and destroyed before it.
struct Engine {
    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Grok grok{&framework, &log};
};

void matchLines(benchmark::State& state, const char* expression, const std::vector<std::string>& lines) {
    Engine engine;
    // build rewrites the string it is given into the expanded expression, so it needs a modifiable
    // copy.
    std::string text = expression;
    const uint64_t id = engine.grok.build(text);
    // An id of 0 means the expression was not built, and parse, dump and reset would have no
    // pattern to work with.
    if (id == 0) {
        state.SkipWithError("the expression does not compile");
        return;
    }
    std::size_t at = 0;
    std::size_t matched = 0;
    for (auto _ : state) {
        matched += engine.grok.parse(lines[at], id) ? 1 : 0;
        // Dumping the fields is part of the measured work here, unlike in matchOurs, which times
        // only parse and reset.
        benchmark::DoNotOptimize(engine.grok.dump(id));
        engine.grok.reset(id);
        // After the last line the index returns to the first, so the loop may run for more
        // iterations than there are lines.
        if (++at == lines.size()) at = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The share of iterations that matched, 1 when all did. 199,000 matches in 200,000 iterations
    // give 0.995. A lower share warns that part of the time went into failed matches, which cost
    // differently.
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

void BM_CombinedApacheLog(benchmark::State& state) { matchLines(state, "%{COMBINEDAPACHELOG}", apache()); }
BENCHMARK(BM_CombinedApacheLog);

void BM_SyslogLine(benchmark::State& state) { matchLines(state, "%{SYSLOGLINE}", syslog()); }
BENCHMARK(BM_SyslogLine);

// The reference: the expanded expression compiled by PCRE2 with the engine's flags and JIT,
// matched line by line, the text of every named field's group copied out.
class Raw {
public:
    // Leaves code null when the expression cannot be used, which operator bool reports. The field
    // list must have one entry per capture group, since a field's position is what ties it to its
    // group.
    Raw(const std::string& expression, const orvel::Grok::fields_t& fields) {
        int status = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.c_str()), expression.size(),
                             PCRE2_CASELESS | PCRE2_UTF, &status, &offset, nullptr);
        uint32_t groups = 0;
        if (code != nullptr) pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
        if (groups != fields.size()) { // the fields would not line up with the groups
            // The free functions of PCRE2 accept null, so this line also covers a failed compile,
            // and the destructor still works after the early return with data unset.
            pcre2_code_free(code);
            code = nullptr;
            return;
        }
        // From here on pcre2_match uses the JIT code by itself. Where JIT is not available it
        // falls back to the interpreter, so the result needs no check for correctness.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        // Sized from the pattern, so there is room for the offsets of every group.
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        // Group 0 is the whole match, so field i belongs to group i + 1. Three fields of which
        // only the first has no name give the groups 2 and 3.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!fields[i].first.empty()) named.push_back(i + 1);
        values.resize(named.size());
    }
    ~Raw() {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    // match may be called only when this is true, since code and data are null otherwise.
    explicit operator bool() const { return code != nullptr; }

    bool match(const std::string& line) {
        // A negative result is either no match or an error, and both count as a line that did not
        // match. PCRE2_NOTEMPTY turns down an empty match.
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_NOTEMPTY, data,
                        nullptr) < 0)
            return false;
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
        for (std::size_t i = 0; i < named.size(); ++i) {
            // Group n has its start at 2n and its end at 2n + 1. For group 3 with offsets 8 and 13
            // in places 6 and 7, five bytes are copied from position 8.
            const PCRE2_SIZE start = offsets[2 * named[i]], end = offsets[2 * named[i] + 1];
            // A group that took no part in the match has PCRE2_UNSET for a start; such a group and
            // an empty one copy nothing.
            if (start != PCRE2_UNSET && start < end) values[i].assign(line, start, end - start);
        }
        return true;
    }

private:
    // Both handles belong to this object and are freed by its destructor; matchRaw keeps it as a
    // local and never copies it.
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    std::vector<std::size_t> named; // groups of the named fields
    // Runs parallel to named. The strings live as long as the object, so their capacity is reused
    // from line to line.
    std::vector<std::string> values;
};

// The engine's part of a conversion (match, fields kept, forgotten for the next line)
// against the reference, over the same lines.
void matchOurs(benchmark::State& state, const char* expression, lines_t source) {
    // The source is passed as a function and called only here, so the lines are generated when a
    // benchmark runs, not when it is registered, and before the timed loop.
    const std::vector<std::string>& lines = source();
    Engine engine;
    std::string text = expression;
    const uint64_t id = engine.grok.build(text);
    if (id == 0) {
        state.SkipWithError("the expression does not compile");
        return;
    }
    std::size_t at = 0, matched = 0;
    for (auto _ : state) {
        matched += engine.grok.parse(lines[at], id) ? 1 : 0;
        // parse keeps its fields until they are reset, so forgetting them is counted as part of
        // handling a line.
        engine.grok.reset(id);
        if (++at == lines.size()) at = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

void matchRaw(benchmark::State& state, const char* expression, lines_t source) {
    const std::vector<std::string>& lines = source();
    Engine engine;
    std::string expanded = expression;
    // This must come before Raw is constructed, because it turns expanded into the plain
    // expression that PCRE2 can compile.
    const bool built = engine.grok.build(expanded) != 0;
    // A second copy of the unexpanded text, since prepare derives the fields from it while
    // expanded no longer holds it.
    std::string fieldsText = expression;
    Raw raw(expanded, engine.grok.prepare(fieldsText, true));
    if (!built || !raw) {
        state.SkipWithError("the expression does not compile");
        return;
    }
    std::size_t at = 0, matched = 0;
    for (auto _ : state) {
        matched += raw.match(lines[at]) ? 1 : 0;
        if (++at == lines.size()) at = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

// The expanded expression alone, through the engine's regular-expression layer and through
// the library: what the JIT search that never skips the leftmost start costs.
void expressionOurs(benchmark::State& state, const char* expression, lines_t source) {
    const std::vector<std::string>& lines = source();
    Engine engine;
    std::string expanded = expression;
    // Called only for its effect on expanded; the id is not needed, because the program below is
    // compiled separately.
    engine.grok.build(expanded);
    qel::RegExp::Program program;
    // compile returns an error text, empty on success. The two options correspond to
    // PCRE2_CASELESS and PCRE2_UTF in expressionRaw, so both sides compile the same expression in
    // the same way.
    if (!program.compile(expanded, {qel::RegExp::option_t::ICASE, qel::RegExp::option_t::UTF}).empty()) {
        state.SkipWithError("the expression does not compile");
        return;
    }
    std::size_t at = 0, matched = 0;
    for (auto _ : state) {
        matched += program.run(lines[at].data(), lines[at].size()) == qel::RegExp::result_t::MATCH;
        if (++at == lines.size()) at = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

void expressionRaw(benchmark::State& state, const char* expression, lines_t source) {
    const std::vector<std::string>& lines = source();
    Engine engine;
    std::string expanded = expression;
    engine.grok.build(expanded);
    int status = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expanded.c_str()), expanded.size(),
                                     PCRE2_CASELESS | PCRE2_UTF, &status, &offset, nullptr);
    if (code == nullptr) {
        state.SkipWithError("the expression does not compile");
        return;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    std::size_t at = 0, matched = 0;
    for (auto _ : state) {
        const std::string& line = lines[at];
        // A successful match returns one more than the highest group that was set, so at least 1.
        // It would return 0 only if the match data had too few places, which sizing it from the
        // pattern rules out.
        matched += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_NOTEMPTY, data,
                               nullptr) > 0;
        if (++at == lines.size()) at = 0;
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["matched"] =
        benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

// Each pair shares the name before the slash, and both halves get the same expression and the same
// lines. The line source is handed over uncalled.
BENCHMARK_CAPTURE(expressionOurs, qel, "%{COMBINEDAPACHELOG}", apache)->Name("expression_combined_apache/qel");
BENCHMARK_CAPTURE(expressionRaw, pcre2, "%{COMBINEDAPACHELOG}", apache)->Name("expression_combined_apache/pcre2_jit");
BENCHMARK_CAPTURE(matchOurs, qel, "%{COMBINEDAPACHELOG}", apache)->Name("match_combined_apache/qel");
BENCHMARK_CAPTURE(matchRaw, pcre2, "%{COMBINEDAPACHELOG}", apache)->Name("match_combined_apache/pcre2_jit");
BENCHMARK_CAPTURE(matchOurs, qel, "%{SYSLOGLINE}", syslog)->Name("match_syslog_line/qel");
BENCHMARK_CAPTURE(matchRaw, pcre2, "%{SYSLOGLINE}", syslog)->Name("match_syslog_line/pcre2_jit");

void BM_EngineConstruction(benchmark::State& state) {
    qel::Framework framework;
    qel::Log log(&framework);
    for (auto _ : state) {
        // The engine also goes out of scope within the iteration, so its destruction is timed
        // along with its construction.
        orvel::Grok grok(&framework, &log);
        benchmark::DoNotOptimize(&grok);
    }
}
BENCHMARK(BM_EngineConstruction)->Unit(benchmark::kMillisecond);

// Expanding and compiling a large expression once (later builds hit the cache).
void BM_BuildCombinedApacheLog(benchmark::State& state) {
    Engine engine;
    for (auto _ : state) {
        // Made anew for every iteration, because build leaves the expanded expression in it and
        // the next round would have nothing to expand.
        std::string text = "%{COMBINEDAPACHELOG}";
        benchmark::DoNotOptimize(engine.grok.build(text));
        state.PauseTiming();
        // Dropping what was built makes the next iteration do the full work again; the timer is
        // paused so that clearing is not counted.
        engine.grok.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildCombinedApacheLog)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
