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
#include "cli/plan_options.h"
#include "controller/le_phy.h"
#include "controller/library.h"
#include "controller/operations.h"
#include "controller/signals.h"
#include "controller/threads.h"
#include "controller/transport.h"
#include "controller/waiter.h"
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
#include "tester/tester.h"
#include "views/store.h"

namespace {

using namespace bthw::tool;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Longest duration accepted, in seconds: about eleven days.
constexpr double kMaxSeconds = 1e6;

constexpr const char* kJsonFields = R"(
With --json every result is one JSON object on its own line:
  op       the subcommand: reset, tx-only, nonsignal-rx, test-mode, inquiry, le-tx, le-rx
           (plan and run print one line per judged step and a last line instead)
  ok       true when every library call of it succeeded
  error    why it failed (only when ok is false); skipped: true for a step not run
  the arguments sent, by the library's names (test_type, byte_7, bytes_13_14, channel, ...)
  duration_s, interrupted   controller seconds waited and whether Ctrl-C ended the wait
  nonsignal-rx: report_0 report_1 report_2 report_3
  test-mode: power_level, power_level_sent, monitor_stopped
  inquiry: devices, addresses (10 at most), completed, and results_beyond_limit when the
           controller sent more results than the 10 the inquiry asks for
  le-tx, le-rx: phy (1m, 2m, coded, coded-s2) with length (le-tx) or modulation_index
         (le-rx) when the enhanced test ran
  le-rx: length, packet_interval_us (of the tester's packets), packets, packets_per_s, windows,
         window_s, and with --expected: expected, packet_error_rate (a fraction, 0 to 1) and
         packet_error_rate_upper_95 (its exact one-sided 95 % upper bound)
  run: a last line with passed, failed, skipped
Events before a result: {"op":"inquiry","event":"device","address":...} and
{"op":"test-mode","event":"entered",...}.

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

CLI::Option* add_duration(CLI::App* app, double& target, const std::string& help) {
  return add_seconds(app, "-d,--duration", target, kMaxSeconds, help);
}

CLI::Option* add_le_phy(CLI::App* app, std::optional<LePhy>& target, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          "--phy",
          [&target](const std::string& text) {
            target = parse_le_phy(text);
            if (!target) {
              throw CLI::ValidationError("--phy",
                                         "'" + text + "' is not a PHY: 1m, 2m, coded or coded-s2");
            }
          },
          help)
      ->type_name("PHY");
}

CLI::Option* add_le_modulation(CLI::App* app, std::optional<std::uint8_t>& target) {
  return app
      ->add_option_function<std::string>(
          "--modulation",
          [&target](const std::string& text) {
            if (text == "standard") {
              target = 0x00;
            } else if (text == "stable") {
              target = 0x01;
            } else {
              throw CLI::ValidationError("--modulation",
                                         "'" + text +
                                             "' is not a modulation index: standard "
                                             "or stable");
            }
          },
          "Modulation index the receiver assumes of the tester: standard (default) or stable")
      ->type_name("INDEX");
}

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
  if (setting.from != "default" && setting.host && !bthw::transport::names_a_scheme(setting.text)) {
    refused(kExitUsage,
            setting.from + " '" + setting.text +
                "' is not a transport; the forms are: " + bthw::transport::transport_forms());
    return std::nullopt;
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

  std::function<Result(Tool&)> operation;
  // The limits of the chosen operation's options, if it has any.
  OpLimits no_limits;
  OpLimits le_rx_limits;
  OpLimits inquiry_limits;
  OpLimits* limits = &no_limits;

  auto* reset_command = app.add_subcommand("reset", "HCI Reset");
  reset_command->callback([&] { operation = [](Tool& tool) { return reset(tool); }; });

  TxOnlyArgs tx;
  auto* tx_command = app.add_subcommand("tx-only", "Classic transmit-only RF test for a duration");
  add_unsigned(tx_command, "-t,--test-type", tx.test_type, 0xff,
               "Test type (10: no Connection Complete awaited)");
  add_unsigned(tx_command, "--byte-7", tx.byte_7, 0xff, "Parameter byte at command offset 7");
  add_unsigned(tx_command, "--byte-8", tx.byte_8, 0xff, "Parameter byte at command offset 8");
  add_unsigned(tx_command, "--byte-12", tx.byte_12, 0xff, "Parameter byte at command offset 12");
  add_unsigned(tx_command, "--bytes-13-14", tx.bytes_13_14, 0xffff,
               "16-bit field at offsets 13-14, low byte first");
  add_duration(tx_command, tx.duration, "How long the test runs (default 1)");
  tx_command->callback([&] { operation = [&tx](Tool& tool) { return tx_only(tool, tx); }; });

  NonSignalRxArgs rx;
  auto* rx_command = app.add_subcommand(
      "nonsignal-rx", "Classic non-signalling receive test: start, wait, end, print the report");
  add_unsigned(rx_command, "--byte-5", rx.byte_5, 0xff, "Parameter byte at command offset 5");
  add_unsigned(rx_command, "--byte-9", rx.byte_9, 0xff, "Parameter byte at command offset 9");
  add_unsigned(rx_command, "--byte-12", rx.byte_12, 0xff, "Parameter byte at command offset 12");
  add_unsigned(rx_command, "--bytes-21-24", rx.bytes_21_24, 0xffffffff,
               "32-bit field at offsets 21-24, most significant byte first");
  add_duration(rx_command, rx.duration, "How long the test runs (default 1)");
  rx_command->callback([&] { operation = [&rx](Tool& tool) { return nonsignal_rx(tool, rx); }; });

  TestModeArgs dut;
  auto* dut_command = app.add_subcommand(
      "test-mode", "Device Under Test mode with the traffic monitor, until a duration or Ctrl-C");
  add_unsigned(dut_command, "-p,--power", dut.power_level, 0xffffffff,
               "Tx power level (default 7; above 7 is sent as 7)");
  add_duration(dut_command, dut.duration, "How long to stay in test mode (default: until Ctrl-C)");
  dut_command->callback([&] { operation = [&dut](Tool& tool) { return test_mode(tool, dut); }; });

  InquiryArgs inq;
  auto* inquiry_command =
      app.add_subcommand("inquiry", "General inquiry: addresses as they arrive, then completion");
  add_seconds(inquiry_command, "--timeout", inq.timeout, kMaxSeconds,
              "Wall-clock seconds to wait for the completion (default 15)");
  add_inquiry_limits(inquiry_command, inquiry_limits);
  inquiry_command->callback([&] {
    limits = &inquiry_limits;
    operation = [&inq](Tool& tool) { return inquiry(tool, inq); };
  });

  LeTxArgs le_t;
  auto* le_tx_command = app.add_subcommand(
      "le-tx",
      "LE transmitter test on a channel; with --phy or --length the enhanced test (any PHY, any "
      "payload length), else LE 1M with 37-byte payloads");
  add_unsigned(le_tx_command, "-c,--channel", le_t.channel, 0xff, "RF channel (0..0x27 standard)")
      ->required();
  add_unsigned(le_tx_command, "--payload", le_t.payload, 0xff, "Packet payload type (default 0)");
  add_le_phy(le_tx_command, le_t.phy,
             "PHY: 1m, 2m, coded (LE Coded S=8) or coded-s2 (S=2); default 1m");
  add_unsigned(le_tx_command, "--length", le_t.length, 0xff,
               "Payload bytes of each packet, 0..255 (default 37)");
  add_duration(le_tx_command, le_t.duration, "How long the test runs (default 1)");
  le_tx_command->callback([&] { operation = [&le_t](Tool& tool) { return le_tx(tool, le_t); }; });

  LeRxArgs le_r;
  std::uint32_t expected = 0;
  double window = 0;
  auto* le_rx_command = app.add_subcommand(
      "le-rx",
      "LE receiver test on a channel: packets, packets per second, packet error rate; with --phy "
      "or --modulation the enhanced test");
  add_unsigned(le_rx_command, "-c,--channel", le_r.channel, 0xff, "RF channel (0..0x27 standard)")
      ->required();
  add_le_phy(le_rx_command, le_r.phy,
             "PHY: 1m, 2m or LE Coded, named by the tester's coding: coded (S=8) or coded-s2 "
             "(S=2); default 1m");
  add_le_modulation(le_rx_command, le_r.modulation_index);
  add_unsigned(le_rx_command, "--length", le_r.length, 0xff,
               "Payload bytes of the tester's packets (default 37), for their interval");
  add_duration(le_rx_command, le_r.duration, "How long the test runs (default 1)");
  auto* expected_option = add_unsigned(le_rx_command, "-e,--expected", expected, 0xffffffff,
                                       "Packets the tester sent, for the packet error rate");
  double expected_rate = 0;
  auto* rate_option =
      le_rx_command
          ->add_option("--expected-rate", expected_rate,
                       "Packets per second the tester sends, for the packet error rate: what it "
                       "sent is this times the window that really ran")
          ->type_name("PACKETS_PER_S")
          ->check(CLI::PositiveNumber)
          ->excludes(expected_option);
  auto* window_option = add_seconds(
      le_rx_command, "--window", window, kMaxSeconds,
      "Longest counting window: the controller's 16-bit count wraps after 65536 packets, so "
      "longer tests are counted in windows and summed. From 1 s to 40 s, by default 30 s, per "
      "625 us of the tester's packet interval (1 to 40 and 30 on LE 1M with 37-byte packets)",
      kLeShortestWindowSeconds);
  add_le_rx_limits(le_rx_command, le_rx_limits, expected_option, rate_option);
  le_rx_command->callback([&] {
    limits = &le_rx_limits;
    if (*expected_option) {
      if (expected == 0) throw CLI::ValidationError("--expected", "0 packets gives no error rate");
      le_r.expected = expected;
    }
    if (*rate_option) le_r.expected_rate = expected_rate;
    if (*window_option) {
      const std::int64_t interval = le_r.packet_interval_us();
      const double longest = le_longest_window_seconds(interval);
      if (window > longest) {
        throw CLI::ValidationError(
            "--window", text("%g s is longer than the largest accepted, %g s: at one packet per "
                             "%lld us the 16-bit count wraps after %.2f s",
                             window, longest, static_cast<long long>(interval),
                             le_count_wrap_seconds(interval)));
      }
      le_r.window = window;
    }
    operation = [&le_r](Tool& tool) { return le_rx(tool, le_r); };
  });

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

  std::vector<std::string> report_paths;
  bool report_summary = false;
  auto* report_command = app.add_subcommand(
      "report",
      "Makes report.html and junit.xml of a record directory again from its record.json; with "
      "--summary, one line per record and the yield");
  report_command->add_option("DIR", report_paths, "Record directories (record.json files)")
      ->required();
  report_command->add_flag("--summary", report_summary,
                           "One line per record (time, unit, verdict, failing steps) and the "
                           "share that passed");

  // Set last, so that the subcommands' help leaves it out.
  app.footer(kJsonFields);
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
    return bthw::record::report_command(report_paths, report_summary);
  }
  if (app.got_subcommand(results.command)) {
    return bthw::results::results_command(results, options.json);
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
  // signal thread may finish the record while the process ends.
  auto& recording = *new bthw::record::RecordSession;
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
  StationInfo info;
  info.tool_version = BTHW_VERSION;
  info.library = api.library_path;
  info.library_version = library_version_of(api.library_path);
  info.transport = transport->text;
  info.transport_from = transport->from;
  info.simulated = transport->simulated();
  info.time_scale = transport->time_scale;
  info.read_wait_ms = read_wait_of(*transport);
  info.started_utc = bthw::record::utc_text(std::time(nullptr));
  info.controller = controller_json(station.identity());
  info.controller_text = station.identity().summary();
  info.unit = unit;
  info.record_dir = recording.dir();
  out.station(info);

  const auto exit_status = [](bool ok) {
    const int signal = stop_signal();
    return signal != 0 ? 128 + signal : ok ? 0 : kExitFailure;
  };
  if (planned) {
    context.station.library = info.library;
    context.station.library_version = info.library_version;
    context.controller = info.controller;
    // The RF tester: the plan's, --tester's, or the simulated one beside the simulator.
    tester::Settings settings = plans.loaded.tester;
    if (!settings.given) settings.kind = info.simulated ? tester::Kind::kSim : tester::Kind::kNone;
    std::unique_ptr<tester::Tester> rf;
    if (settings.kind != tester::Kind::kNone) {
      const std::string kind = tester::kind_name(settings.kind);
      const auto trace = [kind](const std::string& line) {
        log::note(log::kInfo, "tester %s: %s", kind.c_str(), line.c_str());
      };
      const auto air = [&waiter](double seconds) { waiter.wait(seconds, "tester sending"); };
      std::string why, identity;
      rf = tester::make_tester(settings, air, trace, why);
      if (rf && rf->identify(identity, why) && rf->reset(why)) {
        tool.tester = rf.get();
        tool.path_loss = &settings.path_loss;
        log::note(log::kInfo, "tester %s: %s", kind.c_str(), identity.c_str());
      } else {
        tool.tester_error = why;
        if (rf) rf->stop();
        rf.reset();
      }
      Json& about = context.tester;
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
    if (g_keeper != nullptr) g_keeper->set_context(context);
    // record.json after every step, so that a run killed outright leaves what it had done.
    const RunRecord run = g_keeper == nullptr
                              ? run_plan(tool, station, plans.loaded)
                              : run_plan(
                                    tool, station, plans.loaded,
                                    [](const RunRecord& so_far) { g_keeper->progress(so_far); },
                                    [](const RunRecord& so_far, const StepRecord& step) {
                                      g_keeper->starting(so_far, step);
                                    });
    if (rf) rf->stop();
    tool.tester = nullptr;
    if (g_keeper == nullptr) return run.exit_status;
    bthw::record::Record record;
    if (!g_keeper->finish(run, record, error)) {
      std::fprintf(stderr, "bt-hw-test: the record was not written: %s\n", error.c_str());
      return run.exit_status != 0 ? run.exit_status : kExitError;
    }
    console::err("bt-hw-test: record in " + recording.dir());
    bthw::results::after_run(results_choice, record, recording.dir());
    return run.exit_status;
  }
  const std::string op = app.get_subcommands().front()->get_name();
  Result result = station.run({op, op, commands_of(op), operation});
  // The closing reset is part of the step: a controller that cannot take it is no pass.
  if (!station.finish() && result.ok) {
    result.ok = false;
    result.error = "the closing reset failed: " + station.reset_error();
  }
  const bool within_limits = apply_limits(*limits, result);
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
