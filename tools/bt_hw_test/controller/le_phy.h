// The LE PHYs of the enhanced direct test, their command values, and the packet interval that
// decides how fast a receiver's 16-bit packet count fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bthw::tool {

// LE Coded is named by its coding: "coded" is S=8, "coded-s2" S=2.
enum class LePhy { k1M, k2M, kCoded, kCodedS2 };

inline constexpr std::uint8_t kLeFirstGenerationLength = 37;

// "1m", "2m", "coded", "coded-s2"; nullopt for any other text.
std::optional<LePhy> parse_le_phy(const std::string& text);
// The name parse_le_phy takes, and a name for a person: "LE 1M", "LE Coded S=8".
const char* le_phy_name(LePhy phy);
const char* le_phy_label(LePhy phy);

// The PHY field of the enhanced transmitter test (0x01 to 0x04) and of the enhanced receiver
// test (0x01 to 0x03: a receiver on LE Coded takes either coding).
std::uint8_t le_tx_phy_value(LePhy phy);
std::uint8_t le_rx_phy_value(LePhy phy);

// Air time of a test packet with `length` payload bytes, and the interval of the direct test
// mode's packets, I(L) = ceil((L + 249) / 625) * 625 us, both in microseconds.
std::int64_t le_air_time_us(LePhy phy, std::uint8_t length);
std::int64_t le_packet_interval_us(LePhy phy, std::uint8_t length);

// The 16-bit count wraps after 65536 packets. A counting window is at most 40 s and by default
// 30 s per 625 us of interval (40.96 s to the wrap at 625 us), so that it stays below the wrap.
double le_count_wrap_seconds(std::int64_t interval_us);
double le_longest_window_seconds(std::int64_t interval_us);
double le_default_window_seconds(std::int64_t interval_us);

}  // namespace bthw::tool
