#pragma once

// How every benchmark program runs and reports: each benchmark repeated, its fastest repetition
// kept (the machine's other load only ever slows a run), the repetitions of all benchmarks
// interleaved in random order so that a change in that load reaches ours and the references
// alike, and one `ratio NAME VALUE` line per comparison.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

// The fastest repetition's real time per iteration of each benchmark, in seconds.
inline std::map<std::string, double>& FastestSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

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
            const std::string name =
                args.empty() ? r.run_name.function_name : r.run_name.function_name + "/" + args;
            times[name] = r.GetAdjustedRealTime();
            FastestSeconds()[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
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

// A comparison measured in rounds: each round runs ours and the reference once each, back to back
// and in alternating order, so that both meet the same load on a shared machine; the ratio is the
// median over the rounds of ours over the reference. The benchmark's own time is ours.
struct PairedRounds {
    std::vector<double> ours, ref; // seconds
};

inline std::map<std::string, PairedRounds>& Rounds() {
    static std::map<std::string, PairedRounds> rounds;
    return rounds;
}

inline double Seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline benchmark::internal::Benchmark* RegisterPaired(const std::string& name, std::function<void()> ours,
                                                      std::function<void()> ref) {
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [name, ours, ref](benchmark::State& state) {
                                            PairedRounds& rounds = Rounds()[name];
                                            bool ref_first = false;
                                            for (auto _ : state) {
                                                double a, b;
                                                if (ref_first)
                                                    b = Seconds(ref), a = Seconds(ours);
                                                else
                                                    a = Seconds(ours), b = Seconds(ref);
                                                ref_first = !ref_first;
                                                rounds.ours.push_back(a);
                                                rounds.ref.push_back(b);
                                                state.SetIterationTime(a);
                                            }
                                        })
        ->UseManualTime();
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The median round's ratio of the paired benchmark `paired`, printed as `ratio NAME V`, and the
// reference's median figure as `reference NAME V UNIT`: `per_run` units (bytes, messages) over
// its median time, scaled by `unit_scale` (1e-9 for GB/s). Returns the ratio, 0 without rounds.
inline double PrintPairedRatio(const std::string& name, const std::string& paired, double per_run = 0,
                               const char* unit = nullptr, double unit_scale = 1) {
    const auto it = Rounds().find(paired);
    if (it == Rounds().end() || it->second.ours.empty()) return 0;
    std::vector<double> ratios;
    for (size_t i = 0; i < it->second.ours.size(); ++i)
        if (it->second.ref[i] > 0) ratios.push_back(it->second.ours[i] / it->second.ref[i]);
    const double ratio = Median(ratios);
    std::printf("ratio %s %.3f\n", name.c_str(), ratio);
    const double ref = Median(it->second.ref);
    if (unit && ref > 0)
        std::printf("reference %s %.3f %s\n", name.c_str(), per_run / ref * unit_scale, unit);
    return ratio;
}

// Prints `reference NAME V UNIT`: the absolute figure of a comparison's reference benchmark `ref`
// of RunFastest, `per_run` units (bytes, messages) over its fastest time, scaled by `unit_scale`.
inline void PrintReference(const std::string& name, const std::string& ref, double per_run, const char* unit,
                           double unit_scale = 1) {
    const auto it = FastestSeconds().find(ref);
    if (it == FastestSeconds().end() || it->second <= 0) return;
    std::printf("reference %s %.3f %s\n", name.c_str(), per_run / it->second * unit_scale, unit);
}

// Prints `ratio NAME ours/ref` (ref/ours with inverse, for rates); nothing when either is missing.
inline void PrintRatio(const std::map<std::string, double>& times, const std::string& name,
                       const std::string& ours, const std::string& ref, bool inverse = false) {
    const auto a = times.find(ours), b = times.find(ref);
    if (a == times.end() || b == times.end() || a->second <= 0 || b->second <= 0) return;
    std::printf("ratio %s %.3f\n", name.c_str(), inverse ? b->second / a->second : a->second / b->second);
}

} // namespace benchsupport
