// The run of the subcommands that open a controller, in the order that keeps a run from
// starting that could not be judged or recorded.
#include "cli/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/op_limits.h"
#include "cli/refusal.h"
#include "controller/signals.h"
#include "controller/transport.h"
#include "controller/waiter.h"
#include "log/console.h"
#include "log/log_sink.h"
#include "logcat_line.h"
#include "plan/numbers.h"
#include "record/files.h"
#include "record/visible.h"
#include "settings.h"
#include "station/keeper.h"
#include "station/runner.h"
#include "station/station.h"
#include "tester/settings.h"
#include "tester/shared.h"
#include "tester/tester.h"

namespace bthw::tool {

namespace {

Json controller_json(const Identity& identity) {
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

// The record of the plan running, for the signal thread's last words.
RecordKeeper* g_keeper = nullptr;

// The read wait: --read-wait-ms, the plan's read_wait_ms, BTHW_TRANSPORT_TIMEOUT_MS. False, the
// usage error printed, for --read-wait-ms 0.
bool resolve_read_wait(const ToolOptions& options, const Plan* plan, TransportSetting& setting) {
  if (const auto& read_wait_given = options.read_wait_ms) {
    if (*read_wait_given == 0) {
      std::fprintf(stderr,
                   "--read-wait-ms: must be above 0\nRun with --help for more information.\n");
      refused(kExitUsage, std::vector<std::string>{"--read-wait-ms: must be above 0"});
      return false;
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
  return true;
}

// The transport, resolved once: --transport, else the plan's [station] transport, else
// BTHW_TRANSPORT, else the simulated controller; the read wait likewise from --read-wait-ms, the
// plan's read_wait_ms and BTHW_TRANSPORT_TIMEOUT_MS. What the command line or the plan chose is
// written into the environment, where the vendor transport reads it. A usage error is printed
// and gives nullopt.
std::optional<TransportSetting> resolve_transport(const ToolOptions& options, const Plan* plan) {
  TransportSetting setting;
  setting.host = options.load.vendor == LoadOptions{}.vendor;
  if (!resolve_read_wait(options, plan, setting)) return std::nullopt;
  if (options.transport) {
    setting.from = "--transport";
    setting.text = *options.transport;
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

// The kept record finished with `run`, then the results database. Returns `exit_status`, or
// kExitError in place of a 0 when the record could not be written.
int finish_record(const record::Record& run, int exit_status,
                  const record::RecordSession& recording, const results::Choice& results_choice) {
  record::Record record;
  std::string error;
  if (!g_keeper->finish(run, record, error)) {
    std::fprintf(stderr, "bt-hw-test: the record was not written: %s\n", error.c_str());
    return exit_status != 0 ? exit_status : kExitError;
  }
  console::err("bt-hw-test: record in " + recording.dir());
  results::after_run(results_choice, record, recording.dir());
  return exit_status;
}

// A plan run on the opened station, its record kept by the record keeper when there is one, then
// the results database. Returns the exit status.
int run_planned(Tool& tool, Station& station, const Plan& plan, record::Record& context,
                const record::RecordSession& recording, const results::Choice& results_choice) {
  // The RF tester: the plan's, --tester's, or the simulated one beside the simulator.
  tester::Settings settings = plan.tester;
  if (!settings.given)
    settings.kind = context.station.simulated ? tester::Kind::kSim : tester::Kind::kNone;
  std::unique_ptr<tester::Tester> rf = attach_tester(tool, settings, context.tester);
  if (g_keeper != nullptr) g_keeper->progress(context);
  // record.json after every step, so that a run killed outright leaves what it had done.
  using record::Record;
  const Record run = g_keeper == nullptr
                         ? run_plan(tool, station, plan, context)
                         : run_plan(
                               tool, station, plan, context,
                               [](const Record& so_far) { g_keeper->progress(so_far); },
                               [](const Record& so_far) { g_keeper->starting(so_far); });
  if (rf) rf->stop();
  tool.tester = nullptr;
  const int exit_status = run.exit_status.value_or(kExitError);
  if (g_keeper == nullptr) return exit_status;
  return finish_record(run, exit_status, recording, results_choice);
}

// A plan run that could not start once its record was begun (the library did not load, the
// transport refused the controller): its record ended whole, the first step ERROR for `why` and
// the rest not run, with `exit_status`, and into the results database. Returns `exit_status`.
int end_unstarted(const Plan& plan, record::Record run, const std::string& why, int exit_status,
                  const record::RecordSession& recording, const results::Choice& results_choice) {
  if (g_keeper == nullptr) return exit_status;
  run = cut_short(plan, std::move(run), nullptr, 0, why);
  for (auto& step : run.steps) {
    step.verdict = &step == &run.steps.front() ? Verdict::kError : Verdict::kSkipped;
    step.error = &step == &run.steps.front() ? why : "not run: the run could not start";
  }
  conclude(run);
  run.exit_status = exit_status;
  run.error = why;
  return finish_record(run, exit_status, recording, results_choice);
}

// Where a plan's record is kept. Never destroyed: the signal thread may finish the record while
// the process ends. Held by a static so that it is kept, not lost.
record::RecordSession& recording() {
  static auto* const kept = new record::RecordSession;
  return *kept;
}

// A plan's record begun before anything is opened, so that a run that could not keep its record
// does not start; the capture of the whole run goes into it. The unit is --unit's, else asked for
// when the plan says so. Returns 0, or the exit status of the refusal.
int begin_recording(const RunCommand& command, std::string& unit) {
  std::string why;
  if (unit.empty() && command.plans.loaded.ask_unit) {
    const auto asked = record::ask_unit(stdin, stderr, why);
    if (!asked) return refused(kExitUsage, why);
    unit = *asked;
  }
  if (!recording().begin(command.record, unit, std::time(nullptr), why)) {
    return refused(kExitUsage, "the record: " + why);
  }
  return 0;
}

// The run's record as it begins, before the library is loaded: what is resolved of the station
// once and kept in it.
record::Record record_at_start(const RunCommand& command, const TransportSetting& transport,
                               const std::string& unit) {
  const record::RecordOptions& options = command.record;
  auto context = begin_record(command.plans.loaded);
  context.run_id = record::new_run_id();
  context.unit = unit;
  context.station.host = record::host_name();
  context.station.tool_version = BTHW_VERSION;
  context.station.transport = transport.text;
  context.station.transport_from = transport.from;
  context.station.simulated = transport.simulated();
  context.station.time_scale = transport.time_scale;
  context.station.read_wait_ms = read_wait_of(transport);
  context.station.operator_id = options.operator_id;
  context.station.station_id = options.station_id;
  context.station.fixture = options.fixture;
  context.attempt = options.attempt;
  if (const auto& overlay = command.plans.loaded.overlay) {
    context.limits = record::LimitsFile{overlay->file, overlay->sha256};
  }
  return context;
}

// record.json from here on, and whole however the process ends; the library's whole log, with
// times, beside it.
void keep_record(const Plan& plan, const record::Record& context) {
  g_keeper = new RecordKeeper(recording(), plan, context);
  set_last_words([](int signal, const std::string& why) { g_keeper->finish_now(signal, why); });
  g_keeper->set_log(::open(recording().log_path().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// -v: a decoded line per HCI packet; -vv: every line of the library's log.
void show_log(int verbose) {
  if (verbose >= 2) {
    log::set_view(log::View::kAll, bthw::logcat::priority_named(std::getenv("BTHW_LOG_LEVEL")));
  } else if (verbose == 1) {
    log::set_view(log::View::kPackets);
  }
}

// The results database a plan run writes to, checked before anything runs: nullopt, said on
// stderr, for one that is no database.
std::optional<results::Choice> results_choice_of(const RunCommand& command) {
  if (command.record.none) return results::Choice{};
  std::string why;
  auto chosen = results::choose(command.database, command.plans.loaded.results, why);
  if (!chosen) std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
  return chosen;
}

// One operation on the identified station, its closing reset part of it, judged against its
// limit options.
int run_operation(Station& station, Reporter& out, const RunCommand& command) {
  const OperationCommands& operations = command.operations;
  const std::string& op = command.op;
  Result result = station.run({op, op, commands_of(op), operations.operation});
  // The closing reset is part of the step: a controller that cannot take it is no pass.
  if (!station.finish() && result.ok) {
    result.ok = false;
    result.error = "the closing reset failed: " + station.reset_error();
  }
  const bool within_limits = apply_limits(*operations.limits, result);
  out.result(result);
  if (result.ok && result.stop_ends_it && within_limits) return 0;
  const int signal = stop_signal();
  return signal != 0 ? 128 + signal : result.ok && within_limits ? 0 : kExitFailure;
}

}  // namespace

int run_command(const RunCommand& command) {
  const ToolOptions& options = command.options;
  PlanCommand& plans = command.plans;
  const bool planned = plan_chosen(plans);
  // A plan is checked whole before the library is loaded; its [station] settings give way to
  // the command line's.
  if (std::vector<std::string> faults; planned && !prepare_plan(plans, faults)) {
    return refused(kExitUsage, faults);
  }
  if (planned && plans.check_only) return list_plan(plans);
  results::Choice results_choice;
  if (planned) {
    const auto chosen = results_choice_of(command);
    if (!chosen) return kExitUsage;
    results_choice = *chosen;
  }
  const auto transport = resolve_transport(options, planned ? &plans.loaded : nullptr);
  if (!transport) return kExitUsage;
  set_read_wait(transport->read_wait_seconds());
  std::string unit = command.record.unit.value_or("");
  if (planned) {
    if (const int status = begin_recording(command, unit); status != 0) return status;
  }
  auto context = record_at_start(command, *transport, unit);
  if (recording().active()) keep_record(plans.loaded, context);
  show_log(options.verbose);

  Api api{};
  std::string error;
  if (!load(options.load, api, error)) {
    std::fprintf(stderr, "bt-hw-test: %s\n", error.c_str());
    // A plan's unit cannot be judged without the library: the station's fault.
    if (!planned) return kExitFailure;
    return end_unstarted(plans.loaded, context, error, kExitError, recording(), results_choice);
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
    const std::string why = "the transport refuses " + transport->from + " '" + transport->text +
                            "'; the forms are: " + bthw::transport::transport_forms();
    refused(kExitUsage, why);
    if (!planned) return kExitUsage;
    return end_unstarted(plans.loaded, context, why, kExitUsage, recording(), results_choice);
  }
  // The first line: the station as the record keeps it, and the controller it found.
  context.started_utc = record::utc_text(std::time(nullptr));
  context.controller = controller_json(station.identity());
  out.station(context, station.identity().summary(), recording().dir());
  if (planned) {
    return run_planned(tool, station, plans.loaded, context, recording(), results_choice);
  }
  return run_operation(station, out, command);
}

}  // namespace bthw::tool
