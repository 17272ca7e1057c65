// bt-hw-test's inquiry and test mode, the two operations that leave a library thread reading
// from the controller: what they print, how they end, and Ctrl-C during test mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;

// Runs the tool and sends it SIGINT once its stdout shows `entered`.
Outcome run_interrupted(const std::vector<std::string>& arguments, const std::string& entered) {
  RunOptions options = fast();
  options.signals = {{0, SIGINT}};
  options.signal_when = entered;
  return run_tool(arguments, options);
}

// The simulator's three neighbours answer in this order; addresses print most significant
// byte first.
const std::vector<std::string> kNeighbours = {"00:5e:10:00:00:01", "00:5e:10:00:00:02",
                                              "00:5e:10:00:00:03"};

TEST(Inquiry, PrintsEachAddressAsItArrivesThenTheCompletion) {
  const auto outcome = run_tool({"inquiry"}, fast());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto lines = lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 4u) << outcome.out;
  for (std::size_t i = 0; i < kNeighbours.size(); ++i) EXPECT_EQ(lines[i], "    " + kNeighbours[i]);
  EXPECT_EQ(lines[3].rfind("inquiry: ok, 3 devices in ", 0), 0u) << lines[3];
  EXPECT_TRUE(contains(lines[3], ": 00:5e:10:00:00:01, 00:5e:10:00:00:02, 00:5e:10:00:00:03"));
}

TEST(Inquiry, JsonGivesADeviceEventPerAddressThenTheResult) {
  const auto outcome = run_tool({"--json", "inquiry"}, fast());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  auto objects = json_lines(outcome.out);
  ASSERT_EQ(objects.size(), 4u);
  for (std::size_t i = 0; i < kNeighbours.size(); ++i) {
    EXPECT_EQ(objects[i],
              (Json{{"op", "inquiry"}, {"event", "device"}, {"address", kNeighbours[i]}}));
  }
  Json& result = objects[3];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["completed"], true);
  EXPECT_EQ(result["devices"], 3);
  EXPECT_EQ(result["addresses"], Json(kNeighbours));
  // Inquiry_Length 5 units of 1.28 s; how much later the tool sees the end depends on the load.
  EXPECT_GE(result["duration_s"].get<double>(), 6.3);
}

TEST(Inquiry, CompletesWithNoDeviceInRange) {
  const auto outcome = run_tool({"inquiry"}, fast({"BTHW_TRANSPORT=sim:alone"}));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.out).size(), 1u);
  EXPECT_EQ(outcome.out.rfind("inquiry: ok, 0 devices in ", 0), 0u) << outcome.out;
}

TEST(Inquiry, NoCompletionInTimeIsAFailureAndTheReaderIsStopped) {
  const auto start = std::chrono::steady_clock::now();
  const auto outcome =
      run_tool({"--json", "inquiry", "--timeout", "0.5"}, fast({"BTHW_TRANSPORT=sim:silent"}));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  auto objects = json_lines(outcome.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["ok"], false);
  EXPECT_EQ(objects[0]["completed"], false);
  // Closing the controller stopped the library's inquiry thread, so the tool ended promptly.
  EXPECT_EQ(objects[0]["error"], "no inquiry completion within 0.5 s");
  EXPECT_LT(seconds, 20);
}

TEST(TestMode, RunsForItsDurationWithTheMonitorThenStops) {
  const auto outcome = run_tool({"-vv", "--json", "test-mode", "-p", "3", "-d", "2"}, fast());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  auto objects = json_lines(outcome.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], (Json{{"op", "test-mode"}, {"event", "entered"}, {"power_level_sent", 3}}));
  EXPECT_EQ(objects[1]["ok"], true);
  EXPECT_EQ(objects[1]["power_level"], 3);
  EXPECT_EQ(objects[1]["interrupted"], false);
  EXPECT_EQ(objects[1]["monitor_stopped"], true);
  EXPECT_GE(objects[1]["duration_s"].get<double>(), 2.0);
  // The simulated tester connects and loops data back; the monitor logs it.
  EXPECT_TRUE(contains(outcome.err, "BT_Rx_Thread: Receive ACL data")) << outcome.err;
}

// -vv on a pipe: the library's lines go out in batches, and still every one arrives whole and in
// its place: each packet the monitor dumps has as many byte lines as its own header counts, and
// the tool's own lines on the same pipe cut none of them.
TEST(TestMode, EveryMonitorLineReachesAPipeWholeAndInOrder) {
  const auto outcome = run_tool({"-vv", "test-mode", "-p", "3", "-d", "1"}, fast());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::regex logcat(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEF] BT_HW_TEST : .*)");
  const std::string monitor = " BT_HW_TEST : BT_Rx_Thread: ";
  std::vector<std::vector<std::uint8_t>> packets;
  bool in_dump = false;
  std::size_t acl = 0;
  for (const std::string& line : lines_of(outcome.err)) {
    if (!contains(line, "BT_HW_TEST")) continue;
    ASSERT_TRUE(std::regex_match(line, logcat)) << "cut or joined: " << line;
    const auto at = line.find(monitor);
    const std::string rest = at == std::string::npos ? "" : line.substr(at + monitor.size());
    if (rest == "read:") {
      packets.emplace_back();
      in_dump = true;
    } else if (in_dump && rest.size() == 2) {
      packets.back().push_back(static_cast<std::uint8_t>(std::stoul(rest, nullptr, 16)));
    } else {
      in_dump = false;
    }
  }
  ASSERT_FALSE(packets.empty()) << outcome.err;
  for (const auto& packet : packets) {
    ASSERT_GE(packet.size(), 3u);
    std::size_t total = 0;
    if (packet[0] == 0x04) total = 3 + packet[2];
    if (packet[0] == 0x02 && packet.size() >= 5) {
      total = 5 + packet[3] + 256u * packet[4];
      ++acl;
    }
    EXPECT_EQ(packet.size(), total) << "a dump of " << packet.size() << " bytes";
  }
  EXPECT_GT(acl, 0u) << outcome.err;
}

TEST(TestMode, PowerLevelsAboveSevenAreSentAsSeven) {
  const auto outcome = run_tool({"-vv", "test-mode", "-p", "0xFFFFFFFF", "-d", "0"}, fast());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // Vendor set Tx power: level, 80 00 06 05, level again; then the three standard commands.
  const auto dumps = written(outcome.err, "HW_TEST_BT_TestMode_enter");
  ASSERT_EQ(dumps.size(), 4u) << outcome.err;
  EXPECT_EQ(dumps[0], (std::vector<std::uint8_t>{0x01, 0x79, 0xfc, 0x06, 0x07, 0x80, 0x00, 0x06,
                                                 0x05, 0x07}));
  EXPECT_TRUE(contains(outcome.out, "test-mode: ok, power level 7 for ")) << outcome.out;
}

// Ctrl-C ends test mode through HW_TEST_BT_TestMode_exit: the monitor is stopped and joined,
// the controller closed, and the tool exits 0.
TEST(TestMode, CtrlCEndsItCleanly) {
  const auto outcome = run_interrupted({"--json", "test-mode"}, "\"event\":\"entered\"");
  ASSERT_EQ(outcome.signals_sent, 1u) << outcome.out << outcome.err;
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  auto objects = json_lines(outcome.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1]["ok"], true);
  EXPECT_EQ(objects[1]["interrupted"], true);
  EXPECT_EQ(objects[1]["monitor_stopped"], true);

  const auto readable =
      run_interrupted({"test-mode"}, "test mode entered at power level 7; Ctrl-C ends it");
  ASSERT_EQ(readable.signals_sent, 1u) << readable.out << readable.err;
  EXPECT_EQ(readable.exit_status, 0) << readable.err;
  EXPECT_TRUE(contains(readable.out, "(ended by Ctrl-C), monitor stopped")) << readable.out;
}

}  // namespace
}  // namespace tool_test
