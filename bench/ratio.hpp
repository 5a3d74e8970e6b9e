#pragma once
// Prints, after the usual table, how our code compares with each reference measured in the
// same run. Benchmarks are named "group/impl" (then any arguments); "qel" is ours. A benchmark may report a
// "cost" counter (lower is better: lateness, CPU); otherwise its time per iteration counts.
// Each ratio is the reference's cost over ours: above 1 means we are faster. A benchmark run
// in repetitions counts by its median, so one slow moment of a noisy machine does not decide.

#include <benchmark/benchmark.h>

#include <algorithm>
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
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) continue;
            // "group/impl/arguments...": the group keeps the arguments.
            std::string group = run.run_name.str();
            const size_t first = group.find('/');
            if (first == std::string::npos) continue;
            const size_t second = group.find('/', first + 1);
            const std::string impl = group.substr(first + 1, second == std::string::npos ? second : second - first - 1);
            group.erase(first, second == std::string::npos ? second : second - first);
            const auto cost = run.counters.find("cost");
            const double value =
                cost != run.counters.end() ? static_cast<double>(cost->second) : run.GetAdjustedRealTime();
            if (median)
                medians[group][impl] = value;
            else
                costs[group][impl] = value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (reference cost / qel cost; above 1: qel is faster)\n");
        for (const auto& [group, impls] : medians) costs[group] = impls;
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
    std::map<std::string, std::map<std::string, double>> costs;   // the last run of each
    std::map<std::string, std::map<std::string, double>> medians; // of repeated ones
};

// The main of a comparing benchmark program. Flags in `defaults` come before the command
// line's, which can override them.
inline int run(int argc, char** argv, const std::vector<std::string>& defaults = {}) {
    std::vector<std::string> flags(defaults);
    std::vector<char*> args(argv, argv + std::min(argc, 1));
    for (std::string& flag : flags) args.push_back(flag.data());
    args.insert(args.end(), argv + std::min(argc, 1), argv + argc);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
