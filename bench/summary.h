// The summary printed after the benchmarks: each ratio beside its goal.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// 4 Mbaud H4 UART, 10 bit times per byte with start and stop bits.
inline constexpr double kLineRateBytesPerSecond = 400000.0;
inline constexpr double kOperationGoal = 1.2;  // library time / floor time, at most
inline constexpr double kMonitorGoal = 20.0;   // times line rate, at least, with the no-op log
inline constexpr double kHostLogGoal = 10.0;   // times line rate, at least, through the host log

// What one benchmark measured.
struct Figures {
  double seconds_per_iteration = 0;
  std::map<std::string, double> counters;
  std::int64_t order = 0;  // the benchmark's place among those registered
  int rank = 0;            // which of a benchmark's runs these figures come from (main.cc)
};

// Benchmarks by name.
using Results = std::vector<std::pair<std::string, Figures>>;

// Pairs "<operation>/library" with "<operation>/floor"; "monitor/<traffic>/<log>" carry a
// bytes_per_second counter (and with the log to a file bytes_dumped, byte_lines and
// whole_lines), "stop/<traffic>/<log>" a max_us counter; "log_line/<case>" are timed alone.
void print_summary(std::ostream& out, const Results& results);

}  // namespace bench
