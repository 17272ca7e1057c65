// One function per capability of the library: it runs the library's operations in their order,
// waits where the test runs on the controller, and returns what it measured.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/le_phy.h"
#include "controller/library.h"
#include "controller/transport.h"
#include "controller/waiter.h"
#include "log/log_sink.h"
#include "views/lines.h"

namespace bthw::tool {

// What an operation leaves running on the controller, for the cleanup to end.
struct Activity {
  bool test_mode = false;      // entered, and HW_TEST_BT_TestMode_exit not yet called
  std::vector<pid_t> readers;  // library threads that may still read
};

namespace tester {
class Tester;
struct PathLoss;
}  // namespace tester

// What every operation uses.
struct Tool {
  const Api& api;
  Reporter& out;
  Waiter& waiter;
  Activity activity{};
  // The embedded simulated controller: its report values have known meanings.
  bool simulated = false;
  // The RF tester beside the unit, when the run has one, and the loss between the two.
  tester::Tester* tester = nullptr;
  const tester::PathLoss* path_loss = nullptr;
  // Why the run's tester is not there, naming it and what to check; empty when it is.
  std::string tester_error{};
  std::string step{};  // the name of the step that runs, for the tester's requests
  TransportSetting transport{};
};

// The controller as the tool holds it through the library: opened with HW_TEST_BT_init, closed
// with HW_TEST_BT_deinit (sim::Controller is the simulated controller itself).
class ControllerHandle {
 public:
  explicit ControllerHandle(const Api& api) : api_(api) {}
  // False with the reason in error() when the controller did not open.
  bool open();
  void close();
  const std::string& error() const { return error_; }

 private:
  const Api& api_;
  bool open_ = false;
  std::string error_;
};

// Each window is a start and an end exchange: a second at least keeps their count sane.
inline constexpr double kLeShortestWindowSeconds = 1.0;

struct TxOnlyArgs {
  std::uint8_t test_type = 0;
  std::uint8_t byte_7 = 0;
  std::uint8_t byte_8 = 0;
  std::uint8_t byte_12 = 0;
  std::uint16_t bytes_13_14 = 0;
  double duration = 1.0;
};

// With a tester, the receiver tests count the packets it sends, at its level at the unit.
struct TesterOrder {
  std::optional<std::uint64_t> packets;
  std::optional<double> power_dbm;
};

struct NonSignalRxArgs {
  std::uint8_t byte_5 = 0;
  std::uint8_t byte_9 = 0;
  std::uint8_t byte_12 = 0;
  std::uint32_t bytes_21_24 = 0;
  double duration = 1.0;
  TesterOrder tester;
};

struct TestModeArgs {
  std::uint32_t power_level = 7;
  double duration = INFINITY;  // until Ctrl-C
};

struct InquiryArgs {
  double timeout = 15.0;  // wall-clock seconds for the completion to arrive
};

// The LE tests run the first-generation commands (LE 1M, 37-byte payloads) unless a PHY, a
// length or a modulation index is given, which the enhanced commands carry.
struct LeTxArgs {
  std::uint8_t payload = 0;
  std::uint8_t channel = 0;
  double duration = 1.0;
  std::optional<LePhy> phy;            // LE 1M when only the length is given
  std::optional<std::uint8_t> length;  // 37 when only the PHY is given
  bool enhanced() const { return phy || length; }
};

// The controller's LE packet count is 16 bits; it wraps after 65536 packets (40.96 s at one
// packet per 625 us), so a receiver test is counted in windows shorter than that.
struct LeRxArgs {
  std::uint8_t channel = 0;
  double duration = 1.0;
  std::optional<double> window;           // by default from the packet interval
  std::optional<std::uint32_t> expected;  // packets the tester sent, for the error rate
  std::optional<double> expected_rate;    // or its packets per second, times the window counted
  TesterOrder tester;
  std::optional<LePhy> phy;                        // on LE Coded, the tester's coding
  std::optional<std::uint8_t> modulation_index;    // 0x00 standard, 0x01 stable
  std::uint8_t length = kLeFirstGenerationLength;  // of the tester's payloads
  bool enhanced() const { return phy || modulation_index; }
  // One packet per this many microseconds from the tester.
  std::int64_t packet_interval_us() const {
    return le_packet_interval_us(phy.value_or(LePhy::k1M), length);
  }
  double window_seconds() const {
    return window.value_or(le_default_window_seconds(packet_interval_us()));
  }
};

Result reset(Tool& tool);
Result tx_only(Tool& tool, const TxOnlyArgs& args);
Result nonsignal_rx(Tool& tool, const NonSignalRxArgs& args);
// The library's line for a reader that found the link gone.
inline constexpr std::string_view kLinkGoneLine = "Controller link is gone";

// Whether the step's log says that the controller went away: the library's reader found the
// link gone, or its reads fail back to back (a library whose readers retry them for ever).
bool controller_gone(const log::StepLog& record);

Result test_mode(Tool& tool, const TestModeArgs& args);
Result inquiry(Tool& tool, const InquiryArgs& args);
Result le_tx(Tool& tool, const LeTxArgs& args);
Result le_rx(Tool& tool, const LeRxArgs& args);

}  // namespace bthw::tool
