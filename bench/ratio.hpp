#pragma once
// Prints, after the usual table, how our code compares with each reference measured in the
// same run. Benchmarks are named "group/impl" (then any arguments); "qel" is ours. A benchmark may report a
// "cost" counter (lower is better: lateness, CPU); otherwise its time per iteration counts.
// Each ratio is the reference's cost over ours: above 1 means we are faster.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // "group/impl/arguments...": the group keeps the arguments.
            std::string group = run.benchmark_name();
            const size_t first = group.find('/');
            if (first == std::string::npos) continue;
            const size_t second = group.find('/', first + 1);
            const std::string impl = group.substr(first + 1, second == std::string::npos ? second : second - first - 1);
            group.erase(first, second == std::string::npos ? second : second - first);
            const auto cost = run.counters.find("cost");
            costs[group][impl] =
                cost != run.counters.end() ? static_cast<double>(cost->second) : run.GetAdjustedRealTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (reference cost / qel cost; above 1: qel is faster)\n");
        for (const auto& [group, impls] : costs) {
            const auto ours = impls.find("qel");
            if (ours == impls.end() || ours->second <= 0) continue;
            for (const auto& [impl, cost] : impls) {
                if (impl == "qel") continue;
                std::printf("  %-40s vs %-24s %8.2f\n", group.c_str(), impl.c_str(), cost / ours->second);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> costs;
};

// The main of a comparing benchmark program.
inline int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
