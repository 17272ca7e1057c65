// The plan's steps in turn, each judged as it ends.
#include "station/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "controller/registry.h"
#include "controller/signals.h"
#include "log/console.h"
#include "record/files.h"
#include "station/hook.h"
#include "station/station.h"
#include "views/lines.h"

namespace bthw::tool {

namespace {

// The ops that use the RF tester when the run has one.
bool uses_tester(const std::string& op) {
  const Operation* row = find_operation(op);
  return row != nullptr && row->uses_tester;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::pair<std::string, std::string>> hook_environment(const Plan& plan,
                                                                  const record::Step& step,
                                                                  const std::string& phase) {
  std::vector<std::pair<std::string, std::string>> environment = {
      {"BTHW_PLAN", plan.name},
      {"BTHW_STEP", step.name},
      {"BTHW_STEP_OP", step.op},
      {"BTHW_STEP_PHASE", phase},
  };
  if (phase == "after") environment.emplace_back("BTHW_STEP_VERDICT", verdict_name(step.verdict));
  for (const auto& [key, value] : step.arguments.items()) {
    environment.emplace_back("BTHW_ARG_" + upper(key), value.is_string()
                                                           ? value.get<std::string>()
                                                           : record::json_text(value));
  }
  return environment;
}

// Folds the attempts into the step's measurements, statistics and verdict.
void conclude_step(record::Step& step) {
  step.measurements.clear();
  step.statistics.clear();
  for (const auto& attempt : step.attempts) {
    step.verdict = worst(step.verdict, attempt.verdict);
    if (step.error.empty() && !attempt.error.empty()) step.error = attempt.error;
    if (step.diagnosis.empty() && !attempt.diagnosis.empty()) step.diagnosis = attempt.diagnosis;
    for (const auto& measurement : attempt.measurements) {
      auto found = std::find_if(step.measurements.begin(), step.measurements.end(),
                                [&](const Measurement& m) { return m.name == measurement.name; });
      if (found == step.measurements.end()) {
        step.measurements.push_back(measurement);
        step.statistics.push_back({measurement.name, measurement.value, 0, measurement.value, 0});
        found = step.measurements.end() - 1;
      } else {
        found->verdict = worst(found->verdict, measurement.verdict);
      }
      record::Statistic& statistic =
          step.statistics[static_cast<std::size_t>(found - step.measurements.begin())];
      statistic.min = std::min(statistic.min, measurement.value);
      statistic.max = std::max(statistic.max, measurement.value);
      statistic.mean += measurement.value;
      ++statistic.count;
    }
  }
  for (std::size_t i = 0; i < step.statistics.size(); ++i) {
    record::Statistic& statistic = step.statistics[i];
    statistic.mean /= statistic.count;
    if (step.repeat > 1) step.measurements[i].value = statistic.mean;
  }
  if (step.repeat <= 1) step.statistics.clear();
}

// The record's step of a planned step, before it runs.
record::Step& add_step(record::Record& run, const PlannedStep& item) {
  record::Step& step = run.steps.emplace_back();
  step.name = item.name;
  step.op = item.step->op;
  step.arguments = item.arguments;
  step.repeat = item.step->repeat;
  step.plan_step = item.plan_step;
  step.sweep = item.sweep;
  return step;
}

}  // namespace

record::Record begin_record(const Plan& plan) {
  record::Record run;
  run.plan = {plan.name, plan.file, record::sha256_hex(plan.text), plan.text};
  run.started_utc = record::utc_text(std::time(nullptr));
  return run;
}

void conclude(record::Record& run) {
  record::count_steps(run);
  run.verdict = Verdict::kPass;
  for (const auto& step : run.steps) run.verdict = worst(run.verdict, step.verdict);
  // Steps are skipped only behind a failed, erroneous or aborted one.
  if (run.verdict == Verdict::kSkipped) run.verdict = Verdict::kError;
  if (run.signal != 0) run.verdict = Verdict::kAborted;
  switch (run.verdict) {
    case Verdict::kPass:
    case Verdict::kMarginal:
      run.exit_status = 0;
      break;
    case Verdict::kAborted:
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

Result run_operation(Tool& tool, const std::string& op, const Json& arguments) {
  const Operation* row = find_operation(op);
  if (row == nullptr) return Result::failure(op, "unknown op " + op);
  return row->run(tool, arguments);
}

record::Record cut_short(const Plan& plan, record::Record run, const record::Step* current,
                         int signal, const std::string& why) {
  if (current != nullptr) {
    record::Step step = *current;
    step.verdict = Verdict::kAborted;
    step.error = why;
    run.steps.push_back(std::move(step));
  }
  const auto planned = expand(plan);
  for (std::size_t i = run.steps.size(); i < planned.size(); ++i) {
    record::Step& step = add_step(run, planned[i]);
    step.verdict = Verdict::kSkipped;
    step.error = "not reached: interrupted";
  }
  run.signal = signal;
  run.ended_utc = record::utc_text(std::time(nullptr));
  run.complete = true;
  conclude(run);
  return run;
}

namespace {

// One run of a step's operation on the station, judged against the step's limits.
record::Attempt run_attempt(Tool& tool, Station& station, const PlannedStep& item,
                            const record::Step& step, int index) {
  const double attempt_start = now();
  const Json arguments = step.arguments;
  const std::string op = step.op;
  const Result result = station.run({op, step.name, commands_of(op), [op, arguments](Tool& on) {
                                       return run_operation(on, op, arguments);
                                     }});
  record::Attempt attempt;
  attempt.index = index;
  attempt.values = result.values;
  attempt.summary = result.summary;
  attempt.library_errors = result.library_errors;
  attempt.idle_reads = result.idle_reads;
  attempt.duration_s = now() - attempt_start;
  if (result.ok) {
    attempt.measurements = measure(*item.step, item.limits, result.values);
    for (const auto& measurement : attempt.measurements) {
      attempt.verdict = worst(attempt.verdict, measurement.verdict);
    }
  } else {
    attempt.verdict = result.skipped && !result.unsupported ? Verdict::kAborted : Verdict::kError;
    attempt.error = result.error;
    attempt.diagnosis = result.diagnosis;
  }
  if (tool.waiter.interrupted() || result.aborted) {
    attempt.verdict = Verdict::kAborted;
    if (attempt.error.empty()) attempt.error = "interrupted";
  }
  return attempt;
}

// A step that is to run: the commands it needs checked, its before hook, its runs, its verdict,
// its after hook.
void run_step(Tool& tool, Station& station, const Plan& plan, const PlannedStep& item,
              record::Step& step) {
  step.verdict = Verdict::kPass;
  bool ready = true;
  // A step the controller cannot run cannot judge the unit; nothing of it runs, its hooks
  // included.
  if (std::string why = station.unsupported(commands_of(step.op)); !why.empty()) {
    step.verdict = Verdict::kError;
    step.error = kUnsupported;
    step.unsupported = true;
    step.diagnosis = std::move(why);
    ready = false;
  }
  if (ready && item.step->before) {
    step.hooks.push_back(run_hook(*item.step->before, "before",
                                  hook_environment(plan, step, "before"), item.step->hook_timeout_s,
                                  tool.waiter));
    if (!hook_ok(step.hooks.back())) {
      step.verdict = Verdict::kError;
      step.error = "before: " + item.step->before->text + ": " + step.hooks.back().error;
      ready = false;
    }
  }
  for (int index = 1; ready && index <= step.repeat; ++index) {
    if (tool.waiter.interrupted()) break;
    step.attempts.push_back(run_attempt(tool, station, item, step, index));
    if (step.attempts.back().verdict >= Verdict::kError ||
        step.attempts.back().verdict == Verdict::kSkipped) {
      break;
    }
  }
  conclude_step(step);
  // The after command runs whenever the before command succeeded, to undo what it set.
  if (item.step->after && ready) {
    step.hooks.push_back(run_hook(*item.step->after, "after", hook_environment(plan, step, "after"),
                                  item.step->hook_timeout_s, tool.waiter));
    if (!hook_ok(step.hooks.back()) && step.verdict < Verdict::kError) {
      step.verdict = Verdict::kError;
      step.error = "after: " + item.step->after->text + ": " + step.hooks.back().error;
    }
  }
  if (tool.waiter.interrupted()) {
    step.verdict = Verdict::kAborted;
    if (step.error.empty() || step.error.rfind("before: ", 0) == 0) step.error = "interrupted";
  }
}

// Why the steps from here on are not run: a stop, a step that stops the plan when it fails, a
// controller that answers nothing, a tester that is not there.
class Skipping {
 public:
  // Whether `step` is not to run; when it is not, its verdict and error say why.
  bool skips(const Tool& tool, record::Step& step) {
    // The step due when the stop signal came is the one it ended.
    const bool stopped_before = not_reached_.empty() && tool.waiter.interrupted();
    if (stopped_before) {
      not_reached_ = "not reached: interrupted";
      step.verdict = Verdict::kAborted;
      step.error = "interrupted before it started";
      return true;
    }
    if (!not_reached_.empty()) {
      step.error = not_reached_;
      return true;
    }
    if (!tool.tester_error.empty() && uses_tester(step.op)) {
      // A tester that is not there: its first step says why, the others are not run.
      step.verdict = tester_reported_ ? Verdict::kSkipped : Verdict::kError;
      step.error = tester_reported_ ? "not reached: the tester is not there" : tool.tester_error;
      tester_reported_ = true;
      return true;
    }
    return false;
  }

  // What `step`, as it ended, says of the steps after it.
  void ended(const PlannedStep& item, const record::Step& step, const Station& station) {
    if (step.verdict == Verdict::kAborted) not_reached_ = "not reached: interrupted";
    if (not_reached_.empty() && item.step->stop_on_fail &&
        (step.verdict == Verdict::kFail || step.verdict == Verdict::kError)) {
      not_reached_ = "not reached: " + step.name + " failed and its step says on_fail = \"stop\"";
    }
    // Every later step would wait out its timeout as this one did.
    if (not_reached_.empty() && step.verdict == Verdict::kError && station.silent()) {
      not_reached_ = "not reached: the controller answers nothing";
    }
  }

 private:
  std::string not_reached_;
  bool tester_reported_ = false;  // the missing tester's ERROR is on a step already
};

// A controller that cannot take the closing reset went away after the last step that ran: that
// step is no pass.
void close_station(Station& station, record::Record& run) {
  if (station.finish()) return;
  const auto last = std::find_if(run.steps.rbegin(), run.steps.rend(), [](const record::Step& s) {
    return !s.attempts.empty() && s.verdict <= Verdict::kMarginal;
  });
  if (last != run.steps.rend()) {
    last->verdict = Verdict::kError;
    last->error = "the closing reset failed: " + station.reset_error();
    console::err("bt-hw-test: " + last->name + " is ERROR: " + last->error);
  }
}

}  // namespace

record::Record run_plan(Tool& tool, Station& station, const Plan& plan, record::Record run,
                        const std::function<void(const record::Record&)>& on_step,
                        const std::function<void(const record::Record&)>& on_start) {
  run.started_utc = record::utc_text(std::time(nullptr));
  const double run_start = now();

  const auto planned = expand(plan);
  std::vector<std::string> names;
  names.reserve(planned.size());
  for (const auto& step : planned) names.push_back(step.name);
  const RunLines lines(tool.out.json(), names);
  lines.header();

  Skipping skipping;
  for (const auto& item : planned) {
    record::Step& step = add_step(run, item);
    const double step_start = now();
    step.started_s = step_start - run_start;
    if (on_start) {
      run.duration_s = step.started_s;
      on_start(run);
    }
    if (!skipping.skips(tool, step)) run_step(tool, station, plan, item, step);
    step.duration_s = now() - step_start;
    // The record of the run so far is kept before the step is shown as ended.
    if (on_step) {
      run.duration_s = now() - run_start;
      on_step(run);
    }
    lines.step(step);
    skipping.ended(item, step, station);
  }
  close_station(station, run);
  run.signal = stop_signal();
  run.duration_s = now() - run_start;
  run.ended_utc = record::utc_text(std::time(nullptr));
  run.complete = true;
  conclude(run);
  lines.end(run);
  return run;
}

}  // namespace bthw::tool
