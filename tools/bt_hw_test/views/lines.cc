// Result lines of single operations, the station line and events, for a person or as JSON.
#include "views/lines.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/console.h"
#include "record/record.h"

namespace bthw::tool {

namespace {

void print_line(const std::string& line) { console::out(line); }

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json result_object(const Result& result) {
  Json line = {{"op", result.op},
               {"ok", result.ok},
               {"status", result.status()},
               {"skipped", result.skipped},
               {"error", text_or_null(result.error)},
               {"diagnosis", text_or_null(result.diagnosis)}};
  for (const auto& [key, value] : result.values.items()) line[key] = value;
  line["library_errors"] = result.library_errors;
  line["idle_reads"] = result.idle_reads;
  return line;
}

// The library's ERROR lines of a failed step, under its result.
void show_library_errors(const Result& result) {
  if (result.ok) return;
  for (const auto& line : result.library_errors) console::err("    " + line);
}

}  // namespace

void Reporter::event(const std::string& op, const std::string& event, const Json& fields,
                     const std::string& text) {
  if (json_) {
    Json line = {{"op", op}, {"event", event}};
    for (const auto& [key, value] : fields.items()) line[key] = value;
    print_line(record::json_text(line));
  } else if (!table_) {
    print_line(text);
  }
}

const char* Result::status() const {
  if (unsupported) return "unsupported";
  if (skipped) return "skipped";
  if (aborted) return "aborted";
  return ok ? "passed" : "failed";
}

void Reporter::station(const StationInfo& info) {
  if (json_) {
    Json line = {{"op", "station"},
                 {"tool", "bt-hw-test"},
                 {"tool_version", info.station.tool_version},
                 {"library", info.station.library},
                 {"library_version", text_or_null(info.station.library_version)},
                 {"transport", info.station.transport},
                 {"transport_from", info.station.transport_from},
                 {"simulated", info.station.simulated},
                 {"time_scale", info.station.time_scale},
                 {"read_wait_ms",
                  info.station.read_wait_ms ? Json(*info.station.read_wait_ms) : Json(nullptr)},
                 {"started_utc", info.started_utc},
                 {"controller", info.controller}};
    if (table_) {
      line["unit"] = text_or_null(info.unit);
      line["record"] = text_or_null(info.record_dir);
    }
    print_line(record::json_text(line));
    return;
  }
  std::string line = info.controller_text + ", via " + info.station.transport;
  if (info.station.simulated && info.station.time_scale != 1.0) {
    line += text(" (simulated time, %g real s per s)", info.station.time_scale);
  }
  print_line(line);
}

void Reporter::result(const Result& result) {
  if (json_) {
    print_line(record::json_text(result_object(result)));
    return;
  }
  std::string details = result.ok ? result.summary : result.diagnosis;
  if (result.skipped && !result.unsupported) {
    details = result.error;
  } else if (result.aborted && !result.summary.empty()) {
    details = result.summary + " (" + result.error + ")";
  } else if (!result.ok && !result.unsupported && !result.error.empty()) {
    details = details.empty() ? result.error : details + " (" + result.error + ")";
  }
  std::string line = result.op + ": " +
                     (result.ok ? (result.verdict.empty() ? std::string("ok") : result.verdict)
                      : result.aborted ? "ABORTED"
                      : result.skipped ? "SKIPPED"
                                       : "FAILED");
  if (!details.empty()) line += (result.ok ? ", " : ": ") + details;
  print_line(line);
  show_library_errors(result);
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

double shortest(float value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
  if (error != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

std::string text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace bthw::tool
