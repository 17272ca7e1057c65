// The H4 framer shared by the reader threads.
#include "link/packet_reader.h"

#include <algorithm>
#include <array>

#include "link/log.h"

namespace bthw::link {

using log::Priority;

ReadResult read_packet(const char* label, std::span<const PacketKind> kinds,
                       std::span<std::uint8_t> buffer) {
  constexpr ReadResult kEnd = {ReadOutcome::kEnd, 0};
  std::array<std::uint8_t, 1> indicator{};
  if (receive(indicator) < 0) {
    log::print(Priority::kError, "%s: Zero byte read\n", label);
    return {ReadOutcome::kRetry, 0};
  }
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  buffer[0] = indicator[0];

  const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                 [&](const PacketKind& k) { return k.indicator == indicator[0]; });
  if (kind == kinds.end()) {
    log::print(Priority::kError, "%s: Unexpected BT packet header %02x\n", label,
               static_cast<unsigned>(indicator[0]));
    return kEnd;
  }
  log::print(Priority::kDebug, kind->received, label);

  const std::size_t header_end = 1U + kind->header_length;
  if (receive(buffer.subspan(1, kind->header_length)) < 0) {
    log::print(Priority::kError, kind->header_failure, label);
    return kEnd;
  }
  std::size_t payload_length = buffer[kind->length_offset];
  if (kind->length_width == 2) payload_length = h4::get_le16(buffer, kind->length_offset);
  const std::size_t total = header_end + payload_length;
  if (total > buffer.size()) {
    log::print(Priority::kError, "%s: Read buffer overflow! packet len %d\n", label,
               static_cast<int>(total));
    return kEnd;
  }
  // Made also for an empty payload.
  if (receive(buffer.subspan(header_end, payload_length)) < 0) {
    log::print(Priority::kError, kind->payload_failure, label);
    return kEnd;
  }
  log::dump(label, log::Direction::kRead, buffer.first(total));
  return {ReadOutcome::kPacket, total};
}

}  // namespace bthw::link
