// bt-hw-test against controllers that misbehave: one that drips a packet a byte at a time, one
// that floods an inquiry with results, one that hangs up in test mode or during an inquiry.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "scripted_controller.h"
#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;
using Hostility = ScriptedController::Hostility;

constexpr std::uint16_t kSetEventFilter = 0x0c05;  // the last command of the test-mode entry
constexpr std::uint16_t kVendorRfTest = 0xfc0d;    // the classic RF tests' start and end
constexpr std::uint16_t kLeReceiverTest = 0x201d;
constexpr std::uint16_t kLeTransmitterTest = 0x201e;

RunOptions against(const ScriptedController& controller) {
  RunOptions options;
  options.environment = {"BTHW_TRANSPORT=" + controller.transport(),
                         "BTHW_TRANSPORT_TIMEOUT_MS=200",
                         "BTHW_SIM_TIME_SCALE=", "BTHW_LOG_LEVEL=", "BTHW_BTSNOOP="};
  return options;
}

TEST(DrippingController, CtrlCEndsTestModeWithoutWaitingForThePacket) {
  ScriptedController controller(Hostility::kDrip, kSetEventFilter);
  RunOptions options = against(controller);
  // Each byte comes well inside the 3 s wait; the whole packet takes 50 s, which a read waiting
  // for all of it would spend, and with it the exit, far outlasting the watchdog.
  options.environment.push_back("BTHW_TRANSPORT_TIMEOUT_MS=3000");
  options.timeout_seconds = 20;
  std::atomic<pid_t> tool{0};
  options.on_output = [&tool](pid_t child, const std::string& out) {
    if (contains(out, "\"event\":\"entered\"")) tool.store(child);
  };
  // Ctrl-C once the monitor is half a second into the packet's data.
  std::atomic<bool> sent{false};
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load() && (tool.load() == 0 || controller.dripped() < 5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done.load()) sent.store(kill(tool.load(), SIGINT) == 0);
  });
  const auto outcome = run_tool({"--json", "test-mode"}, options);
  done.store(true);
  interrupter.join();
  ASSERT_TRUE(sent.load()) << outcome.out << outcome.err;
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, 0);
  const Json result = result_of(outcome);
  EXPECT_EQ(result["interrupted"], true) << outcome.out;
  EXPECT_EQ(result["monitor_stopped"], true) << outcome.out;
  // The monitor's read of the packet failed at its deadline.
  EXPECT_TRUE(contains(result["library_errors"].dump(), "BT_Rx_Thread: Read ACL data fails"))
      << outcome.out;
}

TEST(FloodingController, InquiryKeepsTenDevicesFailsTheStepAndStaysSmall) {
  const auto baseline = run_tool({"inquiry"}, fast({"BTHW_TRANSPORT=sim:alone"}));
  ASSERT_EQ(baseline.exit_status, 0) << baseline.err;

  ScriptedController controller(Hostility::kFlood, kInquiry);
  const auto outcome = run_tool({"--json", "inquiry", "--timeout", "10"}, against(controller));
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  const std::vector<Json> objects = json_lines(outcome.out);
  // Ten device events at most, then the result.
  ASSERT_FALSE(objects.empty());
  EXPECT_LE(objects.size(), 11U) << outcome.out.substr(0, 2000);
  const Json& result = objects.back();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["completed"], false);
  EXPECT_EQ(result["devices"], 10);
  EXPECT_EQ(result["addresses"].size(), 10U);
  EXPECT_EQ(result["addresses"][0], "00:5e:10:00:00:00");
  EXPECT_GE(result["results_beyond_limit"].get<long>(), 1);
  EXPECT_TRUE(contains(result["error"].get<std::string>(),
                       "more inquiry results than the 10 the inquiry asks for"))
      << result["error"];
  // What the tool keeps does not grow with the flood. Under an emulator the figure is the
  // emulator's, whose translated code grows with the load of the machine, so it says nothing.
  if (std::string(BTHW_TOOL_LAUNCHER).empty()) {
    EXPECT_LT(outcome.peak_memory_kib, baseline.peak_memory_kib + 64 * 1024);
  }
}

// The controller closes the link: the library's reader ends with one line, the step fails with
// that diagnosis at once, well before its own end, and the output stays a few lines long.
struct HangUpCase {
  const char* name;
  std::uint16_t trigger;
  std::vector<std::string> arguments;
};

class HangingUpController : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HangingUpController, FailsTheStepAtOnceWithAShortLog) {
  ScriptedController controller(Hostility::kHangUp, GetParam().trigger);
  RunOptions options = against(controller);
  // The step itself would last 30 s.
  options.timeout_seconds = 20;
  const auto outcome = run_tool(GetParam().arguments, options);
  EXPECT_TRUE(controller.triggered());
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  const Json result = result_of(outcome);
  EXPECT_EQ(result["ok"], false) << outcome.out;
  const Json diagnosis = result.contains("diagnosis") ? result["diagnosis"] : Json();
  // The library's reader names the errno of the closed link; one that retries for ever shows
  // reads failing back to back.
  EXPECT_TRUE(diagnosis.is_string() &&
              (contains(diagnosis.get<std::string>(), "the controller closed the link") ||
               contains(diagnosis.get<std::string>(), "the controller's link is gone")))
      << outcome.out;
  EXPECT_LT(outcome.err.size(), 4096U) << outcome.err.substr(0, 4096);
  EXPECT_LT(outcome.out.size(), 4096U);
}

// Hung up as the test starts, the link is gone before the step ends or before the closing reset:
// either fails the run, however short the test.
TEST(HangingUpController, AFailedClosingResetIsNoPass) {
  ScriptedController controller(Hostility::kHangUp, kVendorRfTest);
  const auto outcome = run_tool({"--json", "tx-only", "-t", "10", "-d", "0"}, against(controller));
  EXPECT_TRUE(controller.triggered());
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  EXPECT_EQ(result_of(outcome)["ok"], false) << outcome.out;
}

// The same in a plan: the step after which the controller went away is no pass, nor the run.
TEST(HangingUpController, AFailedClosingResetIsNoPassInAPlan) {
  ScriptedController controller(Hostility::kHangUp, kVendorRfTest);
  char path[] = "/tmp/bthw-hangup-plan-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string plan =
      "name = \"hang-up\"\n[[step]]\nop = \"tx-only\"\ntest_type = 10\nduration_s = 0\n";
  ASSERT_EQ(write(fd, plan.data(), plan.size()), static_cast<ssize_t>(plan.size()));
  close(fd);
  const auto outcome = run_tool({"--json", "plan", path, "--no-record"}, against(controller));
  unlink(path);
  EXPECT_TRUE(controller.triggered());
  EXPECT_EQ(outcome.exit_status, 3) << outcome.out << outcome.err;
  const Json run = result_of(outcome);
  EXPECT_EQ(run["verdict"], "ERROR") << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, HangingUpController,
    ::testing::Values(
        HangUpCase{"InTestMode", kSetEventFilter, {"--json", "test-mode", "-d", "30"}},
        HangUpCase{"DuringAnInquiry", kInquiry, {"--json", "inquiry", "--timeout", "30"}},
        // No library reader runs during these waits: the tool watches the link itself.
        HangUpCase{"DuringTxOnly", kVendorRfTest, {"--json", "tx-only", "-t", "10", "-d", "30"}},
        HangUpCase{"DuringLeTx", kLeTransmitterTest, {"--json", "le-tx", "-c", "3", "-d", "30"}},
        HangUpCase{"DuringLeRx", kLeReceiverTest, {"--json", "le-rx", "-c", "3", "-d", "30"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tool_test
