// One function per capability of the library: it runs the library's operations in their order,
// waits where the test runs on the controller, and returns what it measured.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "library.h"
#include "report.h"
#include "waiter.h"

namespace bthw::tool {

// What every operation uses.
struct Tool {
  const Api& api;
  Reporter& out;
  Waiter& waiter;
};

// The controller opened with HW_TEST_BT_init and closed with HW_TEST_BT_deinit.
class Controller {
 public:
  explicit Controller(const Api& api) : api_(api) {}
  // False with the reason in error() when the controller did not open.
  bool open();
  void close();
  const std::string& error() const { return error_; }

 private:
  const Api& api_;
  bool open_ = false;
  std::string error_;
};

// The controller's LE packet count is 16 bits; at one packet per 625 us it wraps after
// 65536 * 625 us = 40.96 s, so a receiver test is counted in windows shorter than that.
inline constexpr double kLeCountWrapSeconds = 40.96;
inline constexpr double kLeDefaultWindowSeconds = 30.0;
// Each window is a start and an end exchange: a second at least keeps their count sane.
inline constexpr double kLeShortestWindowSeconds = 1.0;
inline constexpr double kLeLongestWindowSeconds = 40.0;

struct TxOnlyArgs {
  std::uint8_t test_type = 0;
  std::uint8_t byte_7 = 0;
  std::uint8_t byte_8 = 0;
  std::uint8_t byte_12 = 0;
  std::uint16_t bytes_13_14 = 0;
  double duration = 1.0;
};

struct NonSignalRxArgs {
  std::uint8_t byte_5 = 0;
  std::uint8_t byte_9 = 0;
  std::uint8_t byte_12 = 0;
  std::uint32_t bytes_21_24 = 0;
  double duration = 1.0;
};

struct TestModeArgs {
  std::uint32_t power_level = 7;
  double duration = INFINITY;  // until Ctrl-C
};

struct InquiryArgs {
  double timeout = 15.0;  // wall-clock seconds for the completion to arrive
};

struct LeTxArgs {
  std::uint8_t payload = 0;
  std::uint8_t channel = 0;
  double duration = 1.0;
};

struct LeRxArgs {
  std::uint8_t channel = 0;
  double duration = 1.0;
  double window = kLeDefaultWindowSeconds;
  std::optional<std::uint32_t> expected;  // packets the tester sent, for the error rate
};

Result reset(Tool& tool);
Result tx_only(Tool& tool, const TxOnlyArgs& args);
Result nonsignal_rx(Tool& tool, const NonSignalRxArgs& args);
Result test_mode(Tool& tool, const TestModeArgs& args);
Result inquiry(Tool& tool, const InquiryArgs& args);
Result le_tx(Tool& tool, const LeTxArgs& args);
Result le_rx(Tool& tool, const LeRxArgs& args);

}  // namespace bthw::tool
