// Each operation through the library beside its floor, against the loopback transport and
// the no-op log sink. The summary pairs "<operation>/library" with "<operation>/floor".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bluetooth_hw_test.h"
#include "floor.h"

namespace {

namespace floor = bench::floor;

int library_le_rx_start() { return HW_TEST_BT_LE_Rx_start(floor::kLeChannel); }

int library_le_rx_end() {
  unsigned short count = 0;
  const int result = HW_TEST_BT_LE_Rx_end(&count);
  benchmark::DoNotOptimize(count);
  return result;
}

int library_tx_only_start() {
  return HW_TEST_BT_TxOnlyTest_start(floor::kTxTestType, floor::kTxByte7, floor::kTxByte8,
                                     floor::kTxByte12, floor::kTxBytes13To14);
}

int library_non_signal_rx_end() {
  unsigned int word_0 = 0, word_2 = 0;
  float word_1 = 0, word_3 = 0;
  const int result = HW_TEST_BT_NonSignalRx_end(&word_0, &word_1, &word_2, &word_3);
  benchmark::DoNotOptimize(word_0);
  benchmark::DoNotOptimize(word_1);
  benchmark::DoNotOptimize(word_2);
  benchmark::DoNotOptimize(word_3);
  return result;
}

template <int (*operation)()>
void library(benchmark::State& state) {
  for (auto _ : state) {
    if (operation() != 1) {
      state.SkipWithError("the operation failed");
      break;
    }
  }
}

template <bool (*operation)()>
void floor_of(benchmark::State& state) {
  for (auto _ : state) {
    if (!operation()) {
      state.SkipWithError("the floor's exchange failed");
      break;
    }
  }
}

// Interference from the rest of the machine only ever adds time, so with repetitions the
// fastest one stands for the operation.
double fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

}  // namespace

// "<operation>/library" and "<operation>/floor", side by side.
#define BTHW_OPERATION(label, library_call, floor_call)                                        \
  BENCHMARK(library<library_call>)->Name(label "/library")->ComputeStatistics("min", fastest); \
  BENCHMARK(floor_of<floor_call>)->Name(label "/floor")->ComputeStatistics("min", fastest)

BTHW_OPERATION("HW_TEST_BT_reset", HW_TEST_BT_reset, floor::reset);
BTHW_OPERATION("HW_TEST_BT_LE_Rx_start", library_le_rx_start, floor::le_rx_start);
BTHW_OPERATION("HW_TEST_BT_LE_Rx_end", library_le_rx_end, floor::le_rx_end);
BTHW_OPERATION("HW_TEST_BT_TxOnlyTest_start", library_tx_only_start, floor::tx_only_start);
BTHW_OPERATION("HW_TEST_BT_NonSignalRx_end", library_non_signal_rx_end, floor::non_signal_rx_end);
