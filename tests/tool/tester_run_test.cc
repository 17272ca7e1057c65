// Plans run with an RF tester beside the unit: the simulated tester's figures per scenario, an
// SCPI instrument and a plug program on loopback, path loss, and a tester that is not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_tester.h"
#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;

// Runs the command-line tool on small TOML plans and checks its JSON lines, exit status and record
// when a tester takes part. A test writes its plan, and any profile the plan names, through a Plug
// object, runs the tool and looks up steps with plan_lines and step_named. SCPI tests script an
// Instrument before the run, because the tool talks to it while the plan runs. Status 0 goes with
// a plan that passed, 1 with a failed limit, 2 with refused input and 3 with a step in error.
constexpr const char* kTxRx = R"(
name = "tx rx"
[tester]
kind = "sim"
[[step]]
op = "le-tx"
channels = [19, 39]
limits.tx_power_dbm = { min = -20, max = 20 }
limits.frequency_offset_khz = { min = -150, max = 150 }
[[step]]
op = "le-rx"
channels = [17, 19]
limits.packet_error_rate = { max = 0.308 }
[[step]]
op = "nonsignal-rx"
tester_packets = 2000
)";

// One plan runs under four scenarios, a good one and three that each break one limit: -21.4 dBm is
// under the floor of -20, 188 kHz is over 150, and an error rate of 0.5 is over 0.308. The figures
// a scenario leaves alone are checked as well, so an effect that spreads to another measurement
// shows up.
TEST(SimTester, MeasuresTheTransmitterAndCountsItsPacketsPerScenario) {
  Plug files;
  const auto plan = files.write("plan.toml", kTxRx);
  struct Case {
    const char* scenario;
    // The digits are the channel on which the figure is read.
    double power_39, offset_19, per_17;
    const char* verdict;
  };
  for (const Case c :
       {Case{"sim", 3.6, 8.0, 0.0, "PASS"}, Case{"sim:weak-tx", -21.4, 8.0, 0.0, "FAIL"},
        Case{"sim:off-frequency", 3.6, 188.0, 0.0, "FAIL"},
        Case{"sim:weak", 3.6, 8.0, 0.5, "FAIL"}}) {
    // The scenario is chosen with --transport, so the plan stays the same and a change in the
    // figures comes from the simulation.
    const auto outcome = run({"--json", "--transport", c.scenario, "plan", plan, "--no-record"});
    SCOPED_TRACE(c.scenario);
    const auto lines = plan_lines(outcome);
    // Two le-tx channels, two le-rx channels and one nonsignal-rx make five. A failure here leaves
    // the whole test, later scenarios included, rather than look up steps that are not there.
    ASSERT_EQ(lines.steps.size(), 5u) << outcome.out << outcome.err;
    EXPECT_EQ(lines.run["verdict"], c.verdict);
    const Json& tx_39 = step_named(lines, "le-tx ch 39")["values"];
    EXPECT_NEAR(tx_39["tx_power_dbm"].get<double>(), c.power_39, 1e-6);
    EXPECT_NEAR(step_named(lines, "le-tx ch 19")["values"]["frequency_offset_khz"].get<double>(),
                c.offset_19, 1e-6);
    EXPECT_EQ(tx_39["delta_f1_avg_khz"], 250.0);
    const Json& rx_17 = step_named(lines, "le-rx ch 17")["values"];
    // The tester's 1500 packets, whatever the step's duration.
    EXPECT_EQ(rx_17["expected"], 1500);
    EXPECT_EQ(rx_17["tester_sent"], 1500);
    EXPECT_NEAR(rx_17["packet_error_rate"].get<double>(), c.per_17, 1e-6);
    // Channel 19 loses nothing under sim:weak either, so the 0.5 belongs to channel 17 and not to
    // the receiver as a whole.
    EXPECT_EQ(step_named(lines, "le-rx ch 19")["values"]["packet_error_rate"], 0.0);
    // The classic receiver: 2000 packets of 27 bytes, one bit in ten thousand wrong; the bound
    // from 43 errors in 432000 bits lies about a third above the rate.
    const Json& classic = step_named(lines, "nonsignal-rx")["values"];
    EXPECT_EQ(classic["tester_sent"], 2000);
    EXPECT_EQ(classic["report_0"], 2000);
    EXPECT_EQ(classic["packet_error_rate"], 0.0);
    // 2000 x 27 x 8 = 432000 bits, the divisor of the rate below. No packet is lost, so the wrong
    // bits are counted apart from lost packets.
    EXPECT_EQ(classic["bits"], 432000);
    EXPECT_NEAR(classic["bit_error_rate"].get<double>(), 43.0 / 432000, 1e-9);
    // Between 1.2 and 1.5 times the rate is 51.6 to 64.5 errors in the same bits: room for small
    // differences in the bound, but not for one equal to the rate.
    EXPECT_GT(classic["bit_error_rate_upper_95"].get<double>(), 1.2 * 43.0 / 432000);
    EXPECT_LT(classic["bit_error_rate_upper_95"].get<double>(), 1.5 * 43.0 / 432000);
  }
}

// A receiver's packet rate with a tester is over the time the tester sent, not over the window
// around it: at a fast time scale the host's own exchanges are seconds of controller time, which
// would make a good unit's rate fall below its limit.
TEST(SimTester, TheRateIsOverTheTestersSendingNotTheHostsWindow) {
  Plug files;
  // The limit of 1000 separates the right divisor from the wrong one: 1500 packets in 0.9375 s are
  // 1600 per second, while a window longer than 1.5 s would give less than 1000.
  const auto plan = files.write("plan.toml", R"(
name = "rate"
[tester]
kind = "sim"
[[step]]
op = "le-rx"
channel = 19
tester_packets = 1500
[step.limits.packets_per_s]
min = 1000
)");
  const auto outcome = run({"--json", "plan", plan, "--no-record"}, {"BTHW_SIM_TIME_SCALE=0.0002"});
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 1u) << outcome.out << outcome.err;
  const Json& rx = step_named(lines, "le-rx ch 19");
  EXPECT_EQ(rx["verdict"], "PASS") << rx.dump();
  // 1500 packets at one per 625 us.
  EXPECT_EQ(rx["values"]["packets"], 1500);
  EXPECT_EQ(rx["values"]["packets_per_s"], 1600.0);
  // The duration has to cover the sending but may run longer, so it gets a lower bound where the
  // rate is exact.
  EXPECT_GE(rx["values"]["duration_s"].get<double>(), 0.9375) << rx.dump();
}

// Path loss is added in both directions. A reading of 4 dBm on channel 19 becomes 4 + 2.5 = 6.5 at
// the unit; channel 20 has no entry of its own and takes other, 3.98 + 1 = 4.98. For receiving,
// the loss goes on top of the wanted level before the tester sends.
TEST(SimTester, TheErrorRateRisesToOneBelowTheSensitivityAndPathLossCorrectsBothWays) {
  Plug files;
  const auto plan = files.write("levels.toml", R"(
name = "levels"
[tester]
kind = "sim"
path_loss_db = { 19 = 2.5, other = 1 }
[[step]]
op = "le-tx"
channels = [19, 20]
[[step]]
op = "le-rx"
channel = 3
tester_power_dbm = -60
[[step]]
op = "le-rx"
channel = 19
tester_power_dbm = -98.5
tester_packets = 1000
[[step]]
op = "le-rx"
channel = 4
tester_power_dbm = -110
)");
  const auto outcome = run({"--json", "plan", plan, "--no-record"});
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 5u) << outcome.out << outcome.err;
  // What reaches the tester plus what the path loses is what the unit sent.
  EXPECT_NEAR(step_named(lines, "le-tx ch 19")["values"]["tx_power_dbm"].get<double>(), 6.5, 1e-6);
  EXPECT_NEAR(step_named(lines, "le-tx ch 20")["values"]["tx_power_dbm"].get<double>(), 4.98, 1e-6);
  EXPECT_EQ(step_named(lines, "le-tx ch 19")["values"]["path_loss_db"], 2.5);
  EXPECT_EQ(step_named(lines, "le-rx ch 3")["values"]["packet_error_rate"], 0.0);
  // -98.5 dBm wanted at the unit is sent at -96 on channel 19: the sensitivity, 30.8 % lost.
  const Json& at_sensitivity = step_named(lines, "le-rx ch 19")["values"];
  EXPECT_EQ(at_sensitivity["expected"], 1000);
  EXPECT_EQ(at_sensitivity["path_loss_db"], 2.5);
  // 0.308 of 1000 packets is 308 lost, and the tolerance allows two packets either way.
  EXPECT_NEAR(at_sensitivity["packet_error_rate"].get<double>(), 0.308, 0.002);
  EXPECT_GT(at_sensitivity["packet_error_rate_upper_95"].get<double>(), 0.308);
  // Channel 4 takes other, so -110 dBm at the unit is sent at -109. Nothing gets through and the
  // rate is exactly 1.
  EXPECT_EQ(step_named(lines, "le-rx ch 4")["values"]["packet_error_rate"], 1.0);
}

// Words in braces are filled in from the step. The names under queries become the names of the
// step's values, so they have to match the names that plan limits use. *OPC? is answered once the
// instrument has finished, which keeps the tool from going on too early.
constexpr const char* kScpiProfile = R"(
[instrument]
identify = "*IDN?"
reset = ["*RST"]
error_query = "SYST:ERR?"
timeout_s = 1
[measure_tx]
setup = ["CONF:FREQ {frequency_mhz}"]
wait = "*OPC?"
[measure_tx.queries]
tx_power_dbm = "FETC:POW?"
frequency_offset_khz = "FETC:FOFF?"
[send_packets]
setup = ["CONF:LEV {power_dbm}", "CONF:COUN {packets}"]
start = "INIT:GEN"
wait = "*OPC?"
)";

// Puts an instrument's address into the plan. The raw string is closed and opened again around it
// so that the quotes on both sides stay in the TOML text. The profile is named without a
// directory, so callers write profile.toml beside the plan. Tests count on three steps, with a
// reset that needs no tester first.
std::string scpi_plan(const std::string& address) {
  return R"(
name = "scpi"
[tester]
kind = "scpi"
address = ")" +
         address + R"("
profile = "profile.toml"
path_loss_db = 1.5
[[step]]
op = "reset"
[[step]]
op = "le-tx"
channel = 19
limits.tx_power_dbm = { min = 0 }
[[step]]
op = "le-rx"
channel = 19
tester_packets = 1000
tester_power_dbm = -70
limits.packet_error_rate = { max = 0.308 }
)";
}

TEST(ScpiTester, RunsAPlanAndKeepsTheConversationInTheRecord) {
  Instrument instrument;
  instrument.answer("*IDN?", "Maker,RF-1,SN42,1.0");
  instrument.answer("*OPC?", "1");
  instrument.answer("FETC:POW?", "2.25");
  instrument.answer("FETC:FOFF?", "-3.5");
  Plug files;
  files.write("profile.toml", kScpiProfile);
  const auto plan = files.write("plan.toml", scpi_plan(instrument.address()));
  const auto record = files.path("record");
  // The simulated receiver, which never hears the instrument, counts no packets of its own on
  // channel 19 either, however long the window runs.
  const auto outcome = run({"--json", "plan", plan, "--record", record}, {"BTHW_SIM_LE_LOSS=19=1"});
  ASSERT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 3u) << outcome.out;
  const Json& tx = step_named(lines, "le-tx ch 19")["values"];
  // The instrument answers 2.25 dBm and the plan's loss of 1.5 dB is added. The frequency offset
  // is passed on as answered, since loss does not move it.
  EXPECT_EQ(tx["tx_power_dbm"], 3.75);
  EXPECT_EQ(tx["frequency_offset_khz"], -3.5);
  // The instrument sent 1000 packets as it was told; the receiver heard none of them.
  const Json& rx = step_named(lines, "le-rx ch 19");
  EXPECT_EQ(rx["values"]["expected"], 1000);
  EXPECT_EQ(rx["verdict"], "FAIL");
  const auto sent = instrument.lines();
  // Channel 19 lies at 2402 + 2 x 19 = 2440 MHz, and -70 dBm at the unit plus 1.5 dB of loss is
  // -68.5 at the instrument. Whole lines are compared, so a number written in another format
  // fails.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "CONF:FREQ 2440"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "CONF:LEV -68.5"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "CONF:COUN 1000"), sent.end());
  // Both radio steps share one connection; connecting again for the second would give 2.
  EXPECT_EQ(instrument.connections(), 1);

  const Json kept = Json::parse(read_text(record + "/record.json"));
  // The record has to show which tester and profile gave the figures: the identity is the *IDN?
  // answer, and the hash, 64 hex digits, pins the profile's content. A plain number for the path
  // loss is stored under other, the key a table per channel also uses.
  EXPECT_EQ(kept["tester"]["kind"], "scpi");
  EXPECT_EQ(kept["tester"]["identity"], "Maker,RF-1,SN42,1.0");
  EXPECT_EQ(kept["tester"]["profile"]["path"], files.path("profile.toml"));
  EXPECT_EQ(kept["tester"]["profile"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(kept["tester"]["path_loss_db"]["other"], 1.5);
  EXPECT_EQ(validate_records({record + "/record.json"}), "");
  const std::string log = read_text(record + "/log.txt");
  // In the log, > marks a line sent to the instrument and < a line it answered.
  EXPECT_TRUE(contains(log, "tester scpi: > CONF:COUN 1000")) << log;
  EXPECT_TRUE(contains(log, "tester scpi: < Maker,RF-1,SN42,1.0")) << log;
}

TEST(ScpiTester, TheCommandLineGivesItsAddressAndProfileOverThePlans) {
  Instrument instrument;
  instrument.answer("*IDN?", "Maker,RF-1,SN43,1.0");
  instrument.answer("*OPC?", "1");
  instrument.answer("FETC:POW?", "2.25");
  Plug files;
  const auto profile = files.write("other.toml", kScpiProfile);
  files.write("plan-profile.toml", "[instrument]\nidentify = \"*IDN?\"\n");
  // The plan's address has no instrument and its profile measures nothing: the options replace
  // both.
  const auto plan = files.write("plan.toml", R"(
name = "scpi"
[tester]
kind = "scpi"
address = "tcp:127.0.0.1:9"
profile = "plan-profile.toml"
[[step]]
op = "le-tx"
channel = 19
limits.tx_power_dbm = { min = 0 }
)");
  const auto record = files.path("record");
  const auto outcome = run({"--json", "plan", plan, "--tester-address", instrument.address(),
                            "--tester-profile", profile, "--record", record});
  // Passing needs both options in force: the limit rests on a power query that other.toml has and
  // plan-profile.toml lacks, and 2.25 dBm is above the minimum of 0.
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const Json kept = Json::parse(read_text(record + "/record.json"));
  EXPECT_EQ(kept["tester"]["identity"], "Maker,RF-1,SN43,1.0");
  EXPECT_EQ(kept["tester"]["address"], instrument.address());
  EXPECT_EQ(kept["tester"]["profile"]["path"], profile);

  // On a plan without a tester.
  const auto bare = files.write("bare.toml", "name = \"bare\"\n[[step]]\nop = \"reset\"\n");
  // Options, each with a part of the message they must bring. They cover values that are malformed
  // or cannot be read, options that do not fit the kind of tester, and kinds that lack something
  // they need. The line break in the sim case ties the text to the end of its line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--tester", "scpi", "--tester-address", "127.0.0.1:5025"},
       "--tester-address: '127.0.0.1:5025': the tester's address is tcp:HOST:PORT"},
      {{"--tester", "scpi", "--tester-profile", files.path("missing.toml")},
       "--tester-profile: " + files.path("missing.toml") + ": the tester's profile cannot be read"},
      {{"--tester-address", instrument.address()},
       "--tester-address is for a scpi tester; the plan names no tester (give --tester scpi)"},
      {{"--tester", "sim", "--tester-profile", profile},
       "--tester-profile is for a scpi tester; the tester here is sim\n"},
      {{"--tester", "scpi", "--tester-address", instrument.address()},
       "a scpi tester needs --tester-profile FILE or the plan's [tester] profile"},
      {{"--tester", "command"}, "a command tester needs the plan's [tester] program"},
  };
  for (const auto& [options, message] : refused) {
    SCOPED_TRACE(message);
    std::vector<std::string> command = {"plan", bare, "--no-record"};
    command.insert(command.end(), options.begin(), options.end());
    const auto bad = run(command);
    EXPECT_EQ(bad.exit_status, 2) << bad.out;
    EXPECT_TRUE(contains(bad.err, message)) << bad.err;
  }
}

TEST(ScpiTester, ErrorsOfTheInstrumentMakeTheStepError) {
  Instrument instrument;
  instrument.answer("*OPC?", "1");
  instrument.answer("FETC:POW?", "2.25");
  instrument.answer("FETC:FOFF?", "-3.5");
  // This is the level the le-rx step sets, -70 + 1.5. The le-tx step does not send it and still
  // passes, so the error stays with the step that met it.
  instrument.refuse("CONF:LEV -68.5");
  Plug files;
  files.write("profile.toml", kScpiProfile);
  const auto plan = files.write("plan.toml", scpi_plan(instrument.address()));
  const auto outcome = run({"--json", "plan", plan, "--no-record"});
  EXPECT_EQ(outcome.exit_status, 3);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 3u) << outcome.out;
  EXPECT_EQ(step_named(lines, "le-tx ch 19")["verdict"], "PASS");
  const Json& rx = step_named(lines, "le-rx ch 19");
  EXPECT_EQ(rx["verdict"], "ERROR");
  EXPECT_EQ(rx["error"], "tester scpi " + instrument.address() +
                             ": 'CONF:LEV -68.5' failed: SYST:ERR? answered '-222,\"Data out of "
                             "range\"'");
  // Nothing of the controller's to diagnose.
  EXPECT_EQ(rx.value("diagnosis", Json("")), "") << rx;
}

TEST(ScpiTester, ATesterThatIsNotThereIsAnErrorAndTheControllerIsLeftIdle) {
  std::string address;
  {
    // The address is copied out before the instrument is destroyed at the end of the block. After
    // that nothing listens on its port, and the connection is refused.
    Instrument gone;
    address = gone.address();
  }
  Plug files;
  files.write("profile.toml", kScpiProfile);
  const auto plan = files.write("plan.toml", scpi_plan(address));
  RunOptions options = fast();
  // The simulated controller's state goes to a file, so it can be read after the tool has ended.
  options.environment.push_back("BTHW_SIM_STATE=" + files.path("state"));
  const auto outcome = run_tool({"--json", "plan", plan, "--no-record"}, options);
  EXPECT_EQ(outcome.exit_status, 3);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 3u) << outcome.out;
  EXPECT_EQ(lines.run["verdict"], "ERROR");
  EXPECT_EQ(step_named(lines, "reset")["verdict"], "PASS");
  const Json& tx = step_named(lines, "le-tx ch 19");
  EXPECT_EQ(tx["verdict"], "ERROR");
  // rfind from position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(tx["error"].get<std::string>().rfind(
                "tester scpi " + address + ": connection refused: check that the tester", 0),
            0u)
      << tx;
  // The step after the failed one is not tried, yet it still gets its line, so the plan reports
  // three steps.
  EXPECT_EQ(step_named(lines, "le-rx ch 19")["verdict"], "SKIPPED");
  const std::string state = read_text(files.path("state"));
  // 0x0c03 is the opcode of HCI Reset. Together with no LE test running, it shows that the failed
  // transmitter step left nothing on the air.
  EXPECT_TRUE(contains(state, "last_command=0x0c03")) << state;
  EXPECT_TRUE(contains(state, "le_test=none")) << state;
}

// Joins the words into a TOML array: {"a", "b"} becomes "a", "b" between the brackets. Words go in
// unescaped, so they must hold no quotes or backslashes.
std::string plug_plan(const std::vector<std::string>& program) {
  std::string argv;
  for (const auto& word : program) argv += (argv.empty() ? "\"" : ", \"") + word + "\"";
  return R"(
name = "plug"
[tester]
kind = "command"
program = [)" +
         argv + R"(]
timeout_s = 5
[[step]]
op = "le-tx"
channel = 7
[[step]]
op = "le-rx"
channel = 7
tester_packets = 1200
)";
}

TEST(PlugTester, RunsAPlanAndIsStoppedAtTheEnd) {
  Plug plug;
  const auto plan = plug.write("plan.toml", plug_plan(plug.program("ok")));
  const auto outcome = run({"--json", "plan", plan, "--no-record"});
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out << outcome.err;
  EXPECT_EQ(step_named(lines, "le-tx ch 7")["values"]["tx_power_dbm"], 3.1);
  EXPECT_EQ(step_named(lines, "le-tx ch 7")["values"]["frequency_offset_khz"], 7.0);
  // The plug says it sent one fewer than asked.
  EXPECT_EQ(step_named(lines, "le-rx ch 7")["values"]["tester_sent"], 1199);
  const auto requests = plug.requests();
  // One identify, one request for each of the two steps, and one stop.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.front(), R"({"request":"identify"})");
  // The plan sets no power and no path loss, so -70 is the step's own default, passed on
  // unchanged.
  EXPECT_TRUE(contains(requests[2], R"("packets":1200,"power_dbm":-70.0)")) << requests[2];
  EXPECT_EQ(requests.back(), R"({"request":"stop"})");
}

TEST(PlugTester, AMissingProgramIsAnErrorNamingIt) {
  Plug files;
  const auto plan = files.write("plan.toml", plug_plan({"/nonexistent/rf-driver"}));
  const auto outcome = run({"--json", "plan", plan, "--no-record"});
  // The plan itself is accepted and the fault appears when it runs, hence 3 and not 2.
  EXPECT_EQ(outcome.exit_status, 3);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out;
  EXPECT_EQ(step_named(lines, "le-tx ch 7")["error"],
            "tester command '/nonexistent/rf-driver': cannot start /nonexistent/rf-driver: No such "
            "file or directory: check program in [tester] (the argv, run without a shell, PATH "
            "searched)");
}

// Without a tester, a limit on what only a tester measures fails as not measured, and the
// record keeps it as null, readable again.
TEST(TesterPlan, WithoutATesterItsMeasurementsFailAsNotMeasured) {
  Plug files;
  const auto plan = files.write("plan.toml", R"(
name = "no tester"
[[step]]
op = "le-tx"
channel = 19
limits.tx_power_dbm = { min = -20, max = 20 }
)");
  const auto record = files.path("record");
  const auto outcome = run({"--json", "plan", plan, "--tester", "none", "--record", record});
  // A measurement that nobody made counts as a limit not met, so the status is 1 and not the 3 of
  // a step in error.
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 1u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["verdict"], "FAIL");
  EXPECT_EQ(validate_records({record + "/record.json"}), "");
  const auto again = run({"report", record});
  // The report's status tells whether the record could be read, not the verdict in it, so a failed
  // plan still gives 0.
  EXPECT_EQ(again.exit_status, 0) << again.err;
}

TEST(TesterPlan, FaultsAreReportedWithTheirPlaces) {
  Plug files;
  files.write("bad.toml",
              "[instrument]\nidentify = \"*IDN?\"\n[measure_tx]\nsetup = [\"CH {chan}\"]\n");
  const auto plan = files.write("plan.toml", R"(name = "faults"
[tester]
kind = "scpi"
address = "tcp:host:99999"
profile = "bad.toml"
[[step]]
op = "reset"
)");
  const auto outcome = run({"plan", plan});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, plan + ":4:11: address = 'tcp:host:99999': the port must be"))
      << outcome.err;
  EXPECT_TRUE(contains(outcome.err, plan + ":5:11: the profile: " + files.path("bad.toml") +
                                        ":4:10: unknown placeholder {chan}"))
      << outcome.err;
  // An unknown kind on the command line is refused by name, even though the plan has faults of its
  // own.
  const auto kind = run({"plan", plan, "--tester", "usb"});
  EXPECT_EQ(kind.exit_status, 2);
  EXPECT_TRUE(contains(kind.err, "'usb' is not a tester")) << kind.err;
}

}  // namespace
}  // namespace tool_test
