// bt-hw-test names the controller it tests, says what a refusing or silent controller answered,
// refuses bad transport settings as usage errors, and leaves the controller reset on every way
// out: the simulated controller writes the state it was left in to BTHW_SIM_STATE.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "btvirt_server.h"
#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;

// The simulated controller's state line as fields.
std::map<std::string, std::string> state_at(const std::string& path) {
  // A missing or empty file leaves the line empty and so the map empty; a caller's at() then
  // throws std::out_of_range, which gtest reports as a failure.
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    // The split is at the first equals sign: "last_command=0x0c03" gives the key "last_command"
    // and the value "0x0c03", and a value may itself contain the sign. A word without one is
    // dropped, and a repeated key keeps its last value.
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

// ---------------------------------------------------------------------------------------------
// Identity.

TEST(Identity, TheSimulatedControllerIsNamedInTheFirstLine) {
  const auto text = run({"reset"});
  EXPECT_EQ(text.station,
            "controller 00:5e:10:00:00:00, Bluetooth 5.3 (HCI 0x0c rev 0x0001), manufacturer "
            "0xffff, via sim (simulated time, 0.01 real s per s)");
  const auto json = run({"--json", "reset"});
  // Stops here when there is no station line, because Json::parse throws on empty input and the
  // tool's output would not be shown.
  ASSERT_FALSE(json.station.empty()) << json.out;
  const Json station = Json::parse(json.station);
  EXPECT_EQ(station["op"], "station");
  EXPECT_EQ(station["transport"], "sim");
  // The arguments hold no --transport, so the choice must be credited to the variable.
  EXPECT_EQ(station["transport_from"], "BTHW_TRANSPORT");
  EXPECT_EQ(station["simulated"], true);
  EXPECT_EQ(station["time_scale"], 0.01);
  EXPECT_EQ(station["controller"]["address"], "00:5e:10:00:00:00");
  EXPECT_EQ(station["controller"]["bluetooth_version"], "5.3");
  // A number in the JSON, where the text line prints the same value as the string 0xffff.
  EXPECT_EQ(station["controller"]["manufacturer"], 0xffff);
  EXPECT_EQ(station["controller"]["commands_listed"], true);
  EXPECT_TRUE(station["started_utc"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(station["library"].get<std::string>().ends_with("libbluetooth_hw_test.so"));
}

TEST(Identity, BluezVirtualControllerAnswersItsIdentity) {
  const std::string socket_path = btvirt::socket_path();
  // GTEST_SKIP returns from the test, so without a btvirt server nothing below runs and the result
  // is a skip, not a failure.
  if (!btvirt::serving(socket_path)) GTEST_SKIP() << btvirt::not_serving_reason(socket_path);
  const auto outcome = run({"--json", "reset"}, {"BTHW_TRANSPORT=unix:" + socket_path,
                                                 "BTHW_TRANSPORT_TIMEOUT_MS=1000"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  ASSERT_FALSE(outcome.station.empty());
  const Json controller = Json::parse(outcome.station)["controller"];
  EXPECT_EQ(controller["answered"], true);
  // The type is checked and not the value, since the address and version belong to whichever
  // controller btvirt provides; the simulated one above has fixed values to compare.
  EXPECT_TRUE(controller["address"].is_string()) << controller.dump();
  EXPECT_TRUE(controller["bluetooth_version"].is_string()) << controller.dump();
  EXPECT_EQ(controller["commands_listed"], true);
}

// ---------------------------------------------------------------------------------------------
// Diagnoses from the controller's own answers.

struct DiagnosisCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores. The test body also compares it with "NoAnswer", so renaming
  // that case would silently drop its extra check.
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string status;
  // A part of the expected text, not the whole of it.
  std::string diagnosis;
};

// A plain TEST below also uses the suite name Diagnosis. The two do not clash because the
// parameterized cases are registered as Answers/Diagnosis; with an empty instantiation prefix
// gtest would see two fixture classes in one suite and fail.
class Diagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(Diagnosis, SaysWhatTheControllerAnswered) {
  auto arguments = GetParam().arguments;
  // Works on a copy, as GetParam returns a const reference, and puts the option ahead of the
  // subcommand.
  arguments.insert(arguments.begin(), "--json");
  const auto outcome = run(arguments, GetParam().environment);
  // A step that failed and one the controller does not support both exit with 1; the status field
  // tells them apart.
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  const Json result = result_of(outcome);
  EXPECT_EQ(result["status"], GetParam().status) << result.dump();
  // Must hold before the next check, because get<std::string>() throws on a null or other
  // non-string value.
  ASSERT_TRUE(result["diagnosis"].is_string()) << result.dump();
  EXPECT_TRUE(contains(result["diagnosis"].get<std::string>(), GetParam().diagnosis))
      << result.dump();
  // The waiting time sits in the middle of this message, so the case's text covers the part after
  // the number and this covers the part before it. rfind with position 0 can match only at the
  // start, which makes a result of 0 mean "begins with".
  if (GetParam().name == "NoAnswer") {
    EXPECT_EQ(result["diagnosis"].get<std::string>().rfind("no answer within ", 0), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Diagnosis,
    ::testing::Values(
        DiagnosisCase{"VendorCommandUnknown",
                      {"tx-only", "-d", "0"},
                      {"BTHW_TRANSPORT=sim:foreign"},
                      "failed",
                      "vendor RF test command unknown to this controller (0x01): not a controller "
                      "of this vendor"},
        DiagnosisCase{"InvalidParameters",
                      {"le-tx", "-c", "40", "-d", "0"},
                      {},
                      "failed",
                      "controller refused HCI_LE_Transmitter_Test: Invalid HCI Command Parameters "
                      "(0x12)"},
        DiagnosisCase{"NoAnswer",
                      {"reset"},
                      {"BTHW_TRANSPORT=sim:silent"},
                      "failed",
                      " s: check power, cable, baud rate"},
        DiagnosisCase{"NotListed",
                      {"le-rx", "-c", "3"},
                      {"BTHW_TRANSPORT=sim:foreign"},
                      "unsupported",
                      "not supported by this controller: it does not list HCI_LE_Receiver_Test"}),
    [](const auto& param_info) { return param_info.param.name; });

// Every result of an op has the same fields, failed or not.
TEST(Diagnosis, AFailedResultHasTheFieldsOfAPassingOne) {
  // The first of each pair only labels a failure message; the second is the command line, with
  // durations of 0 to keep the passing transmit and receive runs short.
  for (const auto& [op, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"tx-only", {"tx-only", "-d", "0"}},
           {"le-rx", {"le-rx", "-c", "0", "-d", "0"}},
           {"inquiry", {"inquiry", "--timeout", "1"}}}) {
    auto with_json = arguments;
    with_json.insert(with_json.begin(), "--json");
    const Json passing = result_of(run(with_json));
    const Json failing = result_of(run(with_json, {"BTHW_TRANSPORT=sim:silent"}));
    std::vector<std::string> passing_keys;
    std::vector<std::string> failing_keys;
    // nlohmann::json keeps object keys sorted by name, so comparing the two lists compares the
    // sets of fields and says nothing about the order in which the tool prints them.
    for (const auto& [key, value] : passing.items()) passing_keys.push_back(key);
    for (const auto& [key, value] : failing.items()) failing_keys.push_back(key);
    EXPECT_EQ(passing_keys, failing_keys) << op << ": " << passing.dump() << "\n" << failing.dump();
    EXPECT_EQ(failing["status"], "failed") << failing.dump();
  }
}

// A controller that answers nothing ends the sequence after its first step.
TEST(Diagnosis, ASilentControllerEndsTheSequenceAtOnce) {
  const auto outcome = run({"--json", "run"}, {"BTHW_TRANSPORT=sim:silent"});
  EXPECT_EQ(outcome.exit_status, 3);
  const auto objects = json_lines(outcome.out);
  // front() and back() below need at least one element.
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["verdict"], "ERROR");
  EXPECT_EQ(objects.back()["errors"], 1);
  // The reset is the one error and the steps after it are the 11 skipped, so adding a step to the
  // sequence or removing one changes this number.
  EXPECT_EQ(objects.back()["skipped"], 11);
  ASSERT_EQ(objects.front()["step"], "reset") << objects.front().dump();
  // value() returns the empty string when the key is absent, so a missing diagnosis fails the
  // check and prints the object instead of throwing.
  EXPECT_TRUE(contains(objects.front().value("diagnosis", ""), "no answer within"))
      << objects.front().dump();
}

// ---------------------------------------------------------------------------------------------
// Settings.

struct SettingCase {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string message;
};

class Setting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(Setting, IsAUsageErrorNamingWhereItCameFrom) {
  auto arguments = GetParam().arguments;
  // The command goes last because the case's arguments are options that precede it.
  arguments.push_back("reset");
  const auto outcome = run(arguments, GetParam().environment);
  // Usage errors exit with 2, apart from the 1 of a step that ran and failed.
  EXPECT_EQ(outcome.exit_status, 2) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(outcome.err, GetParam().message)) << outcome.err;
  // Whatever the fault in the setting, the refusal must also list the accepted forms.
  EXPECT_TRUE(contains(outcome.err, "sim, sim:SCENARIO, unix:PATH, tcp:HOST:PORT")) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

// There is no name generator here, so gtest numbers the cases from 0 to 9 in the order listed;
// inserting one in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Transport, Setting,
    ::testing::Values(
        SettingCase{{"--transport", ""}, {}, "--transport '' is not a transport"},
        SettingCase{{}, {"BTHW_TRANSPORT=bogus"}, "BTHW_TRANSPORT 'bogus' is not a transport"},
        SettingCase{{"--transport", "usb:1"}, {}, "--transport 'usb:1'"},
        // A scheme that needs a value after its colon, and the colon without one.
        SettingCase{{"--transport", "tcp"}, {}, "--transport 'tcp' is not a transport"},
        SettingCase{{"--transport", "unix:"}, {}, "--transport 'unix:' is not a transport"},
        SettingCase{{"--transport", "sim:"}, {}, "--transport 'sim:' is not a transport"},
        // What follows a known scheme is checked before anything is opened.
        SettingCase{{},
                    {"BTHW_TRANSPORT=sim:nosuch"},
                    "BTHW_TRANSPORT 'sim:nosuch' is not a transport (unknown scenario \"nosuch\")"},
        SettingCase{{"--transport", "tcp:127.0.0.1:99999"},
                    {},
                    "--transport 'tcp:127.0.0.1:99999' is not a transport (expected "
                    "tcp:HOST:PORT with a port from 1 to 65535)"},
        SettingCase{{"--transport", "tcp:[::1"},
                    {},
                    "--transport 'tcp:[::1' is not a transport (expected tcp:HOST:PORT, an IPv6 "
                    "HOST in brackets such as tcp:[::1]:4000)"},
        SettingCase{{"--transport", "tcp:127.0.0.1:1:2"},
                    {},
                    "--transport 'tcp:127.0.0.1:1:2' is not a transport (expected tcp:HOST:PORT, "
                    "an IPv6 HOST"}));

// The variables beside the transport, refused as what they are, before anything is opened.
TEST(Setting, ABadVariableBesideTheTransportIsAUsageErrorNamingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BTHW_SIM_TIME_SCALE=abc",
       "bt-hw-test: BTHW_SIM_TIME_SCALE=\"abc\": expected real seconds per simulated second"},
      {"BTHW_TRANSPORT_TIMEOUT_MS=0",
       "bt-hw-test: BTHW_TRANSPORT_TIMEOUT_MS=\"0\": expected milliseconds from 1"},
      {"BTHW_SIM_LE_LOSS=40=0.5", "bt-hw-test: BTHW_SIM_LE_LOSS=\"40=0.5\": expected"},
  };
  for (const auto& [setting, message] : cases) {
    const auto outcome = run({"reset"}, {setting});
    EXPECT_EQ(outcome.exit_status, 2) << setting;
    EXPECT_TRUE(contains(outcome.err, message)) << outcome.err;
    // This wording would mean the bad value got as far as the transport instead of being caught
    // when the variables were read.
    EXPECT_FALSE(contains(outcome.err, "the transport refuses")) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

// A capture the transport refuses is said with its errno's name.
TEST(Setting, ARefusedCaptureNamesItsErrno) {
  Scratch dir("bthw-diag", "/tmp/");
  const std::string capture = dir.path("taken.btsnoop");
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // tool starts. That existing file is what makes opening the capture fail with EEXIST.
  std::ofstream(capture) << "x";
  const auto outcome = run({"reset"}, {"BTHW_BTSNOOP=" + capture});
  // The exit status is 1 and not 2: the setting is well formed, and the failure comes from opening
  // it.
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(contains(outcome.station, "cannot open the controller: EEXIST (17)"))
      << outcome.station << outcome.err;
}

// A controller that answers HCI_Read_BD_ADDR with a Command Complete of 7 bytes: status Success,
// no address. Said as short, not as refused.
TEST(Identity, AShortCommandCompleteIsSaidToBeShort) {
  Scratch dir("bthw-diag", "/tmp/");
  const std::string path = dir.path("short.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short, so the path stays terminated. A
  // path too long for sun_path would be cut and bind another name, hence the short directory under
  // /tmp/.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread and the tool do, so a connection made before accept() waits
  // in the backlog. The assertions also have to come before the thread: returning from the test
  // with a joinable std::thread terminates the process.
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread controller([listener] {
    // The tool's own connection, then the library's: each command answered by a short Command
    // Complete of its opcode, until the tool hangs up.
    for (int connection = 0; connection < 2; ++connection) {
      const int link = accept(listener, nullptr, nullptr);
      if (link < 0) return;
      std::uint8_t command[260];
      for (;;) {
        // The header is 4 bytes: packet type, two opcode bytes and the parameter length.
        // MSG_WAITALL gathers them even when they arrive in pieces, and a short count means the
        // tool has hung up.
        if (recv(link, command, 4, MSG_WAITALL) != 4) break;
        // The length is one byte, so a command takes at most 4 + 255 = 259 bytes of the 260 in the
        // buffer.
        if (command[3] > 0 && recv(link, command + 4, command[3], MSG_WAITALL) != command[3]) break;
        // Echoing the opcode bytes marks this as the answer to the command just read. Seven bytes
        // are complete for a command that returns just a status, such as the reset, but
        // HCI_Read_BD_ADDR also returns a 6-byte address, which makes the 13 expected below.
        const std::uint8_t reply[] = {0x04, 0x0e, 0x04, 0x01, command[1], command[2], 0x00};
        // MSG_NOSIGNAL turns a link the tool has closed into an error return; otherwise SIGPIPE
        // would kill the test process.
        if (send(link, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
      }
      close(link);
    }
  });
  const auto outcome = run({"reset"}, {"BTHW_TRANSPORT=unix:" + path});
  // Wakes the thread if it is still blocked in accept() because fewer than two connections came.
  // Closing the descriptor alone does not do that on Linux, and join() would then hang.
  shutdown(listener, SHUT_RDWR);
  close(listener);
  controller.join();
  EXPECT_TRUE(contains(outcome.station,
                       "HCI_Read_BD_ADDR answered by a short Command Complete: 7 bytes of the 13 "
                       "it has"))
      << outcome.station << outcome.err;
  EXPECT_FALSE(contains(outcome.station, "refused")) << outcome.station;
}

// ---------------------------------------------------------------------------------------------
// The controller left idle, with the HCI Reset last, on every way out.

struct WayOut {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int signal;  // sent once stdout shows `marker`, or 0
  int exit_status;
  std::string status;  // of the result
  // The default suits test-mode, which reports that it was entered. The signal cases for other
  // commands wait for the station line instead.
  std::string marker = R"("event":"entered")";
  // Needed when the marker appears before the step is running, as the station line does; 0 when
  // the marker itself proves the step has begun.
  double marker_delay = 0;
};

class LeftIdle : public ::testing::TestWithParam<WayOut> {};

TEST_P(LeftIdle, WithTheResetLastAndTheExitStatusSaid) {
  Scratch directory("bthw-diag", "/tmp/");
  const std::string state = directory.path("state");
  auto arguments = GetParam().arguments;
  arguments.insert(arguments.begin(), "--json");
  RunOptions options = fast(GetParam().environment);
  // Added to the case's own environment, so each run writes its state into its own scratch
  // directory.
  options.environment.push_back("BTHW_SIM_STATE=" + state);
  // Once the step runs: test mode has been entered, or a moment after the controller's line.
  if (GetParam().signal != 0) options.signals = {{GetParam().marker_delay, GetParam().signal}};
  options.signal_when = GetParam().marker;
  const auto outcome = run_tool(arguments, options);
  EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.out << outcome.err;
  EXPECT_EQ(result_of(outcome)["status"], GetParam().status) << outcome.out;
  // Read after run_tool has returned, once the state is final. If no state was written, the at()
  // calls below throw and the test fails.
  const auto left = state_at(state);
  // 0x0c03 is the opcode of HCI_Reset, so whatever was sent to stop the step must have come before
  // it.
  EXPECT_EQ(left.at("last_command"), "0x0c03") << outcome.out << outcome.err;
  EXPECT_EQ(left.at("test_mode"), "0");
  EXPECT_EQ(left.at("scan_enable"), "0x00");
  EXPECT_EQ(left.at("auto_accept"), "0");
  EXPECT_EQ(left.at("inquiry"), "0");
  EXPECT_EQ(left.at("le_test"), "none");
  EXPECT_EQ(left.at("rf_test"), "none");
}

// SIGINT is the normal way to end an open-ended test-mode, so it exits with 0 and passes, while in
// tx-only it aborts with 128 + 2 = 130. The durations of 1000 keep a step running long enough for
// the signal to interrupt it. InquiryTimeout sets the time scale to 1, so its 0.2 s are real time.
INSTANTIATE_TEST_SUITE_P(
    Ends, LeftIdle,
    ::testing::Values(
        WayOut{"TestModeEnd", {"test-mode", "-d", "0.5"}, {}, 0, 0, "passed"},
        WayOut{"TxOnlyEnd", {"tx-only", "-d", "0.5"}, {}, 0, 0, "passed"},
        WayOut{"FailedStep", {"le-tx", "-c", "40"}, {}, 0, 1, "failed"},
        WayOut{"CtrlCEndsTestMode", {"test-mode"}, {}, SIGINT, 0, "passed"},
        WayOut{"SigtermInTestMode", {"test-mode"}, {}, SIGTERM, 128 + SIGTERM, "aborted"},
        WayOut{"SighupInLeTx",
               {"le-tx", "-c", "1", "-d", "1000"},
               {},
               SIGHUP,
               128 + SIGHUP,
               "aborted",
               R"("op":"station")",
               0.5},
        WayOut{"SigintInTxOnly",
               {"tx-only", "-d", "1000"},
               {},
               SIGINT,
               128 + SIGINT,
               "aborted",
               R"("op":"station")",
               0.5},
        WayOut{"InquiryTimeout",
               {"inquiry", "--timeout", "0.2"},
               {"BTHW_SIM_TIME_SCALE=1"},
               0,
               1,
               "failed"}),
    [](const auto& param_info) { return param_info.param.name; });

// A stop also reaches a library call blocked in the transport: the tool ends once its grace
// period is over, with 128 + SIGTERM.
TEST(Signals, SigtermEndsALongBlockedReadPromptly) {
  // The read timeout is 3600000 ms, one hour, far beyond the 60 s given to the run, so the read
  // cannot expire by itself and the signal has to be what ends the tool.
  RunOptions options = fast({"BTHW_TRANSPORT=sim:silent", "BTHW_TRANSPORT_TIMEOUT_MS=3600000"});
  options.signals = {{0.3, SIGTERM}};
  options.timeout_seconds = 60;
  const auto outcome = run_tool({"reset"}, options);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 128 + SIGTERM) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "has not returned")) << outcome.err;
  // The blocked call still holds the exchange with the controller, so here the tool exits without
  // the final reset that the LeftIdle cases require.
  EXPECT_TRUE(contains(outcome.err, "leaving the controller as it is")) << outcome.err;
}

// A second signal while the first one's cleanup waits forces the exit at once.
TEST(Signals, ASecondSignalForcesTheExit) {
  RunOptions options = fast({"BTHW_TRANSPORT=sim:silent", "BTHW_TRANSPORT_TIMEOUT_MS=3600000"});
  // The second signal has to arrive before the grace period of the first runs out; a grace period
  // shortened below that gap would make this test fail.
  options.signals = {{0.3, SIGINT}, {0.6, SIGINT}};
  options.timeout_seconds = 60;
  const auto outcome = run_tool({"reset"}, options);
  EXPECT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "SIGINT again; leaving the controller as it is"))
      << outcome.err;
  // The exit status is 130 whichever way the tool gives up, so the messages tell the two apart:
  // this one belongs to an expired grace period and must be absent.
  EXPECT_FALSE(contains(outcome.err, "has not returned")) << outcome.err;
}

}  // namespace
}  // namespace tool_test
