// Captures what the library logs: every line that reaches the test binary's log sink
// (log_sink.h) is recorded.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace logcap {

struct Line {
  int priority;
  std::string tag;
  std::string text;
  bool operator==(const Line&) const = default;
};

// How GoogleTest shows a line: priority, tag and text with its newline escaped.
inline void PrintTo(const Line& line, std::ostream* out) {
  *out << '{' << line.priority << ", \"" << line.tag << "\", \"";
  for (const char c : line.text) {
    if (c == '\n') {
      *out << "\\n";
    } else {
      *out << c;
    }
  }
  *out << "\"}";
}

inline constexpr int kDebug = 3;
inline constexpr int kWarn = 5;
inline constexpr int kError = 6;

void clear();
std::vector<Line> lines();
// Only the lines at ERROR priority, as their texts.
std::vector<std::string> errors();

}  // namespace logcap
