// Result lines of single operations, the station line, events and a plan run's lines, for a
// person or as JSON.
#include "views/lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/console.h"
#include "record/record.h"
#include "record/visible.h"

namespace bthw::tool {

namespace {

// Formats operation results, events, the station line and a plan's rows, either as readable text
// or as one JSON object per line. Reporter handles single operations and the station line,
// RunLines handles the plan, and both choose the form from the JSON flag they were built with. A
// plan step is rendered from its record by one function for JSON and another for the table.
// Finished lines leave through this function, except the library's error lines, which go out
// through console::err.
void print_line(const std::string& line) { console::out(line); }

// An absent text becomes null, so the key stays in the line and a script need not test for an
// empty string.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The order of the assignments decides clashes. An entry of values named like one of the fixed
// keys above it, such as "status", replaces that key, while library_errors and idle_reads are set
// last and win over a value of the same name.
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
  // A successful result shows none of these lines, even if the library logged some; the JSON form
  // carries them in both cases.
  if (result.ok) return;
  for (const auto& line : result.library_errors) console::err("    " + line);
}

using record::Measurement;
using record::Statistic;
using record::Verdict;

// NaN marks a value that was not measured, so it must be caught before any number formatting.
std::string shown_value(double value, const std::string& unit) {
  if (std::isnan(value)) return "not measured";
  return record::is_fraction(unit) ? record::fraction_text(value) : text("%g", value);
}

// A non-null statistic replaces the single value by min/mean/max; limits and verdict still come
// from the measurement. A value of 4 in dBm that passed without limits reads as the label followed
// by "4 dBm".
std::string measurement_text(const Measurement& measurement, const Statistic* statistic) {
  std::string out = measurement.label.empty() ? measurement.name : measurement.label;
  // rfind with position 0 tests for a prefix. Such a measurement is a yes or no: value 1 shows the
  // label alone, any other value adds ": MISSING", and unit, limits and verdict are left out.
  if (measurement.name.rfind("address ", 0) == 0) {
    out += measurement.value == 1 ? "" : ": MISSING";
    return out;
  }
  if (statistic != nullptr) {
    const std::string& unit = measurement.unit;
    out += " " + shown_value(statistic->min, unit) + "/" + shown_value(statistic->mean, unit) +
           "/" + shown_value(statistic->max, unit);
  } else {
    out += " " + shown_value(measurement.value, measurement.unit);
  }
  // The unit is not appended to a fraction, nor after "not measured", where it would have no
  // number to belong to.
  if (!measurement.unit.empty() && !record::is_fraction(measurement.unit) &&
      !std::isnan(measurement.value)) {
    out += " " + measurement.unit;
  }
  if (measurement.limits) {
    const std::string limits = record::limits_text(*measurement.limits);
    if (!limits.empty()) out += " [" + limits + "]";
  }
  // Only a verdict other than PASS is spelled out, so the measurements that need attention stand
  // out in a long row.
  if (measurement.verdict != Verdict::kPass)
    out += std::string(" ") + record::verdict_name(measurement.verdict);
  return out;
}

Json measurements_json(const std::vector<Measurement>& measurements) {
  Json list = Json::array();
  for (const auto& measurement : measurements) {
    list.push_back(record::measurement_json(measurement, record::JsonForm::kLine));
  }
  return list;
}

}  // namespace

RunLines::RunLines(bool json, const std::vector<std::string>& names) : json_(json) {
  // Widths are taken from the visible form because that is what row() prints. Names of up to 17
  // bytes keep the default of 18, and a name of 24 bytes widens the column to 25.
  for (const auto& name : names) width_ = std::max(width_, record::visible(name).size() + 1);
}

void RunLines::row(const std::string& name, const std::string& verdict,
                   const std::string& details) const {
  // The * width is read as an int, hence the cast. Padding sets a minimum only, so a longer name
  // or verdict is not cut by its column.
  std::string line = text("%-*s %-8s %s", static_cast<int>(width_), record::visible(name).c_str(),
                          verdict.c_str(), details.c_str());
  // Removes the padding left when details are empty. For a line of spaces only, npos + 1 wraps to
  // 0 and the whole line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  print_line(line);
}

void RunLines::header() const {
  if (!json_) row("step", "verdict", "measured");
}

void RunLines::step(const record::Step& step) const {
  if (json_) {
    print_line(record::json_text(step_json(step)));
  } else {
    row(step.name, record::verdict_name(step.verdict), step_details(step));
  }
}

void RunLines::end(const record::Record& run) const {
  if (json_) {
    print_line(record::json_text(run_json(run)));
    return;
  }
  print_line(text("%s: %s (%d passed, %d marginal, %d failed, %d errors, %d aborted, %d skipped)",
                  run.plan.name.c_str(), record::verdict_name(run.verdict), run.counts.passed,
                  run.counts.marginal, run.counts.failed, run.counts.errors, run.counts.aborted,
                  run.counts.skipped));
}

const char* step_status(const record::Step& step) {
  // Tested before the verdict, so an unsupported step is not reported as merely skipped.
  if (step.unsupported) return "unsupported";
  switch (step.verdict) {
    case Verdict::kPass:
    case Verdict::kMarginal:
      return "passed";
    case Verdict::kSkipped:
      return "skipped";
    case Verdict::kAborted:
      return "aborted";
    case Verdict::kFail:
    case Verdict::kError:
      // Leaves the switch for the shared return below. With no default label, a compiler can warn
      // when a new verdict is not handled here.
      break;
  }
  return "failed";
}

std::string step_details(const record::Step& step) {
  // An aborted step that has measurements goes on to the listing below, where they are shown and
  // marked as interrupted. Without measurements only its error and diagnosis can explain it.
  if (step.verdict == Verdict::kError || step.verdict == Verdict::kSkipped ||
      (step.verdict == Verdict::kAborted && step.measurements.empty())) {
    // A diagnosis that begins with the error says it whole.
    if (!step.diagnosis.empty() && step.diagnosis.rfind(step.error, 0) == 0) return step.diagnosis;
    // An error "timeout" with diagnosis "no reply" gives "timeout (no reply)". An empty error
    // counts as a prefix of any diagnosis, so in that case the diagnosis has already been returned
    // alone.
    std::string out = step.error;
    if (!step.diagnosis.empty()) out += " (" + step.diagnosis + ")";
    return out;
  }
  std::string out;
  if (step.repeat > 1)
    out = text("%d runs, min/mean/max: ", static_cast<int>(step.attempts.size()));
  bool any = false;
  for (const auto& measurement : step.measurements) {
    // Measurements that were not judged are left out of the table; the JSON line still lists them.
    if (!measurement.judged()) continue;
    const Statistic* statistic = nullptr;
    // Statistics are matched to measurements by name. If none matches, the pointer stays null and
    // the single value is shown instead.
    for (const auto& s : step.statistics) {
      if (s.name == measurement.name) statistic = &s;
    }
    out += (any ? "; " : "") + measurement_text(measurement, step.repeat > 1 ? statistic : nullptr);
    any = true;
  }
  // With nothing judged, the summary of the last attempt fills the column. A step without attempts
  // adds nothing here.
  if (!any && !step.attempts.empty()) out += step.attempts.back().summary;
  if (step.verdict == Verdict::kAborted) out += " (interrupted)";
  return out;
}

Json step_json(const record::Step& step) {
  Json line = {{"step", step.name},
               {"op", step.op},
               {"verdict", record::verdict_name(step.verdict)},
               {"ok", record::passes(step.verdict)}};
  line["status"] = step_status(step);
  if (step.verdict == Verdict::kSkipped) line["skipped"] = true;
  if (!step.error.empty()) line["error"] = step.error;
  if (!step.diagnosis.empty()) line["diagnosis"] = step.diagnosis;
  Json library_errors = Json::array();
  std::size_t idle_reads = 0;
  // Library errors and idle reads are gathered over all attempts, so a repeated step reports the
  // sum and not just its last run.
  for (const auto& attempt : step.attempts) {
    for (const auto& error : attempt.library_errors) library_errors.push_back(error);
    idle_reads += attempt.idle_reads;
  }
  line["library_errors"] = library_errors;
  line["idle_reads"] = idle_reads;
  line["arguments"] = step.arguments;
  line["measurements"] = measurements_json(step.measurements);
  // A repeated step carries its statistics and one entry per run. Otherwise the raw values of the
  // first attempt are given, and a step without attempts has neither "runs" nor "values".
  if (step.repeat > 1) {
    line["repeat"] = step.repeat;
    Json statistics = Json::object();
    for (const auto& statistic : step.statistics) {
      statistics[statistic.name] = {{"min", statistic.min},
                                    {"mean", statistic.mean},
                                    {"max", statistic.max},
                                    {"count", statistic.count}};
    }
    line["statistics"] = statistics;
    Json runs = Json::array();
    for (const auto& attempt : step.attempts) {
      Json run = {{"run", attempt.index}, {"verdict", record::verdict_name(attempt.verdict)}};
      if (!attempt.error.empty()) run["error"] = attempt.error;
      run["measurements"] = measurements_json(attempt.measurements);
      runs.push_back(run);
    }
    line["runs"] = runs;
  } else if (!step.attempts.empty()) {
    // Everything the operation reported, under the names its own JSON line uses.
    line["values"] = step.attempts.front().values;
  }
  if (!step.hooks.empty()) {
    Json hooks = Json::array();
    for (const auto& hook : step.hooks)
      hooks.push_back(record::hook_json(hook, record::JsonForm::kLine));
    line["hooks"] = hooks;
  }
  line["started_s"] = rounded(step.started_s, 3);
  line["wall_s"] = rounded(step.duration_s, 3);
  return line;
}

// "ok" follows the run's exit status, whereas a step's "ok" follows its verdict.
Json run_json(const record::Record& run) {
  return {{"op", "run"},
          {"plan", run.plan.name},
          {"file", run.plan.file},
          {"verdict", record::verdict_name(run.verdict)},
          {"ok", run.exit_status == 0},
          {"passed", run.counts.passed},
          {"marginal", run.counts.marginal},
          {"failed", run.counts.failed},
          {"errors", run.counts.errors},
          {"aborted", run.counts.aborted},
          {"skipped", run.counts.skipped},
          {"wall_s", rounded(run.duration_s, 3)}};
}

// JSON events are printed even with a table, since each is a line of its own. Inside this method
// the parameter text hides the function text(), so the formatter cannot be called by its plain
// name here.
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

// The more specific flags come first: unsupported wins over skipped, and ok is consulted only when
// none of the three flags is set.
const char* Result::status() const {
  if (unsupported) return "unsupported";
  if (skipped) return "skipped";
  if (aborted) return "aborted";
  return ok ? "passed" : "failed";
}

void Reporter::station(const record::Record& run, const std::string& controller,
                       const std::string& record_dir) {
  const record::Station& station = run.station;
  if (json_) {
    Json line = {
        {"op", "station"},
        {"tool", "bt-hw-test"},
        {"tool_version", station.tool_version},
        {"library", station.library},
        {"library_version", text_or_null(station.library_version)},
        {"transport", station.transport},
        {"transport_from", station.transport_from},
        {"simulated", station.simulated},
        {"time_scale", station.time_scale},
        {"read_wait_ms", station.read_wait_ms ? Json(*station.read_wait_ms) : Json(nullptr)},
        {"started_utc", run.started_utc},
        {"controller", run.controller}};
    if (table_) {
      line["unit"] = text_or_null(run.unit);
      line["record"] = text_or_null(record_dir);
    }
    print_line(record::json_text(line));
    return;
  }
  std::string line = controller + ", via " + station.transport;
  // The time scale is mentioned to a person only when it changes the meaning of times; the JSON
  // line above always carries it.
  if (station.simulated && station.time_scale != 1.0) {
    line += text(" (simulated time, %g real s per s)", station.time_scale);
  }
  print_line(line);
}

void Reporter::result(const Result& result) {
  if (json_) {
    print_line(record::json_text(result_object(result)));
    return;
  }
  // Starts from the summary of a success or the diagnosis of a failure, and the branches below add
  // the error. Diagnosis "no reply" with error "timeout" ends as "FAILED: no reply (timeout)". An
  // unsupported result keeps its diagnosis alone.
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

// Halves go away from zero: 2.5 to 0 decimals gives 3, and -2.5 gives -3.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Going through text avoids the digits that plain widening exposes: 0.1f cast to double prints as
// 0.10000000149011612, while its shortest text "0.1" reads back as the double 0.1.
double shortest(float value) {
  char text[32];
  // to_chars writes no terminator, so one byte of the buffer is held back for the one strtod
  // needs.
  const auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
  if (error != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

// The result holds at most 511 bytes, as vsnprintf cuts what does not fit. Text of unbounded
// length should be joined as strings instead.
std::string text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace bthw::tool
