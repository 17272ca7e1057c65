// Verdicts, and the run's model as JSON.
#include "plan/run.h"

#include <cmath>

namespace bthw::tool {

namespace {

// Passed by name to record::limits_text as its number formatter. %g keeps six significant digits,
// so 0.30812345 reads 0.308123.
std::string number(double value) { return text("%g", value); }

Json measurements_json(const std::vector<Measurement>& measurements) {
  Json list = Json::array();
  for (const auto& measurement : measurements) list.push_back(measurement_json(measurement));
  return list;
}

}  // namespace

// Unit and label appear only when they are not empty, while limits is written even without bounds,
// as an empty object.
Json measurement_json(const Measurement& measurement) {
  Json line = {{"name", measurement.name}, {"value", measurement.value}};
  if (!measurement.unit.empty()) line["unit"] = measurement.unit;
  if (!measurement.label.empty()) line["label"] = measurement.label;
  line["limits"] = limits_json(measurement.limits);
  line["verdict"] = verdict_name(measurement.verdict);
  return line;
}

Json limits_json(const Limits& limits) {
  Json json = Json::object();
  // The test is whether a bound is set, not whether it is nonzero: a min of 0 is written, an unset
  // min leaves no key.
  const auto put = [&json](const char* key, const std::optional<double>& value) {
    if (value) json[key] = *value;
  };
  put("min", limits.min);
  put("max", limits.max);
  put("marginal_min", limits.marginal_min);
  put("marginal_max", limits.marginal_max);
  put("equals", limits.equals);
  return json;
}

// Carries over the five bounds only; label and unit stay behind, which is why limits_text takes
// the unit as a separate argument.
record::Limits record_limits(const Limits& limits) {
  record::Limits bounds;
  bounds.min = limits.min;
  bounds.max = limits.max;
  bounds.marginal_min = limits.marginal_min;
  bounds.marginal_max = limits.marginal_max;
  bounds.equals = limits.equals;
  return bounds;
}

std::string limits_text(const Limits& limits) {
  return record::limits_text(record_limits(limits), number);
}

std::string limits_text(const Limits& limits, const std::string& unit) {
  if (!record::is_fraction(unit)) return limits_text(limits);
  return record::limits_text(record_limits(limits), record::fraction_text);
}

// The first check that matches decides, so the hard limits must come before the marginal ones.
// Bounds are inclusive: with max 0.308 and marginal_max 0.2, a value of 0.2 is PASS, 0.25 and
// 0.308 are MARGINAL, and 0.31 is FAIL.
Verdict judge(double value, const Limits& limits) {
  // NaN compares false with < and >, so without this line it would slip past every min and max
  // check and come out as PASS.
  if (std::isnan(value)) return Verdict::kFail;
  // Exact floating-point comparison, with no tolerance.
  if (limits.equals && value != *limits.equals) return Verdict::kFail;
  if (limits.min && value < *limits.min) return Verdict::kFail;
  if (limits.max && value > *limits.max) return Verdict::kFail;
  if (limits.marginal_min && value < *limits.marginal_min) return Verdict::kMarginal;
  if (limits.marginal_max && value > *limits.marginal_max) return Verdict::kMarginal;
  return Verdict::kPass;
}

// Starts from zeroed counts and PASS, so calling it again does not add up twice. The step verdicts
// and run.signal must be final before the call. Without steps or a signal the run is PASS with
// exit status 0.
void conclude(RunRecord& run) {
  run.counts = {};
  run.verdict = Verdict::kPass;
  for (const auto& step : run.steps) {
    run.verdict = worst(run.verdict, step.verdict);
    run.counts.add(step.verdict);
  }
  // Steps are skipped only behind a failed, erroneous or aborted one.
  if (run.verdict == Verdict::kSkipped) run.verdict = Verdict::kError;
  // A signal overrides whatever the steps gave, even FAIL, but the counts still show the steps'
  // own verdicts.
  if (run.signal != 0) run.verdict = Verdict::kAborted;
  switch (run.verdict) {
    case Verdict::kPass:
    case Verdict::kMarginal:
      run.exit_status = 0;
      break;
    case Verdict::kAborted:
      // The shell's convention for a process ended by a signal: SIGINT, number 2, gives 130.
      run.exit_status = 128 + run.signal;
      break;
    case Verdict::kFail:
      run.exit_status = kExitFail;
      break;
    default:
      run.exit_status = kExitError;
      break;
  }
}

// The unsupported flag is tested first because such a step carries the verdict ERROR and would
// otherwise read "failed".
const char* step_status(const StepRecord& step) {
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
      break;
  }
  return "failed";
}

// The shape depends on repeat: above 1 the line has statistics and one entry per attempt under
// runs, otherwise the single attempt's values. A step with no attempts, such as a skipped one,
// gets no values key.
Json step_json(const StepRecord& step) {
  Json line = {{"step", step.name},
               {"op", step.op},
               {"verdict", verdict_name(step.verdict)},
               {"ok", step.verdict == Verdict::kPass || step.verdict == Verdict::kMarginal}};
  line["status"] = step_status(step);
  if (step.verdict == Verdict::kSkipped) line["skipped"] = true;
  if (!step.error.empty()) line["error"] = step.error;
  if (!step.diagnosis.empty()) line["diagnosis"] = step.diagnosis;
  // Gathered over all attempts, in order: three runs with 0, 2 and 1 idle reads give idle_reads 3.
  Json library_errors = Json::array();
  std::size_t idle_reads = 0;
  for (const auto& attempt : step.attempts) {
    for (const auto& error : attempt.library_errors) library_errors.push_back(error);
    idle_reads += attempt.idle_reads;
  }
  line["library_errors"] = library_errors;
  line["idle_reads"] = idle_reads;
  line["arguments"] = step.arguments;
  line["measurements"] = measurements_json(step.measurements);
  if (step.repeat > 1) {
    line["repeat"] = step.repeat;
    Json statistics = Json::object();
    for (const auto& statistic : step.statistics) {
      // Keyed by measurement name, so a second statistic of the same name would replace the first.
      statistics[statistic.name] = {{"min", statistic.min},
                                    {"mean", statistic.mean},
                                    {"max", statistic.max},
                                    {"count", statistic.count}};
    }
    line["statistics"] = statistics;
    Json runs = Json::array();
    for (const auto& attempt : step.attempts) {
      Json run = {{"run", attempt.index}, {"verdict", verdict_name(attempt.verdict)}};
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
    for (const auto& hook : step.hooks) {
      Json entry = {{"phase", hook.phase}, {"command", hook.command}};
      // Status 0 is a real result and is written; a negative one means there is none to report,
      // and the key is left out.
      if (hook.exit_status >= 0) entry["exit_status"] = hook.exit_status;
      if (hook.signal != 0) entry["signal"] = hook.signal;
      if (!hook.error.empty()) entry["error"] = hook.error;
      hooks.push_back(entry);
    }
    line["hooks"] = hooks;
  }
  line["started_s"] = rounded(step.started_s, 3);
  line["wall_s"] = rounded(step.wall_s, 3);
  return line;
}

// Reads the verdict, counts and exit status that conclude sets, so conclude must run first: a
// fresh RunRecord has exit status 0 and would be written as ok. MARGINAL runs are ok too.
Json run_json(const RunRecord& run) {
  return {{"op", "run"},
          {"plan", run.plan_name},
          {"file", run.plan_file},
          {"verdict", verdict_name(run.verdict)},
          {"ok", run.exit_status == 0},
          {"passed", run.counts.passed},
          {"marginal", run.counts.marginal},
          {"failed", run.counts.failed},
          {"errors", run.counts.errors},
          {"aborted", run.counts.aborted},
          {"skipped", run.counts.skipped},
          {"wall_s", rounded(run.wall_s, 3)}};
}

}  // namespace bthw::tool
