// H4 framing on the controller link: packet indicators, HCI field helpers and common events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bthw::h4 {

// The byte that precedes every HCI packet on the link.
enum class Indicator : std::uint8_t {
  kCommand = 0x01,
  kAcl = 0x02,
  kSco = 0x03,
  kEvent = 0x04,
};

constexpr std::uint8_t byte(Indicator indicator) { return static_cast<std::uint8_t>(indicator); }

inline constexpr std::uint8_t kEventCommandComplete = 0x0e;
inline constexpr std::uint8_t kEventCommandStatus = 0x0f;
inline constexpr std::uint8_t kEventConnectionComplete = 0x03;
inline constexpr std::uint8_t kEventInquiryComplete = 0x01;
inline constexpr std::uint8_t kEventInquiryResult = 0x02;

constexpr std::uint8_t low_byte(std::uint16_t value) {
  return static_cast<std::uint8_t>(value & 0xffU);
}
constexpr std::uint8_t high_byte(std::uint16_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}

// Little-endian 16-bit field, as HCI carries its multi-byte fields.
constexpr void put_le16(std::span<std::uint8_t> packet, std::size_t offset, std::uint16_t value) {
  packet[offset] = low_byte(value);
  packet[offset + 1] = high_byte(value);
}

// Most significant byte first, as some vendor command arguments are carried.
constexpr void put_be32(std::span<std::uint8_t> packet, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    packet[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

constexpr std::uint16_t get_le16(std::span<const std::uint8_t> packet, std::size_t offset) {
  return static_cast<std::uint16_t>(packet[offset] | (packet[offset + 1] << 8));
}

// Assembled byte by byte, so it also serves fields at odd offsets.
constexpr std::uint32_t get_le32(std::span<const std::uint8_t> packet, std::size_t offset) {
  return static_cast<std::uint32_t>(packet[offset]) |
         (static_cast<std::uint32_t>(packet[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(packet[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(packet[offset + 3]) << 24);
}

// The Command Complete event that acknowledges a command whose only return parameter is
// its Status, with success.
constexpr std::array<std::uint8_t, 7> command_complete(std::uint16_t opcode) {
  return {
      byte(Indicator::kEvent),
      kEventCommandComplete,
      0x04,               // parameter total length
      0x01,               // Num_HCI_Command_Packets
      low_byte(opcode),   // Command_Opcode, low byte first
      high_byte(opcode),  //
      0x00,               // Status: success
  };
}

}  // namespace bthw::h4
