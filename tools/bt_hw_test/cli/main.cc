// bt-hw-test: every operation of libbluetooth_hw_test.so from the command line.
//
// Exit status: 0 when every operation succeeded, 1 when the library reported a failure (or could
// not be loaded), 2 for a usage error, 128 + the signal when a signal stopped it. A plan: 1 for
// FAIL, 3 for ERROR (the unit could not be judged), 2 for a plan fault.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/op_limits.h"
#include "cli/operation_options.h"
#include "cli/plan_options.h"
#include "controller/le_phy.h"
#include "controller/library.h"
#include "controller/operations.h"
#include "controller/signals.h"
#include "controller/threads.h"
#include "controller/transport.h"
#include "controller/waiter.h"
#include "line/options.h"
#include "line/station.h"
#include "log/console.h"
#include "log/log_sink.h"
#include "logcat_line.h"
#include "plan/numbers.h"
#include "plan/of_run.h"
#include "record/files.h"
#include "record/visible.h"
#include "results/command.h"
#include "settings.h"
#include "station/directory.h"
#include "station/keeper.h"
#include "station/runner.h"
#include "station/station.h"
#include "tester/settings.h"
#include "tester/shared.h"
#include "tester/tester.h"
#include "views/store.h"

namespace {

using namespace bthw::tool;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Longest duration accepted, in seconds: about eleven days.
constexpr double kMaxSeconds = 1e6;

// The help's footer: what the JSON lines hold, the settings read from the environment, the exit
// statuses.
std::string json_fields_help() {
  return R"(
With --json every result is one JSON object on its own line:
  op       the subcommand: )" +
         operation_names() + R"(
           (plan and run print one line per judged step and a last line instead)
  ok       true when every library call of it succeeded
  error    why it failed (only when ok is false); skipped: true for a step not run
  the arguments sent, by the library's names (test_type, byte_7, bytes_13_14, channel, ...)
  duration_s, interrupted   controller seconds waited and whether Ctrl-C ended the wait
)" + operation_fields_help() +
         R"(  run: a last line with passed, failed, skipped

Every result also has status (passed, failed, aborted, skipped, unsupported), skipped,
error, diagnosis (what the controller's answer says about a failure), library_errors (the
library's ERROR lines while it ran) and idle_reads; a measured field not reached is null.
The first line is {"op":"station",...}: tool_version, library, transport, transport_from,
simulated, time_scale, started_utc and the controller's identity.

Numbers are decimal or 0x hex, seconds decimal (2, 0.5), the same in every setting: no
sign, blank or exponent. BTHW_TRANSPORT names the controller (the embedded simulator
by default); against the simulator, durations are in its time (BTHW_SIM_TIME_SCALE).
The library's log: its ERROR lines under a failed step by default; -v one decoded line per
HCI packet; -vv every line as logged, from the priority BTHW_LOG_LEVEL names (V D I W E F).
Ctrl-C, SIGTERM or SIGHUP stops the step running (test mode ends normally on Ctrl-C), then
the controller is reset; a second one leaves the controller as it is at once.
Exit status: 0 all succeeded, 1 a failure, 2 a usage error, 128 + signal when stopped;
plan and run: 0 PASS or MARGINAL, 1 FAIL, 3 ERROR (the unit could not be judged), 2 a
plan fault.)";
}

bthw::tool::Json controller_json(const bthw::tool::Identity& identity) {
  using bthw::tool::Json;
  Json controller = {
      {"address", nullptr},
      {"bluetooth_version", nullptr},
      {"hci_version", nullptr},
      {"hci_revision", nullptr},
      {"lmp_version", nullptr},
      {"manufacturer", nullptr},
      {"lmp_subversion", nullptr},
      {"commands_listed", identity.commands.has_value()},
      {"answered", identity.answered},
      {"problem", identity.problem.empty() ? Json(nullptr) : Json(identity.problem)}};
  if (identity.address) controller["address"] = identity.address_text();
  if (identity.hci_version) {
    controller["bluetooth_version"] = identity.bluetooth_version();
    controller["hci_version"] = *identity.hci_version;
    controller["hci_revision"] = identity.hci_revision;
    controller["lmp_version"] = identity.lmp_version;
    controller["manufacturer"] = identity.manufacturer;
    controller["lmp_subversion"] = identity.lmp_subversion;
  }
  return controller;
}

// The loaded library's version: this build's when it is the library that came with the tool
// (<bin>/../lib); "" for any other, which says nothing of its own version.
std::string library_version_of(const std::string& loaded) {
  std::error_code error;
  const auto tool = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  const auto shipped = std::filesystem::canonical(
      tool.parent_path() / BTHW_LIB_DIR_FROM_BIN / "libbluetooth_hw_test.so", error);
  if (error) return "";
  const auto path = std::filesystem::canonical(loaded, error);
  return !error && path == shipped ? BTHW_VERSION : "";
}

// The read wait in ms as a number; nullopt when its text is none.
std::optional<std::uint64_t> read_wait_of(const TransportSetting& transport) {
  std::string ignored;
  return parse_unsigned(transport.read_wait_ms, 3'600'000, ignored);
}

// With --json, a run refused before its first line says why on stdout too, as one line.
bool g_json_asked = false;

int refused(int status, const std::vector<std::string>& errors) {
  if (g_json_asked) {
    const bthw::tool::Json line = {{"op", "error"}, {"exit_status", status}, {"errors", errors}};
    std::printf("%s\n", bthw::record::json_text(line).c_str());
    std::fflush(stdout);
  }
  return status;
}

// A refusal said on stderr as ever, and on stdout with --json.
int refused(int status, const std::string& message) {
  std::fprintf(stderr, "bt-hw-test: %s\n", bthw::record::visible(message).c_str());
  return refused(status, std::vector<std::string>{message});
}

// The record of the plan running, for the signal thread's last words.
RecordKeeper* g_keeper = nullptr;

struct Options {
  bool json = false;
  int verbose = 0;
  std::string transport;
  LoadOptions load;
};

// The transport, resolved once: --transport, else the plan's [station] transport, else
// BTHW_TRANSPORT, else the simulated controller; the read wait likewise from --read-wait-ms, the
// plan's read_wait_ms and BTHW_TRANSPORT_TIMEOUT_MS. What the command line or the plan chose is
// written into the environment, where the vendor transport reads it. A usage error is printed
// and gives nullopt.
std::optional<TransportSetting> resolve_transport(const Options& options, bool transport_given,
                                                  std::optional<std::uint32_t> read_wait_given,
                                                  const Plan* plan) {
  TransportSetting setting;
  setting.host = options.load.vendor == LoadOptions{}.vendor;
  if (read_wait_given) {
    if (*read_wait_given == 0) {
      std::fprintf(stderr,
                   "--read-wait-ms: must be above 0\nRun with --help for more information.\n");
      refused(kExitUsage, std::vector<std::string>{"--read-wait-ms: must be above 0"});
      return std::nullopt;
    }
    setting.read_wait_ms = std::to_string(*read_wait_given);
    setenv(bthw::transport::kTimeoutVariable, setting.read_wait_ms.c_str(), 1);
  } else if (plan != nullptr && plan->read_wait_ms) {
    setting.read_wait_ms = std::to_string(*plan->read_wait_ms);
    setenv(bthw::transport::kTimeoutVariable, setting.read_wait_ms.c_str(), 1);
  } else if (const char* value = std::getenv(bthw::transport::kTimeoutVariable);
             value != nullptr && *value != '\0') {
    setting.read_wait_ms = value;
  }
  if (transport_given) {
    setting.from = "--transport";
    setting.text = options.transport;
    setenv(bthw::transport::kTransportVariable, setting.text.c_str(), 1);
  } else if (plan != nullptr && plan->transport) {
    setting.from = "the plan's [station] transport";
    setting.text = *plan->transport;
    setenv(bthw::transport::kTransportVariable, setting.text.c_str(), 1);
  } else if (const char* value = std::getenv(bthw::transport::kTransportVariable);
             value != nullptr) {
    setting.from = bthw::transport::kTransportVariable;
    setting.text = value;
  }
  if (std::string reason; setting.from != "default" && setting.host &&
                          !bthw::transport::check_transport(setting.text, reason)) {
    // What is wrong after a known scheme; an unknown one is said by the forms alone.
    const std::string what =
        bthw::transport::names_a_scheme(setting.text) ? " (" + reason + ")" : "";
    refused(kExitUsage, setting.from + " '" + setting.text + "' is not a transport" + what +
                            "; the forms are: " + bthw::transport::transport_forms());
    return std::nullopt;
  }
  // The variables beside it, as the host transport will read them when it opens the controller.
  if (std::string reason; setting.host) {
    bthw::transport::Settings settings;
    if (!bthw::transport::read_settings([](const char* name) { return std::getenv(name); },
                                        settings, reason)) {
      refused(kExitUsage, reason);
      return std::nullopt;
    }
  }
  // BTHW_SIM_TIME_SCALE as the simulated controller reads it; a value it refuses fails the open,
  // whatever is taken here.
  const char* scale_text = std::getenv(bthw::transport::kTimeScaleVariable);
  if (setting.text.rfind("sim", 0) == 0 && scale_text != nullptr && *scale_text != '\0') {
    std::string error;
    setting.time_scale = parse_seconds(scale_text, 1000.0, error, 0.0001).value_or(1.0);
  }
  return setting;
}

// What the first line says of the station: the record's station as the run resolved it, and the
// controller.
StationInfo station_info(const bthw::record::Station& station, const Identity& identity,
                         const std::string& unit, const bthw::record::RecordSession& recording) {
  StationInfo info;
  info.station = station;
  info.started_utc = bthw::record::utc_text(std::time(nullptr));
  info.controller = controller_json(identity);
  info.controller_text = identity.summary();
  info.unit = unit;
  info.record_dir = recording.dir();
  return info;
}

// The plan's RF tester opened, identified and reset, and handed to the tool; what the record
// says of it goes into `about`. Null when there is none, or when it could not be reached (the
// tool's tester_error says why).
std::unique_ptr<tester::Tester> attach_tester(Tool& tool, const tester::Settings& settings,
                                              Json& about) {
  std::unique_ptr<tester::Tester> rf;
  if (settings.kind != tester::Kind::kNone) {
    const std::string kind = tester::kind_name(settings.kind);
    const auto trace = [kind](const std::string& line) {
      log::note(log::kInfo, "tester %s: %s", kind.c_str(), line.c_str());
    };
    const auto air = [&tool](double seconds) { tool.waiter.wait(seconds, "tester sending"); };
    std::string why, identity;
    const auto stop = [&tool] { return tool.waiter.interrupted(); };
    rf = tester::make_tester(settings, air, trace, stop, why);
    if (rf && !settings.lock_path.empty()) {
      rf = tester::shared_by_fixtures(std::move(rf), settings.lock_path, stop, why);
    }
    if (rf && rf->identify(identity, why) && rf->reset(why)) {
      tool.tester = rf.get();
      tool.path_loss = &settings.path_loss;
      log::note(log::kInfo, "tester %s: %s", kind.c_str(), identity.c_str());
    } else {
      tool.tester_error = why;
      if (rf) rf->stop();
      rf.reset();
    }
    about["kind"] = kind;
    about["identity"] = tool.tester != nullptr ? Json(identity) : Json(nullptr);
    if (settings.kind == tester::Kind::kScpi) {
      about["address"] = settings.address;
      about["profile"] = {{"path", settings.profile_path},
                          {"sha256", bthw::record::sha256_hex(settings.profile.text)}};
    }
    if (settings.kind == tester::Kind::kCommand) about["program"] = settings.program;
    Json loss = Json::object();
    for (const auto& [channel, db] : settings.path_loss.per_channel) {
      loss[std::to_string(channel)] = db;
    }
    loss["other"] = settings.path_loss.other;
    about["path_loss_db"] = loss;
    about["error"] = tool.tester_error.empty() ? Json(nullptr) : Json(tool.tester_error);
  }
  return rf;
}

// A plan run on the opened station, its record kept by the record keeper when there is one, then
// the results database. Returns the exit status.
int run_planned(Tool& tool, Station& station, const Plan& plan, const StationInfo& info,
                RecordContext& context, const bthw::record::RecordSession& recording,
                const bthw::results::Choice& results_choice) {
  context.controller = info.controller;
  // The RF tester: the plan's, --tester's, or the simulated one beside the simulator.
  tester::Settings settings = plan.tester;
  if (!settings.given)
    settings.kind = info.station.simulated ? tester::Kind::kSim : tester::Kind::kNone;
  std::unique_ptr<tester::Tester> rf = attach_tester(tool, settings, context.tester);
  if (g_keeper != nullptr) g_keeper->set_context(context);
  // record.json after every step, so that a run killed outright leaves what it had done.
  const RunRecord run =
      g_keeper == nullptr
          ? run_plan(tool, station, plan)
          : run_plan(
                tool, station, plan, [](const RunRecord& so_far) { g_keeper->progress(so_far); },
                [](const RunRecord& so_far, const StepRecord& step) {
                  g_keeper->starting(so_far, step);
                });
  if (rf) rf->stop();
  tool.tester = nullptr;
  if (g_keeper == nullptr) return run.exit_status;
  bthw::record::Record record;
  std::string error;
  if (!g_keeper->finish(run, record, error)) {
    std::fprintf(stderr, "bt-hw-test: the record was not written: %s\n", error.c_str());
    return run.exit_status != 0 ? run.exit_status : kExitError;
  }
  console::err("bt-hw-test: record in " + recording.dir());
  bthw::results::after_run(results_choice, record, recording.dir());
  return run.exit_status;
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
  app.set_version_flag("--version", BTHW_VERSION);
  Options options;
  app.add_flag("--json", options.json, "One JSON object per result line");
  app.add_flag("-v,--verbose", options.verbose,
               "-v: one decoded line per HCI packet; -vv: the library's every log line");
  auto* transport_option =
      app.add_option("--transport", options.transport,
                     "Controller to use, as BTHW_TRANSPORT: " + bthw::transport::transport_forms());
  std::uint32_t read_wait_ms = 0;
  auto* read_wait_option = add_unsigned(
      &app, "--read-wait-ms", read_wait_ms, 3'600'000,
      "The transport's read wait in ms, as BTHW_TRANSPORT_TIMEOUT_MS (over a plan's [station] "
      "read_wait_ms; default 1000)");
  app.add_option("--vendor-library", options.load.vendor,
                 "Vendor transport to load instead (its soname must be libbluetooth_zel_pure.so)")
      ->capture_default_str();
  app.add_option("--library", options.load.library, "The test library to load")
      ->capture_default_str();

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

  std::vector<std::string> report_paths;
  bool report_summary = false;
  auto* report_command = app.add_subcommand(
      "report",
      "Makes report.html and junit.xml of a record directory again from its record.json; with "
      "--summary, one line per record and the yield");
  report_command
      ->add_option("DIR", report_paths,
                   "Record directories (record.json files), or a records folder holding them")
      ->required();
  report_command->add_flag("--summary", report_summary,
                           "One line per record (time, unit, verdict, failing steps) in "
                           "aligned columns, then the units' first-pass and final yield; with "
                           "--json one object per record and one for the yield");

  // Set last, so that the subcommands' help leaves it out.
  app.footer(json_fields_help());
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) g_json_asked = true;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (app.exit(error) == 0) return 0;
    return refused(kExitUsage, std::vector<std::string>{error.what()});
  }

  if (app.get_subcommands().empty()) {
    std::string names;
    for (const auto* command : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    std::fprintf(stderr, "a subcommand is required: %s\nRun with --help for more information.\n",
                 names.c_str());
    return refused(kExitUsage, std::vector<std::string>{"a subcommand is required: " + names});
  }
  if (app.got_subcommand(report_command)) {
    return bthw::record::report_command(report_paths, report_summary, options.json);
  }
  if (app.got_subcommand(results.command)) {
    return bthw::results::results_command(results, options.json);
  }
  if (app.got_subcommand(plans.station)) {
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
    if (!bthw::results::choose(station_results, plans.loaded.results, why)) {
      std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
      return kExitUsage;
    }
    station_settings.results = station_results.url;
    station_settings.no_results = station_results.none;
    station_settings.plan_file = plans.file;
    station_settings.limits = plans.limits;
    if (station_settings.fixtures.empty()) {
      station_settings.fixtures.push_back({"1", *transport_option ? options.transport : ""});
    }
    why = line::check_fixture_testers(station_settings.fixtures, plans.loaded.tester);
    if (!why.empty()) {
      std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
      return kExitUsage;
    }
    const bool host_transport = options.load.vendor == LoadOptions{}.vendor;
    for (const auto& fixture : station_settings.fixtures) {
      if (fixture.transport.empty() || !host_transport ||
          bthw::transport::names_a_scheme(fixture.transport)) {
        continue;
      }
      std::fprintf(stderr, "bt-hw-test: fixture %s: '%s' is not a transport; the forms are: %s\n",
                   fixture.name.c_str(), fixture.transport.c_str(),
                   bthw::transport::transport_forms().c_str());
      return kExitUsage;
    }
    if (*read_wait_option) {
      station_settings.tool_options.insert(station_settings.tool_options.end(),
                                           {"--read-wait-ms", std::to_string(read_wait_ms)});
    }
    if (options.load.library != LoadOptions{}.library) {
      station_settings.tool_options.insert(station_settings.tool_options.end(),
                                           {"--library", options.load.library});
    }
    if (options.load.vendor != LoadOptions{}.vendor) {
      station_settings.tool_options.insert(station_settings.tool_options.end(),
                                           {"--vendor-library", options.load.vendor});
    }
    return line::run_station(station_settings, plans.loaded);
  }
  const bool planned = plan_chosen(plans);
  // A plan is checked whole before the library is loaded; its [station] settings give way to
  // the command line's.
  if (std::vector<std::string> faults; planned && !prepare_plan(plans, faults)) {
    return refused(kExitUsage, faults);
  }
  if (planned && plans.check_only) return list_plan(plans);
  // The results database a plan run writes to, checked before anything runs.
  bthw::results::Choice results_choice;
  if (planned && !record_options.none) {
    std::string why;
    const auto chosen = bthw::results::choose(results_options, plans.loaded.results, why);
    if (!chosen) {
      std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
      return kExitUsage;
    }
    results_choice = *chosen;
  }
  // The record's directory is made before anything is opened, so that a run that could not keep
  // its record does not start; the capture of the whole run goes into it.
  const auto transport = resolve_transport(
      options, transport_option->count() > 0,
      read_wait_option->count() > 0 ? std::optional<std::uint32_t>(read_wait_ms) : std::nullopt,
      planned ? &plans.loaded : nullptr);
  if (!transport) return kExitUsage;
  set_read_wait(transport->read_wait_seconds());
  // The record's directory is made before anything is opened, so that a run that could not keep
  // its record does not start; the capture of the whole run goes into it. Never destroyed: the
  // signal thread may finish the record while the process ends. Held by a static so that it is
  // kept, not lost.
  static auto* const kept_recording = new bthw::record::RecordSession;
  auto& recording = *kept_recording;
  std::string unit = record_options.unit.value_or("");
  if (planned) {
    std::string why;
    if (unit.empty() && plans.loaded.ask_unit) {
      const auto asked = bthw::record::ask_unit(stdin, stderr, why);
      if (!asked) return refused(kExitUsage, why);
      unit = *asked;
    }
    if (!recording.begin(record_options, unit, std::time(nullptr), why)) {
      return refused(kExitUsage, "the record: " + why);
    }
  }
  RecordContext context;
  context.run_id = bthw::record::new_run_id();
  context.unit = unit;
  context.station.host = bthw::record::host_name();
  context.station.tool_version = BTHW_VERSION;
  context.station.transport = transport->text;
  context.station.transport_from = transport->from;
  context.station.simulated = transport->simulated();
  context.station.time_scale = transport->time_scale;
  context.station.read_wait_ms = read_wait_of(*transport);
  context.station.operator_id = record_options.operator_id;
  context.station.station_id = record_options.station_id;
  context.station.fixture = record_options.fixture;
  context.attempt = record_options.attempt;
  if (plans.loaded.overlay) {
    context.limits =
        bthw::record::LimitsFile{plans.loaded.overlay->file, plans.loaded.overlay->sha256};
  }
  if (recording.active()) {
    // record.json from here on, and whole however the process ends.
    g_keeper = new RecordKeeper(recording, plans.loaded, context);
    set_last_words([](int signal, const std::string& why) { g_keeper->finish_now(signal, why); });
    // The library's whole log, with times, beside the record.
    g_keeper->set_log(::open(recording.log_path().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }

  if (options.verbose >= 2) {
    log::set_view(log::View::kAll, bthw::logcat::priority_named(std::getenv("BTHW_LOG_LEVEL")));
  } else if (options.verbose == 1) {
    log::set_view(log::View::kPackets);
  }
  Api api{};
  std::string error;
  if (!load(options.load, api, error)) {
    std::fprintf(stderr, "bt-hw-test: %s\n", error.c_str());
    // A plan's unit cannot be judged without the library: the station's fault.
    return planned ? kExitError : kExitFailure;
  }
  context.station.library = api.library_path;
  context.station.library_version = library_version_of(api.library_path);

  console::enable_progress(!options.json && options.verbose == 0 && isatty(STDERR_FILENO) == 1);
  Waiter waiter(transport->time_scale);
  Reporter out(options.json, planned);
  Tool tool{api, out, waiter};
  tool.transport = *transport;
  Station station(tool);
  if (station.identify() == Station::Reach::kRefused) {
    return refused(kExitUsage, "the transport refuses " + transport->from + " '" + transport->text +
                                   "'; the forms are: " + bthw::transport::transport_forms());
  }
  const StationInfo info = station_info(context.station, station.identity(), unit, recording);
  out.station(info);

  const auto exit_status = [](bool ok) {
    const int signal = stop_signal();
    return signal != 0 ? 128 + signal : ok ? 0 : kExitFailure;
  };
  if (planned) {
    return run_planned(tool, station, plans.loaded, info, context, recording, results_choice);
  }
  const std::string op = app.get_subcommands().front()->get_name();
  Result result = station.run({op, op, commands_of(op), operations.operation});
  // The closing reset is part of the step: a controller that cannot take it is no pass.
  if (!station.finish() && result.ok) {
    result.ok = false;
    result.error = "the closing reset failed: " + station.reset_error();
  }
  const bool within_limits = apply_limits(*operations.limits, result);
  out.result(result);
  if (result.ok && result.stop_ends_it && within_limits) return 0;
  return exit_status(result.ok && within_limits);
} catch (const std::exception& e) {
  std::fprintf(stderr, "bt-hw-test: %s\n", e.what());
  return kExitFailure;
} catch (...) {
  std::fprintf(stderr, "bt-hw-test: unexpected failure\n");
  return kExitFailure;
}
