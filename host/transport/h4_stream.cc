// Packet kinds of the H4 stream and the length of the packet being split.
#include "h4_stream.h"

namespace bthw::h4_stream {

const PacketKind* find_kind(std::uint8_t indicator) {
  for (const PacketKind& kind : kPacketKinds) {
    if (kind.indicator == indicator) return &kind;
  }
  return nullptr;
}

std::size_t Splitter::payload_length() const {
  std::size_t length = packet_[kind_->length_offset];
  if (kind_->length_width == 2)
    length |= static_cast<std::size_t>(packet_[kind_->length_offset + 1]) << 8;
  return length & kind_->length_mask;
}

}  // namespace bthw::h4_stream
