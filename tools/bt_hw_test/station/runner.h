// Runs a checked plan against the controller: hooks, each step's runs, their verdicts, one table
// row or JSON line per step as it ends, and the run's verdict last.
#pragma once

#include <functional>

#include "controller/operations.h"
#include "plan/plan.h"
#include "plan/run.h"
#include "station/station.h"

namespace bthw::tool {

// Runs every step of `plan` in order on the station and returns what it found; the record's
// exit_status is the tool's. The station leaves the controller idle after a failed step and at
// the end; once the controller has answered nothing, the rest are skipped. `on_step`, when
// given, sees the run after each step has ended.
// `on_start`, when given, sees the run so far and the step about to run, before it does.
RunRecord run_plan(Tool& tool, Station& station, const Plan& plan,
                   const std::function<void(const RunRecord&)>& on_step = {},
                   const std::function<void(const RunRecord&, const StepRecord&)>& on_start = {});

// The run as it stands when the process must end at once, `signal` having stopped it: the steps
// `run` finished, `current` (the step running, when there is one) ABORTED for `why`, every later
// step of `plan` SKIPPED as not reached; concluded, with its counts and exit status.
RunRecord cut_short(const Plan& plan, RunRecord run, const StepRecord* current, int signal,
                    const std::string& why);

// The operation of `op` with the arguments of a planned step; a step whose arguments give no
// packet count to compare with says so in the result's error.
Result run_operation(Tool& tool, const std::string& op, const Json& arguments);

}  // namespace bthw::tool
