// What a production line reads from the station, with the tool run as a process: exit statuses
// that tell FAIL from ERROR, counts that equal the steps' verdicts in every file, no hook for a
// step that does not run, plan checks, and each error said once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_controller.h"
#include "tool_support.h"

namespace tool_test {
namespace line_output {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Exit status: a line retests a FAIL and fixes the station on an ERROR.

struct ExitCase {
  // Becomes the last part of the test's name, so it has to keep to letters and digits, as
  // GoogleTest asks of parameter names.
  const char* name;
  const char* plan;
  std::vector<std::string> environment;
  // As the cases use it: 0 for a pass, 1 for a failed unit, 2 for a plan that was refused, 3 for a
  // run that could not judge the unit.
  int exit_status;
  // Not compared when exit_status is 2, since a refused plan reaches no verdict.
  const char* verdict;
};

// The limit allows 30.8 % of the expected packets to be lost: at 1600 a second for 10 s that is
// 4928 of 16000. The loss of 0.5 in the Fail case lies well above it.
constexpr const char* kReceiver = R"(
name = "receiver"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channel = 2
duration_s = 10
expected_rate = 1600
limits.packet_error_rate = { max = 0.308 }
)";

// Holds no state and just carries the ExitCase; each test body makes its own Scratch, so the cases
// share no files.
class RunExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunExit, TellsAFailedUnitFromOneThatCouldNotBeJudged) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", GetParam().plan);
  const auto outcome = run({"--json", "plan", plan, "--no-record"}, GetParam().environment);
  EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.out << outcome.err;
  // For a refused plan the message on stderr is the thing to check, and the return keeps the
  // placeholder verdict from being compared.
  if (GetParam().exit_status == 2) {
    EXPECT_TRUE(contains(outcome.err, "was not run")) << outcome.err;
    return;
  }
  // The steps' lines come first and the run's own result last, so the last line is the one with
  // the overall verdict.
  EXPECT_EQ(json_lines(outcome.out).back()["verdict"], GetParam().verdict) << outcome.out;
}

// The first four cases run the same plan, so the environment alone decides between PASS, FAIL and
// ERROR. The last one changes the plan instead and is refused for its unknown op.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, RunExit,
    ::testing::Values(ExitCase{"Pass", kReceiver, {}, 0, "PASS"},
                      ExitCase{"Fail", kReceiver, {"BTHW_SIM_LE_LOSS=2=0.5"}, 1, "FAIL"},
                      // A controller without the LE test commands cannot judge the receiver.
                      ExitCase{"Error", kReceiver, {"BTHW_TRANSPORT=sim:foreign"}, 3, "ERROR"},
                      ExitCase{"Unreachable",
                               kReceiver,
                               {"BTHW_TRANSPORT=unix:/nonexistent/bt-hw-test.sock"},
                               3,
                               "ERROR"},
                      ExitCase{
                          "PlanFault", "name = \"x\"\n[[step]]\nop = \"nothing\"\n", {}, 2, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// A step the controller cannot run: counted as the ERROR it is, in every view, and no hook runs.

TEST(Unsupported, StepsAreErrorsInEveryCountAndRunNoHook) {
  Scratch scratch;
  // Both hooks would create this one file, so its absence shows that neither of them ran, for
  // either channel.
  const std::string marker = scratch.path("hook-ran");
  // The raw string is closed and reopened around the marker, so each hook reads ["touch", "PATH"].
  // The two channels turn the second entry into two steps, which makes three steps in all.
  const auto plan = scratch.write("plan.toml", R"(
name = "bredr"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channels = [1, 2]
before = ["touch", ")" + marker + R"("]
after = ["touch", ")" + marker + R"("]
)");
  const std::string dir = scratch.path("record");
  const auto outcome =
      run({"--json", "plan", plan, "--record", dir}, {"BTHW_TRANSPORT=sim:foreign"});
  EXPECT_EQ(outcome.exit_status, 3) << outcome.out << outcome.err;
  EXPECT_FALSE(fs::exists(marker)) << "a hook ran for a step that did not run";
  EXPECT_FALSE(contains(outcome.err, "before:")) << outcome.err;

  // The sweep's steps are named after their channels, and each one has to carry an ERROR of its
  // own instead of one for the whole entry.
  const auto verdicts = verdicts_of(plan_lines(outcome));
  EXPECT_EQ(verdicts, (std::map<std::string, std::string>{
                          {"reset", "PASS"}, {"le-rx ch 1", "ERROR"}, {"le-rx ch 2", "ERROR"}}));
  const Json last = json_lines(outcome.out).back();
  EXPECT_EQ(last["verdict"], "ERROR");
  EXPECT_EQ(last["passed"], 1);
  EXPECT_EQ(last["errors"], 2);
  EXPECT_EQ(last["skipped"], 0);
  for (const auto& line : json_lines(outcome.out)) {
    // Lines without a step, such as the final result, get the empty default here and are passed
    // over.
    if (line.value("step", "") == "le-rx ch 1") {
      EXPECT_FALSE(line.contains("hooks")) << line;
    }
  }

  // The record has to give the same counts as the last JSON line: 1 passed and 2 errors.
  const Json record = Json::parse(read_text(dir + "/record.json"));
  EXPECT_EQ(record["counts"]["errors"], 2);
  EXPECT_EQ(record["counts"]["passed"], 1);
  EXPECT_EQ(record["exit_status"], 3);
  // junit.xml is expected just in builds with pugixml. Its 3 tests are 1 pass and 2 errors, and
  // failures stays 0 because an unsupported step says nothing bad about the unit.
  if (BTHW_HAVE_PUGIXML) {
    const std::string xml = read_text(dir + "/junit.xml");
    EXPECT_TRUE(contains(xml,
                         "<testsuite name=\"bredr\" tests=\"3\" failures=\"0\" errors=\"2\" "
                         "skipped=\"0\""))
        << xml;
  }
}

// The table says each thing once.
TEST(Unsupported, TheTableSaysWhyOnce) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", kReceiver);
  const auto outcome = run({"plan", plan, "--no-record"}, {"BTHW_TRANSPORT=sim:foreign"});
  // The plan has one unsupported step, so a second occurrence would be the same reason repeated
  // elsewhere in the table.
  EXPECT_EQ(occurrences(outcome.out, "not supported by this controller"), 1u) << outcome.out;
  // The newline at the end of the expected text makes sure that nothing follows the reason on its
  // line.
  EXPECT_TRUE(contains(outcome.out,
                       "ERROR    not supported by this controller: it does not list "
                       "HCI_LE_Receiver_Test among its commands\n"))
      << outcome.out;
  EXPECT_TRUE(contains(outcome.out,
                       "(1 passed, 0 marginal, 0 failed, 1 errors, 0 aborted, 0 "
                       "skipped)"))
      << outcome.out;
}

// A transport that cannot reach its controller says so once on stderr, not once per open.
TEST(Unreachable, TheTransportsErrorIsSaidOnce) {
  // SOCK_CLOEXEC keeps the descriptor out of the tool's process, which is started while this
  // socket is open.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose. The address comes in network byte order, hence the ntohs
  // where the transport's text is built.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Bound but not listening: a connection is refused.
  const std::string transport = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The socket stays open until the run is over: it holds the port, so no other program can start
  // listening there in between.
  const auto outcome = run({"--transport", transport, "reset"});
  ::close(listener);
  // A single command that cannot open its controller exits with 1, unlike a plan, whose
  // Unreachable case above exits with 3.
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(occurrences(outcome.err, "Connection refused"), 1u) << outcome.err;
  EXPECT_TRUE(contains(outcome.station, "ECONNREFUSED")) << outcome.station;
  EXPECT_TRUE(contains(outcome.out, "reset: FAILED: cannot open the controller: ECONNREFUSED"))
      << outcome.out;
}

// ---------------------------------------------------------------------------------------------
// Plan checks: what the controller would refuse, or the reports would show twice, is refused
// with its place before anything runs.

struct PlanFault {
  const char* name;
  std::string plan;
  std::string message;  // FILE:LINE:COLUMN: what; accepted: ...
};

// The plain tests below use the same suite name without a clash, because the parameterized ones
// are registered as Faults/PlanCheck.
class PlanCheck : public ::testing::TestWithParam<PlanFault> {};

TEST_P(PlanCheck, IsRefusedWithItsPlaceBeforeAnythingRuns) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", "name = \"x\"\n" + GetParam().plan);
  const auto outcome = run({"plan", plan, "--no-record"});
  EXPECT_EQ(outcome.exit_status, 2) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(outcome.err, plan + ":" + GetParam().message)) << outcome.err;
  // Empty standard output shows that the plan was refused before a step could report anything.
  EXPECT_TRUE(outcome.out.empty()) << outcome.out;
}

// The column is where the offending value starts: in "channel = 40" the 4 is character 11, and in
// "channels = [0, 39, 40]" the 40 starts at 20. A range is a single string, so its fault points at
// the opening quote, column 12. For a repeated name the place is the second step's [[step]] line,
// and the message gives the first one's line.
INSTANTIATE_TEST_SUITE_P(
    Faults, PlanCheck,
    ::testing::Values(
        PlanFault{"LeChannel40", "[[step]]\nop = \"le-rx\"\nchannel = 40\nbefore = [\"true\"]\n",
                  "4:11: channel = 40 does not fit; accepted: 0 to 39"},
        PlanFault{"LeTxChannel40", "[[step]]\nop = \"le-tx\"\nchannel = 40\n",
                  "4:11: channel = 40 does not fit; accepted: 0 to 39"},
        PlanFault{"ChannelInAList", "[[step]]\nop = \"le-rx\"\nchannels = [0, 39, 40]\n",
                  "4:20: a channel = 40 does not fit; accepted: 0 to 39"},
        PlanFault{"ChannelInARange", "[[step]]\nop = \"le-tx\"\nchannels = \"30-40\"\n",
                  "4:12: channels = \"30-40\": channel 40 is not an LE channel; accepted: 0 to 39"},
        PlanFault{"TwoStepsOfOneName",
                  "[[step]]\nop = \"reset\"\nname = \"start\"\n[[step]]\nop = \"reset\"\nname = "
                  "\"start\"\n",
                  "5:1: step name \"start\" is given twice (first by the step at line 2)"},
        PlanFault{"ASweepMeetsANamedStep",
                  "[[step]]\nop = \"le-rx\"\nchannels = [3, 4]\n[[step]]\nop = \"reset\"\nname = "
                  "\"le-rx ch 4\"\n",
                  "5:1: step name \"le-rx ch 4\" is given twice (first by the step at line 2)"},
        PlanFault{"ModulationWord",
                  "[[step]]\nop = \"le-rx\"\nchannel = 1\nmodulation_index = \"wobbly\"\n",
                  "5:20: modulation_index = \"wobbly\"; accepted: \"standard\", \"stable\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The plan takes the command line's words for the modulation index.
TEST(PlanCheck, TheModulationIndexIsNamedAsOnTheCommandLine) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", R"(
name = "stable"
[[step]]
op = "le-rx"
channel = 7
modulation_index = "stable"
[[step]]
op = "le-rx"
channel = 8
modulation_index = "standard"
)");
  const auto outcome = run({"--json", "plan", plan, "--no-record"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  std::vector<int> sent;
  for (const auto& line : json_lines(outcome.out)) {
    // Lines that are not about a step carry no values, so they are left out before the index is
    // read.
    if (line.contains("step")) sent.push_back(line["values"]["modulation_index"].get<int>());
  }
  // "stable" is sent as 1 and "standard" as 0, in the order of the plan's steps.
  EXPECT_EQ(sent, (std::vector<int>{1, 0})) << outcome.out;
}

// --channels keeps to the LE channels, and to one name per step.
TEST(PlanCheck, TheChannelsOfTheCommandLineAreCheckedAsThePlansAre) {
  Scratch scratch;
  // Valid as written, since the channel is part of the name: ch 1 and ch 2 from the first step, ch
  // 3 and ch 4 from the second. The raw string starts with an empty line, so the two [[step]]
  // lines are 3 and 7, as the message below expects.
  const auto plan = scratch.write("plan.toml", R"(
name = "two"
[[step]]
name = "sensitivity"
op = "le-rx"
channels = [1, 2]
[[step]]
name = "sensitivity"
op = "le-rx"
channels = [3, 4]
duration_s = 2
)");
  const auto beyond = run({"plan", plan, "--no-record", "--channels", "0-40"});
  EXPECT_EQ(beyond.exit_status, 2);
  EXPECT_TRUE(
      contains(beyond.err, "--channels: channel 40 is not an LE channel; accepted: 0 to 39"))
      << beyond.err;
  // --channels replaces the lists of both steps, so each of them becomes "sensitivity ch 5".
  const auto merged = run({"plan", plan, "--no-record", "--channels", "5"});
  EXPECT_EQ(merged.exit_status, 2);
  EXPECT_TRUE(
      contains(merged.err, "gives the steps at lines 3 and 7 one name, \"sensitivity ch 5\""))
      << merged.err;
  EXPECT_TRUE(merged.out.empty()) << merged.out;
  // --check applies the same rules without running the plan. A single channel and the full range
  // 0-39 both lie within bounds but still give the two steps equal names; without the option the
  // plan passes.
  EXPECT_EQ(run({"plan", plan, "--check", "--channels", "39"}).exit_status, 2);
  EXPECT_EQ(run({"plan", plan, "--check", "--channels", "0-39"}).exit_status, 2);
  EXPECT_EQ(run({"plan", plan, "--check"}).exit_status, 0);
}

// Steps without a name of their own are numbered, never refused: a reset at each end.
TEST(PlanCheck, UnnamedStepsOfOneOpAreNumbered) {
  Scratch scratch;
  // The number goes to a repeated full name, not to a repeated op. Channel 3 occurs twice and the
  // second becomes "le-rx ch 3 2", while channel 4 of the same sweep keeps its plain name.
  const auto plan = scratch.write("plan.toml", R"(
name = "ends"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channel = 3
[[step]]
op = "le-rx"
channels = [3, 4]
[[step]]
op = "reset"
)");
  // A duration of 0 keeps the receive steps short, as just their names matter here.
  const auto outcome = run({"--json", "plan", plan, "--no-record", "-d", "0"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  std::vector<std::string> names;
  for (const auto& line : json_lines(outcome.out)) {
    if (line.contains("step")) names.push_back(line["step"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reset", "le-rx ch 3", "le-rx ch 3 2", "le-rx ch 4",
                                             "reset 2"}));
}

// ---------------------------------------------------------------------------------------------
// The station as the record and the first JSON line keep it: a simulated PASS says it was one.

TEST(Station, TheRecordSaysWhatRanTheUnitAndWhetherItWasSimulated) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", "name = \"one\"\n[[step]]\nop = \"reset\"\n");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string transport;
    std::string from;
    bool simulated;
    double time_scale;
  };
  // An empty BTHW_TRANSPORT counts as not set, so the first case reports "default" as its source.
  // The last names a socket that does not exist: its run cannot succeed, yet its record still has
  // to describe the station, as not simulated and with a time scale of 1.
  const std::vector<Case> cases = {
      {{}, {"BTHW_TRANSPORT="}, "sim", "default", true, 0.01},
      {{"--transport", "sim:alone"}, {}, "sim:alone", "--transport", true, 0.01},
      {{},
       {"BTHW_TRANSPORT=unix:/nonexistent/bt.sock"},
       "unix:/nonexistent/bt.sock",
       "BTHW_TRANSPORT",
       false,
       1},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The index is raised here, before its other uses, so one pass uses the same number for its
    // directory and its unit: record-1 goes with SN-1.
    const std::string dir = scratch.path("record-" + std::to_string(++index));
    auto arguments = c.arguments;
    // The case's own arguments stay in front, so the second case runs as --transport sim:alone
    // --json plan FILE --record DIR --unit SN-2.
    for (const char* word : {"--json", "plan"}) arguments.push_back(word);
    arguments.push_back(plan);
    for (const auto& word : {std::string("--record"), dir, std::string("--unit"),
                             std::string("SN-") + std::to_string(index)}) {
      arguments.push_back(word);
    }
    const auto outcome = run(arguments, c.environment);
    // The exit status is left unchecked, because the unreachable case does not pass. The assertion
    // stops the test before a missing file is parsed.
    ASSERT_TRUE(fs::exists(dir + "/record.json")) << outcome.err;
    const Json station = Json::parse(read_text(dir + "/record.json"))["station"];
    EXPECT_EQ(station["transport"], c.transport) << station;
    EXPECT_EQ(station["transport_from"], c.from) << station;
    EXPECT_EQ(station["simulated"], c.simulated) << station;
    EXPECT_DOUBLE_EQ(station["time_scale"].get<double>(), c.time_scale) << station;
    EXPECT_EQ(station["read_wait_ms"], 200) << station;
    EXPECT_TRUE(contains(station["library"].get<std::string>(), "libbluetooth_hw_test.so"))
        << station;
    EXPECT_FALSE(station["host"].get<std::string>().empty()) << station;
    // The first line says the same, with the unit and where its record goes.
    const Json first = Json::parse(outcome.station);
    EXPECT_EQ(station["library_version"], first["tool_version"]) << station;
    // These runs load the tool's own library, so its version can be stated and equals the tool's.
    // The next test covers a library from another path.
    EXPECT_EQ(first["library_version"], first["tool_version"]) << first;
    EXPECT_EQ(first["library"], station["library"]);
    EXPECT_EQ(first["transport"], c.transport);
    EXPECT_EQ(first["unit"], "SN-" + std::to_string(index));
    EXPECT_EQ(first["record"], dir);
    EXPECT_EQ(validate_records({dir + "/record.json"}), "");
  }
}

// A library other than the one that came with the tool says nothing of its version.
TEST(Station, AnotherLibrarysVersionIsNotClaimed) {
  Scratch scratch;
  const std::string tool = BTHW_TOOL_PATH;
  const std::string copy = scratch.path("libbluetooth_hw_test.so");
  // The copy has the same content as the library beside the tool, so it is the path given with
  // --library, not a difference in the file, that leaves the version null.
  fs::copy_file(fs::path(tool).parent_path() / ".." / "lib" / "libbluetooth_hw_test.so", copy);
  const auto outcome = run({"--json", "--library", copy, "reset"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const Json first = Json::parse(outcome.station);
  EXPECT_EQ(first["library"], copy);
  EXPECT_TRUE(first["library_version"].is_null()) << first;
}

// ---------------------------------------------------------------------------------------------
// --json: every line a station script reads has the fields the README lists.

// On sim:foreign: a reset that passes, a vendor command that fails and an LE command the
// controller does not list.
constexpr const char* kForeignSteps = R"(
name = "fields"
[[step]]
op = "reset"
[[step]]
op = "tx-only"
duration_s = 0
[[step]]
op = "le-rx"
channel = 3
)";

TEST(JsonLines, PlanStepsCarryTheFieldsOfEveryResult) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", kForeignSteps);
  // 150 differs from the 200 that the station test sees without the option, so the check below
  // shows that the option's value reached the first line.
  const auto outcome = run({"--json", "--read-wait-ms", "150", "plan", plan, "--no-record"},
                           {"BTHW_TRANSPORT=sim:foreign"});
  const Json first = Json::parse(outcome.station);
  EXPECT_EQ(first["read_wait_ms"], 150) << first;
  EXPECT_TRUE(first["unit"].is_null());
  EXPECT_TRUE(first["record"].is_null());
  std::map<std::string, std::string> statuses;
  for (const auto& line : json_lines(outcome.out)) {
    if (!line.contains("step")) continue;
    // An assertion, because the line is const and indexing a const JSON object by a key it lacks
    // is undefined behaviour.
    ASSERT_TRUE(line.contains("status") && line.contains("library_errors") &&
                line.contains("idle_reads"))
        << line;
    EXPECT_TRUE(line["library_errors"].is_array());
    EXPECT_TRUE(line["idle_reads"].is_number_unsigned());
    statuses[line["step"]] = line["status"];
    if (line["step"] == "tx-only") {
      // This step fails at its vendor command, so its line has to bring at least one of the
      // library's ERROR lines along.
      EXPECT_FALSE(line["library_errors"].empty()) << line;
    }
  }
  // The status says more than the verdict would: a step the controller cannot run is
  // "unsupported", apart from one that ran and failed.
  EXPECT_EQ(statuses,
            (std::map<std::string, std::string>{
                {"reset", "passed"}, {"tx-only", "failed"}, {"le-rx ch 3", "unsupported"}}));
}

// The JSON lines and record.json are views of one run: what each step's line says of its
// status, the library's ERROR lines, idle reads and measurements, the record keeps.
TEST(JsonLines, TheRecordKeepsWhatEachStepsLineSays) {
  Scratch scratch;
  // The inquiry becomes the fourth step, index 3, and adds measurements with limits to compare.
  // The conversion to std::string is needed because two string literals cannot be joined with +.
  const auto plan = scratch.write("plan.toml", std::string(kForeignSteps) + R"(
[[step]]
op = "inquiry"
timeout_s = 1
limits.devices = { min = 1, label = "devices found" }
limits.require_address = ["00:5e:10:00:00:02"]
)");
  const std::string dir = scratch.path("record");
  const auto outcome =
      run({"--json", "--read-wait-ms", "150", "plan", plan, "--record", dir, "--no-results"},
          {"BTHW_TRANSPORT=sim:foreign"});
  const Json record = Json::parse(read_text(dir + "/record.json"));
  // Pairs the steps' lines with the record's steps by position. The bound is asserted before each
  // use, and the comparison after the loop catches record steps that had no line.
  std::size_t index = 0;
  for (const auto& line : json_lines(outcome.out)) {
    if (!line.contains("step")) continue;
    ASSERT_LT(index, record["steps"].size()) << outcome.out;
    const Json& step = record["steps"][index++];
    EXPECT_EQ(step["name"], line["step"]);
    EXPECT_EQ(step["verdict"], line["verdict"]);
    // The record's field is optional and counts as false when absent, so both directions are
    // checked: a step marked unsupported without that status fails too.
    EXPECT_EQ(step.value("unsupported", false), line["status"] == "unsupported") << step;
    // The record keeps errors and idle reads for each attempt, while the line gives them for the
    // whole step. The attempts' errors are joined in order and their idle reads added up before
    // comparing.
    Json library_errors = Json::array();
    std::size_t idle_reads = 0;
    for (const auto& attempt : step["attempts"]) {
      for (const auto& error : attempt.value("library_errors", Json::array())) {
        library_errors.push_back(error);
      }
      idle_reads += attempt.value("idle_reads", std::size_t{0});
    }
    EXPECT_EQ(library_errors, line["library_errors"]) << step;
    EXPECT_EQ(idle_reads, line["idle_reads"].get<std::size_t>()) << step;
    ASSERT_EQ(step["measurements"].size(), line["measurements"].size()) << step;
    for (std::size_t i = 0; i < step["measurements"].size(); ++i) {
      Json kept = step["measurements"][i];
      // The two views differ in form on two points, which are evened out first: the record's
      // limits also hold a readable text, and the line shows an empty limits object where the
      // record has none.
      if (kept.contains("limits")) kept["limits"].erase("text");
      Json shown = line["measurements"][i];
      if (shown["limits"].empty()) shown.erase("limits");
      EXPECT_EQ(kept, shown);
    }
  }
  EXPECT_EQ(index, record["steps"].size()) << outcome.out;
  // Makes sure the comparison above was not just of empty lists: the failed vendor command at
  // index 1 must have left errors in the record.
  EXPECT_TRUE(record["steps"][1]["attempts"][0].contains("library_errors")) << record["steps"][1];
  // The required address becomes a measurement of its own, placed after the inquiry's others.
  EXPECT_EQ(record["steps"][3]["measurements"].back()["name"], "address 00:5e:10:00:00:02")
      << record["steps"][3];
}

TEST(JsonLines, ARefusedRunSaysWhyInOneLine) {
  Scratch scratch;
  const auto plan =
      scratch.write("plan.toml", "name = \"x\"\n[[step]]\nop = \"le-rx\"\nchannel = 40\n");
  // Four different reasons for refusal: a fault inside the plan, an argument out of range, an
  // unknown transport and a plan file that does not exist. All of them have to end in the same
  // kind of line.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"--json", "plan", plan},
                                             {"--json", "le-rx", "-c", "300"},
                                             {"--json", "--transport", "nowhere", "reset"},
                                             {"--json", "plan", scratch.path("missing.toml")}}) {
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.exit_status, 2);
    // Both parts of the output are joined before counting, so a line in either of them is found
    // and a second one would fail the test.
    const auto lines = json_lines(outcome.station + outcome.out);
    ASSERT_EQ(lines.size(), 1u) << outcome.station << outcome.out;
    EXPECT_EQ(lines[0]["op"], "error");
    EXPECT_EQ(lines[0]["exit_status"], 2);
    ASSERT_FALSE(lines[0]["errors"].empty());
    // What stderr says, the line says.
    for (const auto& error : lines[0]["errors"]) {
      // The error text in the JSON has to appear word for word on stderr, so a script and a person
      // read the same message.
      EXPECT_TRUE(contains(outcome.err, error.get<std::string>())) << error << outcome.err;
    }
  }
  // Without --json the refusal goes to stderr alone, and standard output stays empty.
  const auto plain = run({"plan", plan});
  EXPECT_TRUE(plain.out.empty() && plain.station.empty()) << plain.out;
}

// ---------------------------------------------------------------------------------------------
// The record of a run, whole however many signals end it, and there from the start.

// The whole record of an interrupted run: every file in place, complete, the signal's exit
// status, the counts equal to the steps' verdicts.
void expect_whole_aborted_record(const std::string& dir, int signal) {
  std::vector<std::string> files = {"capture.btsnoop", "log.txt", "record.json", "report.html"};
  // Inserted second to keep the list in alphabetical order, between capture.btsnoop and log.txt.
  if (BTHW_HAVE_PUGIXML) files.insert(files.begin() + 1, "junit.xml");
  EXPECT_EQ(names_in(dir), files);
  const Json record = Json::parse(read_text(dir + "/record.json"));
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["verdict"], "ABORTED");
  // The shell's convention for a process ended by a signal: 130 for SIGINT, which is 2, and 143
  // for SIGTERM, which is 15.
  EXPECT_EQ(record["exit_status"], 128 + signal);
  EXPECT_EQ(record["signal"], signal);
  std::map<std::string, int> counted;
  // Indexing creates a missing verdict with a count of 0, so the comparisons below also hold for
  // kinds that no step had.
  for (const auto& step : record["steps"]) ++counted[step["verdict"].get<std::string>()];
  EXPECT_EQ(record["counts"]["passed"], counted["PASS"]) << record["counts"];
  EXPECT_EQ(record["counts"]["aborted"], counted["ABORTED"]) << record["counts"];
  EXPECT_EQ(record["counts"]["skipped"], counted["SKIPPED"]) << record["counts"];
  EXPECT_EQ(validate_records({dir + "/record.json"}), "");
}

// Three steps leave room for each state an interruption can find: one finished, one under way and
// one not yet started.
constexpr const char* kThreeResets = R"(
name = "resets"
[[step]]
op = "reset"
[[step]]
op = "reset"
[[step]]
op = "reset"
)";

// The second Ctrl-C ends the process at once, the library still blocked in its read.
TEST(WholeRecord, TwoCtrlCsFiftyMillisecondsApart) {
  ScriptedController controller(ScriptedController::Hostility::kHalfPacket, 0x0c03);
  Scratch scratch;
  const auto plan = scratch.write("resets.toml", kThreeResets);
  const std::string dir = scratch.path("record");
  RunOptions options = fast({"BTHW_TRANSPORT=" + controller.transport()});
  // The text appears once the first reset has reported its result, so the signals arrive while a
  // later step is under way.
  options.signal_when = "\"step\":\"reset\"";
  // The second signal follows the first by 0.25 - 0.2 s, the 50 ms of the test's name.
  options.signals = {{0.2, SIGINT}, {0.25, SIGINT}};
  options.timeout_seconds = 30;
  const auto outcome =
      run_tool({"--json", "--read-wait-ms", "20000", "plan", plan, "--record", dir}, options);
  // Both signals have to be sent, which shows that the process was still there for the second one.
  EXPECT_EQ(outcome.signals_sent, 2u);
  EXPECT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.err;
  expect_whole_aborted_record(dir, SIGINT);
  EXPECT_TRUE(contains(outcome.err, "SIGINT again")) << outcome.err;
  // Even this abrupt end has to tell the user where the record is.
  EXPECT_TRUE(contains(outcome.err, "bt-hw-test: record in " + dir)) << outcome.err;
}

// The same on the simulated controller, however quickly the run ends after the first.
TEST(WholeRecord, TwoCtrlCsOnTheSimulatedController) {
  Scratch scratch;
  const auto plan = scratch.write("long.toml", kLongPlan);
  const std::string dir = scratch.path("record");
  RunOptions options = fast();
  options.signal_when = "\"step\":\"reset\"";
  // The first signal goes out as soon as the text appears, the second 50 ms later. The number sent
  // is not checked here, since the run may already be over by then.
  options.signals = {{0, SIGINT}, {0.05, SIGINT}};
  const auto outcome = run_tool({"--json", "plan", plan, "--record", dir}, options);
  EXPECT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.err;
  expect_whole_aborted_record(dir, SIGINT);
}

// The library blocked in a read the controller never completes: the grace period ends the
// process, with the whole record.
TEST(WholeRecord, SigtermWhileAReadIsBlocked) {
  ScriptedController controller(ScriptedController::Hostility::kHalfPacket, 0x0c03);
  Scratch scratch;
  const auto plan = scratch.write("resets.toml", kThreeResets);
  const std::string dir = scratch.path("record");
  RunOptions options = fast({"BTHW_TRANSPORT=" + controller.transport()});
  options.signal_when = "\"step\":\"reset\"";
  options.signals = {{0.2, SIGTERM}};
  options.timeout_seconds = 30;
  const auto outcome = run_tool(
      {"--json", "--read-wait-ms", "20000", "plan", plan, "--record", dir, "--unit", "SN-1"},
      options);
  EXPECT_TRUE(controller.triggered());
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 128 + SIGTERM) << outcome.err;
  expect_whole_aborted_record(dir, SIGTERM);
  const Json record = Json::parse(read_text(dir + "/record.json"));
  std::vector<std::string> verdicts;
  for (const auto& step : record["steps"]) verdicts.push_back(step["verdict"]);
  // One step in each state: the first reset had finished, the second was waiting for its answer,
  // and the third had not begun.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"PASS", "ABORTED", "SKIPPED"}));
  // The aborted step has to name its cause, a library call that did not come back, so that it is
  // not taken for a fault of the unit.
  EXPECT_TRUE(contains(record["steps"][1]["error"].get<std::string>(), "has not returned"))
      << record["steps"][1];
  EXPECT_EQ(record["unit"], "SN-1");
}

TEST(WholeRecord, ASignalDuringIdentification) {
  // Read_BD_ADDR answered, then half of the next answer.
  ScriptedController controller(ScriptedController::Hostility::kHalfPacket, 0x1009);
  Scratch scratch;
  const auto plan = scratch.write("long.toml", kLongPlan);
  const std::string dir = scratch.path("record");
  RunOptions options = fast({"BTHW_TRANSPORT=" + controller.transport()});
  // No signal_when is set, because the signal has to land before a step has reported anything. The
  // delay alone places it.
  options.signals = {{0.5, SIGTERM}};
  options.timeout_seconds = 30;
  const auto outcome =
      run_tool({"--json", "--read-wait-ms", "20000", "plan", plan, "--record", dir}, options);
  // Shows that the tool had got as far as the command that is answered by half, so the signal did
  // not come before the blocked read.
  EXPECT_TRUE(controller.triggered());
  EXPECT_EQ(outcome.exit_status, 128 + SIGTERM) << outcome.err;
  expect_whole_aborted_record(dir, SIGTERM);
  const Json record = Json::parse(read_text(dir + "/record.json"));
  ASSERT_EQ(record["steps"].size(), 3u);
  // No step had begun, so each one is SKIPPED, although the run as a whole is ABORTED and its
  // record still lists them.
  for (const auto& step : record["steps"]) EXPECT_EQ(step["verdict"], "SKIPPED") << step;
}

// Killed outright during its first step, the run leaves the record it had begun.
TEST(WholeRecord, RecordJsonIsThereFromTheStart) {
  Scratch scratch;
  // Even at a time scale of 0.01 this step lasts 30 s, far longer than the 0.2 s before the kill.
  const auto plan = scratch.write("first.toml", R"(
name = "first"
[[step]]
op = "tx-only"
duration_s = 3000
)");
  const std::string dir = scratch.path("record");
  RunOptions options = fast();
  options.signal_when = "\"op\":\"station\"";
  // SIGKILL cannot be caught, so the tool has no chance to write at its end: what the record holds
  // was put there earlier.
  options.signals = {{0.2, SIGKILL}};
  const auto outcome = run_tool({"--json", "plan", plan, "--record", dir}, options);
  // A killed process has no exit status of its own, so the signal is checked instead.
  EXPECT_EQ(outcome.signal, SIGKILL);
  ASSERT_TRUE(fs::exists(dir + "/record.json")) << outcome.err;
  const Json record = Json::parse(read_text(dir + "/record.json"));
  // A reader can tell this record from a finished one: complete is false, and the exit status and
  // end time are null instead of holding made-up values.
  EXPECT_EQ(record["complete"], false);
  EXPECT_TRUE(record["exit_status"].is_null()) << record["exit_status"];
  EXPECT_TRUE(record["ended_utc"].is_null());
  EXPECT_EQ(record["plan"]["name"], "first");
  EXPECT_EQ(record["station"]["transport"], "sim");
  // The address is known by now, so the record on disk already includes what the controller was
  // asked before the first step.
  EXPECT_FALSE(record["controller"]["address"].is_null()) << record["controller"];
  EXPECT_EQ(validate_records({dir + "/record.json"}), "");
}

// ---------------------------------------------------------------------------------------------
// Control characters: refused in a serial, shown (never obeyed, never an invalid XML file)
// everywhere else.

// The first byte a terminal would obey or an XML 1.0 reader refuse, as text; "" when none.
std::string raw_control(const std::string& text, bool lines) {
  // With `lines` set, newlines are allowed, as in whole outputs and files. Tabs pass either way,
  // while a carriage return is reported.
  for (const char c : text) {
    // char may be signed, in which case the bytes of a UTF-8 character from 0x80 up would be
    // negative and pass for values below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t' && !(lines && byte == '\n')) || byte == 0x7f) {
      // Gives the number, so an escape is reported as "byte 27" and the failure message does not
      // send the control character to the terminal itself.
      return "byte " + std::to_string(byte);
    }
  }
  return "";
}

TEST(ControlCharacters, ASerialHoldingOneIsRefused) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", "name = \"one\"\n[[step]]\nop = \"reset\"\n");
  // The first literal is split because a hex escape takes in all the hex digits that follow, so
  // \x1d0042 would be read as one character. The last serial ends in a tab, which raw_control lets
  // pass but a serial may not hold.
  for (const std::string& serial : {std::string("SN\x1d"
                                                "0042"),
                                    std::string("\x1b[31mSN"), std::string("SN-0042\t")}) {
    const auto outcome =
        run({"--json", "plan", plan, "--unit", serial, "--record", scratch.path("r")});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_TRUE(contains(outcome.err, "--unit: the serial holds a control character"))
        << outcome.err;
    // The message must not repeat the serial's control characters raw while it complains of them.
    EXPECT_EQ(raw_control(outcome.err, true), "") << outcome.err;
    // The serial is checked before the record's directory is made, so a refused run leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(scratch.path("r")));
    const auto lines = json_lines(outcome.station + outcome.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "error");
  }
}

TEST(ControlCharacters, AreShownInTheTableTheHookLinesAndAValidJunitFile) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", R"(
name = "line\u001b[31m3\u0001"
[[step]]
op = "tx-only"
name = "tx\u001b[2J"
duration_s = 0
before = ["printf", "\u001b[32mtester on\n"]
limits.duration_s = { max = 5, label = "time\u001d" }
)");
  const std::string dir = scratch.path("record");
  const auto outcome = run({"plan", plan, "--record", dir});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(raw_control(outcome.station + outcome.out, true), "") << outcome.out;
  EXPECT_EQ(raw_control(outcome.err, true), "") << outcome.err;
  // The expected text holds a backslash and the letters u001b, the visible form of the escape
  // character. The step name would otherwise clear the screen of a terminal.
  EXPECT_TRUE(contains(outcome.out, "tx\\u001b[2J")) << outcome.out;
  // The step's time is the host's: 0 s, or a few milliseconds on a slow build.
  EXPECT_TRUE(contains(outcome.out, "time\\u001d 0")) << outcome.out;
  EXPECT_TRUE(contains(outcome.out, " s [max 5]")) << outcome.out;
  EXPECT_TRUE(contains(outcome.out, "line\\u001b[31m3\\u0001: PASS")) << outcome.out;
  // The hook's own output is escaped as well, though it comes from another program and not from
  // the plan's names.
  EXPECT_TRUE(contains(outcome.err, "before: \\u001b[32mtester on\n")) << outcome.err;
  const std::string html = read_text(dir + "/report.html");
  EXPECT_EQ(raw_control(html, true), "");
  if (BTHW_HAVE_PUGIXML) {
    const std::string xml = read_text(dir + "/junit.xml");
    EXPECT_EQ(raw_control(xml, true), "") << xml;
    // XML 1.0 cannot hold these even as character references.
    EXPECT_FALSE(contains(xml, "&#")) << xml;
    EXPECT_TRUE(contains(xml, "name=\"line\\u001b[31m3\\u0001\"")) << xml;
  }
  // record.json keeps the text itself, as JSON escapes it.
  const Json record = Json::parse(read_text(dir + "/record.json"));
  // Parsing undoes the JSON escapes, so the name is compared with the real bytes 0x1b and 0x01 and
  // not with their visible form.
  EXPECT_EQ(record["plan"]["name"], "line\x1b[31m3\x01");
}

// ---------------------------------------------------------------------------------------------
// A fraction is shown one way in every view: a percentage, its limits too.

TEST(Fraction, IsOnePercentageInTheTableTheReportAndJunit) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", R"(
name = "per"
[[step]]
op = "le-rx"
channel = 5
duration_s = 10
expected_rate = 1600
limits.packet_error_rate = { max = 0.308, marginal_max = 0.2, label = "PER" }
)");
  const std::string dir = scratch.path("record");
  // A loss of 0.25 on channel 5 lies between marginal_max 0.2 and max 0.308, so the step is
  // marginal, and a marginal result still exits with 0.
  const auto outcome = run({"plan", plan, "--record", dir}, {"BTHW_SIM_LE_LOSS=5=0.25"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const Json record = Json::parse(read_text(dir + "/record.json"));
  const Json& per = record["steps"][0]["measurements"];
  // A value no fraction can have, so the assertion after the loop fails both when the measurement
  // is missing and when it is too low to be marginal.
  double value = -1;
  for (const auto& m : per) {
    if (m["name"] == "packet_error_rate") {
      value = m["value"].get<double>();
      EXPECT_EQ(m["unit"], "fraction");  // the record keeps the fraction itself
      EXPECT_EQ(m["limits"]["text"], "max 30.8 %, marginal above 20 %") << m;
    }
  }
  ASSERT_GE(value, 0.2) << per;
  char shown[32];
  // The expected text is built from the recorded value, as the simulated loss need not come out at
  // exactly 0.25. Six significant digits turn 0.25 into "25 %".
  std::snprintf(shown, sizeof shown, "%.6g %%", value * 100);
  EXPECT_TRUE(contains(outcome.out, std::string("PER ") + shown + " [max 30.8 %")) << outcome.out;
  const std::string html = read_text(dir + "/report.html");
  // The leading > ties the number to the start of an element's text, so it is not matched in the
  // middle of a longer number.
  EXPECT_TRUE(contains(html, std::string(">") + shown)) << shown;
  EXPECT_TRUE(contains(html, "max 30.8 %"));
  // The limit has to be shown as 30.8 %; the plan's bare fraction beside it would be a second way
  // of writing the same value.
  EXPECT_FALSE(contains(outcome.out, "0.308")) << outcome.out;
  if (BTHW_HAVE_PUGIXML) {
    const std::string xml = read_text(dir + "/junit.xml");
    EXPECT_TRUE(contains(xml, std::string("PER ") + shown + " is marginal above 20 %")) << xml;
  }
}

TEST(Fraction, APlanUnitCannotRelabelAMeasurementTheStationKnows) {
  Scratch scratch;
  const auto refused = scratch.write("percent.toml", R"(name = "x"
[[step]]
op = "le-rx"
channel = 5
expected_rate = 1600
limits.packet_error_rate = { max = 0.308, unit = "%" }
)");
  const auto outcome = run({"plan", refused, "--check"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, refused +
                                        ":6:50: limits.packet_error_rate: unit = \"%\" cannot "
                                        "relabel packet_error_rate"))
      << outcome.err;
  // The station's own unit, given again, and a unit where the station knows none, are taken.
  const auto accepted = scratch.write("same.toml", R"(name = "x"
[[step]]
op = "le-rx"
channel = 5
limits.packets_per_s = { min = 1000, unit = "packets/s" }
[[step]]
op = "nonsignal-rx"
limits.report_0 = { min = 1, unit = "packets" }
)");
  EXPECT_EQ(run({"plan", accepted, "--check"}).exit_status, 0);
}

}  // namespace
}  // namespace line_output
}  // namespace tool_test
