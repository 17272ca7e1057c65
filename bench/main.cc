// The benchmark harness: opens the controller over the loopback transport, runs the
// benchmarks, then prints a summary of the ratios against their goals and the stripped
// library's size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "floor.h"
#include "summary.h"

namespace {

// Console output as usual, and every run's figures kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions a benchmark's "min" statistic stands for it where it has one, else
      // the median; without, its only run.
      const int rank = run.run_type == Run::RT_Iteration ? 1
                       : run.aggregate_name == "median"  ? 2
                       : run.aggregate_name == "min"     ? 3
                                                         : 0;
      if (rank == 0) continue;
      bench::Figures& figures = entry(run.run_name.function_name);
      if (rank < figures.rank) continue;
      figures.rank = rank;
      figures.order = run.family_index;
      figures.seconds_per_iteration =
          run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations)
                             : 0.0;
      for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bench::print_summary(GetOutputStream(), results_);
  }

 private:
  bench::Figures& entry(const std::string& name) {
    for (auto& [known, figures] : results_) {
      if (known == name) return figures;
    }
    return results_.emplace_back(name, bench::Figures{}).second;
  }

  bench::Results results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (HW_TEST_BT_init() != 1 || !bench::floor::bind_transport()) {
    std::fprintf(stderr, "the loopback transport could not be opened\n");
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  HW_TEST_BT_deinit();
  benchmark::Shutdown();

  struct stat file {};
  if (stat(BTHW_STRIPPED_LIBRARY, &file) != 0) {
    std::fprintf(stderr, "no stripped library at %s\n", BTHW_STRIPPED_LIBRARY);
    return 1;
  }
  std::printf("\nstripped libbluetooth_hw_test.so: %lld bytes\n",
              static_cast<long long>(file.st_size));
  return 0;
}
