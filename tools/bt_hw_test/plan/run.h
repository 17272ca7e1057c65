// What a plan run found, kept whole in memory: the plan, each step with its measurements, their
// limits and verdicts, and the run's verdict. The table, the JSON lines and any later record of
// the run are all written from this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "views/lines.h"

namespace bthw::tool {

// The record's verdicts, in rising order of severity: a step's verdict is the worst of its
// measurements' and runs', and a run's the worst of its steps'.
using record::Verdict;
using record::verdict_name;
using record::worst;

// Limits of one measurement, as a plan or a command-line option gives them.
struct Limits {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> marginal_min;  // below it but not below min: MARGINAL
  std::optional<double> marginal_max;  // above it but not above max: MARGINAL
  std::optional<double> equals;
  std::string label;  // shown in place of the measurement's name
  std::string unit;

  bool any() const { return min || max || marginal_min || marginal_max || equals; }
};

// The limits of one measurement as JSON, as the record keeps their bounds, and as a person reads
// them ("max 0.308, marginal above 0.2", in the record's words, numbers as %g gives them).
Json limits_json(const Limits& limits);
record::Limits record_limits(const Limits& limits);
std::string limits_text(const Limits& limits);
// The same of a measurement in `unit`: a fraction's limits as percentages.
std::string limits_text(const Limits& limits, const std::string& unit);

struct Measurement {
  std::string name;  // the JSON field of the operation: "packet_error_rate"
  double value = 0;
  std::string unit;
  std::string label;  // from the limits when given
  Limits limits;
  Verdict verdict = Verdict::kPass;
};

// A measurement as the JSON lines give it: name, value, unit and label when known, limits and
// verdict; a single operation's judged values and a plan's steps alike.
Json measurement_json(const Measurement& measurement);

// The verdict of `value` against `limits`: FAIL outside min..max (or not equal to equals),
// MARGINAL inside them but outside marginal_min..marginal_max, otherwise PASS.
Verdict judge(double value, const Limits& limits);

// One execution of a step's operation; a step with repeat = N has N of them.
struct Attempt {
  int index = 1;  // from 1
  Verdict verdict = Verdict::kPass;
  std::vector<Measurement> measurements;
  Json values = Json::object();  // everything the operation reported, by field name
  std::string summary;           // its readable summary
  std::string error;             // why a library call failed or the run was cut short
  std::string diagnosis;         // what the tool found out about a failure, when it did
  // The library's ERROR lines while it ran, and its read waits that ran out with nothing due.
  std::vector<std::string> library_errors;
  std::size_t idle_reads = 0;
  double wall_s = 0;
};

// min/mean/max of one measurement over a step's attempts, as the record keeps it.
using Statistic = record::Statistic;

// A command run before or after a step.
struct StepRecord {
  std::string name;
  std::string op;
  Json arguments = Json::object();  // the step's arguments after the sweep filled its keys
  int repeat = 1;
  std::vector<Attempt> attempts;
  std::vector<Statistic> statistics;  // with repeat above 1
  // One entry per measurement name: the single attempt's, or with repeat the mean value and the
  // worst verdict over the attempts.
  std::vector<Measurement> measurements;
  std::vector<record::Hook> hooks;  // as the record keeps them
  Verdict verdict = Verdict::kSkipped;
  bool unsupported = false;  // ERROR: the controller does not list a command the step needs
  std::string error;         // why the step is ERROR, ABORTED or SKIPPED
  std::string diagnosis;     // from the failed attempt, when there is one
  double started_s = 0;      // wall-clock seconds from the start of the run
  double wall_s = 0;
  int plan_step = 0;  // its [[step]] in the plan, from 1
  int sweep = 0;      // the channel sweep it is one channel of, from 1; 0 for none
};

using RunCounts = record::Counts;

struct RunRecord {
  std::string plan_name;
  std::string plan_file;
  std::string plan_text;  // the whole file as read
  std::string transport;  // BTHW_TRANSPORT as the run used it
  std::string started_utc;
  std::string ended_utc;
  std::vector<StepRecord> steps;
  Verdict verdict = Verdict::kPass;
  RunCounts counts;
  double wall_s = 0;
  int signal = 0;  // the signal that interrupted the run, or 0
  int exit_status = 0;
};

// A run's exit status: FAIL (retest or reject the unit) apart from ERROR (the unit could not be
// judged: fix the station).
inline constexpr int kExitFail = 1;
inline constexpr int kExitError = 3;

// Sets counts, verdict and exit status from the steps: 0 for PASS and MARGINAL, 1 for FAIL, 3 for
// ERROR, 128 + signal when interrupted.
void conclude(RunRecord& run);

// A step's status as an operation's result gives it: passed (PASS, MARGINAL), failed (FAIL,
// ERROR), aborted, skipped or unsupported.
const char* step_status(const StepRecord& step);

// A step's JSON line and the run's last line.
Json step_json(const StepRecord& step);
Json run_json(const RunRecord& run);

}  // namespace bthw::tool
