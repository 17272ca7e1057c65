// bt-hw-test: every operation of libbluetooth_hw_test.so from the command line.
//
// Exit status: 0 when every operation succeeded, 1 when the library reported a failure (or could
// not be loaded), 2 for a usage error, 128 + the signal when a signal stopped it. A plan: 1 for
// FAIL, 3 for ERROR (the unit could not be judged), 2 for a plan fault.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/operation_options.h"
#include "cli/plan_options.h"
#include "cli/refusal.h"
#include "cli/run_command.h"
#include "cli/station_command.h"
#include "cli/tool_options.h"
#include "controller/signals.h"
#include "controller/threads.h"
#include "line/options.h"
#include "plan/numbers.h"
#include "results/command.h"
#include "settings.h"
#include "station/directory.h"
#include "views/store.h"

namespace {

using namespace bthw::tool;

// Longest duration accepted, in seconds: about eleven days.
constexpr double kMaxSeconds = 1e6;

// The options before the subcommand; `given` says which of --transport and --read-wait-ms were.
struct GlobalOptions {
  ToolOptions options;
  std::string transport;
  std::uint32_t read_wait_ms = 0;
  CLI::Option* transport_option = nullptr;
  CLI::Option* read_wait_option = nullptr;

  // As the subcommands take them, once the command line is parsed.
  ToolOptions given() const {
    ToolOptions taken = options;
    if (*transport_option) taken.transport = transport;
    if (*read_wait_option) taken.read_wait_ms = read_wait_ms;
    return taken;
  }
};

void add_global_options(CLI::App& app, GlobalOptions& global) {
  app.set_version_flag("--version", BTHW_VERSION);
  app.add_flag("--json", global.options.json, "One JSON object per result line");
  app.add_flag("-v,--verbose", global.options.verbose,
               "-v: one decoded line per HCI packet; -vv: the library's every log line");
  global.transport_option =
      app.add_option("--transport", global.transport,
                     "Controller to use, as BTHW_TRANSPORT: " + bthw::transport::transport_forms());
  global.read_wait_option = add_unsigned(
      &app, "--read-wait-ms", global.read_wait_ms, 3'600'000,
      "The transport's read wait in ms, as BTHW_TRANSPORT_TIMEOUT_MS (over a plan's [station] "
      "read_wait_ms; default 1000)");
  app.add_option("--vendor-library", global.options.load.vendor,
                 "Vendor transport to load instead (its soname must be libbluetooth_zel_pure.so)")
      ->capture_default_str();
  app.add_option("--library", global.options.load.library, "The test library to load")
      ->capture_default_str();
}

struct ReportCommand {
  CLI::App* command = nullptr;
  std::vector<std::string> paths;
  bool summary = false;
};

void add_report_command(CLI::App& app, ReportCommand& report) {
  report.command = app.add_subcommand(
      "report",
      "Makes report.html and junit.xml of a record directory again from its record.json; with "
      "--summary, one line per record and the yield");
  report.command
      ->add_option("DIR", report.paths,
                   "Record directories (record.json files), or a records folder holding them")
      ->required();
  report.command->add_flag("--summary", report.summary,
                           "One line per record (time, unit, verdict, failing steps) in "
                           "aligned columns, then the units' first-pass and final yield; with "
                           "--json one object per record and one for the yield");
}

// No subcommand: the usage error names them.
int no_subcommand(const CLI::App& app) {
  std::string names;
  for (const auto* command : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  std::fprintf(stderr, "a subcommand is required: %s\nRun with --help for more information.\n",
               names.c_str());
  return refused(kExitUsage, std::vector<std::string>{"a subcommand is required: " + names});
}

}  // namespace

// The handler at the end reports what escaped (out of memory, a failed write) in place of a crash.
int main(int argc, char** argv) try {
  start_signal_thread();
  // A reader gone from the other end of stdout must not end the tool before its cleanup.
  signal(SIGPIPE, SIG_IGN);
  start_runtime_threads();

  CLI::App app{"Drives the Bluetooth controller through libbluetooth_hw_test.so.", "bt-hw-test"};
  // At most one; none is reported below, after an unknown word has been reported as such.
  app.require_subcommand(0, 1);
  app.fallthrough();
  GlobalOptions global;
  add_global_options(app, global);

  OperationCommands operations;
  add_operation_commands(app, operations, kMaxSeconds);

  PlanCommand plans;
  add_plan_commands(app, plans, kMaxSeconds);
  bthw::record::RecordOptions record_options;
  add_record_options(plans.plan, record_options);
  add_record_options(plans.run, record_options);
  bthw::results::ResultsOptions results_options;
  bthw::results::add_results_options(plans.plan, results_options);
  bthw::results::add_results_options(plans.run, results_options);
  bthw::results::ResultsCommand results;
  bthw::results::add_results_command(app, results);
  line::StationSettings station_settings;
  line::add_station_options(plans.station, station_settings);
  bthw::results::ResultsOptions station_results;
  bthw::results::add_results_options(plans.station, station_results);
  ReportCommand report;
  add_report_command(app, report);

  // Set last, so that the subcommands' help leaves it out.
  app.footer(json_fields_help());
  refuse_in_json(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (app.exit(error) == 0) return 0;
    return refused(kExitUsage, std::vector<std::string>{error.what()});
  }

  const ToolOptions options = global.given();
  if (app.get_subcommands().empty()) return no_subcommand(app);
  if (app.got_subcommand(report.command)) {
    return bthw::record::report_command(report.paths, report.summary, options.json);
  }
  if (app.got_subcommand(results.command)) {
    return bthw::results::results_command(results, options.json);
  }
  if (app.got_subcommand(plans.station)) {
    return station_command(options, plans, station_settings, station_results);
  }
  return run_command({options, plans, record_options, results_options, operations,
                      app.get_subcommands().front()->get_name()});
} catch (const std::exception& e) {
  std::fprintf(stderr, "bt-hw-test: %s\n", e.what());
  return kExitFailure;
} catch (...) {
  std::fprintf(stderr, "bt-hw-test: unexpected failure\n");
  return kExitFailure;
}
