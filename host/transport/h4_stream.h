// Splits an H4 byte stream into whole packets, whatever the sizes of the pieces it is fed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bthw::h4_stream {

inline constexpr std::uint8_t kCommand = 0x01;
inline constexpr std::uint8_t kAcl = 0x02;
inline constexpr std::uint8_t kSco = 0x03;
inline constexpr std::uint8_t kEvent = 0x04;
inline constexpr std::uint8_t kIso = 0x05;

struct PacketKind {
  std::uint8_t indicator;
  std::uint8_t header_length;  // bytes after the indicator
  std::uint8_t length_offset;  // of the payload length, counted from the indicator
  std::uint8_t length_width;   // 1 or 2 bytes, low byte first
  std::uint16_t length_mask;   // bits of the length field that count
};

inline constexpr PacketKind kPacketKinds[] = {
    {kCommand, 3, 3, 1, 0xff},  // opcode (2), parameter total length (1)
    {kAcl, 4, 3, 2, 0xffff},    // handle and flags (2), data total length (2)
    {kSco, 3, 3, 1, 0xff},      // handle and flags (2), data total length (1)
    {kEvent, 2, 2, 1, 0xff},    // event code (1), parameter total length (1)
    {kIso, 4, 3, 2, 0x3fff},    // handle and flags (2), 14-bit data length (2)
};

const PacketKind* find_kind(std::uint8_t indicator);

class Splitter {
 public:
  // Calls on_packet(std::span<const std::uint8_t>) for each packet completed by these bytes,
  // indicator first, and on_stray(std::uint8_t) for a byte that starts no known packet.
  template <typename OnPacket, typename OnStray>
  void feed(std::span<const std::uint8_t> bytes, OnPacket&& on_packet, OnStray&& on_stray) {
    for (const std::uint8_t value : bytes) {
      if (packet_.empty()) {
        kind_ = find_kind(value);
        if (kind_ == nullptr) {
          on_stray(value);
          continue;
        }
        needed_ = 1 + kind_->header_length;
      }
      packet_.push_back(value);
      if (packet_.size() == 1U + kind_->header_length) needed_ += payload_length();
      if (packet_.size() == needed_) {
        on_packet(std::span<const std::uint8_t>(packet_));
        packet_.clear();
      }
    }
  }

  // Drops a packet begun but not completed.
  void clear() { packet_.clear(); }

 private:
  std::size_t payload_length() const;

  std::vector<std::uint8_t> packet_;
  const PacketKind* kind_ = nullptr;
  std::size_t needed_ = 0;
};

}  // namespace bthw::h4_stream
