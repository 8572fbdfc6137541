// The console reporter of the ratio benchmarks: prints the runs as usual and
// keeps each run's counters by benchmark name for the table printed after.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kovrin::bench {

// The middle of `v` (the upper one of an even count); `v` is not empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class CountersReporter : public benchmark::ConsoleReporter {
 public:
  using Counters = std::map<std::string, double>;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Counters res;
      for (const auto& [k, c] : r.counters) res[k] = c.value;
      results_[r.benchmark_name()] = res;
    }
  }

 protected:
  // The table of the ratio runs (counters "measured_per_s", "baseline_per_s"
  // and "ratio"): a row per run with the target `target_of` gives for its
  // name (0: a figure without a target), then whatever `extra` prints for it.
  // False when a run is below its target.
  bool PrintRatioTable(const char* title, const std::function<double(const std::string&)>& target_of,
                       const std::function<void(const Counters&)>& extra = nullptr) const {
    bool ok = true;
    std::printf("\n%-34s %12s %12s %8s %8s\n", title, "rate/s", "baseline/s", "ratio", "target");
    for (const auto& [name, res] : results_) {
      const double target = target_of(name);
      const double ratio = res.at("ratio");
      const bool below = ratio < target;
      std::printf("%-34s %12.0f %12.0f %7.0f%% %7.0f%%%s\n", name.substr(0, name.find('/')).c_str(),
                  res.at("measured_per_s"), res.at("baseline_per_s"), ratio * 100, target * 100,
                  below ? "  below target" : "");
      if (extra) extra(res);
      ok = ok && !below;
    }
    return ok;
  }

  std::map<std::string, Counters> results_;
};

// The main of a ratio benchmark: runs the registered benchmarks with a
// `Reporter` (a CountersReporter with `bool PrintRatios() const`), prints its
// table, and ends the process at once, with status 1 when a ratio missed its
// target: the threads of fakes and servers that the runs leave need not end
// first.
template <class Reporter>
[[noreturn]] void RunRatioBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

}  // namespace kovrin::bench
