// Date parses per second: the engine's ISO 8601 and RFC 3164 readers against strptime + timegm,
// on texts that match and texts that do not.
#include "time/chrono.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using qel::Chrono;

// Times the engine's date reader and the C library on the same texts, for two formats and for good
// and bad input. The C library helpers mirror the engine's call: they return milliseconds since
// the epoch and report success through a reference. Each benchmark first sets the process zone to
// UTC, so the machine's own zone does not matter to the C runtime. A rejected text is a normal
// outcome here and is timed like any other.
constexpr const char* ISO_VALID = "2024-01-02T03:04:05.678+03:00";
// Reads, then fails the engine's date check (strptime takes 30 February as it stands).
constexpr const char* ISO_BAD_DATE = "2024-02-30T03:04:05.678+03:00";
constexpr const char* ISO_GARBAGE = "not a date, not even close"; // fails the quick test
// The day is padded with a space, and the text has neither year nor zone.
constexpr const char* SYSLOG_VALID = "Jan  2 03:04:05";
constexpr const char* SYSLOG_BAD = "Jan 32 25:61:05";

void utcZone() {
    // Replaces a TZ that is already set; tzset then makes the C runtime read it again.
    setenv("TZ", "UTC0", 1);
    tzset();
}

void chronoIso(benchmark::State& state, const char* text) {
    utcZone();
    Chrono chrono(nullptr);
    const std::string input(text);
    for (auto _ : state) {
        bool valid = false;
        benchmark::DoNotOptimize(chrono.parse(input, Chrono::standard_t::ISO8601, valid));
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

void chronoSyslog(benchmark::State& state, const char* text) {
    utcZone();
    Chrono chrono(nullptr);
    const std::string input(text);
    for (auto _ : state) {
        bool valid = false;
        benchmark::DoNotOptimize(chrono.parse(input, Chrono::standard_t::RFC3164, valid));
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

// strptime cannot read milliseconds; they are skipped by hand, then the offset is read by %z.
int64_t libcIso(const char* text, bool& valid) {
    // Zeroed because strptime writes only the fields it reads.
    std::tm tm{};
    const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
    valid = false;
    if (rest == nullptr) return 0;
    int64_t ms = 0;
    if (*rest == '.') {
        // Scales the fraction to three digits: ".678" gives 678, ".5" gives 5 and is padded to
        // 500, and ".6789" is cut to 678.
        int digits = 0;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest)
            if (digits++ < 3) ms = ms * 10 + (*rest - '0');
        for (; digits < 3; ++digits) ms *= 10;
    }
    rest = strptime(rest, "%z", &tm);
    if (rest == nullptr) return 0;
    // Read before timegm, which may rewrite the structure while normalising it. For the valid text
    // the offset is 10800, so 03:04:05 becomes 00:04:05 UTC and the result is 1704153845678.
    // Normalising also turns 30 February 2024 into 1 March, so that text counts as valid here.
    const long offset = tm.tm_gmtoff;
    const int64_t seconds = timegm(&tm) - offset;
    valid = true;
    return seconds * 1000 + ms;
}

int64_t libcSyslog(const char* text, bool& valid, int year) {
    std::tm tm{};
    valid = false;
    if (strptime(text, "%b %e %H:%M:%S", &tm) == nullptr) return 0;
    // The text carries no year, so the caller gives one; tm_year counts from 1900.
    tm.tm_year = year - 1900;
    valid = true;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

void libcIsoBench(benchmark::State& state, const char* text) {
    utcZone();
    for (auto _ : state) {
        bool valid = false;
        benchmark::DoNotOptimize(libcIso(text, valid));
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

void libcSyslogBench(benchmark::State& state, const char* text) {
    utcZone();
    // The year is found once, outside the loop, so looking it up is not part of the measured time.
    const std::time_t present = std::time(nullptr);
    std::tm now{};
    gmtime_r(&present, &now);
    for (auto _ : state) {
        bool valid = false;
        benchmark::DoNotOptimize(libcSyslog(text, valid, now.tm_year + 1900));
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each text is registered for both readers in turn. The bad date and the garbage stay separate
// because they fail at different depths.
BENCHMARK_CAPTURE(chronoIso, valid, ISO_VALID);
BENCHMARK_CAPTURE(libcIsoBench, valid, ISO_VALID);
BENCHMARK_CAPTURE(chronoIso, bad_date, ISO_BAD_DATE);
BENCHMARK_CAPTURE(libcIsoBench, bad_date, ISO_BAD_DATE);
BENCHMARK_CAPTURE(chronoIso, garbage, ISO_GARBAGE);
BENCHMARK_CAPTURE(libcIsoBench, garbage, ISO_GARBAGE);
BENCHMARK_CAPTURE(chronoSyslog, valid, SYSLOG_VALID);
BENCHMARK_CAPTURE(libcSyslogBench, valid, SYSLOG_VALID);
BENCHMARK_CAPTURE(chronoSyslog, bad, SYSLOG_BAD);
BENCHMARK_CAPTURE(libcSyslogBench, bad, SYSLOG_BAD);

} // namespace

BENCHMARK_MAIN();
