// The console reporter of the ratio benchmarks: prints the runs as usual and
// keeps each run's counters by benchmark name for the table printed after.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kovrin::bench {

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
  std::map<std::string, Counters> results_;
};

}  // namespace kovrin::bench
