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
RunRecord run_plan(Tool& tool, Station& station, const Plan& plan,
                   const std::function<void(const RunRecord&)>& on_step = {});

// The operation of `op` with the arguments of a planned step; a step whose arguments give no
// packet count to compare with says so in the result's error.
Result run_operation(Tool& tool, const std::string& op, const Json& arguments);

}  // namespace bthw::tool
