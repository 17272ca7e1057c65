// The subcommands that open the controller: one operation's, or a plan's (plan FILE, run). The
// plan checked, the transport resolved, the record begun, the library loaded and the controller
// identified, then the operation or the plan run and judged.
#pragma once

#include <string>

#include "cli/operation_options.h"
#include "cli/plan_options.h"
#include "cli/tool_options.h"
#include "results/command.h"
#include "station/directory.h"

namespace bthw::tool {

struct RunCommand {
  const ToolOptions& options;
  PlanCommand& plans;  // plan or run, when plan_chosen
  const record::RecordOptions& record;
  const results::ResultsOptions& database;
  const OperationCommands& operations;
  std::string op;  // the subcommand chosen
};

// Returns the exit status.
int run_command(const RunCommand& command);

}  // namespace bthw::tool
