// The station subcommand's checks, and what it hands on to each unit's run.
#include "cli/station_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/refusal.h"
#include "line/fixtures.h"
#include "line/station.h"
#include "settings.h"

namespace bthw::tool {

namespace {

// Each fixture's tester and transport: a usage fault names the fixture.
bool fixtures_fit(const ToolOptions& options, const PlanCommand& plans,
                  const line::StationSettings& settings) {
  const std::string why = line::check_fixture_testers(settings.fixtures, plans.loaded.tester);
  if (!why.empty()) {
    std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
    return false;
  }
  const bool host_transport = options.load.vendor == LoadOptions{}.vendor;
  for (const auto& fixture : settings.fixtures) {
    if (fixture.transport.empty() || !host_transport ||
        bthw::transport::names_a_scheme(fixture.transport)) {
      continue;
    }
    std::fprintf(stderr, "bt-hw-test: fixture %s: '%s' is not a transport; the forms are: %s\n",
                 fixture.name.c_str(), fixture.transport.c_str(),
                 bthw::transport::transport_forms().c_str());
    return false;
  }
  return true;
}

// The options of this run that each unit's run takes as well.
void hand_on(const ToolOptions& options, line::StationSettings& settings) {
  auto& words = settings.tool_options;
  if (options.read_wait_ms) {
    words.insert(words.end(), {"--read-wait-ms", std::to_string(*options.read_wait_ms)});
  }
  if (options.load.library != LoadOptions{}.library) {
    words.insert(words.end(), {"--library", options.load.library});
  }
  if (options.load.vendor != LoadOptions{}.vendor) {
    words.insert(words.end(), {"--vendor-library", options.load.vendor});
  }
}

}  // namespace

int station_command(const ToolOptions& options, PlanCommand& plans, line::StationSettings& settings,
                    const results::ResultsOptions& database) {
  if (options.json || options.verbose > 0) {
    std::fprintf(stderr,
                 "station: --json and -v are not taken: each unit's record holds its results "
                 "and log\nRun with --help for more information.\n");
    return kExitUsage;
  }
  std::vector<std::string> faults;
  if (!prepare_plan(plans, faults)) return kExitUsage;
  // A results database that is no database stops the station before any unit, not each unit.
  std::string why;
  if (!results::choose(database, plans.loaded.results, why)) {
    std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
    return kExitUsage;
  }
  settings.results = database.url;
  settings.no_results = database.none;
  settings.plan_file = plans.file;
  settings.limits = plans.limits;
  if (settings.fixtures.empty()) settings.fixtures.push_back({"1", options.transport.value_or("")});
  if (!fixtures_fit(options, plans, settings)) return kExitUsage;
  hand_on(options, settings);
  return line::run_station(settings, plans.loaded);
}

}  // namespace bthw::tool
