// The classic RF tests run through the vendor RF test command: Tx-only and
// non-signalling Rx with its report.
#include <array>
#include <cstdint>

#include "bluetooth_hw_test.h"
#include "link/exchange.h"
#include "link/h4.h"

namespace bthw::classic {
namespace {

using link::Exchange;
using link::Reply;

constexpr const char* kTxStartLabel = "HW_TEST_BT_TxOnlyTest_start";
constexpr const char* kRxStartLabel = "HW_TEST_BT_NonSignalRx_start";
constexpr const char* kRxEndLabel = "HW_TEST_BT_NonSignalRx_end";

constexpr std::uint16_t kRfTestOpcode = 0xfc0d;  // OGF 0x3f vendor-specific, OCF 0x00d
using RfTestCommand = std::array<std::uint8_t, 27>;

// Argument positions.
constexpr std::size_t kTestTypeOffset = 6;
constexpr std::size_t kTxByte7Offset = 7;
constexpr std::size_t kTxByte8Offset = 8;
constexpr std::size_t kByte12Offset = 12;
constexpr std::size_t kTxBytes13To14Offset = 13;  // 16 bits, low byte first
constexpr std::size_t kRxByte5Offset = 5;
constexpr std::size_t kRxByte9Offset = 9;
constexpr std::size_t kRxBytes21To24Offset = 21;  // 32 bits, most significant byte first

// The frame shared by every form (parameter k at byte k + 4); the test type tells them apart.
constexpr RfTestCommand rf_test_command(std::uint8_t test_type) {
  RfTestCommand command = {
      0x01,                    // command packet
      0x0d, 0xfc,              // opcode 0xfc0d, low byte first
      0x17,                    // 23 parameter bytes
      0x00,                    // parameter 0: zero in every form
      0x00,                    // parameter 1: Non-Signal-Rx byte_5
      0x00,                    // parameter 2: test type, which tells the forms apart
      0x00,                    // parameter 3: Tx byte_7
      0x00,                    // parameter 4: Tx byte_8
      0x00,                    // parameter 5: Non-Signal-Rx byte_9
      0x00,                    // parameter 6: zero in every form
      0x01,                    // parameter 7: 0x01 in every form
      0x00,                    // parameter 8: byte_12 of either test start
      0x00, 0x00,              // parameters 9-10: Tx bytes_13_14, low byte first
      0x02,                    // parameter 11: 0x02 in every form
      0x00,                    // parameter 12: zero in every form
      0x01,                    // parameter 13: 0x01 in every form
      0x00, 0x00, 0x00,        // parameters 14-16: zero in every form
      0x00, 0x00, 0x00, 0x00,  // parameters 17-20: Non-Signal-Rx bytes_21_24, high byte first
      0x00, 0x00,              // parameters 21-22: zero in every form
  };
  command[kTestTypeOffset] = test_type;
  return command;
}

// Test type whose start the controller answers with the Command Complete alone.
constexpr std::uint8_t kTxTestTypeWithoutConnection = 0x0a;

constexpr RfTestCommand kNonSignalRxCommand = rf_test_command(0x0b);
constexpr RfTestCommand kTestEndCommand = rf_test_command(0xff);

// The first four bytes of the Connection Complete that precedes a test start.
constexpr std::array<std::uint8_t, 4> kConnectionCompleteHead = {
    0x04,  // event packet
    h4::kEventConnectionComplete,
    0x0b,  // 11 parameter bytes
    0x00,  // Status: success
};
constexpr auto kStartComplete = h4::command_complete(kRfTestOpcode);

// The report's Command Complete; the four report words follow the Status.
constexpr std::array<std::uint8_t, 7> kReportCompleteHead = {
    0x04,        // event packet
    0x0e,        // Command Complete
    0x14,        // 20 parameter bytes
    0x01,        // Num_HCI_Command_Packets
    0x0d, 0xfc,  // Command_Opcode 0xfc0d
    0x00,        // Status: success
};
constexpr std::size_t kReportLength = 23;
constexpr std::size_t kReportWordOffsets[] = {7, 11, 15, 19};

constexpr Reply kConnectionComplete = {14, kConnectionCompleteHead,
                                       link::kReceiveConnectionCompleteFailure};
constexpr Reply kCommandComplete = link::command_complete_reply(kStartComplete);

constexpr std::array kStartReplies = {kConnectionComplete, kCommandComplete};
constexpr std::array kReportReplies = {
    Reply{kReportLength, kReportCompleteHead, link::kReceiveCommandCompleteFailure},
};

constexpr log::NumberLine kTxSendFailure =
    BTHW_NUMBER_LINE(kError, "%s: Send Tx test command fails errno %d\n");
constexpr Exchange kTxStart = {kTxStartLabel, kTxSendFailure, kStartReplies};
// Test type 10 is acknowledged without a Connection Complete.
constexpr Exchange kTxStartWithoutConnection = {kTxStartLabel, kTxSendFailure,
                                                std::span(kStartReplies).last(1)};
constexpr Exchange kRxStart = {
    kRxStartLabel, BTHW_NUMBER_LINE(kError, "%s: Send Non-Signal-Rx test command fails errno %d\n"),
    kStartReplies};
constexpr Exchange kRxEnd = {kRxEndLabel,
                             BTHW_NUMBER_LINE(kError, "%s: Send test end command fails errno %d\n"),
                             kReportReplies};

// Report words 1 and 3 are scaled in single precision: converted first, then divided.
float scaled(std::uint32_t word) { return static_cast<float>(word) / 1000000.0F; }

}  // namespace
}  // namespace bthw::classic

using namespace bthw::classic;

extern "C" int HW_TEST_BT_TxOnlyTest_start(unsigned char test_type, unsigned char byte_7,
                                           unsigned char byte_8, unsigned char byte_12,
                                           unsigned int bytes_13_14) {
  if (!bthw::link::begin(kTxStartLabel)) return 0;
  RfTestCommand command = rf_test_command(test_type);
  command[kTxByte7Offset] = byte_7;
  command[kTxByte8Offset] = byte_8;
  command[kByte12Offset] = byte_12;
  bthw::h4::put_le16(command, kTxBytes13To14Offset, static_cast<std::uint16_t>(bytes_13_14));
  const Exchange& exchange =
      test_type == kTxTestTypeWithoutConnection ? kTxStartWithoutConnection : kTxStart;
  return bthw::link::run(exchange, command) ? 1 : 0;
}

// The controller's Tx-only test has no end command of its own; it runs until the next reset
// or test command.
extern "C" int HW_TEST_BT_TxOnlyTest_end(void) { return 1; }

extern "C" int HW_TEST_BT_NonSignalRx_start(unsigned char byte_5, unsigned char byte_9,
                                            unsigned char byte_12, unsigned int bytes_21_24) {
  if (!bthw::link::begin(kRxStartLabel)) return 0;
  RfTestCommand command = kNonSignalRxCommand;
  command[kRxByte5Offset] = byte_5;
  command[kRxByte9Offset] = byte_9;
  command[kByte12Offset] = byte_12;
  bthw::h4::put_be32(command, kRxBytes21To24Offset, bytes_21_24);
  return bthw::link::run(kRxStart, command) ? 1 : 0;
}

extern "C" int HW_TEST_BT_NonSignalRx_end(unsigned int* report_0, float* report_1,
                                          unsigned int* report_2, float* report_3) {
  if (!bthw::link::begin(kRxEndLabel)) return 0;
  std::array<std::uint8_t, kReportLength> report{};
  if (!bthw::link::run(kRxEnd, kTestEndCommand, report)) return 0;
  *report_0 = bthw::h4::get_le32(report, kReportWordOffsets[0]);
  *report_1 = scaled(bthw::h4::get_le32(report, kReportWordOffsets[1]));
  *report_2 = bthw::h4::get_le32(report, kReportWordOffsets[2]);
  *report_3 = scaled(bthw::h4::get_le32(report, kReportWordOffsets[3]));
  return 1;
}
