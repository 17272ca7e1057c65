// The cost of one line through the host log stand-in's own __android_log_print, taken past the
// harness's with dlsym(RTLD_NEXT): a byte-dump line written (to /dev/null or a file, where the
// flusher thread does the writing) and one below the threshold. And one line through the tool's
// log, which also parses it: the monitor's dump of an 8-byte event, a line at a time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <iterator>

#include "log_sink.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

using Print = int (*)(int priority, const char* tag, const char* format, ...);

constexpr int kDebug = 3;
constexpr int kInfo = 4;

Print host_print() {
  static const auto print = reinterpret_cast<Print>(dlsym(RTLD_NEXT, "__android_log_print"));
  return print;
}

void line(benchmark::State& state, bench::Log log, bool filtered) {
  const Print print = host_print();
  if (print == nullptr) {
    state.SkipWithError("no __android_log_print after the harness's own");
    return;
  }
  bench::set_log(log);
  const int previous = __android_log_set_minimum_priority(filtered ? kInfo : kDebug);
  unsigned value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        print(kDebug, "BT_HW_TEST ", "%s: %02x\n", "BT_Rx_Thread", value++ & 0xff));
  }
  __android_log_set_minimum_priority(previous);
  bench::set_log(bench::Log::kNoop);
}

// "BT_Rx_Thread: read:" and a line per byte of a Number Of Completed Packets event, over and over,
// as the harness's __android_log_print hands them to the tool's log.
void tool_line(benchmark::State& state, bench::Log log) {
  static constexpr unsigned kEvent[] = {0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};
  bench::set_log(log);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at == 0) {
      benchmark::DoNotOptimize(
          __android_log_print(kDebug, "BT_HW_TEST ", "%s: read:\n", "BT_Rx_Thread"));
    } else {
      benchmark::DoNotOptimize(
          __android_log_print(kDebug, "BT_HW_TEST ", "%s: %02x\n", "BT_Rx_Thread", kEvent[at - 1]));
    }
    at = at == std::size(kEvent) ? 0 : at + 1;
  }
  bench::set_log(bench::Log::kNoop);
}

}  // namespace

BENCHMARK_CAPTURE(line, logged_devnull, bench::Log::kDevNull, false)
    ->Name("log_line/logged/devnull");
BENCHMARK_CAPTURE(line, logged_file, bench::Log::kFile, false)->Name("log_line/logged/file");
BENCHMARK_CAPTURE(line, filtered, bench::Log::kDevNull, true)->Name("log_line/filtered");
BENCHMARK_CAPTURE(tool_line, tool, bench::Log::kTool)->Name("log_line/tool");
BENCHMARK_CAPTURE(tool_line, tool_v, bench::Log::kToolPackets)->Name("log_line/tool_v");
BENCHMARK_CAPTURE(tool_line, tool_vv, bench::Log::kToolAll)->Name("log_line/tool_vv");
