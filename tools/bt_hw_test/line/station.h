// bt-hw-test station PLAN: the operator's loop. Serials come from stdin, one per line; each one
// the plan's [unit] pattern takes goes to the next free fixture, where its unit is tested by a
// tool process of its own (the library drives one controller per process), side by side with
// the other fixtures'. A unit that ends with a verdict of the plan's [retest] on is tested again
// on the same fixture, up to [retest] max more times, each attempt a record of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line/fixtures.h"
#include "plan/plan.h"

namespace bthw::tool::line {

struct StationSettings {
  std::string plan_file;
  std::vector<Fixture> fixtures;  // at least one
  std::string records = "records";
  std::optional<std::string> limits;   // a product variant's limits over the plan's
  std::optional<std::string> results;  // --results: where every record also goes
  bool no_results = false;             // --no-results
  std::string operator_id;             // empty: not given
  std::string station_id;
  // Tool options each unit's process takes before its subcommand (--read-wait-ms, --library).
  std::vector<std::string> tool_options;
};

// Runs the loop until stdin ends and the running units finish (exit status 0), or a SIGINT,
// SIGTERM or SIGHUP stops it: no serial is taken after it, the running units end ABORTED with
// whole records, and the exit status is 128 + the signal. Station lines go to stdout: on a
// terminal one live line per fixture and each unit's verdict as it ends, else plain lines.
int run_station(const StationSettings& settings, const Plan& plan);

}  // namespace bthw::tool::line
