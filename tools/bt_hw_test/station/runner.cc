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
#include "record/visible.h"
#include "station/hook.h"
#include "station/station.h"

namespace bthw::tool {

namespace {

// The ops that use the RF tester when the run has one.
bool uses_tester(const std::string& op) {
  const Operation* row = find_operation(op);
  return row != nullptr && row->uses_tester;
}

void print_line(const std::string& line) { console::out(line); }

template <typename T>
T get(const Json& arguments, const char* key) {
  return arguments.at(key).get<T>();
}

std::string value_text(double value, const std::string& unit) {
  if (std::isnan(value)) return "not measured";
  return record::is_fraction(unit) ? record::fraction_text(value) : text("%g", value);
}

std::string measurement_text(const Measurement& measurement, const Statistic* statistic) {
  std::string out = measurement.label.empty() ? measurement.name : measurement.label;
  if (measurement.name.rfind("address ", 0) == 0) {
    out += measurement.value == 1 ? "" : ": MISSING";
    return out;
  }
  if (statistic != nullptr) {
    const std::string& unit = measurement.unit;
    out += " " + value_text(statistic->min, unit) + "/" + value_text(statistic->mean, unit) + "/" +
           value_text(statistic->max, unit);
  } else {
    out += " " + value_text(measurement.value, measurement.unit);
  }
  if (!measurement.unit.empty() && !record::is_fraction(measurement.unit) &&
      !std::isnan(measurement.value)) {
    out += " " + measurement.unit;
  }
  const std::string limits = limits_text(measurement.limits, measurement.unit);
  if (!limits.empty()) out += " [" + limits + "]";
  if (measurement.verdict != Verdict::kPass)
    out += std::string(" ") + verdict_name(measurement.verdict);
  return out;
}

std::string step_details(const StepRecord& step) {
  if (step.verdict == Verdict::kError || step.verdict == Verdict::kSkipped ||
      (step.verdict == Verdict::kAborted && step.measurements.empty())) {
    // A diagnosis that begins with the error says it whole.
    if (!step.diagnosis.empty() && step.diagnosis.rfind(step.error, 0) == 0) return step.diagnosis;
    std::string out = step.error;
    if (!step.diagnosis.empty()) out += " (" + step.diagnosis + ")";
    return out;
  }
  std::string out;
  if (step.repeat > 1)
    out = text("%d runs, min/mean/max: ", static_cast<int>(step.attempts.size()));
  bool any = false;
  for (const auto& measurement : step.measurements) {
    if (!measurement.limits.any()) continue;
    const Statistic* statistic = nullptr;
    for (const auto& s : step.statistics) {
      if (s.name == measurement.name) statistic = &s;
    }
    out += (any ? "; " : "") + measurement_text(measurement, step.repeat > 1 ? statistic : nullptr);
    any = true;
  }
  if (!any && !step.attempts.empty()) out += step.attempts.back().summary;
  if (step.verdict == Verdict::kAborted) out += " (interrupted)";
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::pair<std::string, std::string>> hook_environment(const Plan& plan,
                                                                  const StepRecord& step,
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
void conclude_step(StepRecord& step) {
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
      Statistic& statistic =
          step.statistics[static_cast<std::size_t>(found - step.measurements.begin())];
      statistic.min = std::min(statistic.min, measurement.value);
      statistic.max = std::max(statistic.max, measurement.value);
      statistic.mean += measurement.value;
      ++statistic.count;
    }
  }
  for (std::size_t i = 0; i < step.statistics.size(); ++i) {
    Statistic& statistic = step.statistics[i];
    statistic.mean /= statistic.count;
    if (step.repeat > 1) step.measurements[i].value = statistic.mean;
  }
  if (step.repeat <= 1) step.statistics.clear();
}

}  // namespace

Result run_operation(Tool& tool, const std::string& op, const Json& arguments) {
  const Operation* row = find_operation(op);
  if (row == nullptr) return Result::failure(op, "unknown op " + op);
  return row->run(tool, arguments);
}

RunRecord cut_short(const Plan& plan, RunRecord run, const StepRecord* current, int signal,
                    const std::string& why) {
  if (current != nullptr) {
    StepRecord step = *current;
    step.verdict = Verdict::kAborted;
    step.error = why;
    run.steps.push_back(std::move(step));
  }
  const auto planned = expand(plan);
  for (std::size_t i = run.steps.size(); i < planned.size(); ++i) {
    StepRecord step;
    step.name = planned[i].name;
    step.op = planned[i].step->op;
    step.arguments = planned[i].arguments;
    step.repeat = planned[i].step->repeat;
    step.verdict = Verdict::kSkipped;
    step.error = "not reached: interrupted";
    run.steps.push_back(std::move(step));
  }
  run.signal = signal;
  run.ended_utc = record::utc_text(std::time(nullptr));
  conclude(run);
  return run;
}

namespace {

// One run of a step's operation on the station, judged against the step's limits.
Attempt run_attempt(Tool& tool, Station& station, const PlannedStep& item, const StepRecord& step,
                    int index) {
  const double attempt_start = now();
  const Json arguments = step.arguments;
  const std::string op = step.op;
  const Result result = station.run({op, step.name, commands_of(op), [op, arguments](Tool& on) {
                                       return run_operation(on, op, arguments);
                                     }});
  Attempt attempt;
  attempt.index = index;
  attempt.values = result.values;
  attempt.summary = result.summary;
  attempt.library_errors = result.library_errors;
  attempt.idle_reads = result.idle_reads;
  attempt.wall_s = now() - attempt_start;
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
              StepRecord& step) {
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
    Attempt attempt = run_attempt(tool, station, item, step, index);
    step.attempts.push_back(std::move(attempt));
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

}  // namespace

RunRecord run_plan(Tool& tool, Station& station, const Plan& plan,
                   const std::function<void(const RunRecord&)>& on_step,
                   const std::function<void(const RunRecord&, const StepRecord&)>& on_start) {
  RunRecord run;
  run.plan_name = plan.name;
  run.plan_file = plan.file;
  run.plan_text = plan.text;
  run.transport = tool.transport.text;
  run.started_utc = record::utc_text(std::time(nullptr));
  const double run_start = now();
  const bool json = tool.out.json();

  const auto planned = expand(plan);
  std::size_t width = 18;
  for (const auto& step : planned) width = std::max(width, record::visible(step.name).size() + 1);
  const auto row = [width](const std::string& name, const std::string& verdict,
                           const std::string& details) {
    std::string line = text("%-*s %-8s %s", static_cast<int>(width), record::visible(name).c_str(),
                            verdict.c_str(), details.c_str());
    line.erase(line.find_last_not_of(' ') + 1);
    print_line(line);
  };
  if (!json) row("step", "verdict", "measured");

  std::string not_reached;       // why the steps from here on are skipped
  bool tester_reported = false;  // the missing tester's ERROR is on a step already
  for (const auto& item : planned) {
    StepRecord step;
    step.name = item.name;
    step.op = item.step->op;
    step.arguments = item.arguments;
    step.repeat = item.step->repeat;
    step.plan_step = item.plan_step;
    step.sweep = item.sweep;
    const double step_start = now();
    step.started_s = step_start - run_start;
    if (on_start) {
      run.wall_s = step.started_s;
      on_start(run, step);
    }
    // The step due when the stop signal came is the one it ended.
    const bool stopped_before = not_reached.empty() && tool.waiter.interrupted();
    if (stopped_before) not_reached = "not reached: interrupted";
    if (stopped_before) {
      step.verdict = Verdict::kAborted;
      step.error = "interrupted before it started";
    } else if (!not_reached.empty()) {
      step.error = not_reached;
    } else if (!tool.tester_error.empty() && uses_tester(step.op)) {
      // A tester that is not there: its first step says why, the others are not run.
      step.verdict = tester_reported ? Verdict::kSkipped : Verdict::kError;
      step.error = tester_reported ? "not reached: the tester is not there" : tool.tester_error;
      tester_reported = true;
    } else {
      run_step(tool, station, plan, item, step);
    }
    step.wall_s = now() - step_start;
    // The record of the run so far is kept before the step is shown as ended.
    if (on_step) {
      run.steps.push_back(step);
      run.wall_s = now() - run_start;
      on_step(run);
      run.steps.pop_back();
    }

    if (json) {
      print_line(record::json_text(step_json(step)));
    } else {
      row(step.name, verdict_name(step.verdict), step_details(step));
    }
    if (step.verdict == Verdict::kAborted) not_reached = "not reached: interrupted";
    if (not_reached.empty() && item.step->stop_on_fail &&
        (step.verdict == Verdict::kFail || step.verdict == Verdict::kError)) {
      not_reached = "not reached: " + step.name + " failed and its step says on_fail = \"stop\"";
    }
    // Every later step would wait out its timeout as this one did.
    if (not_reached.empty() && step.verdict == Verdict::kError && station.silent()) {
      not_reached = "not reached: the controller answers nothing";
    }
    run.steps.push_back(std::move(step));
  }
  // A controller that cannot take the closing reset went away after the last step that ran:
  // that step is no pass.
  if (!station.finish()) {
    const auto last = std::find_if(run.steps.rbegin(), run.steps.rend(), [](const StepRecord& s) {
      return !s.attempts.empty() && s.verdict <= Verdict::kMarginal;
    });
    if (last != run.steps.rend()) {
      last->verdict = Verdict::kError;
      last->error = "the closing reset failed: " + station.reset_error();
      console::err("bt-hw-test: " + last->name + " is ERROR: " + last->error);
    }
  }
  run.signal = stop_signal();
  run.wall_s = now() - run_start;
  run.ended_utc = record::utc_text(std::time(nullptr));
  conclude(run);
  if (json) {
    print_line(record::json_text(run_json(run)));
  } else {
    print_line(text("%s: %s (%d passed, %d marginal, %d failed, %d errors, %d aborted, %d skipped)",
                    run.plan_name.c_str(), verdict_name(run.verdict), run.counts.passed,
                    run.counts.marginal, run.counts.failed, run.counts.errors, run.counts.aborted,
                    run.counts.skipped));
  }
  return run;
}

}  // namespace bthw::tool
