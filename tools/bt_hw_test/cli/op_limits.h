// Limits on the command line of a single operation (`le-rx --max-per 0.308`): the values it
// reports are judged as a plan's step would judge them.
#pragma once

#include <CLI/CLI.hpp>
#include <vector>

#include "controller/registry.h"
#include "plan/plan.h"
#include "views/lines.h"

namespace bthw::tool {

struct OpLimits {
  PlanStep step;  // op, limits and required addresses; nothing else is used
};

// The row's limit options (`le-rx --max-per`), and --require-address where it finds addresses;
// a limit on a measurement that needs what the tester sent needs one of the options in `sent`.
void add_limit_options(CLI::App* app, const Operation& row, OpLimits& limits,
                       const std::vector<CLI::Option*>& sent);

// With limits given, judges a successful result: its verdict, and its measurements in its
// values and its summary. Returns false when the verdict is FAIL.
bool apply_limits(const OpLimits& limits, Result& result);

}  // namespace bthw::tool
