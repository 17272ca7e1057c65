// The LE test packet's air time and interval.
//
// An uncoded packet is preamble (1 byte on LE 1M, 2 on LE 2M), access address (4), PDU header
// (2), payload and CRC (3), at 8 us a byte on LE 1M and 4 us on LE 2M. A coded packet is an
// 80 us preamble, then access address (32 bits), coding indicator (2) and TERM1 (3) at S=8 (8 us
// a bit), then PDU header (16 bits), payload, CRC (24) and TERM2 (3) at S=8 or S=2 (2 us a bit).
// The direct test mode sends one packet per I(L) = ceil((L + 249) / 625) * 625 us for an air
// time of L us (the packet and at least 249 us of quiet, in whole 625 us slots): for 37 bytes
// 625 us on LE 1M and LE 2M, 3750 us at S=8, 1875 us at S=2. The one reckoning of it in the tool;
// the simulated controller keeps its own on purpose (host/transport/sim_controller.cc), so that
// a run against it checks this one.
#include "controller/le_phy.h"

namespace bthw::tool {

namespace {

constexpr std::int64_t kSlotUs = 625;
constexpr double kCountSpan = 65536;
constexpr double kLongestWindowPerSlot = 40.0;
constexpr double kDefaultWindowPerSlot = 30.0;

struct PhyEntry {
  LePhy phy;
  const char* name;
  const char* label;
  std::uint8_t tx_value;
  std::uint8_t rx_value;
};

constexpr PhyEntry kPhys[] = {
    {LePhy::k1M, "1m", "LE 1M", 0x01, 0x01},
    {LePhy::k2M, "2m", "LE 2M", 0x02, 0x02},
    {LePhy::kCoded, "coded", "LE Coded S=8", 0x03, 0x03},
    {LePhy::kCodedS2, "coded-s2", "LE Coded S=2", 0x04, 0x03},
};

const PhyEntry& entry(LePhy phy) {
  for (const PhyEntry& e : kPhys) {
    if (e.phy == phy) return e;
  }
  return kPhys[0];
}

}  // namespace

std::optional<LePhy> parse_le_phy(const std::string& text) {
  for (const PhyEntry& e : kPhys) {
    if (text == e.name) return e.phy;
  }
  return std::nullopt;
}

const char* le_phy_name(LePhy phy) { return entry(phy).name; }
const char* le_phy_label(LePhy phy) { return entry(phy).label; }
std::uint8_t le_tx_phy_value(LePhy phy) { return entry(phy).tx_value; }
std::uint8_t le_rx_phy_value(LePhy phy) { return entry(phy).rx_value; }

std::int64_t le_air_time_us(LePhy phy, std::uint8_t length) {
  const std::int64_t n = length;
  switch (phy) {
    case LePhy::k1M:
      return (1 + 4 + 2 + n + 3) * 8;
    case LePhy::k2M:
      return (2 + 4 + 2 + n + 3) * 4;
    case LePhy::kCoded:
      return 80 + 256 + 16 + 24 + (16 + 8 * n + 24 + 3) * 8;
    case LePhy::kCodedS2:
      return 80 + 256 + 16 + 24 + (16 + 8 * n + 24 + 3) * 2;
  }
  return 0;
}

std::int64_t le_packet_interval_us(LePhy phy, std::uint8_t length) {
  return (le_air_time_us(phy, length) + 249 + kSlotUs - 1) / kSlotUs * kSlotUs;
}

double le_count_wrap_seconds(std::int64_t interval_us) {
  return kCountSpan * static_cast<double>(interval_us) / 1e6;
}

double le_longest_window_seconds(std::int64_t interval_us) {
  const std::int64_t slots = interval_us / kSlotUs;  // whole: intervals are whole slots
  return kLongestWindowPerSlot * static_cast<double>(slots);
}

double le_default_window_seconds(std::int64_t interval_us) {
  const std::int64_t slots = interval_us / kSlotUs;  // whole: intervals are whole slots
  return kDefaultWindowPerSlot * static_cast<double>(slots);
}

}  // namespace bthw::tool
