// The simulated controller's commands, its delayed events and its scenarios.
#include "sim_controller.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <utility>

namespace bthw::sim {
namespace {

using namespace std::chrono_literals;

inline constexpr std::uint8_t kEventInquiryComplete = 0x01;
inline constexpr std::uint8_t kEventInquiryResult = 0x02;
inline constexpr std::uint8_t kEventConnectionComplete = 0x03;
inline constexpr std::uint8_t kEventConnectionRequest = 0x04;
inline constexpr std::uint8_t kEventDisconnectionComplete = 0x05;
inline constexpr std::uint8_t kEventCommandComplete = 0x0e;
inline constexpr std::uint8_t kEventCommandStatus = 0x0f;
inline constexpr std::uint8_t kEventHardwareError = 0x10;

// Test types of the vendor RF test command, parameter byte 2.
inline constexpr std::size_t kRfTestTypeIndex = 2;
inline constexpr std::uint8_t kRfTestEnd = 0xff;
inline constexpr std::uint8_t kRfTestNonSignalRx = 0x0b;
inline constexpr std::uint8_t kRfTestTxWithoutConnection = 0x0a;

// A DH1 packet every two slots during the non-signalling Rx test.
inline constexpr Micros kRfRxPacketInterval = 1250us;
inline constexpr std::uint64_t kRfRxPacketBits = 27 * 8;
// The first-generation LE tests: LE 1M, 37-byte payloads, one packet every 625 us.
inline constexpr std::uint8_t kLeHighestChannel = 0x27;
inline constexpr std::uint8_t kLeLongestTestData = 0x25;
inline constexpr std::uint8_t kLeHighestPayload = 0x07;
// The enhanced tests' fields.
inline constexpr std::uint8_t kLeModulationStandard = 0x00;
inline constexpr std::uint8_t kLeModulationStable = 0x01;
inline constexpr std::uint8_t kLeRxPhyCoded = 0x03;
inline constexpr std::uint8_t kLeStandardTestData = 0x25;

inline constexpr Micros kInquiryLengthUnit = 1280ms;
inline constexpr std::uint8_t kInquiryLongest = 0x30;

// Scan_Enable bit 1: page scan.
inline constexpr std::uint8_t kPageScan = 0x02;
inline constexpr std::uint8_t kHighestScanEnable = 0x03;
// Set_Event_Filter: connection setup, all devices, auto accept (with or without role switch).
inline constexpr std::uint8_t kFilterClearAll = 0x00;
inline constexpr std::uint8_t kFilterConnectionSetup = 0x02;
inline constexpr std::uint8_t kFilterAllDevices = 0x00;
inline constexpr std::uint8_t kAutoAcceptNoRoleSwitch = 0x02;
inline constexpr std::uint8_t kAutoAcceptRoleSwitch = 0x03;

inline constexpr std::uint8_t kHighestTxPowerLevel = 0x07;

// The handle of the link that an RF test start reports, and of the tester's link.
inline constexpr std::uint16_t kRfTestHandle = 0x0001;
inline constexpr std::uint16_t kTesterHandle = 0x0002;
inline constexpr std::uint8_t kLinkTypeAcl = 0x01;
inline constexpr std::uint8_t kRemoteUserTerminated = 0x13;
inline constexpr std::array<std::uint8_t, 6> kRfTesterAddress = {0x01, 0x7e, 0x57,
                                                                 0x10, 0x5e, 0x00};
inline constexpr std::array<std::uint8_t, 6> kDutTesterAddress = {0x02, 0x7e, 0x57,
                                                                  0x10, 0x5e, 0x00};
inline constexpr std::uint32_t kTesterClassOfDevice = 0x001f00;  // uncategorised

// The tester calls this long after page scan is on (or after the host's last setup command),
// then loops back one DM1 payload (17 bytes) per interval, then disconnects. Finding no
// auto-accept filter it gives the host a while longer to set one before it asks to connect,
// so that a host whose clock runs slower than the simulated one still sets up in time.
inline constexpr Micros kTesterCallDelay = 200ms;
inline constexpr Micros kTesterPatience = 5s;
inline constexpr Micros kTesterLoopbackInterval = 100ms;
inline constexpr int kTesterLoopbackPackets = 8;
inline constexpr std::size_t kTesterPayloadLength = 17;
// ACL handle field: packet boundary "first, automatically flushable" in bits 12-13.
inline constexpr std::uint16_t kAclFirstFlushable = 0x2000;

// Fixed parameter lengths of the commands the controller knows.
struct CommandShape {
  std::uint16_t opcode;
  std::size_t parameter_length;
};
inline constexpr CommandShape kFixedShapes[] = {
    {kOpReset, 0},
    {kOpWriteScanEnable, 1},
    {kOpInquiry, 5},
    {kOpEnableDeviceUnderTestMode, 0},
    {kOpLeReceiverTest, 1},
    {kOpLeTransmitterTest, 3},
    {kOpLeTestEnd, 0},
    {kOpLeEnhancedReceiverTest, 3},
    {kOpLeEnhancedTransmitterTest, 4},
    {kOpVendorRfTest, 23},
    {kOpVendorSetTxPower, 6},
    {kOpReadLocalVersion, 0},
    {kOpReadLocalCommands, 0},
    {kOpReadBdAddr, 0},
};

// Who the simulated controller says it is: its address (00:5e:10:00:00:00, least significant
// byte first), Bluetooth 5.3, and 0xffff, the company identifier kept for tests.
inline constexpr std::array<std::uint8_t, 6> kOwnAddress = {0x00, 0x00, 0x00, 0x10, 0x5e, 0x00};
inline constexpr std::uint8_t kHciVersion = 0x0c;
inline constexpr std::uint16_t kHciRevision = 0x0001;
inline constexpr std::uint16_t kManufacturer = 0xffff;
inline constexpr std::uint16_t kLmpSubversion = 0x0001;

// Read_Local_Supported_Commands: the octet and bit of each standard command it answers.
struct CommandBit {
  std::uint8_t octet;
  std::uint8_t bit;
};
inline constexpr CommandBit kInquiryBit = {0, 0};
inline constexpr CommandBit kResetBit = {5, 7};
inline constexpr CommandBit kSetEventFilterBit = {6, 0};
inline constexpr CommandBit kWriteScanEnableBit = {7, 7};
inline constexpr CommandBit kReadLocalVersionBit = {14, 3};
inline constexpr CommandBit kReadBdAddrBit = {15, 1};
inline constexpr CommandBit kDeviceUnderTestBit = {16, 2};
inline constexpr CommandBit kLeReceiverTestBit = {28, 4};
inline constexpr CommandBit kLeTransmitterTestBit = {28, 5};
inline constexpr CommandBit kLeTestEndBit = {28, 6};
inline constexpr CommandBit kLeTestBits[] = {kLeReceiverTestBit, kLeTransmitterTestBit,
                                             kLeTestEndBit};

std::array<std::uint8_t, 64> supported_commands(bool le_tests) {
  std::array<std::uint8_t, 64> octets{};
  for (const CommandBit bit : {kInquiryBit, kResetBit, kSetEventFilterBit, kWriteScanEnableBit,
                               kReadLocalVersionBit, kReadBdAddrBit, kDeviceUnderTestBit}) {
    octets[bit.octet] = static_cast<std::uint8_t>(octets[bit.octet] | (1U << bit.bit));
  }
  if (le_tests) {
    for (const CommandBit bit : kLeTestBits) {
      octets[bit.octet] = static_cast<std::uint8_t>(octets[bit.octet] | (1U << bit.bit));
    }
  }
  return octets;
}

void answer_supported_commands(Controller& controller, bool le_tests) {
  const auto octets = supported_commands(le_tests);
  std::vector<std::uint8_t> result = {kStatusSuccess};
  result.insert(result.end(), octets.begin(), octets.end());
  controller.send_command_complete(kOpReadLocalCommands, result);
}

std::uint8_t low(std::uint64_t value) { return static_cast<std::uint8_t>(value & 0xffU); }

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(low(value >> (8 * i)));
}

constexpr Neighbour kDefaultNeighbours[] = {
    {{0x01, 0x00, 0x00, 0x10, 0x5e, 0x00}, 0x5a020c, 0x1234, 450ms},   // a phone
    {{0x02, 0x00, 0x00, 0x10, 0x5e, 0x00}, 0x240404, 0x2a5f, 1700ms},  // a headset
    {{0x03, 0x00, 0x00, 0x10, 0x5e, 0x00}, 0x002540, 0x0777, 3200ms},  // a keyboard
};

// Answers nothing at all.
void install_silent(Controller& controller) {
  controller.add_hook(std::nullopt, [](Controller&, std::uint16_t, std::span<const std::uint8_t>,
                                       Micros) { return false; });
}

// A BR/EDR controller of another maker: the vendor commands and the LE test commands are
// unknown to it.
void install_foreign(Controller& controller) {
  for (const std::uint16_t opcode :
       {kOpVendorRfTest, kOpVendorSetTxPower, kOpLeTransmitterTest, kOpLeReceiverTest, kOpLeTestEnd,
        kOpLeEnhancedReceiverTest, kOpLeEnhancedTransmitterTest}) {
    controller.add_hook(opcode,
                        [](Controller& c, std::uint16_t op, std::span<const std::uint8_t>, Micros) {
                          c.send_command_status(op, kStatusUnknownCommand);
                          return false;
                        });
  }
  // It lists no LE test command among its commands.
  controller.add_hook(kOpReadLocalCommands,
                      [](Controller& c, std::uint16_t, std::span<const std::uint8_t>, Micros) {
                        answer_supported_commands(c, false);
                        return false;
                      });
}

// A weak LE receiver: it loses half the packets on channel 17 on LE 1M, well above the 30.8 %
// that the sensitivity test allows; more on LE 2M, which needs a few dB more signal, and a tenth
// on LE Coded, whose coding gain makes up for the weakness.
void install_weak(Controller& controller) {
  controller.set_le_rx_loss(17, 0.5, LePhy::k1M);
  controller.set_le_rx_loss(17, 0.65, LePhy::k2M);
  controller.set_le_rx_loss(17, 0.1, LePhy::kCodedS8);
}

// An LE packet counter that is 8 bits wide on the three highest channels.
void install_short(Controller& controller) {
  for (const int channel : {37, 38, 39}) {
    controller.set_le_count_bits(static_cast<std::uint8_t>(channel), 8);
  }
}

// A controller of the first LE generation with the enhanced commands but only the LE 1M and
// LE 2M PHYs, the standard modulation index and the first generation's longest payload.
void install_le_no_coded(Controller& controller) {
  controller.set_le_capabilities({.phy_2m = true,
                                  .phy_coded = false,
                                  .stable_modulation_index = false,
                                  .longest_test_data = kLeStandardTestData});
}

// The tester of a receiver test sends the longest payloads.
void install_le_long_packets(Controller& controller) {
  controller.set_le_tester({.length = 0xff, .coded = LePhy::kCodedS8});
}

constexpr Scenario kScenarios[] = {
    {"default", "answers every command of the test library; three devices answer an inquiry",
     kDefaultNeighbours, nullptr},
    {"alone", "as default, but no device answers an inquiry", {}, nullptr},
    {"foreign", "as default, but the vendor and LE test commands are unknown", kDefaultNeighbours,
     install_foreign},
    {"silent", "never answers", {}, install_silent},
    {"weak",
     "as default, but the LE receiver loses packets on channel 17: half on LE 1M, 65 % on LE 2M, "
     "a tenth on LE Coded",
     kDefaultNeighbours, install_weak},
    {"short", "as default, but the LE packet count keeps only 8 bits on channels 37 to 39",
     kDefaultNeighbours, install_short},
    {"le-no-coded",
     "as default, but the LE tests lack the LE Coded PHY, the stable modulation index and "
     "payloads above 37 bytes",
     kDefaultNeighbours, install_le_no_coded},
    {"le-long-packets",
     "as default, but the tester of an enhanced LE receiver test sends 255-byte payloads",
     kDefaultNeighbours, install_le_long_packets},
};

}  // namespace

// A direct test mode packet on an uncoded PHY is preamble, access address (4 bytes), PDU header
// (2), payload and CRC (3); the preamble is 1 byte on LE 1M, 2 on LE 2M, and a byte takes 8 us
// on LE 1M, 4 us on LE 2M:
//   LE 1M: (1 + 4 + 2 + length + 3) * 8 us   (37 bytes: 376 us; 255: 2120 us)
//   LE 2M: (2 + 4 + 2 + length + 3) * 4 us   (37 bytes: 192 us; 255: 1064 us)
// On LE Coded the 80 us preamble is followed by the first FEC block, coded at S=8 (8 us a bit):
// access address (32 bits, 256 us), coding indicator (2 bits, 16 us), TERM1 (3 bits, 24 us); then
// the second FEC block at S=8 (8 us a bit) or S=2 (2 us a bit): PDU header (16 bits), payload,
// CRC (24 bits), TERM2 (3 bits):
//   S=8: 80 + 256 + 16 + 24 + (16 + 8 * length + 24 + 3) * 8 us   (37: 3088 us; 255: 17040 us)
//   S=2: 80 + 256 + 16 + 24 + (16 + 8 * length + 24 + 3) * 2 us   (37: 1054 us; 255: 4542 us)
// (Bluetooth Core 5.x, Vol 6 Low Energy Controller: the uncoded and coded packet formats of the
// Link Layer, sections 2.1 and 2.2, and the symbol rates of the Physical Layer.)
Micros le_test_packet_air_time(LePhy phy, std::uint8_t length) {
  const std::int64_t bytes = length;
  switch (phy) {
    case LePhy::k1M:
      return Micros((1 + 4 + 2 + bytes + 3) * 8);
    case LePhy::k2M:
      return Micros((2 + 4 + 2 + bytes + 3) * 4);
    case LePhy::kCodedS8:
      return Micros(80 + 256 + 16 + 24 + (16 + 8 * bytes + 24 + 3) * 8);
    case LePhy::kCodedS2:
      return Micros(80 + 256 + 16 + 24 + (16 + 8 * bytes + 24 + 3) * 2);
  }
  return Micros(0);
}

// The direct test mode sends one test packet per I(L) = ceil((L + 249) / 625) * 625 us, where L
// is the packet's air time in us (Bluetooth Core 5.x, Vol 6, Direct Test Mode, section 4.1.6, LE
// Test packet interval): 625 us for 37 bytes on LE 1M or LE 2M, 3750 us on LE Coded S=8, 1875 us
// on S=2; for 255 bytes 2500 us on LE 1M, 1875 us on LE 2M, 17500 us on S=8, 5000 us on S=2.
Micros le_test_packet_interval(LePhy phy, std::uint8_t length) {
  constexpr std::int64_t kSlot = 625;
  const std::int64_t air = le_test_packet_air_time(phy, length).count();
  return Micros((air + 249 + kSlot - 1) / kSlot * kSlot);
}

std::span<const Scenario> scenarios() { return kScenarios; }

const Scenario* find_scenario(std::string_view name) {
  for (const Scenario& scenario : kScenarios) {
    if (scenario.name == name) return &scenario;
  }
  return nullptr;
}

Controller::Controller(const Scenario& scenario, SendHandler send)
    : scenario_(scenario), send_(std::move(send)) {
  if (scenario_.install != nullptr) scenario_.install(*this);
}

void Controller::add_hook(std::optional<std::uint16_t> opcode, Hook hook) {
  hooks_.push_back({opcode, std::move(hook)});
}

namespace {
// The receiver PHY's row of the loss table: LE 1M, LE 2M, LE Coded (either coding).
std::size_t loss_row(LePhy phy) {
  switch (phy) {
    case LePhy::k1M:
      return 0;
    case LePhy::k2M:
      return 1;
    case LePhy::kCodedS8:
    case LePhy::kCodedS2:
      return 2;
  }
  return 0;
}
}  // namespace

void Controller::set_le_rx_loss(std::uint8_t channel, double fraction, std::optional<LePhy> phy) {
  for (std::size_t row = 0; row < le_rx_loss_.size(); ++row) {
    if (phy && loss_row(*phy) != row) continue;
    if (channel < le_rx_loss_[row].size()) {
      le_rx_loss_[row][channel] = std::clamp(fraction, 0.0, 1.0);
    }
  }
}

void Controller::set_le_count_bits(std::uint8_t channel, int bits) {
  if (channel < le_count_bits_.size()) le_count_bits_[channel] = std::clamp(bits, 0, 16);
}

void Controller::receive_h4(std::span<const std::uint8_t> bytes, Micros now) {
  advance(now);
  splitter_.feed(
      bytes, [&](std::span<const std::uint8_t> packet) { handle_packet(packet, now); },
      [&](std::uint8_t) {
        // A byte that starts no packet: the controller has lost the framing.
        const std::uint8_t code = 0x00;
        send_event(kEventHardwareError, std::span(&code, 1));
      });
}

void Controller::handle_packet(std::span<const std::uint8_t> packet, Micros now) {
  // Data from the host goes nowhere: no link carries it.
  if (packet[0] != h4_stream::kCommand) return;
  const auto opcode = static_cast<std::uint16_t>(packet[1] | (packet[2] << 8));
  last_command_ = opcode;
  ++commands_received_;
  const std::span<const std::uint8_t> parameters = packet.subspan(4);
  for (HookEntry& entry : hooks_) {
    if (entry.opcode && *entry.opcode != opcode) continue;
    if (!entry.hook(*this, opcode, parameters, now)) return;
  }
  handle_command(opcode, parameters, now);
}

void Controller::handle_command(std::uint16_t opcode, std::span<const std::uint8_t> parameters,
                                Micros now) {
  const auto* shape = std::find_if(std::begin(kFixedShapes), std::end(kFixedShapes),
                                   [&](const CommandShape& s) { return s.opcode == opcode; });
  if (shape != std::end(kFixedShapes) && shape->parameter_length != parameters.size()) {
    if (opcode == kOpInquiry) {
      send_command_status(opcode, kStatusInvalidParameters);
    } else {
      complete(opcode, kStatusInvalidParameters);
    }
    return;
  }
  switch (opcode) {
    case kOpReset:
      reset_state();
      complete(opcode, kStatusSuccess);
      return;
    case kOpWriteScanEnable:
      if (parameters[0] > kHighestScanEnable) {
        complete(opcode, kStatusInvalidParameters);
        return;
      }
      scan_enable_ = parameters[0];
      complete(opcode, kStatusSuccess);
      maybe_call_tester(now);
      return;
    case kOpSetEventFilter:
      set_event_filter(parameters);
      // A tester about to call waits for the host's setup to settle.
      if (tester_ && tester_->step == 0) tester_->next = now + kTesterCallDelay;
      return;
    case kOpEnableDeviceUnderTestMode:
      device_under_test_ = true;
      complete(opcode, kStatusSuccess);
      maybe_call_tester(now);
      return;
    case kOpInquiry:
      inquiry(parameters, now);
      return;
    case kOpVendorSetTxPower:
      if (parameters[0] > kHighestTxPowerLevel) {
        complete(opcode, kStatusInvalidParameters);
        return;
      }
      complete(opcode, kStatusSuccess);
      return;
    case kOpVendorRfTest:
      rf_test(parameters, now);
      return;
    case kOpLeTransmitterTest:
    case kOpLeReceiverTest:
    case kOpLeEnhancedReceiverTest:
    case kOpLeEnhancedTransmitterTest:
      le_test_start(opcode, parameters, now);
      return;
    case kOpLeTestEnd:
      le_test_end(now);
      return;
    case kOpReadBdAddr: {
      std::vector<std::uint8_t> result = {kStatusSuccess};
      result.insert(result.end(), kOwnAddress.begin(), kOwnAddress.end());
      send_command_complete(opcode, result);
      return;
    }
    case kOpReadLocalVersion: {
      std::vector<std::uint8_t> result = {kStatusSuccess, kHciVersion};
      append_le(result, kHciRevision, 2);
      result.push_back(kHciVersion);  // LMP version, the same as HCI's
      append_le(result, kManufacturer, 2);
      append_le(result, kLmpSubversion, 2);
      send_command_complete(opcode, result);
      return;
    }
    case kOpReadLocalCommands:
      answer_supported_commands(*this, true);
      return;
    default:
      send_command_status(opcode, kStatusUnknownCommand);
      return;
  }
}

void Controller::complete(std::uint16_t opcode, std::uint8_t status) {
  send_command_complete(opcode, std::span(&status, 1));
}

void Controller::rf_test(std::span<const std::uint8_t> parameters, Micros now) {
  const std::uint8_t type = parameters[kRfTestTypeIndex];
  if (type == kRfTestEnd) {
    // Receive statistics of the non-signalling Rx test: packets and bits received, and the
    // error rates in millionths; all zero for any other test.
    std::uint64_t received = 0, per = 0, bit_errors = 0, ber = 0;
    if (rf_test_ == RfTest::kNonSignalRx) {
      const auto total = static_cast<std::uint64_t>((now - rf_test_start_) / kRfRxPacketInterval);
      const std::uint64_t lost = total / 500;  // 0.2 % of the packets
      received = total - lost;
      per = total == 0 ? 0 : lost * 1'000'000 / total;
      const std::uint64_t bits = received * kRfRxPacketBits;
      bit_errors = bits / 10'000;  // one bit in ten thousand
      ber = bits == 0 ? 0 : bit_errors * 1'000'000 / bits;
    }
    rf_test_ = RfTest::kNone;
    std::vector<std::uint8_t> report = {kStatusSuccess};
    for (const std::uint64_t word : {received, per, bit_errors, ber}) append_le(report, word, 4);
    send_command_complete(kOpVendorRfTest, report);
    return;
  }
  rf_test_ = type == kRfTestNonSignalRx ? RfTest::kNonSignalRx : RfTest::kTx;
  rf_test_start_ = now;
  if (type != kRfTestTxWithoutConnection) connection_complete(kRfTestHandle, kRfTesterAddress);
  complete(kOpVendorRfTest, kStatusSuccess);
}

void Controller::le_test_start(std::uint16_t opcode, std::span<const std::uint8_t> parameters,
                               Micros now) {
  std::uint8_t status = kStatusSuccess;
  // The tester's packets on the receiver's PHY; the first generation's on LE 1M.
  LePhy tester_phy = LePhy::k1M;
  std::uint8_t tester_length = kLeStandardTestData;
  switch (opcode) {
    case kOpLeTransmitterTest:
      if (parameters[0] > kLeHighestChannel || parameters[1] > kLeLongestTestData ||
          parameters[2] > kLeHighestPayload) {
        status = kStatusInvalidParameters;
      }
      break;
    case kOpLeReceiverTest:
      if (parameters[0] > kLeHighestChannel) status = kStatusInvalidParameters;
      break;
    case kOpLeEnhancedReceiverTest:
      status = le_enhanced_receiver_status(parameters);
      tester_phy =
          parameters[1] == kLeRxPhyCoded ? le_tester_.coded : static_cast<LePhy>(parameters[1]);
      tester_length = le_tester_.length;
      break;
    default:
      status = le_enhanced_transmitter_status(parameters);
      break;
  }
  if (status == kStatusSuccess && le_test_ != LeTest::kNone) status = kStatusCommandDisallowed;
  if (status == kStatusSuccess) {
    const bool rx = opcode == kOpLeReceiverTest || opcode == kOpLeEnhancedReceiverTest;
    le_test_ = rx ? LeTest::kRx : LeTest::kTx;
    le_test_start_ = now;
    le_test_channel_ = parameters[0];
    le_rx_interval_ = le_test_packet_interval(tester_phy, tester_length);
    le_rx_phy_ = loss_row(tester_phy);
  }
  complete(opcode, status);
}

// A value outside a field's range is invalid (0x12); one in range that this controller lacks is
// unsupported (0x11).
std::uint8_t Controller::le_enhanced_receiver_status(
    std::span<const std::uint8_t> parameters) const {
  const std::uint8_t channel = parameters[0];
  const std::uint8_t phy = parameters[1];
  const std::uint8_t modulation = parameters[2];
  if (channel > kLeHighestChannel || phy < static_cast<std::uint8_t>(LePhy::k1M) ||
      phy > kLeRxPhyCoded || modulation > kLeModulationStable) {
    return kStatusInvalidParameters;
  }
  if ((phy == static_cast<std::uint8_t>(LePhy::k2M) && !le_capabilities_.phy_2m) ||
      (phy == kLeRxPhyCoded && !le_capabilities_.phy_coded) ||
      (modulation != kLeModulationStandard && !le_capabilities_.stable_modulation_index)) {
    return kStatusUnsupportedParameterValue;
  }
  return kStatusSuccess;
}

std::uint8_t Controller::le_enhanced_transmitter_status(
    std::span<const std::uint8_t> parameters) const {
  const std::uint8_t channel = parameters[0];
  const std::uint8_t length = parameters[1];
  const std::uint8_t payload = parameters[2];
  const std::uint8_t phy = parameters[3];
  if (channel > kLeHighestChannel || payload > kLeHighestPayload ||
      phy < static_cast<std::uint8_t>(LePhy::k1M) ||
      phy > static_cast<std::uint8_t>(LePhy::kCodedS2)) {
    return kStatusInvalidParameters;
  }
  const bool coded = phy == static_cast<std::uint8_t>(LePhy::kCodedS8) ||
                     phy == static_cast<std::uint8_t>(LePhy::kCodedS2);
  if ((phy == static_cast<std::uint8_t>(LePhy::k2M) && !le_capabilities_.phy_2m) ||
      (coded && !le_capabilities_.phy_coded) || length > le_capabilities_.longest_test_data) {
    return kStatusUnsupportedParameterValue;
  }
  return kStatusSuccess;
}

void Controller::le_test_end(Micros now) {
  std::vector<std::uint8_t> result;
  if (le_test_ == LeTest::kNone) {
    result = {kStatusCommandDisallowed, 0x00, 0x00};
  } else {
    std::uint64_t count = 0;
    if (le_test_ == LeTest::kRx) {
      count = static_cast<std::uint64_t>((now - le_test_start_) / le_rx_interval_);
      const double kept = 1.0 - le_rx_loss_[le_rx_phy_][le_test_channel_];
      count = static_cast<std::uint64_t>(std::floor(static_cast<double>(count) * kept + 1e-9));
      const int bits = le_count_bits_[le_test_channel_];
      if (bits > 0 && bits < 16) count &= (std::uint64_t{1} << bits) - 1;
    }
    result = {kStatusSuccess};
    // Number_Of_Packets is a 16-bit counter in the controller.
    append_le(result, count & 0xffffU, 2);
    le_test_ = LeTest::kNone;
  }
  send_command_complete(kOpLeTestEnd, result);
}

void Controller::inquiry(std::span<const std::uint8_t> parameters, Micros now) {
  const std::uint8_t length = parameters[3];
  const std::uint8_t responses = parameters[4];
  if (length == 0 || length > kInquiryLongest) {
    send_command_status(kOpInquiry, kStatusInvalidParameters);
    return;
  }
  if (inquiry_) {
    send_command_status(kOpInquiry, kStatusCommandDisallowed);
    return;
  }
  send_command_status(kOpInquiry, kStatusSuccess);
  Inquiry started{now, now + length * kInquiryLengthUnit};
  started.remaining = responses == 0 ? std::numeric_limits<std::size_t>::max() : responses;
  inquiry_ = started;
}

void Controller::set_event_filter(std::span<const std::uint8_t> parameters) {
  if (parameters.empty()) {
    complete(kOpSetEventFilter, kStatusInvalidParameters);
    return;
  }
  if (parameters[0] == kFilterClearAll) {
    auto_accept_all_ = false;
  } else if (parameters[0] == kFilterConnectionSetup && parameters.size() == 3 &&
             parameters[1] == kFilterAllDevices) {
    auto_accept_all_ =
        parameters[2] == kAutoAcceptNoRoleSwitch || parameters[2] == kAutoAcceptRoleSwitch;
  }
  complete(kOpSetEventFilter, kStatusSuccess);
}

void Controller::connection_complete(std::uint16_t handle,
                                     const std::array<std::uint8_t, 6>& address) {
  std::vector<std::uint8_t> parameters = {kStatusSuccess};
  append_le(parameters, handle, 2);
  parameters.insert(parameters.end(), address.begin(), address.end());
  parameters.push_back(kLinkTypeAcl);
  parameters.push_back(0x00);  // no encryption
  send_event(kEventConnectionComplete, parameters);
}

void Controller::maybe_call_tester(Micros now) {
  if (!device_under_test_ || (scan_enable_ & kPageScan) == 0 || tester_called_) return;
  tester_called_ = true;
  tester_ = Tester{now + kTesterCallDelay};
}

void Controller::tester_step() {
  Tester& tester = *tester_;
  if (tester.step == 0) {
    if (!auto_accept_all_ && !tester.waited) {
      tester.waited = true;
      tester.next += kTesterPatience;
      return;
    }
    if (!auto_accept_all_) {
      // The host would have to accept the call; the tester waits for that, and nothing more
      // happens here.
      std::vector<std::uint8_t> request(kDutTesterAddress.begin(), kDutTesterAddress.end());
      append_le(request, kTesterClassOfDevice, 3);
      request.push_back(kLinkTypeAcl);
      send_event(kEventConnectionRequest, request);
      tester_.reset();
      return;
    }
    connection_complete(kTesterHandle, kDutTesterAddress);
  } else if (tester.step <= kTesterLoopbackPackets) {
    std::vector<std::uint8_t> packet = {h4_stream::kAcl};
    append_le(packet, kAclFirstFlushable | kTesterHandle, 2);
    append_le(packet, kTesterPayloadLength, 2);
    for (std::size_t i = 0; i < kTesterPayloadLength; ++i) {
      packet.push_back(low(static_cast<std::size_t>(tester.step) * kTesterPayloadLength + i));
    }
    send_h4(packet);
  } else {
    std::vector<std::uint8_t> parameters = {kStatusSuccess};
    append_le(parameters, kTesterHandle, 2);
    parameters.push_back(kRemoteUserTerminated);
    send_event(kEventDisconnectionComplete, parameters);
    tester_.reset();
    return;
  }
  ++tester.step;
  tester.next += kTesterLoopbackInterval;
}

std::optional<Micros> Controller::next_deadline() const {
  std::optional<Micros> next;
  const auto consider = [&](Micros at) {
    if (!next || at < *next) next = at;
  };
  if (inquiry_) {
    const std::span<const Neighbour> neighbours = scenario_.neighbours;
    const Inquiry& running = *inquiry_;
    if (running.next < neighbours.size() && running.remaining > 0 &&
        running.start + neighbours[running.next].answers_after < running.end) {
      consider(running.start + neighbours[running.next].answers_after);
    } else {
      consider(running.end);
    }
  }
  if (tester_) consider(tester_->next);
  return next;
}

void Controller::advance(Micros now) {
  for (std::optional<Micros> due = next_deadline(); due && *due <= now; due = next_deadline()) {
    if (tester_ && tester_->next == *due) {
      tester_step();
      continue;
    }
    Inquiry& running = *inquiry_;
    if (*due == running.end) {
      inquiry_.reset();
      const std::uint8_t status = kStatusSuccess;
      send_event(kEventInquiryComplete, std::span(&status, 1));
      continue;
    }
    const Neighbour& found = scenario_.neighbours[running.next++];
    --running.remaining;
    std::vector<std::uint8_t> result = {0x01};  // one response
    result.insert(result.end(), found.address.begin(), found.address.end());
    result.push_back(0x01);  // Page_Scan_Repetition_Mode R1
    result.push_back(0x00);  // reserved
    result.push_back(0x00);  // reserved
    append_le(result, found.class_of_device, 3);
    append_le(result, found.clock_offset, 2);
    send_event(kEventInquiryResult, result);
  }
}

void Controller::reset_state() {
  rf_test_ = RfTest::kNone;
  le_test_ = LeTest::kNone;
  scan_enable_ = 0;
  auto_accept_all_ = false;
  device_under_test_ = false;
  tester_called_ = false;
  inquiry_.reset();
  tester_.reset();
}

void Controller::send_h4(std::span<const std::uint8_t> packet) { send_(packet); }

std::string Controller::state_line() const {
  static constexpr const char* kRfTests[] = {"none", "tx", "nonsignal-rx"};
  static constexpr const char* kLeTests[] = {"none", "tx", "rx"};
  char line[256];
  std::snprintf(line, sizeof line,
                "last_command=%s%04x commands=%llu test_mode=%d scan_enable=0x%02x "
                "auto_accept=%d inquiry=%d le_test=%s rf_test=%s",
                last_command_ ? "0x" : "none", last_command_ ? *last_command_ : 0U,
                static_cast<unsigned long long>(commands_received_), device_under_test_ ? 1 : 0,
                scan_enable_, auto_accept_all_ ? 1 : 0, inquiry_ ? 1 : 0,
                kLeTests[static_cast<int>(le_test_)], kRfTests[static_cast<int>(rf_test_)]);
  std::string text = line;
  if (!last_command_) text.replace(text.find("none0000"), 8, "none");
  return text;
}

void Controller::send_event(std::uint8_t code, std::span<const std::uint8_t> parameters) {
  std::vector<std::uint8_t> packet = {h4_stream::kEvent, code,
                                      static_cast<std::uint8_t>(parameters.size())};
  packet.insert(packet.end(), parameters.begin(), parameters.end());
  send_h4(packet);
}

void Controller::send_command_complete(std::uint16_t opcode,
                                       std::span<const std::uint8_t> return_parameters) {
  std::vector<std::uint8_t> parameters = {0x01};  // Num_HCI_Command_Packets
  append_le(parameters, opcode, 2);
  parameters.insert(parameters.end(), return_parameters.begin(), return_parameters.end());
  send_event(kEventCommandComplete, parameters);
}

void Controller::send_command_status(std::uint16_t opcode, std::uint8_t status) {
  std::vector<std::uint8_t> parameters = {status, 0x01};  // Status, Num_HCI_Command_Packets
  append_le(parameters, opcode, 2);
  send_event(kEventCommandStatus, parameters);
}

}  // namespace bthw::sim
