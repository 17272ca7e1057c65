// Pairs the benchmarks by name and prints Markdown tables of the ratios.
#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace bench {
namespace {

// The result is cut to 31 characters, and the pattern must hold exactly one conversion that takes
// a double.
std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "a/b/c" without its first part.
std::string_view rest(std::string_view name) { return name.substr(name.find('/') + 1); }

// Walks the library entries and searches all results for each one's floor, so the two may be
// registered in any order; a library entry without a floor gets no row.
void print_operations(std::ostream& out, const Results& results) {
  constexpr std::string_view kLibrary = "/library";
  bool header = false;
  for (const auto& [name, library] : results) {
    const std::string_view view(name);
    if (view.size() <= kLibrary.size() || !view.ends_with(kLibrary)) continue;
    const std::string operation(view.substr(0, view.size() - kLibrary.size()));
    const auto floor = std::find_if(results.begin(), results.end(), [&](const auto& entry) {
      return entry.first == operation + "/floor";
    });
    // A floor time of zero would make the division below meaningless, so such a pair is left out.
    if (floor == results.end() || floor->second.seconds_per_iteration <= 0) continue;
    // The header waits for the first complete pair, so a run filtered down to other benchmarks
    // prints no empty table.
    if (!header) {
      out << "\n| operation | library ns | floor ns | library/floor | goal <= " << kOperationGoal
          << " |\n|---|---:|---:|---:|---|\n";
      header = true;
    }
    // Both times are in seconds, so the units cancel: 110 ns over a 100 ns floor gives 1.10 and is
    // met, 130 ns gives 1.30 and is missed.
    const double ratio = library.seconds_per_iteration / floor->second.seconds_per_iteration;
    out << "| " << operation << " | " << format("%.1f", library.seconds_per_iteration * 1e9)
        << " | " << format("%.1f", floor->second.seconds_per_iteration * 1e9) << " | "
        << format("%.2f", ratio) << " | " << (ratio <= kOperationGoal ? "met" : "MISSED") << " |\n";
  }
}

// Returns -1 for an absent counter, which callers can tell from a real zero because the figures
// read through it are not negative.
double counter(const Figures& figures, const char* name) {
  const auto found = figures.counters.find(name);
  return found != figures.counters.end() ? found->second : -1;
}

void print_monitor(std::ostream& out, const Results& results) {
  bool header = false;
  for (const auto& [name, figures] : results) {
    if (!starts_with(name, "monitor/")) continue;
    const double rate = counter(figures, "bytes_per_second");
    if (rate < 0) continue;
    if (!header) {
      out << "\n| monitor traffic/log | MB/s | x 4 Mbaud H4 | goal | byte lines written = bytes "
             "dumped |\n|---|---:|---:|---|---|\n";
      header = true;
    }
    const double ratio = rate / kLineRateBytesPerSecond;
    // Any name that does not end in "/noop" is held to the lower host log goal.
    const double goal = name.ends_with("/noop") ? kMonitorGoal : kHostLogGoal;
    std::string lines = "-";
    // Without a bytes_dumped counter the column stays "-"; a count of zero is still compared.
    if (const double dumped = counter(figures, "bytes_dumped"); dumped >= 0) {
      const double written = counter(figures, "byte_lines");
      const bool whole = counter(figures, "whole_lines") == 1;
      // With 500 lines for 512 bytes this reads "500 != 512 MISSED"; equal counts with whole_lines
      // not 1 read "512 = 512 MISSED (cut lines)".
      lines = format("%.0f", written) + (written == dumped ? " = " : " != ") +
              format("%.0f", dumped) + (written == dumped && whole ? "" : " MISSED") +
              (whole ? "" : " (cut lines)");
    }
    // The goal is tested on the unrounded ratio, so 19.96 against 20 prints as 20.0 and MISSED.
    out << "| " << rest(name) << " | " << format("%.2f", rate / 1e6) << " | "
        << format("%.1f", ratio) << " | >= " << format("%.0f", goal) << "x "
        << (ratio >= goal ? "met" : "MISSED") << " | " << lines << " |\n";
  }
}

void print_log_lines(std::ostream& out, const Results& results) {
  bool header = false;
  for (const auto& [name, figures] : results) {
    if (!starts_with(name, "log_line/")) continue;
    if (!header) {
      out << "\n| one log line | ns |\n|---|---:|\n";
      header = true;
    }
    out << "| " << rest(name) << " | " << format("%.1f", figures.seconds_per_iteration * 1e9)
        << " |\n";
  }
}

void print_stop(std::ostream& out, const Results& results) {
  bool header = false;
  for (const auto& [name, figures] : results) {
    if (!starts_with(name, "stop/")) continue;
    if (!header) {
      out << "\n| TestMode_exit while packets flow: traffic/log | mean us | max us |\n"
             "|---|---:|---:|\n";
      header = true;
    }
    // max_us is already in microseconds and is printed unscaled, unlike the mean, which is
    // converted from seconds.
    const auto max = figures.counters.find("max_us");
    out << "| " << rest(name) << " | " << format("%.1f", figures.seconds_per_iteration * 1e6)
        << " | " << (max != figures.counters.end() ? format("%.1f", max->second) : "-") << " |\n";
  }
}

}  // namespace

// Sorts a copy by registration order, which sets the row order in every table; entries with equal
// order keep their incoming sequence.
void print_summary(std::ostream& out, const Results& unordered) {
  Results results = unordered;
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  print_operations(out, results);
  print_monitor(out, results);
  print_log_lines(out, results);
  print_stop(out, results);
  out.flush();
}

}  // namespace bench
