// The simulated controller's mechanics: its command table and handlers, its delayed events
// (inquiry results, the Device Under Test tester) and its state line.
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
inline constexpr std::uint64_t kRfRxPacketBits = std::uint64_t{27} * 8;
// The first-generation LE tests: LE 1M, 37-byte payloads, one packet every 625 us.
inline constexpr std::uint8_t kLeHighestChannel = 0x27;
inline constexpr std::uint8_t kLeLongestTestData = 0x25;
inline constexpr std::uint8_t kLeHighestPayload = 0x07;
// The enhanced tests' fields.
inline constexpr std::uint8_t kLeModulationStandard = 0x00;
inline constexpr std::uint8_t kLeModulationStable = 0x01;
inline constexpr std::uint8_t kLeRxPhyCoded = 0x03;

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

// Who the simulated controller says it is: its address (00:5e:10:00:00:00, least significant
// byte first), Bluetooth 5.3, and 0xffff, the company identifier kept for tests.
inline constexpr std::array<std::uint8_t, 6> kOwnAddress = {0x00, 0x00, 0x00, 0x10, 0x5e, 0x00};
inline constexpr std::uint8_t kHciVersion = 0x0c;
inline constexpr std::uint16_t kHciRevision = 0x0001;
inline constexpr std::uint16_t kManufacturer = 0xffff;
inline constexpr std::uint16_t kLmpSubversion = 0x0001;

std::uint8_t low(std::uint64_t value) { return static_cast<std::uint8_t>(value & 0xffU); }

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(low(value >> (8 * i)));
}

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
// The tool reckons the same air time and interval for itself (tools/bt_hw_test/controller/
// le_phy.cc), with its own PHY enum: written apart on purpose, so that the tool's counting windows
// are checked against a controller that does not take its timing from the tool.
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
// is the packet's air time in us: the packet and at least 249 us of quiet, rounded up to whole
// 625 us slots. 625 us for 37 bytes on LE 1M or LE 2M, 3750 us on LE Coded S=8, 1875 us on S=2;
// for 255 bytes 2500 us on LE 1M, 1875 us on LE 2M, 17500 us on S=8, 5000 us on S=2.
Micros le_test_packet_interval(LePhy phy, std::uint8_t length) {
  constexpr std::int64_t kSlot = 625;
  const std::int64_t air = le_test_packet_air_time(phy, length).count();
  return Micros((air + 249 + kSlot - 1) / kSlot * kSlot);
}

// The commands the controller knows, one row each. The vendor commands have no bit in
// Read_Local_Supported_Commands; the enhanced LE tests and that command itself are not listed.
const Controller::Command Controller::kCommands[] = {
    {kOpInquiry, 5, SupportedBit{0, 0}, Answer::kStatus, &Controller::inquiry},
    {kOpReset, 0, SupportedBit{5, 7}, Answer::kComplete, &Controller::reset},
    {kOpSetEventFilter, kAnyLength, SupportedBit{6, 0}, Answer::kComplete,
     &Controller::set_event_filter},
    {kOpWriteScanEnable, 1, SupportedBit{7, 7}, Answer::kComplete, &Controller::write_scan_enable},
    {kOpReadLocalVersion, 0, SupportedBit{14, 3}, Answer::kComplete,
     &Controller::read_local_version},
    {kOpReadLocalCommands, 0, std::nullopt, Answer::kComplete, &Controller::read_local_commands},
    {kOpReadBdAddr, 0, SupportedBit{15, 1}, Answer::kComplete, &Controller::read_bd_addr},
    {kOpEnableDeviceUnderTestMode, 0, SupportedBit{16, 2}, Answer::kComplete,
     &Controller::enable_device_under_test},
    {kOpLeReceiverTest, 1, SupportedBit{28, 4}, Answer::kComplete, &Controller::le_receiver_test},
    {kOpLeTransmitterTest, 3, SupportedBit{28, 5}, Answer::kComplete,
     &Controller::le_transmitter_test},
    {kOpLeTestEnd, 0, SupportedBit{28, 6}, Answer::kComplete, &Controller::le_test_end},
    {kOpLeEnhancedReceiverTest, 3, std::nullopt, Answer::kComplete,
     &Controller::le_enhanced_receiver_test},
    {kOpLeEnhancedTransmitterTest, 4, std::nullopt, Answer::kComplete,
     &Controller::le_enhanced_transmitter_test},
    {kOpVendorRfTest, 23, std::nullopt, Answer::kComplete, &Controller::rf_test},
    {kOpVendorSetTxPower, 6, std::nullopt, Answer::kComplete, &Controller::set_tx_power},
};

std::span<const Controller::Command> Controller::commands() { return kCommands; }

Controller::Controller(const Scenario& scenario, SendHandler send)
    : scenario_(scenario), send_(std::move(send)) {
  if (scenario_.install != nullptr) scenario_.install(*this);
}

void Controller::add_hook(std::optional<std::uint16_t> opcode, Hook hook) {
  hooks_.push_back({opcode, std::move(hook)});
}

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

const Controller::Command* Controller::find_command(std::uint16_t opcode) const {
  if (std::find(removed_.begin(), removed_.end(), opcode) != removed_.end()) return nullptr;
  for (const Command& command : kCommands) {
    if (command.opcode == opcode) return &command;
  }
  return nullptr;
}

void Controller::handle_command(std::uint16_t opcode, std::span<const std::uint8_t> parameters,
                                Micros now) {
  const Command* command = find_command(opcode);
  if (command == nullptr) {
    send_command_status(opcode, kStatusUnknownCommand);
    return;
  }
  const bool fits =
      command->parameter_length == kAnyLength || command->parameter_length == parameters.size();
  const Reply reply =
      fits ? (this->*command->handle)(parameters, now) : Reply{kStatusInvalidParameters};
  if (command->answer == Answer::kStatus) {
    send_command_status(opcode, reply[0]);
  } else {
    send_command_complete(opcode, reply);
  }
}

Controller::Reply Controller::reset(std::span<const std::uint8_t>, Micros) {
  reset_state();
  return {kStatusSuccess};
}

Controller::Reply Controller::set_event_filter(std::span<const std::uint8_t> parameters,
                                               Micros now) {
  // A tester about to call waits for the host's setup to settle.
  if (tester_ && tester_->step == 0) tester_->next = now + kTesterCallDelay;
  if (parameters.empty()) return {kStatusInvalidParameters};
  if (parameters[0] == kFilterClearAll) {
    auto_accept_all_ = false;
  } else if (parameters[0] == kFilterConnectionSetup && parameters.size() == 3 &&
             parameters[1] == kFilterAllDevices) {
    auto_accept_all_ =
        parameters[2] == kAutoAcceptNoRoleSwitch || parameters[2] == kAutoAcceptRoleSwitch;
  }
  return {kStatusSuccess};
}

Controller::Reply Controller::write_scan_enable(std::span<const std::uint8_t> parameters,
                                                Micros now) {
  if (parameters[0] > kHighestScanEnable) return {kStatusInvalidParameters};
  scan_enable_ = parameters[0];
  maybe_call_tester(now);
  return {kStatusSuccess};
}

Controller::Reply Controller::inquiry(std::span<const std::uint8_t> parameters, Micros now) {
  const std::uint8_t length = parameters[3];
  const std::uint8_t responses = parameters[4];
  if (length == 0 || length > kInquiryLongest) return {kStatusInvalidParameters};
  if (inquiry_) return {kStatusCommandDisallowed};
  Inquiry started{now, now + length * kInquiryLengthUnit};
  started.remaining = responses == 0 ? std::numeric_limits<std::size_t>::max() : responses;
  inquiry_ = started;
  return {kStatusSuccess};
}

Controller::Reply Controller::read_local_version(std::span<const std::uint8_t>, Micros) {
  Reply reply = {kStatusSuccess, kHciVersion};
  append_le(reply, kHciRevision, 2);
  reply.push_back(kHciVersion);  // LMP version, the same as HCI's
  append_le(reply, kManufacturer, 2);
  append_le(reply, kLmpSubversion, 2);
  return reply;
}

// The bits of the commands the table lists and the scenario has left.
Controller::Reply Controller::read_local_commands(std::span<const std::uint8_t>, Micros) {
  Reply reply(1 + 64);  // status, then the 64 octets
  reply[0] = kStatusSuccess;
  for (const Command& command : kCommands) {
    if (!command.supported || find_command(command.opcode) == nullptr) continue;
    std::uint8_t& octet = reply[1 + command.supported->octet];
    octet = static_cast<std::uint8_t>(octet | (1U << command.supported->bit));
  }
  return reply;
}

Controller::Reply Controller::read_bd_addr(std::span<const std::uint8_t>, Micros) {
  Reply reply(1 + kOwnAddress.size());
  reply[0] = kStatusSuccess;
  std::copy(kOwnAddress.begin(), kOwnAddress.end(), reply.begin() + 1);
  return reply;
}

Controller::Reply Controller::enable_device_under_test(std::span<const std::uint8_t>, Micros now) {
  device_under_test_ = true;
  maybe_call_tester(now);
  return {kStatusSuccess};
}

Controller::Reply Controller::le_receiver_test(std::span<const std::uint8_t> parameters,
                                               Micros now) {
  if (parameters[0] > kLeHighestChannel) return {kStatusInvalidParameters};
  return {start_le_test(LeTest::kRx, parameters[0], LePhy::k1M, kLeStandardTestData, now)};
}

Controller::Reply Controller::le_transmitter_test(std::span<const std::uint8_t> parameters,
                                                  Micros now) {
  if (parameters[0] > kLeHighestChannel || parameters[1] > kLeLongestTestData ||
      parameters[2] > kLeHighestPayload) {
    return {kStatusInvalidParameters};
  }
  return {start_le_test(LeTest::kTx, parameters[0], LePhy::k1M, kLeStandardTestData, now)};
}

// In the enhanced tests a value outside a field's range is invalid (0x12); one in range that
// this controller lacks is unsupported (0x11).
Controller::Reply Controller::le_enhanced_receiver_test(std::span<const std::uint8_t> parameters,
                                                        Micros now) {
  const std::uint8_t channel = parameters[0];
  const std::uint8_t phy = parameters[1];
  const std::uint8_t modulation = parameters[2];
  if (channel > kLeHighestChannel || phy < static_cast<std::uint8_t>(LePhy::k1M) ||
      phy > kLeRxPhyCoded || modulation > kLeModulationStable) {
    return {kStatusInvalidParameters};
  }
  if ((phy == static_cast<std::uint8_t>(LePhy::k2M) && !le_capabilities_.phy_2m) ||
      (phy == kLeRxPhyCoded && !le_capabilities_.phy_coded) ||
      (modulation != kLeModulationStandard && !le_capabilities_.stable_modulation_index)) {
    return {kStatusUnsupportedParameterValue};
  }
  // The tester sends on the receiver's PHY.
  const LePhy tester_phy = phy == kLeRxPhyCoded ? le_tester_.coded : static_cast<LePhy>(phy);
  return {start_le_test(LeTest::kRx, channel, tester_phy, le_tester_.length, now)};
}

Controller::Reply Controller::le_enhanced_transmitter_test(std::span<const std::uint8_t> parameters,
                                                           Micros now) {
  const std::uint8_t channel = parameters[0];
  const std::uint8_t length = parameters[1];
  const std::uint8_t payload = parameters[2];
  const std::uint8_t phy = parameters[3];
  if (channel > kLeHighestChannel || payload > kLeHighestPayload ||
      phy < static_cast<std::uint8_t>(LePhy::k1M) ||
      phy > static_cast<std::uint8_t>(LePhy::kCodedS2)) {
    return {kStatusInvalidParameters};
  }
  const bool coded = phy == static_cast<std::uint8_t>(LePhy::kCodedS8) ||
                     phy == static_cast<std::uint8_t>(LePhy::kCodedS2);
  if ((phy == static_cast<std::uint8_t>(LePhy::k2M) && !le_capabilities_.phy_2m) ||
      (coded && !le_capabilities_.phy_coded) || length > le_capabilities_.longest_test_data) {
    return {kStatusUnsupportedParameterValue};
  }
  const std::uint8_t status =
      start_le_test(LeTest::kTx, channel, LePhy::k1M, kLeStandardTestData, now);
  if (status == kStatusSuccess) le_tx_phy_ = static_cast<LePhy>(phy);
  return {status};
}

std::uint8_t Controller::start_le_test(LeTest test, std::uint8_t channel, LePhy tester_phy,
                                       std::uint8_t tester_length, Micros now) {
  if (le_test_ != LeTest::kNone) return kStatusCommandDisallowed;
  le_test_ = test;
  le_test_start_ = now;
  le_test_channel_ = channel;
  le_rx_interval_ = le_test_packet_interval(tester_phy, tester_length);
  le_rx_phy_ = loss_row(tester_phy);
  le_tx_phy_ = LePhy::k1M;
  tester_packets_.reset();
  tester_sent_ = 0;
  return kStatusSuccess;
}

Controller::Reply Controller::le_test_end(std::span<const std::uint8_t>, Micros now) {
  if (le_test_ == LeTest::kNone) return {kStatusCommandDisallowed, 0x00, 0x00};
  std::uint64_t count = 0;
  if (le_test_ == LeTest::kRx) {
    count = static_cast<std::uint64_t>((now - le_test_start_) / le_rx_interval_);
    const double kept = 1.0 - le_rx_loss_[le_rx_phy_][le_test_channel_];
    count = static_cast<std::uint64_t>(std::floor(static_cast<double>(count) * kept + 1e-9));
    if (tester_packets_) count = *tester_packets_;
    const int bits = le_count_bits_[le_test_channel_];
    if (bits > 0 && bits < 16) count &= (std::uint64_t{1} << bits) - 1;
  }
  le_test_ = LeTest::kNone;
  Reply reply = {kStatusSuccess};
  // Number_Of_Packets is a 16-bit counter in the controller.
  append_le(reply, count & 0xffffU, 2);
  return reply;
}

Controller::Reply Controller::rf_test(std::span<const std::uint8_t> parameters, Micros now) {
  const std::uint8_t type = parameters[kRfTestTypeIndex];
  if (type == kRfTestEnd) {
    // Receive statistics of the non-signalling Rx test: packets and bits received, and the
    // error rates in millionths; all zero for any other test.
    std::uint64_t received = 0, per = 0, bit_errors = 0, ber = 0;
    if (rf_test_ == RfTest::kNonSignalRx) {
      auto total = static_cast<std::uint64_t>((now - rf_test_start_) / kRfRxPacketInterval);
      std::uint64_t lost = total / 500;  // 0.2 % of the packets
      if (tester_packets_) {
        total = tester_sent_;
        lost = tester_sent_ - *tester_packets_;
      }
      received = total - lost;
      per = total == 0 ? 0 : lost * 1'000'000 / total;
      const std::uint64_t bits = received * kRfRxPacketBits;
      bit_errors = bits / 10'000;  // one bit in ten thousand
      ber = bits == 0 ? 0 : bit_errors * 1'000'000 / bits;
    }
    rf_test_ = RfTest::kNone;
    Reply report = {kStatusSuccess};
    for (const std::uint64_t word : {received, per, bit_errors, ber}) append_le(report, word, 4);
    return report;
  }
  rf_test_ = type == kRfTestNonSignalRx ? RfTest::kNonSignalRx : RfTest::kTx;
  rf_test_start_ = now;
  tester_packets_.reset();
  tester_sent_ = 0;
  // The test's link comes up before the command completes.
  if (type != kRfTestTxWithoutConnection) connection_complete(kRfTestHandle, kRfTesterAddress);
  return {kStatusSuccess};
}

Controller::Reply Controller::set_tx_power(std::span<const std::uint8_t> parameters, Micros) {
  if (parameters[0] > kHighestTxPowerLevel) return {kStatusInvalidParameters};
  tx_power_level_ = parameters[0];
  return {kStatusSuccess};
}

// The transmitter as a tester measures it. Power: +4 dBm at level 7, 3 dB less per level below,
// 0.5 dB less on LE 2M and 1 dB on LE Coded, and 0.02 dB per channel away from the middle of
// the band. Carrier: 8 kHz high in the middle of the band, a quarter kHz per channel, 6 kHz of
// drift. Deviation: 250 kHz (500 on LE 2M) on 00001111, 220 kHz (440) on 10101010; 160 and
// 135 kHz on BR. All within the usual RF test limits unless the scenario's faults say otherwise.
std::optional<Transmission> Controller::transmission() const {
  const bool le = le_test_ == LeTest::kTx;
  if (!le && rf_test_ != RfTest::kTx && !device_under_test_) return std::nullopt;
  Transmission out;
  out.tx_power_dbm = 4.0 - 3.0 * (kHighestTxPowerLevel - tx_power_level_);
  out.frequency_offset_khz = 10.0 + tx_faults_.offset_khz;
  out.frequency_drift_khz = 6.0;
  out.delta_f1_avg_khz = 160.0;
  out.delta_f2_max_khz = 135.0;
  out.modulation_ratio = 0.9;
  if (le) {
    const int channel = le_test_channel_;
    out.channel = channel;
    out.phy = static_cast<int>(le_tx_phy_);
    const double wide = le_tx_phy_ == LePhy::k2M ? 2.0 : 1.0;
    out.tx_power_dbm -= le_tx_phy_ == LePhy::k2M ? 0.5 : le_tx_phy_ == LePhy::k1M ? 0.0 : 1.0;
    out.tx_power_dbm -= 0.02 * std::abs(channel - 19);
    if (channel >= tx_faults_.weak_from) out.tx_power_dbm -= tx_faults_.weak_db;
    out.frequency_offset_khz = 8.0 + 0.25 * (channel - 19) + tx_faults_.offset_khz;
    out.delta_f1_avg_khz = 250.0 * wide;
    out.delta_f2_max_khz = 220.0 * wide;
    out.modulation_ratio = 0.92;
  }
  return out;
}

// The receiver's sensitivity, where it loses 30.8 % of the packets: -96 dBm on LE 1M, -93 on
// LE 2M, -103 on LE Coded, -90 on BR; the loss falls e-fold per half dB above it.
bool Controller::tester_sends(std::uint64_t packets, double level_dbm) {
  double sensitivity = -90, scenario_loss = 0;
  if (le_test_ == LeTest::kRx) {
    static constexpr double kSensitivity[] = {-96, -93, -103};
    sensitivity = kSensitivity[le_rx_phy_];
    scenario_loss = le_rx_loss_[le_rx_phy_][le_test_channel_];
  } else if (rf_test_ != RfTest::kNonSignalRx) {
    return false;
  }
  const double level_loss =
      1.0 / (1.0 + std::exp(2.0 * (level_dbm - sensitivity) + std::log(1 / 0.308 - 1)));
  const double kept = (1.0 - scenario_loss) * (1.0 - level_loss);
  const auto received =
      static_cast<std::uint64_t>(std::floor(static_cast<double>(packets) * kept + 1e-9));
  tester_packets_ = tester_packets_.value_or(0) + received;
  tester_sent_ += packets;
  return true;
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
  tx_power_level_ = kHighestTxPowerLevel;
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
