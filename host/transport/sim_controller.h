// A simulated Bluetooth controller as a byte-in, byte-out model: H4 bytes from the host go in
// with the simulated time, and the controller's H4 packets come out through a send handler,
// some at once and some later, when advance() reaches their time. It keeps no clock and
// starts no thread; whoever drives it decides how simulated time relates to real time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h4_stream.h"

namespace bthw::sim {

// Simulated time, counted from whatever origin the driver chooses.
using Micros = std::chrono::microseconds;

inline constexpr std::uint16_t kOpReset = 0x0c03;
inline constexpr std::uint16_t kOpSetEventFilter = 0x0c05;
inline constexpr std::uint16_t kOpWriteScanEnable = 0x0c1a;
inline constexpr std::uint16_t kOpInquiry = 0x0401;
inline constexpr std::uint16_t kOpReadLocalVersion = 0x1001;
inline constexpr std::uint16_t kOpReadLocalCommands = 0x1002;
inline constexpr std::uint16_t kOpReadBdAddr = 0x1009;
inline constexpr std::uint16_t kOpEnableDeviceUnderTestMode = 0x1803;
inline constexpr std::uint16_t kOpLeReceiverTest = 0x201d;
inline constexpr std::uint16_t kOpLeTransmitterTest = 0x201e;
inline constexpr std::uint16_t kOpLeTestEnd = 0x201f;
inline constexpr std::uint16_t kOpLeEnhancedReceiverTest = 0x2033;
inline constexpr std::uint16_t kOpLeEnhancedTransmitterTest = 0x2034;
inline constexpr std::uint16_t kOpVendorRfTest = 0xfc0d;
inline constexpr std::uint16_t kOpVendorSetTxPower = 0xfc79;

inline constexpr std::uint8_t kStatusSuccess = 0x00;
inline constexpr std::uint8_t kStatusUnknownCommand = 0x01;
inline constexpr std::uint8_t kStatusCommandDisallowed = 0x0c;
inline constexpr std::uint8_t kStatusUnsupportedParameterValue = 0x11;
inline constexpr std::uint8_t kStatusInvalidParameters = 0x12;

// A device in radio range that answers an inquiry.
struct Neighbour {
  std::array<std::uint8_t, 6> address;  // least significant byte first, as on the wire
  std::uint32_t class_of_device;        // 24 bits
  std::uint16_t clock_offset;
  Micros answers_after;  // from the start of the inquiry
};

// The LE PHYs as the enhanced transmitter test names them; a receiver on LE Coded (0x03) takes
// either coding.
enum class LePhy : std::uint8_t { k1M = 0x01, k2M = 0x02, kCodedS8 = 0x03, kCodedS2 = 0x04 };

// How long a direct test mode packet with `length` payload bytes is on the air, and the interval
// at which a direct test mode transmitter sends such packets (derived in sim_controller.cc).
Micros le_test_packet_air_time(LePhy phy, std::uint8_t length);
Micros le_test_packet_interval(LePhy phy, std::uint8_t length);

// The payload length of the first generation's LE tests, 37 bytes.
inline constexpr std::uint8_t kLeStandardTestData = 0x25;

// What the controller's LE direct test supports.
struct LeCapabilities {
  bool phy_2m = true;
  bool phy_coded = true;
  bool stable_modulation_index = true;
  std::uint8_t longest_test_data = 0xff;  // of the enhanced transmitter test
};

// The tester whose packets a receiver test counts: it sends on the receiver's PHY, with this
// payload length and, on LE Coded, this coding.
struct LeTester {
  std::uint8_t length = kLeStandardTestData;
  LePhy coded = LePhy::kCodedS8;
};

// What an RF tester measures of the controller's transmitter.
struct Transmission {
  int channel = -1;  // LE; -1 for the classic tests and test mode
  int phy = 0;       // an LePhy value, 0 for BR
  double tx_power_dbm = 0;
  double frequency_offset_khz = 0;
  double frequency_drift_khz = 0;
  double delta_f1_avg_khz = 0;
  double delta_f2_max_khz = 0;
  double modulation_ratio = 0;
};

// How the transmitter departs from the usual: power lost on some LE channels, a carrier offset.
struct TxFaults {
  std::uint8_t weak_from = 0xff;  // LE channels from this one up transmit `weak_db` lower
  double weak_db = 0;
  double offset_khz = 0;  // added to the carrier offset
};

class Controller;

// What the controller is like, picked by a short name (the list is in sim_scenarios.h).
struct Scenario {
  std::string_view name;
  std::string_view summary;
  std::span<const Neighbour> neighbours;
  void (*install)(Controller&);  // its hooks, missing commands and capabilities; null for none
};

class Controller {
 public:
  using SendHandler = std::function<void(std::span<const std::uint8_t> packet)>;
  // Sees a command before the controller handles it; returns false when it has dealt with
  // the command itself (answered it through the controller's send functions, or dropped it).
  using Hook = std::function<bool(Controller& controller, std::uint16_t opcode,
                                  std::span<const std::uint8_t> parameters, Micros now)>;

  // A command's answer: Command Complete with the handler's return parameters (status first),
  // or Command Status with the status alone.
  enum class Answer : std::uint8_t { kComplete, kStatus };
  // Where a command's bit lies in Read_Local_Supported_Commands' 64 octets.
  struct SupportedBit {
    std::uint8_t octet;
    std::uint8_t bit;
  };
  // Return parameters, status first.
  using Reply = std::vector<std::uint8_t>;
  // One command the controller knows. A command of another parameter length is refused with
  // Invalid_HCI_Command_Parameters in its answer, before the handler runs.
  struct Command {
    std::uint16_t opcode;
    std::size_t parameter_length;  // kAnyLength: the handler checks
    std::optional<SupportedBit> supported;
    Answer answer;
    Reply (Controller::*handle)(std::span<const std::uint8_t> parameters, Micros now);
  };
  static constexpr std::size_t kAnyLength = SIZE_MAX;
  // Every command the controller knows, before a scenario takes any away.
  static std::span<const Command> commands();

  Controller(const Scenario& scenario, SendHandler send);

  // Bytes written by the host, in any pieces.
  void receive_h4(std::span<const std::uint8_t> bytes, Micros now);
  // Sends every packet whose time has come.
  void advance(Micros now);
  // When the next delayed packet is due, if any is.
  std::optional<Micros> next_deadline() const;

  // The LE receiver test on `channel` loses this fraction (0 to 1) of the packets it is sent,
  // on the receiver PHY given (LE Coded for either coding) or on every PHY.
  void set_le_rx_loss(std::uint8_t channel, double fraction,
                      std::optional<LePhy> phy = std::nullopt);
  // What the transmitter sends now, as an RF tester measures it; empty when it sends nothing.
  std::optional<Transmission> transmission() const;
  void set_tx_faults(const TxFaults& faults) { tx_faults_ = faults; }
  // An RF tester sends `packets` test packets at `level_dbm` to the receiver test that runs,
  // which counts those it does not lose; from then on the test counts the tester's packets
  // only. False when no receiver test runs.
  bool tester_sends(std::uint64_t packets, double level_dbm);
  // The LE packet count on `channel` keeps only its low `bits` bits (16: the whole field).
  void set_le_count_bits(std::uint8_t channel, int bits);

  // A hook for one opcode, or for every command when opcode is empty. Hooks run in the order
  // they were added, until one returns false.
  void add_hook(std::optional<std::uint16_t> opcode, Hook hook);
  // The controller no longer knows this command: it answers it as unknown and leaves it out
  // of Read_Local_Supported_Commands.
  void remove_command(std::uint16_t opcode) { removed_.push_back(opcode); }

  // Packets to the host.
  void send_h4(std::span<const std::uint8_t> packet);
  void send_event(std::uint8_t code, std::span<const std::uint8_t> parameters);
  // Num_HCI_Command_Packets is always 1.
  void send_command_complete(std::uint16_t opcode, std::span<const std::uint8_t> return_parameters);
  void send_command_status(std::uint16_t opcode, std::uint8_t status);

  // The state the controller is in, on one line: the last command it received, whether it is
  // in Device Under Test mode, its scan enable, event filter, inquiry, LE and RF tests.
  std::string state_line() const;
  // Defaults: every PHY, modulation index and length; a tester sending 37-byte payloads.
  void set_le_capabilities(const LeCapabilities& capabilities) { le_capabilities_ = capabilities; }
  void set_le_tester(const LeTester& tester) { le_tester_ = tester; }

 private:
  struct HookEntry {
    std::optional<std::uint16_t> opcode;
    Hook hook;
  };
  enum class RfTest { kNone, kTx, kNonSignalRx };
  enum class LeTest { kNone, kTx, kRx };
  struct Inquiry {
    Micros start;
    Micros end;
    std::size_t next = 0;       // next neighbour to answer
    std::size_t remaining = 0;  // responses still allowed; SIZE_MAX for no limit
  };
  // The tester of Device Under Test mode: it connects, loops back some ACL data, leaves.
  struct Tester {
    Micros next;
    int step = 0;
    bool waited = false;  // for a host that has not yet set auto-accept
  };

  static const Command kCommands[];

  void handle_packet(std::span<const std::uint8_t> packet, Micros now);
  void handle_command(std::uint16_t opcode, std::span<const std::uint8_t> parameters, Micros now);
  // The command's row, unless the controller does not know it.
  const Command* find_command(std::uint16_t opcode) const;

  // The handlers of the command table.
  Reply reset(std::span<const std::uint8_t> parameters, Micros now);
  Reply set_event_filter(std::span<const std::uint8_t> parameters, Micros now);
  Reply write_scan_enable(std::span<const std::uint8_t> parameters, Micros now);
  Reply inquiry(std::span<const std::uint8_t> parameters, Micros now);
  Reply read_local_version(std::span<const std::uint8_t> parameters, Micros now);
  Reply read_local_commands(std::span<const std::uint8_t> parameters, Micros now);
  Reply read_bd_addr(std::span<const std::uint8_t> parameters, Micros now);
  Reply enable_device_under_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply le_receiver_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply le_transmitter_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply le_test_end(std::span<const std::uint8_t> parameters, Micros now);
  Reply le_enhanced_receiver_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply le_enhanced_transmitter_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply rf_test(std::span<const std::uint8_t> parameters, Micros now);
  Reply set_tx_power(std::span<const std::uint8_t> parameters, Micros now);

  // Starts an LE test unless one runs; a receiver test counts the tester's packets of this PHY
  // and payload length.
  std::uint8_t start_le_test(LeTest test, std::uint8_t channel, LePhy tester_phy,
                             std::uint8_t tester_length, Micros now);
  void connection_complete(std::uint16_t handle, const std::array<std::uint8_t, 6>& address);
  void maybe_call_tester(Micros now);
  void tester_step();
  void reset_state();

  const Scenario& scenario_;
  SendHandler send_;
  std::vector<HookEntry> hooks_;
  std::vector<std::uint16_t> removed_;  // commands the scenario takes away
  h4_stream::Splitter splitter_;

  RfTest rf_test_ = RfTest::kNone;
  Micros rf_test_start_{0};
  LeTest le_test_ = LeTest::kNone;
  Micros le_test_start_{0};
  Micros le_rx_interval_{0};  // of the tester's packets while a receiver test runs
  LeCapabilities le_capabilities_;
  LeTester le_tester_;
  std::uint8_t le_test_channel_ = 0;
  // By receiver PHY: LE 1M, LE 2M, LE Coded.
  std::array<std::array<double, 40>, 3> le_rx_loss_{};
  std::size_t le_rx_phy_ = 0;            // of the running receiver test, an index into le_rx_loss_
  std::array<int, 40> le_count_bits_{};  // 0: all 16
  LePhy le_tx_phy_ = LePhy::k1M;         // of the running transmitter test
  std::uint8_t tx_power_level_ = 7;      // the vendor Set_Tx_Power's, 0 to 7
  TxFaults tx_faults_;
  // Packets an RF tester sent to the running receiver test and it kept, when one sent any.
  std::optional<std::uint64_t> tester_packets_;
  std::uint64_t tester_sent_ = 0;
  std::uint8_t scan_enable_ = 0;
  bool auto_accept_all_ = false;
  bool device_under_test_ = false;
  bool tester_called_ = false;
  std::optional<Inquiry> inquiry_;
  std::optional<Tester> tester_;
  std::optional<std::uint16_t> last_command_;
  std::uint64_t commands_received_ = 0;
};

}  // namespace bthw::sim
