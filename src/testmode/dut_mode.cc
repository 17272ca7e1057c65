// Device Under Test mode: the four commands that enter it, and the monitor's start and stop.
#include <array>
#include <cstdint>

#include "bluetooth_hw_test.h"
#include "link/exchange.h"
#include "link/h4.h"
#include "link/reader_thread.h"
#include "testmode/traffic_monitor.h"

namespace bthw::testmode {
namespace {

using link::Exchange;

constexpr const char* kEnterLabel = "HW_TEST_BT_TestMode_enter";

constexpr std::uint16_t kSetTxPowerOpcode = 0xfc79;       // OGF 0x3f vendor-specific, OCF 0x079
constexpr std::uint16_t kEnableDutOpcode = 0x1803;        // OGF 0x06 testing, OCF 0x003
constexpr std::uint16_t kWriteScanEnableOpcode = 0x0c1a;  // OGF 0x03, OCF 0x01a
constexpr std::uint16_t kSetEventFilterOpcode = 0x0c05;   // OGF 0x03, OCF 0x005

constexpr std::array<std::uint8_t, 10> kSetTxPowerCommand = {
    0x01,        // command packet
    0x79, 0xfc,  // opcode 0xfc79, low byte first
    0x06,        // 6 parameter bytes
    0x07,        // power level
    0x80,        // vendor's fixed settings
    0x00,        //
    0x06,        //
    0x05,        //
    0x07,        // power level again
};
constexpr std::size_t kPowerLevelOffsets[] = {4, 9};
// Levels above it are sent as it.
constexpr unsigned int kHighestPowerLevel = 7;

constexpr std::array<std::uint8_t, 4> kEnableDutCommand = {
    0x01,        // command packet
    0x03, 0x18,  // opcode 0x1803, low byte first
    0x00,        // no parameters
};

constexpr std::array<std::uint8_t, 5> kWriteScanEnableCommand = {
    0x01,        // command packet
    0x1a, 0x0c,  // opcode 0x0c1a, low byte first
    0x01,        // 1 parameter byte
    0x03,        // Scan_Enable: inquiry scan and page scan
};

constexpr std::array<std::uint8_t, 7> kSetEventFilterCommand = {
    0x01,        // command packet
    0x05, 0x0c,  // opcode 0x0c05, low byte first
    0x03,        // 3 parameter bytes
    0x02,        // Filter_Type: connection setup
    0x00,        // Filter_Condition_Type: all devices
    0x02,        // Auto_Accept_Flag: on, role switch disabled
};

// Each step's Command Complete, in the order the steps run.
constexpr std::array kStepCompletes = {
    h4::command_complete(kSetTxPowerOpcode),
    h4::command_complete(kEnableDutOpcode),
    h4::command_complete(kWriteScanEnableOpcode),
    h4::command_complete(kSetEventFilterOpcode),
};
constexpr std::array kStepReplies = {
    link::command_complete_reply(kStepCompletes[0]),
    link::command_complete_reply(kStepCompletes[1]),
    link::command_complete_reply(kStepCompletes[2]),
    link::command_complete_reply(kStepCompletes[3]),
};
// A step is sent only after the one before it was confirmed.
constexpr std::array kSteps = {
    Exchange{kEnterLabel,
             BTHW_NUMBER_LINE(kError, "%s: Send set Tx power command fails errno %d\n"),
             std::span(kStepReplies).subspan(0, 1)},
    Exchange{kEnterLabel,
             BTHW_NUMBER_LINE(kError, "%s: Send test mode enable command fails errno %d\n"),
             std::span(kStepReplies).subspan(1, 1)},
    Exchange{kEnterLabel,
             BTHW_NUMBER_LINE(kError, "%s: Send write scan enable command fails errno %d\n"),
             std::span(kStepReplies).subspan(2, 1)},
    Exchange{kEnterLabel,
             BTHW_NUMBER_LINE(kError, "%s: Send set event filter command fails errno %d\n"),
             std::span(kStepReplies).subspan(3, 1)},
};

}  // namespace
}  // namespace bthw::testmode

using namespace bthw::testmode;

extern "C" int HW_TEST_BT_TestMode_enter(unsigned int power_level) {
  // One entry trace and one pass of the guards for the whole chain; a monitor still reading
  // from an earlier entry, or an inquiry, is not competed with.
  if (!bthw::link::begin(kEnterLabel) || !bthw::link::no_reader_running(kEnterLabel)) return 0;
  auto set_tx_power = kSetTxPowerCommand;
  if (power_level <= kHighestPowerLevel) {
    for (const std::size_t offset : kPowerLevelOffsets) {
      set_tx_power[offset] = static_cast<std::uint8_t>(power_level);
    }
  }
  const std::array<std::span<const std::uint8_t>, kSteps.size()> commands = {
      set_tx_power, kEnableDutCommand, kWriteScanEnableCommand, kSetEventFilterCommand};
  for (std::size_t step = 0; step < kSteps.size(); ++step) {
    if (!bthw::link::run(kSteps[step], commands[step])) return 0;
  }
  // Without its monitor the controller is in test mode all the same, but nothing reads what it
  // sends: that is reported, and exit then finds no monitor to join.
  return bthw::link::start_reader(kEnterLabel, bthw::link::bt_rx_thread, BT_Rx_Thread, nullptr) ? 1
                                                                                                : 0;
}

// Sends nothing: the controller stays in test mode until reset. The stop flag also ends a
// running inquiry at its next packet; only the monitor is waited for, and only when one was
// started and not yet joined.
extern "C" int HW_TEST_BT_TestMode_exit(void) {
  bthw::link::request_stop(true);
  bthw::link::join_reader(bthw::link::bt_rx_thread);
  return 1;
}
