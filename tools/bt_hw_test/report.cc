// Result lines and the table of a sequence.
#include "report.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bthw::tool {

namespace {

// Values go in last, so one keyed "op", "ok", "skipped" or "error" replaces what was set here,
// keeping its position in the line.
Json result_object(const Result& result) {
  Json line = {{"op", result.op}, {"ok", result.ok}};
  if (result.skipped) line["skipped"] = true;
  if (!result.error.empty()) line["error"] = result.error;
  for (const auto& [key, value] : result.values.items()) line[key] = value;
  return line;
}

}  // namespace

// Without the flush, a script reading through a pipe would get lines only when the stdio buffer
// fills or the tool exits.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Reporter::event(const std::string& op, const std::string& event, const Json& fields,
                     const std::string& text) {
  if (json_) {
    Json line = {{"op", op}, {"event", event}};
    for (const auto& [key, value] : fields.items()) line[key] = value;
    print_line(line.dump());
  } else if (!table_) {
    print_line(text);
  }
}

void Reporter::result(const Result& result) {
  if (json_) {
    print_line(result_object(result).dump());
    return;
  }
  const std::string& details = result.ok ? result.summary : result.error;
  if (table_) {
    // Skipped is tested before ok, since Result::failure leaves ok false for a step that was not
    // run.
    std::string row = text("%-18s %-6s %s", (result.name.empty() ? result.op : result.name).c_str(),
                           result.skipped ? "SKIP"
                           : result.ok    ? "PASS"
                                          : "FAIL",
                           details.c_str());
    // With empty details the padding would trail: "PASS" plus three spaces is cut back to "PASS".
    row.erase(row.find_last_not_of(' ') + 1);
    print_line(row);
    return;
  }
  std::string line = result.op + ": " +
                     (!result.ok               ? "FAILED"
                      : result.verdict.empty() ? "ok"
                                               : result.verdict);
  if (!details.empty()) line += (result.ok ? ", " : ": ") + details;
  print_line(line);
}

void Reporter::table_header() {
  if (json_) return;
  print_line(text("%-18s %-6s %s", "step", "result", "measured"));
}

void Reporter::table_footer(int passed, int failed, int skipped) {
  if (json_) {
    // A skipped step also clears ok: 5 passed, 0 failed, 1 skipped gives false.
    print_line(Json({{"op", "run"},
                     {"ok", failed == 0 && skipped == 0},
                     {"passed", passed},
                     {"failed", failed},
                     {"skipped", skipped}})
                   .dump());
    return;
  }
  std::string line = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped";
  print_line(line);
}

// Halves round away from zero; 0.30769 to 3 decimals goes through 307.69 and 308 to 0.308.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Goes through text because a plain cast exposes the float's binary error: 0.1f would print as
// 0.10000000149011612, while "0.1" read back as a double prints as 0.1.
double shortest(float value) {
  char text[32];
  // to_chars writes no terminator, so one byte is held back for the one strtod needs.
  const auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
  if (error != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

std::string text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Output beyond 511 bytes is cut, and the buffer stays terminated.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace bthw::tool
