#pragma once

// How every benchmark program runs and reports: each benchmark repeated, its fastest repetition
// kept (the machine's other load only ever slows a run), the repetitions of all benchmarks
// interleaved in random order so that a change in that load reaches ours and the references
// alike, and one `ratio NAME VALUE` line per comparison.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

// Keeps the fastest repetition's real time per iteration of each benchmark, by name, and by
// "name/args" for a benchmark with arguments.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that in a log each `ratio` line starts a line of its own.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "min") continue;
            const std::string& args = r.run_name.args;
            times[args.empty() ? r.run_name.function_name : r.run_name.function_name + "/" + args] =
                r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the benchmarks given, each `repetitions` times; a flag on the command line wins over the
// interleaving set here. Returns the fastest time of each.
inline std::map<std::string, double> RunFastest(int argc, char** argv,
                                                const std::vector<benchmark::internal::Benchmark*>& registered,
                                                int repetitions = 5) {
    for (auto* b : registered)
        b->Repetitions(repetitions)->ReportAggregatesOnly(true)->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.times;
}

// Prints `ratio NAME ours/ref` (ref/ours with inverse, for rates); nothing when either is missing.
inline void PrintRatio(const std::map<std::string, double>& times, const std::string& name,
                       const std::string& ours, const std::string& ref, bool inverse = false) {
    const auto a = times.find(ours), b = times.find(ref);
    if (a == times.end() || b == times.end() || a->second <= 0 || b->second <= 0) return;
    std::printf("ratio %s %.3f\n", name.c_str(), inverse ? b->second / a->second : a->second / b->second);
}

} // namespace benchsupport
