// Limits on the command line of a single operation (`le-rx --max-per 0.308`): the values it
// reports are judged as a plan's step would judge them.
#pragma once

#include <CLI/CLI.hpp>

#include "plan/plan.h"
#include "views/lines.h"

namespace bthw::tool {

struct OpLimits {
  PlanStep step;  // op, limits and required addresses; nothing else is used
};

// --min-packets, --min-rate, --max-per, --marginal-per; the error-rate limits need `expected`.
void add_le_rx_limits(CLI::App* app, OpLimits& limits, CLI::Option* expected,
                      CLI::Option* expected_rate);
// --min-devices, --require-address.
void add_inquiry_limits(CLI::App* app, OpLimits& limits);

// With limits given, judges a successful result: its verdict, and its measurements in its
// values and its summary. Returns false when the verdict is FAIL.
bool apply_limits(const OpLimits& limits, Result& result);

}  // namespace bthw::tool
