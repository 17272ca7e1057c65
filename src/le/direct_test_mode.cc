// LE direct test mode: transmitter and receiver tests and their end, in the first-generation
// form (LE 1M, a fixed 37-byte payload) and the enhanced form (any PHY, any payload length).
#include <array>
#include <cstdint>

#include "bluetooth_hw_test.h"
#include "link/exchange.h"
#include "link/h4.h"

namespace bthw::le {
namespace {

using link::Exchange;
using link::Reply;

constexpr const char* kTxStartLabel = "HW_TEST_BT_LE_Tx_start";
constexpr const char* kTxEndLabel = "HW_TEST_BT_LE_Tx_end";
constexpr const char* kRxStartLabel = "HW_TEST_BT_LE_Rx_start";
constexpr const char* kRxEndLabel = "HW_TEST_BT_LE_Rx_end";
constexpr const char* kEnhancedRxStartLabel = "HW_TEST_BT_LE_Enhanced_Rx_start";
constexpr const char* kEnhancedTxStartLabel = "HW_TEST_BT_LE_Enhanced_Tx_start";

constexpr std::uint16_t kLeReceiverTestOpcode = 0x201d;     // OGF 0x08, OCF 0x01d
constexpr std::uint16_t kLeTransmitterTestOpcode = 0x201e;  // OGF 0x08, OCF 0x01e
// Version 2 of each: the PHY, and the receiver's modulation index or the transmitter's length.
constexpr std::uint16_t kLeEnhancedReceiverTestOpcode = 0x2033;     // OGF 0x08, OCF 0x033
constexpr std::uint16_t kLeEnhancedTransmitterTestOpcode = 0x2034;  // OGF 0x08, OCF 0x034

constexpr std::array<std::uint8_t, 7> kTransmitterTestCommand = {
    0x01,        // command packet
    0x1e, 0x20,  // opcode 0x201e, low byte first
    0x03,        // 3 parameter bytes
    0x00,        // TX_Channel
    0x25,        // Length_Of_Test_Data: 37 bytes
    0x00,        // Packet_Payload
};
constexpr std::size_t kTxChannelOffset = 4;
constexpr std::size_t kTxPayloadOffset = 6;

constexpr std::array<std::uint8_t, 5> kReceiverTestCommand = {
    0x01,        // command packet
    0x1d, 0x20,  // opcode 0x201d, low byte first
    0x01,        // 1 parameter byte
    0x00,        // RX_Channel
};
constexpr std::size_t kRxChannelOffset = 4;

constexpr std::array<std::uint8_t, 7> kEnhancedReceiverTestCommand = {
    0x01,        // command packet
    0x33, 0x20,  // opcode 0x2033, low byte first
    0x03,        // 3 parameter bytes
    0x00,        // RX_Channel
    0x00,        // PHY: 0x01 LE 1M, 0x02 LE 2M, 0x03 LE Coded
    0x00,        // Modulation_Index: 0x00 standard, 0x01 stable
};
constexpr std::size_t kEnhancedRxChannelOffset = 4;
constexpr std::size_t kEnhancedRxPhyOffset = 5;
constexpr std::size_t kEnhancedRxModulationOffset = 6;

constexpr std::array<std::uint8_t, 8> kEnhancedTransmitterTestCommand = {
    0x01,        // command packet
    0x34, 0x20,  // opcode 0x2034, low byte first
    0x04,        // 4 parameter bytes
    0x00,        // TX_Channel
    0x00,        // Test_Data_Length
    0x00,        // Packet_Payload
    0x00,        // PHY: 0x01 LE 1M, 0x02 LE 2M, 0x03 LE Coded S=8, 0x04 LE Coded S=2
};
constexpr std::size_t kEnhancedTxChannelOffset = 4;
constexpr std::size_t kEnhancedTxLengthOffset = 5;
constexpr std::size_t kEnhancedTxPayloadOffset = 6;
constexpr std::size_t kEnhancedTxPhyOffset = 7;

constexpr std::array<std::uint8_t, 4> kTestEndCommand = {
    0x01,        // command packet
    0x1f, 0x20,  // opcode 0x201f, low byte first
    0x00,        // no parameters
};

// The test end's Command Complete carries the number of packets received.
constexpr std::array<std::uint8_t, 9> kTestEndComplete = {
    0x04,        // event packet
    0x0e,        // Command Complete
    0x06,        // 6 parameter bytes
    0x01,        // Num_HCI_Command_Packets
    0x1f, 0x20,  // Command_Opcode 0x201f
    0x00,        // Status: success
    0x00, 0x00,  // Number_Of_Packets: none after a transmitter test
};
constexpr std::size_t kPacketCountOffset = 7;
// Up to the Status; the receiver's count is taken, not compared.
constexpr std::size_t kTestEndHeadLength = 7;

constexpr auto kTransmitterComplete = h4::command_complete(kLeTransmitterTestOpcode);
constexpr auto kReceiverComplete = h4::command_complete(kLeReceiverTestOpcode);
constexpr auto kEnhancedReceiverComplete = h4::command_complete(kLeEnhancedReceiverTestOpcode);
constexpr auto kEnhancedTransmitterComplete =
    h4::command_complete(kLeEnhancedTransmitterTestOpcode);

constexpr std::array kTxStartReplies = {
    link::command_complete_reply(kTransmitterComplete),
};
constexpr std::array kRxStartReplies = {
    link::command_complete_reply(kReceiverComplete),
};
constexpr std::array kEnhancedRxStartReplies = {
    link::command_complete_reply(kEnhancedReceiverComplete),
};
constexpr std::array kEnhancedTxStartReplies = {
    link::command_complete_reply(kEnhancedTransmitterComplete),
};
constexpr std::array kTxEndReplies = {
    link::command_complete_reply(kTestEndComplete),
};
constexpr std::array kRxEndReplies = {
    Reply{kTestEndComplete.size(), std::span(kTestEndComplete).first(kTestEndHeadLength),
          link::kReceiveCommandCompleteFailure},
};

constexpr log::NumberLine kTestEndSendFailure =
    BTHW_NUMBER_LINE(kError, "%s: Send LE test end command fails errno %d\n");
// Each form of a test start says the same on a failed send, under its own label.
constexpr log::NumberLine kTxSendFailure =
    BTHW_NUMBER_LINE(kError, "%s: Send LE Tx test command fails errno %d\n");
constexpr log::NumberLine kRxSendFailure =
    BTHW_NUMBER_LINE(kError, "%s: Send LE Rx test command fails errno %d\n");
constexpr Exchange kTxStart = {kTxStartLabel, kTxSendFailure, kTxStartReplies};
constexpr Exchange kRxStart = {kRxStartLabel, kRxSendFailure, kRxStartReplies};
constexpr Exchange kEnhancedRxStart = {kEnhancedRxStartLabel, kRxSendFailure,
                                       kEnhancedRxStartReplies};
constexpr Exchange kEnhancedTxStart = {kEnhancedTxStartLabel, kTxSendFailure,
                                       kEnhancedTxStartReplies};
constexpr Exchange kTxEnd = {kTxEndLabel, kTestEndSendFailure, kTxEndReplies};
constexpr Exchange kRxEnd = {kRxEndLabel, kTestEndSendFailure, kRxEndReplies};

}  // namespace
}  // namespace bthw::le

using namespace bthw::le;

// The payload type comes first here but last in the command.
extern "C" int HW_TEST_BT_LE_Tx_start(unsigned char payload_type, unsigned char channel) {
  if (!bthw::link::begin(kTxStartLabel)) return 0;
  auto command = kTransmitterTestCommand;
  command[kTxChannelOffset] = channel;
  command[kTxPayloadOffset] = payload_type;
  return bthw::link::run(kTxStart, command) ? 1 : 0;
}

extern "C" int HW_TEST_BT_LE_Tx_end(void) {
  if (!bthw::link::begin(kTxEndLabel)) return 0;
  return bthw::link::run(kTxEnd, kTestEndCommand) ? 1 : 0;
}

extern "C" int HW_TEST_BT_LE_Rx_start(unsigned char channel) {
  if (!bthw::link::begin(kRxStartLabel)) return 0;
  auto command = kReceiverTestCommand;
  command[kRxChannelOffset] = channel;
  return bthw::link::run(kRxStart, command) ? 1 : 0;
}

extern "C" int HW_TEST_BT_LE_Rx_end(unsigned short* packet_count) {
  if (!bthw::link::begin(kRxEndLabel)) return 0;
  std::array<std::uint8_t, kTestEndComplete.size()> reply{};
  if (!bthw::link::run(kRxEnd, kTestEndCommand, reply)) return 0;
  *packet_count = bthw::h4::get_le16(reply, kPacketCountOffset);
  return 1;
}

// Ended by HW_TEST_BT_LE_Rx_end like the first-generation receiver test.
extern "C" int HW_TEST_BT_LE_Enhanced_Rx_start(unsigned char channel, unsigned char phy,
                                               unsigned char modulation_index) {
  if (!bthw::link::begin(kEnhancedRxStartLabel)) return 0;
  auto command = kEnhancedReceiverTestCommand;
  command[kEnhancedRxChannelOffset] = channel;
  command[kEnhancedRxPhyOffset] = phy;
  command[kEnhancedRxModulationOffset] = modulation_index;
  return bthw::link::run(kEnhancedRxStart, command) ? 1 : 0;
}

// Arguments in the order of their fields; ended by HW_TEST_BT_LE_Tx_end.
extern "C" int HW_TEST_BT_LE_Enhanced_Tx_start(unsigned char channel, unsigned char length,
                                               unsigned char payload, unsigned char phy) {
  if (!bthw::link::begin(kEnhancedTxStartLabel)) return 0;
  auto command = kEnhancedTransmitterTestCommand;
  command[kEnhancedTxChannelOffset] = channel;
  command[kEnhancedTxLengthOffset] = length;
  command[kEnhancedTxPayloadOffset] = payload;
  command[kEnhancedTxPhyOffset] = phy;
  return bthw::link::run(kEnhancedTxStart, command) ? 1 : 0;
}
