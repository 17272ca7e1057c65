// The H4 framer shared by the reader threads.
#include "link/packet_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "link/log.h"

namespace bthw::link {

bool link_gone(int error) {
  switch (error) {
    case ECONNRESET:  // the controller's side closed or reset the link
    case EPIPE:
    case ENOTCONN:
    case EBADF:  // the descriptor is no longer open
    case EIO:    // an I/O error on the line
    case ENXIO:  // the device is gone
    case ENODEV:
      return true;
    default:
      return false;
  }
}

namespace {

enum class LinkRead { kDone, kFailed, kClosed };

// One read on the reader's own link, none once it has been closed; errno is the failed read's.
LinkRead read_on_link(const ReaderThread& reader, std::span<std::uint8_t> buffer) {
  if (!on_its_link(reader)) return LinkRead::kClosed;
  return receive(buffer) < 0 ? LinkRead::kFailed : LinkRead::kDone;
}

}  // namespace

ReadResult read_packet(const ReaderThread& reader, const char* label,
                       std::span<const PacketKind> kinds, std::span<std::uint8_t> buffer) {
  constexpr ReadResult kEnd = {ReadOutcome::kEnd, 0};
  std::array<std::uint8_t, 1> indicator{};
  const LinkRead indicator_read = read_on_link(reader, indicator);
  if (indicator_read == LinkRead::kClosed) return kEnd;
  if (indicator_read == LinkRead::kFailed) {
    const int error = errno;
    // Reading again cannot help once the link is gone; a read that merely found nothing (or
    // failed as the reader is being stopped) is retried.
    if (link_gone(error) && !stop_requested()) {
      BTHW_LOG(kError, "%s: Controller link is gone, read fails errno %d\n", label, error);
      return kEnd;
    }
    BTHW_LOG(kError, "%s: Zero byte read\n", label);
    return {ReadOutcome::kRetry, 0};
  }
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  buffer[0] = indicator[0];

  const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                 [&](const PacketKind& k) { return k.indicator == indicator[0]; });
  if (kind == kinds.end()) {
    BTHW_LOG(kError, "%s: Unexpected BT packet header %02x\n", label,
             static_cast<unsigned>(indicator[0]));
    return kEnd;
  }
  kind->received(label);

  const std::size_t header_end = 1U + kind->header_length;
  const LinkRead header_read = read_on_link(reader, buffer.subspan(1, kind->header_length));
  if (header_read != LinkRead::kDone) {
    if (header_read == LinkRead::kFailed) kind->header_failure(label);
    return kEnd;
  }
  std::size_t payload_length = buffer[kind->length_offset];
  if (kind->length_width == 2) payload_length = h4::get_le16(buffer, kind->length_offset);
  const std::size_t total = header_end + payload_length;
  if (total > buffer.size()) {
    BTHW_LOG(kError, "%s: Read buffer overflow! packet len %d\n", label, static_cast<int>(total));
    return kEnd;
  }
  // Made also for an empty payload.
  const LinkRead payload_read = read_on_link(reader, buffer.subspan(header_end, payload_length));
  if (payload_read != LinkRead::kDone) {
    if (payload_read == LinkRead::kFailed) kind->payload_failure(label);
    return kEnd;
  }
  log::dump(label, log::Direction::kRead, buffer.first(total));
  return {ReadOutcome::kPacket, total};
}

}  // namespace bthw::link
