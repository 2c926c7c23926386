#pragma once
// The console table of Google Benchmark, keeping each run's time and counters so that a benchmark
// can print its ratios against their goals after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vexo {
namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median, reported after the runs, has the last word.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            times_[name] = run.GetAdjustedRealTime();
            for (const auto& counter : run.counters) counters_[name][counter.first] = counter.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // A run's time ("BM_Name/args"), -1 when it did not run.
    double Time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? -1 : it->second;
    }
    double Counter(const std::string& name, const std::string& counter) const {
        auto run = counters_.find(name);
        if (run == counters_.end()) return -1;
        auto it = run->second.find(counter);
        return it == run->second.end() ? -1 : it->second;
    }

    // One line "what  a/b  (goal)" for a ratio that should stay at most, or at least, the goal.
    static void AtMost(const char* what, double a, double b, double goal) { Print(what, a, b, goal, true); }
    static void AtLeast(const char* what, double a, double b, double goal) { Print(what, a, b, goal, false); }

  private:
    static void Print(const char* what, double a, double b, double goal, bool atMost) {
        if (a < 0 || b <= 0) return;
        const bool met = atMost ? a / b <= goal : a / b >= goal;
        printf("%-44s %8.2f   (goal %s %.1f)%s\n", what, a / b, atMost ? "<=" : ">=", goal,
               met ? "" : "  MISSED");
    }

    std::map<std::string, double> times_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace bench
}  // namespace vexo
