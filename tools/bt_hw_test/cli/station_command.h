// station FILE: the plan and the fixtures checked before any unit, the options each unit's run of
// the tool takes from this one, then the station. Returns the exit status.
#pragma once

#include "cli/plan_options.h"
#include "cli/tool_options.h"
#include "line/options.h"
#include "results/command.h"

namespace bthw::tool {

int station_command(const ToolOptions& options, PlanCommand& plans, line::StationSettings& settings,
                    const results::ResultsOptions& database);

}  // namespace bthw::tool
