// The scenarios: the neighbours that answer an inquiry and the installers that change a
// controller's commands, capabilities and losses.
#include "sim_scenarios.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace bthw::sim {
namespace {

using namespace std::chrono_literals;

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
// unknown to it, and it lists no LE test command among its commands.
void install_foreign(Controller& controller) {
  for (const std::uint16_t opcode :
       {kOpVendorRfTest, kOpVendorSetTxPower, kOpLeTransmitterTest, kOpLeReceiverTest, kOpLeTestEnd,
        kOpLeEnhancedReceiverTest, kOpLeEnhancedTransmitterTest}) {
    controller.remove_command(opcode);
  }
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

// A transmitter whose power amplifier falls short at the top of the band: LE channels 30 to 39
// transmit 25 dB below the usual power, under the -20 dBm that LE allows at the least.
void install_weak_tx(Controller& controller) {
  controller.set_tx_faults({.weak_from = 30, .weak_db = 25.0, .offset_khz = 0});
}

// A transmitter whose crystal is off: the carrier is 180 kHz above where it should be, beyond
// the usual +-150 kHz.
void install_off_frequency(Controller& controller) {
  controller.set_tx_faults({.weak_from = 0xff, .weak_db = 0, .offset_khz = 180.0});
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
    {"weak-tx", "as default, but LE channels 30 to 39 transmit 25 dB below the usual power",
     kDefaultNeighbours, install_weak_tx},
    {"off-frequency", "as default, but the carrier is 180 kHz high, beyond +-150 kHz",
     kDefaultNeighbours, install_off_frequency},
};

}  // namespace

std::span<const Scenario> scenarios() { return kScenarios; }

const Scenario* find_scenario(std::string_view name) {
  for (const Scenario& scenario : kScenarios) {
    if (scenario.name == name) return &scenario;
  }
  return nullptr;
}

}  // namespace bthw::sim
