// The console table of Google Benchmark, keeping each run's items per second so that a benchmark
// can print its ratios against a reference after the table. Used from the benchmark's main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  // `summary` runs once after the table, given the reporter to read rates from.
  explicit RateReporter(std::function<void(const RateReporter&)> summary)
      : summary_(std::move(summary)) {}

  // Items per second of the named run, or 0 when it did not run.
  double rate(const std::string& name) const {
    auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(*this);
  }

 private:
  std::function<void(const RateReporter&)> summary_;
  std::map<std::string, double> rates_;
};

// Runs the registered benchmarks with a RateReporter and its summary.
inline int run_with_rates(int argc, char** argv, std::function<void(const RateReporter&)> summary) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
