// The run model into the record model, field for field.
#include "plan/of_run.h"

#include <algorithm>

#include "record/files.h"

namespace bthw::tool {

namespace {

// A measurement's own label and unit win; those written with its limits only fill what it left
// empty.
record::Measurement measurement_of(const Measurement& m) {
  record::Measurement out;
  out.name = m.name;
  out.label = !m.label.empty() ? m.label : m.limits.label;
  out.unit = !m.unit.empty() ? m.unit : m.limits.unit;
  out.value = m.value;
  out.verdict = m.verdict;
  // Limits without any bound leave out.limits unset. The text is worded in out.unit, so the unit
  // must be settled before this point.
  if (m.limits.any()) {
    record::Limits limits = record_limits(m.limits);
    limits.text = limits_text(m.limits, out.unit);
    out.limits = limits;
  }
  return out;
}

std::vector<record::Measurement> measurements_of(const std::vector<Measurement>& measurements) {
  std::vector<record::Measurement> out;
  out.reserve(measurements.size());
  for (const auto& m : measurements) out.push_back(measurement_of(m));
  return out;
}

}  // namespace

record::Record record_of(const RunRecord& run, const RecordContext& context) {
  record::Record r;
  r.run_id = context.run_id;
  // The hash is taken over the same text the record keeps, so the two can be checked against each
  // other.
  r.plan = {run.plan_name, run.plan_file, record::sha256_hex(run.plan_text), run.plan_text};
  r.unit = context.unit;
  r.attempt = context.attempt;
  r.limits = context.limits;
  r.station = context.station;
  r.controller = context.controller;
  r.tester = context.tester;
  r.started_utc = run.started_utc;
  r.ended_utc = context.ended_utc;
  r.duration_s = run.wall_s;
  r.complete = !context.ended_utc.empty();
  r.verdict = run.verdict;
  r.exit_status = run.exit_status;
  r.signal = run.signal;
  double started = 0;
  for (const auto& step : run.steps) {
    record::Step s;
    s.name = step.name;
    s.op = step.op;
    s.arguments = step.arguments;
    s.repeat = step.repeat;
    s.verdict = step.verdict;
    s.error = step.error;
    s.diagnosis = step.diagnosis;
    s.started_s = step.started_s;
    s.duration_s = step.wall_s;
    s.plan_step = step.plan_step;
    s.sweep = step.sweep;
    // Keeps the latest end of the steps so far, whatever their order: 0 + 2 s, then 2 + 3.5 s,
    // gives 5.5.
    started = std::max(started, step.started_s + step.wall_s);
    s.measurements = measurements_of(step.measurements);
    for (const auto& attempt : step.attempts) {
      // Filled by position, so this order must follow the fields of the record's attempt.
      s.attempts.push_back({attempt.index, attempt.verdict, attempt.wall_s,
                            measurements_of(attempt.measurements), attempt.values, attempt.error,
                            attempt.diagnosis});
    }
    s.statistics = step.statistics;
    s.hooks = step.hooks;
    r.steps.push_back(std::move(s));
  }
  // Runs once the steps are all in the record, because it works on the record itself.
  record::count_steps(r);
  // A run still going may have no wall time yet; the latest step end stands in for it. A finished
  // run keeps its own figure, even 0.
  if (!r.complete && r.duration_s == 0) r.duration_s = started;
  return r;
}

}  // namespace bthw::tool
