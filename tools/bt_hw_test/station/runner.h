// Runs a checked plan against the controller into the run's record: hooks, each step's runs,
// their verdicts, one table row or JSON line per step as it ends, and the run's verdict last.
#pragma once

#include <functional>
#include <string>

#include "controller/operations.h"
#include "plan/plan.h"
#include "record/record.h"
#include "station/station.h"

namespace bthw::tool {

// A run's exit status: FAIL (retest or reject the unit) apart from ERROR (the unit could not be
// judged: fix the station).
inline constexpr int kExitFail = 1;
inline constexpr int kExitError = 3;

// The record of a run of `plan` as it begins: the plan whole and the time it began; the unit,
// station, controller and tester are the caller's to fill in.
record::Record begin_record(const Plan& plan);

// Runs every step of `plan` in order on the station into `run`, the record begun for it, each
// step and its attempts filled in as they happen, and returns it ended; its exit_status is the
// tool's. The station leaves the controller idle after a failed step and at the end; once the
// controller has answered nothing, the rest are skipped. `on_start`, when given, sees the record
// as a step is about to run, that step last; `on_step` sees it after the step has ended.
record::Record run_plan(Tool& tool, Station& station, const Plan& plan, record::Record run,
                        const std::function<void(const record::Record&)>& on_step = {},
                        const std::function<void(const record::Record&)>& on_start = {});

// Sets the run's counts, verdict and exit status from its steps: 0 for PASS and MARGINAL, 1 for
// FAIL, 3 for ERROR, 128 + signal when interrupted.
void conclude(record::Record& run);

// The run as it stands when the process must end at once, `signal` having stopped it: the steps
// `run` finished, `current` (the step running, when there is one) ABORTED for `why`, every later
// step of `plan` SKIPPED as not reached; ended and concluded, with its counts and exit status.
record::Record cut_short(const Plan& plan, record::Record run, const record::Step* current,
                         int signal, const std::string& why);

// The operation of `op` with the arguments of a planned step; a step whose arguments give no
// packet count to compare with says so in the result's error.
Result run_operation(Tool& tool, const std::string& op, const Json& arguments);

}  // namespace bthw::tool
